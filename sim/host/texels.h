// Texels of the formats that game scripts fill and read back: float formats as floats,
// unorm formats as their integer codes. Portable.
#pragma once

#include <array>
#include <cstdint>

#include "host/enums.h"
#include "sim/host/render_hook.h"

namespace talvex::sim {

// Bytes of one texel; 0 for formats that are not filled or read here.
uint32_t TexelBytes(reshade::api::format format);
float HalfToFloat(uint16_t h);
uint16_t FloatToHalf(float f);  // round to nearest, ties up
Texel Decode(reshade::api::format format, const uint8_t* texel);
// From normalised (unorm formats) or plain (float formats) values.
void Encode(reshade::api::format format, const std::array<float, 4>& values, uint8_t* texel);

}  // namespace talvex::sim
