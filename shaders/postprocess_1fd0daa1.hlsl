// Replaces the game's post-process pass 0x1fd0daa1: 17 registers of b0, no film grain, 6 textures, bloom.
#define GAME_B0_REGISTERS 17
#define GAME_GRAIN 0
#define TEXTURE_COUNT 6
#define GAME_BLOOM 1
#include "postprocess_common.hlsli"
