// Replaces the game's post-process pass 0x215cf149: 19 registers of b0, film grain, 8 textures, bloom.
#define GAME_B0_REGISTERS 19
#define GAME_GRAIN 1
#define TEXTURE_COUNT 8
#define GAME_BLOOM 1
#include "postprocess_common.hlsli"
