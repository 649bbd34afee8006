// Replaces the game's post-process pass 0x607fdbbb: 19 registers of b0, no film grain, 8 textures, bloom.
#define GAME_B0_REGISTERS 19
#define GAME_GRAIN 0
#define TEXTURE_COUNT 8
#define GAME_BLOOM 1
#include "postprocess_common.hlsli"
