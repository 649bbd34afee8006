// Replaces the game's post-process pass 0x76a554e0: 17 registers of b0, film grain, 6 textures, bloom.
#define GAME_B0_REGISTERS 17
#define GAME_GRAIN 1
#define TEXTURE_COUNT 6
#define GAME_BLOOM 1
#include "postprocess_common.hlsli"
