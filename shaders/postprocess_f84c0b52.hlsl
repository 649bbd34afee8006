// Replaces the game's post-process pass 0xf84c0b52: 17 registers of b0, film grain, 7 textures, bloom.
#define GAME_B0_REGISTERS 17
#define GAME_GRAIN 1
#define TEXTURE_COUNT 7
#define GAME_BLOOM 1
#include "postprocess_common.hlsli"
