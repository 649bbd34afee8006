// Replaces the game's post-process pass 0x8a2cab2b: 17 registers of b0, film grain, 4 textures, no bloom.
#define GAME_B0_REGISTERS 17
#define GAME_GRAIN 1
#define TEXTURE_COUNT 4
#define GAME_BLOOM 0
#include "postprocess_common.hlsli"
