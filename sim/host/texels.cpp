/*
 * Converts texels between their packed bytes and one number per channel, choosing the layout by
 * the format's DXGI number. Encode takes normalised values for unorm formats while Decode returns
 * their integer codes, so the two are not inverses there: 1.0 written to an 8-bit channel reads
 * back as 255. TexelBytes gives the texel size and also bounds the channel loops of the plain byte
 * formats. Multi-byte channels are copied in the machine's own byte order, which must be
 * little-endian to match the formats. The sRGB formats are treated as their plain unorm
 * counterparts, with no transfer curve applied.
 */
#include "sim/host/texels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace talvex::sim {

uint32_t TexelBytes(reshade::api::format format) {
  switch (const auto f = static_cast<uint32_t>(format); f) {
    case 2:  // r32g32b32a32_float
      return 16;
    case 10:  // r16g16b16a16_float
    case 11:  // r16g16b16a16_unorm
    case 16:  // r32g32_float
      return 8;
    case 24:  // r10g10b10a2_unorm
    case 26:  // r11g11b10_float
    case 28:  // r8g8b8a8_unorm
    case 29:  // r8g8b8a8_unorm_srgb
    case 87:  // b8g8r8a8_unorm
    case 91:  // b8g8r8a8_unorm_srgb
    case 88:  // b8g8r8x8_unorm
    case 41:  // r32_float
    case 34:  // r16g16_float
      return 4;
    case 54:  // r16_float
    case 49:  // r8g8_unorm
      return 2;
    case 61:  // r8_unorm
      return 1;
    default:
      return 0;
  }
}

float HalfToFloat(uint16_t h) {
  const uint32_t sign = (h >> 15) & 1, exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
  float v;
  // Exponent 0 covers zero and the subnormals, which have no implicit leading bit: the value is
  // mant * 2^-24. Normal values add that bit as 0x400, so 0x3c00 (exp 15, mant 0) gives 1024 *
  // 2^-10 = 1.
  if (exp == 0)
    v = std::ldexp(static_cast<float>(mant), -24);
  else if (exp == 31)
    v = mant != 0 ? NAN : INFINITY;
  else
    v = std::ldexp(static_cast<float>(mant | 0x400), static_cast<int>(exp) - 25);
  // Applied last, so that negative zero and negative infinity keep their sign.
  return sign ? -v : v;
}

uint16_t FloatToHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000;
  // Moves the exponent from a bias of 127 to one of 15: 1.0 has 127 stored and gets 15, which ends
  // as 0x3c00.
  const int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
  uint32_t mant = x & 0x7fffff;
  // Infinity stays infinity; a NaN becomes one quiet NaN pattern with its sign kept and its
  // payload dropped.
  if (((x >> 23) & 0xff) == 0xff) return static_cast<uint16_t>(sign | 0x7c00 | (mant != 0 ? 0x200 : 0));
  if (exp >= 31) return static_cast<uint16_t>(sign | 0x7c00);
  if (exp <= 0) {
    // Values below 2^-25 round to zero. Returning here also keeps the shift below at 24 or less; a
    // far smaller exponent would shift by more than the word's width.
    if (exp < -10) return static_cast<uint16_t>(sign);
    // A subnormal half stores no implicit bit, so it is made explicit before shifting. 2^-25 has
    // exp -10 and shift 24: h starts at 0, the highest dropped bit is set, and the result is 1,
    // which is 2^-24.
    mant |= 0x800000;
    const int shift = 14 - exp;
    uint32_t h = mant >> shift;
    if ((mant >> (shift - 1)) & 1) ++h;  // round half up
    return static_cast<uint16_t>(sign | h);
  }
  uint32_t h = (static_cast<uint32_t>(exp) << 10) | (mant >> 13);
  // 0x1000 is the highest of the 13 dropped bits. 65520 gives 0x7bff and rounds up to 0x7c00,
  // infinity.
  if (mant & 0x1000) ++h;  // round half up (carries into the exponent as it should)
  return static_cast<uint16_t>(sign | h);
}

// Unsigned floats with a 5-bit exponent and no sign bit, so negative values cannot occur. With 6
// mantissa bits, 0x3c0 has exp 15 and mant 0, which gives 64 * 2^-6 = 1.
static float SmallFloat(uint32_t bits, int mantissa_bits) {
  const uint32_t exp = bits >> mantissa_bits, mant = bits & ((1u << mantissa_bits) - 1);
  if (exp == 0) return std::ldexp(static_cast<float>(mant), -14 - mantissa_bits);
  if (exp == 31) return mant != 0 ? NAN : INFINITY;
  return std::ldexp(static_cast<float>(mant | (1u << mantissa_bits)), static_cast<int>(exp) - 15 - mantissa_bits);
}

static uint32_t Unorm(float v, uint32_t max) {
  // Out-of-range input is clamped first, then halves round up: 0.5 with max 255 is 127.5 and
  // becomes 128.
  return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * static_cast<float>(max)));
}

Texel Decode(reshade::api::format format, const uint8_t* p) {
  const auto f = static_cast<uint32_t>(format);
  Texel t;
  uint32_t w;
  std::memcpy(&w, p, 4);
  auto halves = [&](int n) {
    for (int i = 0; i < n; ++i) {
      uint16_t h;
      std::memcpy(&h, p + 2 * i, 2);
      t.value[i] = HalfToFloat(h);
    }
  };
  auto floats = [&](int n) {
    for (int i = 0; i < n; ++i) {
      float v;
      std::memcpy(&v, p + 4 * i, 4);
      t.value[i] = v;
    }
  };
  switch (f) {
    case 2:  // r32g32b32a32_float
      floats(4);
      break;
    case 16:  // r32g32_float
      floats(2);
      break;
    case 41:  // r32_float
      floats(1);
      break;
    case 10:  // r16g16b16a16_float
      halves(4);
      break;
    case 34:  // r16g16_float
      halves(2);
      break;
    case 54:  // r16_float
      halves(1);
      break;
    case 26:  // r11g11b10_float
      // Red has the low 11 bits, green the next 11 and blue the top 10, which leaves blue one
      // mantissa bit less. The format has no alpha, so 1 stands in.
      t.value = {SmallFloat(w & 0x7ff, 6), SmallFloat((w >> 11) & 0x7ff, 6), SmallFloat(w >> 22, 5), 1.0};
      break;
    case 11:  // r16g16b16a16_unorm
      t.codes = true;
      for (int i = 0; i < 4; ++i) {
        uint16_t h;
        std::memcpy(&h, p + 2 * i, 2);
        t.value[i] = h;
      }
      break;
    case 24:  // r10g10b10a2_unorm
      t.codes = true;
      // Red starts at bit 0 and alpha is the top two bits: 0xc00003ff gives 1023, 0, 0, 3.
      t.value = {double(w & 0x3ff), double((w >> 10) & 0x3ff), double((w >> 20) & 0x3ff), double(w >> 30)};
      break;
    case 87:  // b8g8r8a8_unorm
    case 91:  // b8g8r8a8_unorm_srgb
    case 88:  // b8g8r8x8_unorm
      t.codes = true;
      // Memory holds blue first; the swap returns red, green, blue, as for the other formats.
      t.value = {double(p[2]), double(p[1]), double(p[0]), double(p[3])};
      break;
    default:
      t.codes = true;
      for (uint32_t i = 0; i < TexelBytes(format); ++i) t.value[i] = p[i];
      break;
  }
  return t;
}

void Encode(reshade::api::format format, const std::array<float, 4>& v, uint8_t* p) {
  const auto f = static_cast<uint32_t>(format);
  switch (f) {
    case 2:  // r32g32b32a32_float
      std::memcpy(p, v.data(), 16);
      break;
    case 16:  // r32g32_float
      std::memcpy(p, v.data(), 8);
      break;
    case 41:  // r32_float
      std::memcpy(p, v.data(), 4);
      break;
    case 10:  // r16g16b16a16_float
    case 34:  // r16g16_float
    case 54:  // r16_float
      // Two bytes per channel, so the texel size gives the count: 8 bytes make 4 channels, 4 make
      // 2 and 2 make 1.
      for (uint32_t i = 0; i < TexelBytes(format) / 2; ++i) {
        const uint16_t h = FloatToHalf(v[i]);
        std::memcpy(p + 2 * i, &h, 2);
      }
      break;
    case 11:  // r16g16b16a16_unorm
      for (int i = 0; i < 4; ++i) {
        const auto h = static_cast<uint16_t>(Unorm(v[i], 65535));
        std::memcpy(p + 2 * i, &h, 2);
      }
      break;
    case 24: {  // r10g10b10a2_unorm
      // Alpha has two bits and thus four levels: 0.5 * 3 = 1.5 rounds to code 2.
      const uint32_t w = Unorm(v[0], 1023) | (Unorm(v[1], 1023) << 10) | (Unorm(v[2], 1023) << 20) |
                         (Unorm(v[3], 3) << 30);
      std::memcpy(p, &w, 4);
      break;
    }
    case 87:  // b8g8r8a8_unorm
    case 91:  // b8g8r8a8_unorm_srgb
    case 88:  // b8g8r8x8_unorm
      p[0] = static_cast<uint8_t>(Unorm(v[2], 255));
      p[1] = static_cast<uint8_t>(Unorm(v[1], 255));
      p[2] = static_cast<uint8_t>(Unorm(v[0], 255));
      p[3] = static_cast<uint8_t>(Unorm(v[3], 255));
      break;
    default:
      // For a format that TexelBytes does not know the count is 0, and nothing is written.
      for (uint32_t i = 0; i < TexelBytes(format); ++i) p[i] = static_cast<uint8_t>(Unorm(v[i], 255));
      break;
  }
}

}  // namespace talvex::sim
