// The game's final post-process pass with our grading and tone mapping, shared by every
// variant of it. An entry point sets the variant, then includes this file:
//   GAME_B0_REGISTERS  17 or 19: registers of the game's b0 (19 adds a screen overlay)
//   GAME_GRAIN         1 when the pass has film grain (the game's b2 gives its cell size)
//   TEXTURE_COUNT      4, 6, 7 or 8; the last slot is the game's colour look-up table
//   GAME_BLOOM         1 when t3 is the game's bloom, scaled by fxBloom
// Slots: t0 the luminance texture (its first texel is the exposure), t1 the scene, t2 the
// distortion offsets, then the bloom and the additive effect textures, then the table.
// The output is E(D(E(h))) with alpha 0, which the swap-chain proxy pass decodes to h.

#if !defined(GAME_B0_REGISTERS) || !defined(GAME_GRAIN) || !defined(TEXTURE_COUNT) || !defined(GAME_BLOOM)
#error "the variant parameters are not all set"
#endif

// The additive effect textures of each variant, after the bloom.
#if TEXTURE_COUNT == 4 && !GAME_BLOOM
#define EFFECT_TEXTURES 0
#elif TEXTURE_COUNT == 6 && GAME_BLOOM
#define EFFECT_TEXTURES 1
#elif TEXTURE_COUNT == 6 && !GAME_BLOOM
#define EFFECT_TEXTURES 2
#elif TEXTURE_COUNT == 7 && GAME_BLOOM
#define EFFECT_TEXTURES 2
#elif TEXTURE_COUNT == 8 && GAME_BLOOM
#define EFFECT_TEXTURES 3
#else
#error "no such variant"
#endif
#if GAME_B0_REGISTERS == 19 && EFFECT_TEXTURES < 2
#error "the overlay is the last of at least two effect textures"
#endif

// The game's constants of this pass (registers 12 to 15 belong to its other passes).
cbuffer GameConstants : register(b0) {
  float4 game_coord_clamp;      // c0: xy lowest, zw highest screen coordinate
  float4 game_coord_scale;      // c1: xy scale, zw offset into the scene texture
  float4 game_distortion;       // c2: xy scale of the offsets
  float4 game_bloom;            // c3: rgb tint, w strength
  float4 game_adaptation;       // c4: x rate, y adapted luminance below which the view greys
  float4 game_adaptation_tint;  // c5: rgb tint of the grey
  float4 game_effect0;          // c6 to c8: rgb tint, w strength of each effect texture
  float4 game_effect1;
  float4 game_effect2;
  float4 game_grain;            // c9: x strength
  float4 game_vignette_colour;  // c10: rgb colour, w strength
  float4 game_vignette_shape;   // c11: xy centre, zw scale of the distance
  float4 game_other0;
  float4 game_other1;
  float4 game_other2;
  float4 game_other3;
  float4 game_fade;             // c16: rgb target (display-encoded), w amount
#if GAME_B0_REGISTERS == 19
  float4 game_overlay_tint;     // c17: rgb tint, w strength of the overlay
  float4 game_overlay_coord;    // c18: xy scale, zw offset of the overlay's coordinate
#endif
};

#if GAME_GRAIN
cbuffer GameGrain : register(b2) {
  float4 game_grain_cells;  // xy: grain cells per unit of screen coordinate
};
#endif

cbuffer InjectionConstants : register(b13) {
  float ToneMapPeakNits;
  float ToneMapGameNits;
  float ToneMapUINits;
  float ColorGradeScene;
  float ToneMapType;
  float ColorGradeExposure;
  float ColorGradeHighlights;
  float ColorGradeShadows;
  float ColorGradeContrast;
  float ColorGradeSaturation;
  float ColorGradeHighlightSaturation;
  float ColorGradeBlowout;
  float ColorGradeFlare;
  float fxBloom;
  float ColorGradeSaturationCorrection;
};

Texture2D<float4> t0 : register(t0);
SamplerState s0 : register(s0);
Texture2D<float4> t1 : register(t1);
SamplerState s1 : register(s1);
Texture2D<float4> t2 : register(t2);
SamplerState s2 : register(s2);
Texture2D<float4> t3 : register(t3);
SamplerState s3 : register(s3);
#if TEXTURE_COUNT > 4
Texture2D<float4> t4 : register(t4);
SamplerState s4 : register(s4);
Texture2D<float4> t5 : register(t5);
SamplerState s5 : register(s5);
#endif
#if TEXTURE_COUNT > 6
Texture2D<float4> t6 : register(t6);
SamplerState s6 : register(s6);
#endif
#if TEXTURE_COUNT > 7
Texture2D<float4> t7 : register(t7);
SamplerState s7 : register(s7);
#endif

#if TEXTURE_COUNT == 4
#define LUT_TEXTURE t3
#define LUT_SAMPLER s3
#elif TEXTURE_COUNT == 6
#define LUT_TEXTURE t5
#define LUT_SAMPLER s5
#elif TEXTURE_COUNT == 7
#define LUT_TEXTURE t6
#define LUT_SAMPLER s6
#else
#define LUT_TEXTURE t7
#define LUT_SAMPLER s7
#endif

#if GAME_BLOOM
#define EFFECT_T0 t4
#define EFFECT_S0 s4
#define EFFECT_T1 t5
#define EFFECT_S1 s5
#define EFFECT_T2 t6
#define EFFECT_S2 s6
#else
#define EFFECT_T0 t3
#define EFFECT_S0 s3
#define EFFECT_T1 t4
#define EFFECT_S1 s4
#endif

#define EFFECT_TERM(t, s, coord, tint) (t.Sample(s, coord).rgb * (tint).rgb * (tint).w)
// With 19 registers, the last effect texture is a screen overlay with its own coordinate.
#if GAME_B0_REGISTERS == 19
#define LAST_EFFECT_TERM(t, s, tint) \
  EFFECT_TERM(t, s, screen * game_overlay_coord.xy + game_overlay_coord.zw, game_overlay_tint)
#else
#define LAST_EFFECT_TERM(t, s, tint) EFFECT_TERM(t, s, uv, tint)
#endif

static const float3 kBt709Luminance = float3(0.212639004, 0.715168655, 0.0721923187);
static const float kMidGrey = 0.18;

// ---- Curves ----

float3 SignedPow(float3 x, float e) { return sign(x) * pow(abs(x), e); }

float SrgbDecode(float x) { return x <= 0.04045 ? x / 12.92 : pow((x + 0.055) / 1.055, 2.4); }
float3 SrgbDecode3(float3 x) { return x <= 0.04045 ? x / 12.92 : pow((x + 0.055) / 1.055, 2.4); }
float3 SrgbEncode3(float3 x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * pow(x, 1.0 / 2.4) - 0.055; }

float Smootherstep(float t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); }

float3 FilmicCurve(float3 x) { return x * (2.51 * x + 0.03) / (x * (2.43 * x + 0.59) + 0.14); }

// ST 2084 with 1.0 = 100 nits, sign-preserving.
float3 PqEncode(float3 x) {
  const float m1 = 0.159301758, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  const float3 ym = pow(abs(x) * 0.01, m1);
  return sign(x) * pow((c1 + c2 * ym) / (1.0 + c3 * ym), m2);
}
float3 PqDecode(float3 e) {
  const float m1 = 0.159301758, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  const float3 ep = pow(abs(e), 1.0 / m2);
  return sign(e) * 100.0 * pow(max(ep - c1, 0.0) / (c2 - c3 * ep), 1.0 / m1);
}

// ---- Colour spaces ----

// BT.709 to XYZ to the LMS space of the tone mapper, each channel scaled so that white is 1.
static const float3x3 kBt709ToLms = float3x3(0.272384619, 0.65578547, 0.0718299183,
                                             0.0991317909, 0.77753223, 0.123335932,
                                             0.0268229032, 0.0925997402, 0.880577434);
static const float3x3 kLmsToBt709 = float3x3(5.28169073, -4.47806551, 0.196374518,
                                             -0.658861475, 1.8665513, -0.207689717,
                                             -0.0915988475, -0.0598782634, 1.15147702);
static const float3 kLmsScale = float3(0.940535843, 1.09922004, 1.72730708);

static const float3x3 kBt709ToIctcpLms = float3x3(0.295809362, 0.623101306, 0.0810893414,
                                                  0.156248978, 0.72732573, 0.116425299,
                                                  0.0351356636, 0.156574726, 0.80828961);
static const float3x3 kIctcpLmsToBt709 = float3x3(6.17336251, -5.32038034, 0.147017813,
                                                  -1.32431146, 2.56022637, -0.235914917,
                                                  -0.0118169085, -0.264672026, 1.27648894);
static const float3x3 kPqLmsToIctcp = float3x3(0.5, 0.5, 0.0,
                                               1.61376953, -3.32348633, 1.7097168,
                                               4.37817383, -4.24560547, -0.132568359);
static const float3x3 kIctcpToPqLms = float3x3(1.0, 0.00860903704, 0.111029625,
                                               1.0, -0.00860903704, -0.111029625,
                                               1.0, 0.560031336, -0.320627175);

static const float3x3 kBt709ToAp1 = float3x3(0.613097402, 0.339523146, 0.0473794514,
                                             0.0701937225, 0.916353879, 0.0134523985,
                                             0.0206155929, 0.109569773, 0.869814634);
static const float3x3 kAp1ToBt709 = float3x3(1.70505099, -0.621792121, -0.083258872,
                                             -0.130256418, 1.14080474, -0.0105483191,
                                             -0.0240033568, -0.128968976, 1.15297233);

float3 ToIctcp(float3 bt709) { return mul(kPqLmsToIctcp, PqEncode(mul(kBt709ToIctcpLms, bt709))); }
float3 FromIctcp(float3 ictcp) { return mul(kIctcpLmsToBt709, PqDecode(mul(kIctcpToPqLms, ictcp))); }

// ---- Stage 3: grading about mid-grey ----

float3 Grade(float3 colour) {
  colour *= ColorGradeExposure;
  const float lum = dot(colour, kBt709Luminance);
  // Nothing to grade in black, nor in a luminance below it, which has no power.
  if (lum <= 0.0) return colour;
  const float y = lum / kMidGrey;
  const float e = ColorGradeContrast * (y + ColorGradeFlare) / y;
  const float ye = pow(y, e);
  const float yc = kMidGrey * ye;

  const float w = Smootherstep(ye > 1.0 ? saturate(log2(ye) * 0.404214978) : 0.0);
  float yh = yc;
  if (ColorGradeHighlights > 1.0) {
    yh = yc + w * (kMidGrey * pow(ye, ColorGradeHighlights) - yc);
  } else if (ColorGradeHighlights < 1.0) {
    const float d = yc + w * (kMidGrey * pow(ye, 2.0 - ColorGradeHighlights) - yc);
    yh = d == 0.0 ? yc : yc * yc / d;
  }

  if (ColorGradeShadows != 1.0) {
    const float b = yh / kMidGrey;
    const float ws = yh > 0.01125 ? Smootherstep(saturate(-0.25 * log2(b))) : 1.0;
    // Mirrored from the highlights: above 1 the reciprocal blend lifts the shadows (the
    // full-weight result is grey·b^(2−S)), below 1 the direct blend deepens them, as a
    // shadows control is expected to work.
    if (ColorGradeShadows > 1.0) {
      const float d = yh + ws * (kMidGrey * pow(b, ColorGradeShadows) - yh);
      yh = d == 0.0 ? yh : yh * yh / d;
    } else {
      yh = yh + ws * (kMidGrey * pow(b, 2.0 - ColorGradeShadows) - yh);
    }
  }
  return colour * (max(yh, 0.0) / lum);
}

// ---- Stage 4: tone mapping ----

// The boundary of the purity limit: the BT.2020 primaries in the MacLeod–Boynton plane of
// the (unscaled) LMS space, so that tone-mapped colours stay inside the display's
// container and the proxy pass never has to pull them in.
static const float3 kMbWeights = float3(0.689902723, 0.348321885, 0.0371597074);
static const float2 kMbWhite = float2(0.698328137, 0.0204761345);
static const float2 kMbRed = float2(0.928807059, 0.0012556047);
static const float2 kMbGreen = float2(0.621881109, 0.0000182653557);
static const float2 kMbBlue = float2(0.506239764, 0.265008321);

// How far along white→d the chromaticity may go before it leaves the edge a→b.
float EdgeLimit(float2 a, float2 b, float2 d, float limit) {
  float2 n = float2(b.y - a.y, a.x - b.x);
  if (dot(n, kMbWhite - a) > 0.0) n = -n;  // outward
  const float nd = dot(n, d);
  return nd > 0.0 ? min(limit, dot(n, a - kMbWhite) / nd) : limit;
}

float3 LimitPurity(float3 lms_scaled) {
  const float3 lms = lms_scaled / kLmsScale;
  const float lum = kMbWeights.x * lms.x + kMbWeights.y * lms.y;
  const float2 d = float2(kMbWeights.x * lms.x, kMbWeights.z * lms.z) / lum - kMbWhite;
  float limit = 1.0;
  limit = EdgeLimit(kMbRed, kMbGreen, d, limit);
  limit = EdgeLimit(kMbGreen, kMbBlue, d, limit);
  limit = EdgeLimit(kMbBlue, kMbRed, d, limit);
  const float2 mb = kMbWhite + d * limit;
  return float3(mb.x * lum / kMbWeights.x, (1.0 - mb.x) * lum / kMbWeights.y, mb.y * lum / kMbWeights.z) *
         kLmsScale;
}

// The per-channel result of the chosen tone mapper.
float3 ToneMapPerChannel(float3 colour, bool plus) {
  if (!plus) return saturate(FilmicCurve(colour));
  float3 lms = max(mul(kBt709ToLms, colour), 1e-7);
  const float knee = 0.121394277;
  lms = lms < knee ? FilmicCurve(lms) : (lms - knee) * 1.80095434 + 0.164208919;
  return mul(kLmsToBt709, LimitPurity(lms));
}

// ---- Stage 6: the game's colour look-up table ----

float3 LutTexel(int3 rgb) { return LUT_TEXTURE.Load(int3(16 * rgb.b + rgb.r, rgb.g, 0)).rgb; }

// Tetrahedral interpolation between four texels of the 16³ table.
float3 LutTetrahedral(float3 encoded) {
  const float3 c = encoded * 15.0;
  const float3 base = min(floor(c), 14.0);
  const float3 f = c - base;
  const int3 i = int3(base);
  int3 v1, v2;
  float4 w;
  if (f.r > f.g) {
    if (f.g > f.b) {
      v1 = int3(1, 0, 0); v2 = int3(1, 1, 0); w = float4(1.0 - f.r, f.r - f.g, f.g - f.b, f.b);
    } else if (f.r > f.b) {
      v1 = int3(1, 0, 0); v2 = int3(1, 0, 1); w = float4(1.0 - f.r, f.r - f.b, f.b - f.g, f.g);
    } else {
      v1 = int3(0, 0, 1); v2 = int3(1, 0, 1); w = float4(1.0 - f.b, f.b - f.r, f.r - f.g, f.g);
    }
  } else {
    if (f.b > f.g) {
      v1 = int3(0, 0, 1); v2 = int3(0, 1, 1); w = float4(1.0 - f.b, f.b - f.g, f.g - f.r, f.r);
    } else if (f.b > f.r) {
      v1 = int3(0, 1, 0); v2 = int3(0, 1, 1); w = float4(1.0 - f.g, f.g - f.b, f.b - f.r, f.r);
    } else {
      v1 = int3(0, 1, 0); v2 = int3(1, 1, 0); w = float4(1.0 - f.g, f.g - f.r, f.r - f.b, f.b);
    }
  }
  return w.x * LutTexel(i) + w.y * LutTexel(i + v1) + w.z * LutTexel(i + v2) + w.w * LutTexel(i + 1);
}

// The game's own lookup: bilinear within two neighbouring slices of the strip.
float3 LutBilinear(float3 encoded) {
  const float slice = floor(encoded.b * 15.0);
  const float2 uv = float2(slice / 16.0 + encoded.r * 0.05859375 + 0.001953125, encoded.g * 0.9375 + 0.03125);
  const float3 a = LUT_TEXTURE.SampleLevel(LUT_SAMPLER, uv, 0).rgb;
  const float3 b = LUT_TEXTURE.SampleLevel(LUT_SAMPLER, uv + float2(1.0 / 16.0, 0.0), 0).rgb;
  return lerp(a, b, encoded.b * 15.0 - slice);
}

float3 ApplyLut(float3 colour, bool plus) {
  // The table covers 0 to 1 in gamma 2.2. What lies outside that range is carried past it
  // unchanged, so that an identity table changes nothing and HDR highlights keep their
  // level.
  const float3 inside = saturate(colour);
  const float3 encoded = pow(inside, 1.0 / 2.2);
  const float3 graded = plus ? LutTetrahedral(encoded) : LutBilinear(encoded);
  return SignedPow(graded, 2.2) + (colour - inside);
}

// ---- Main ----

float4 main(float4 position : SV_Position, float4 texcoord0 : TEXCOORD0, float2 texcoord1 : TEXCOORD1) : SV_Target0 {
  const bool plus = ToneMapType != 0.0;

  // 1. Ratios: the peak as a level of the game's white after the output encoding below,
  // and the game's white in UI units.
  const float peak_ratio = SrgbDecode(pow(ToneMapPeakNits / ToneMapGameNits, 1.0 / 2.2));
  const float ui_ratio = ToneMapGameNits / ToneMapUINits;

  // 2. The game's post-processing.
  const float2 screen = texcoord1;
  const float2 offset = t2.Sample(s2, screen).rg * game_distortion.xy;
  const float2 uv = clamp(screen + offset, game_coord_clamp.xy, game_coord_clamp.zw) * game_coord_scale.xy +
                    game_coord_scale.zw;
  float3 colour = t1.Sample(s1, uv).rgb;
#if GAME_BLOOM
  colour += t3.Sample(s3, uv).rgb * game_bloom.rgb * (game_bloom.w * fxBloom);
#endif
  // In a dark-adapted view the scene greys toward a tint of its luminance.
  const float adapted = t0.Sample(s0, uv).r;
  const float grey = dot(colour, float3(0.2125, 0.7154, 0.0721));
  colour = lerp(colour, grey * game_adaptation_tint.rgb, saturate((game_adaptation.y - adapted) * game_adaptation.x));
#if EFFECT_TEXTURES == 1
  colour += EFFECT_TERM(EFFECT_T0, EFFECT_S0, uv, game_effect0);
#elif EFFECT_TEXTURES == 2
  colour += EFFECT_TERM(EFFECT_T0, EFFECT_S0, uv, game_effect0);
  colour += LAST_EFFECT_TERM(EFFECT_T1, EFFECT_S1, game_effect1);
#elif EFFECT_TEXTURES == 3
  colour += EFFECT_TERM(EFFECT_T0, EFFECT_S0, uv, game_effect0);
  colour += EFFECT_TERM(EFFECT_T1, EFFECT_S1, uv, game_effect1);
  colour += LAST_EFFECT_TERM(EFFECT_T2, EFFECT_S2, game_effect2);
#endif
#if GAME_GRAIN
  // Grain in proportion to the signal, as film has it: it does not lift the blacks.
  const float2 cell = floor(screen * game_grain_cells.xy);
  const float noise = frac(sin(dot(cell, float2(103.918404, 625.864014))) * 43758.5469);
  colour *= 1.0 + game_grain.x * (2.0 * noise - 1.0);
#endif
  const float2 q = (screen - game_vignette_shape.xy) * game_vignette_shape.zw;
  colour = lerp(colour, game_vignette_colour.rgb, saturate(dot(q, q)) * game_vignette_colour.w);
  // Without an exposure (not positive) the scene stays as it is rather than going to infinity.
  const float exposure = t0.Load(int3(0, 0, 0)).r;
  if (exposure > 0.0) colour /= exposure;

  // 3. Grading, only when a control is away from neutral.
  if (ColorGradeExposure != 1.0 || ColorGradeHighlights != 1.0 || ColorGradeShadows != 1.0 ||
      ColorGradeContrast != 1.0 || ColorGradeFlare != 0.0) {
    colour = Grade(colour);
  }

  // 4. Tone mapping, then the untone-mapped colour at the tone-mapped luminance blended
  // toward the per-channel result as it gets brighter: hues hold in the shadows.
  const float3 per_channel = ToneMapPerChannel(colour, plus);
  const float lum = dot(colour, kBt709Luminance);
  const float mapped_lum = dot(per_channel, kBt709Luminance);
  const float3 scaled = lum > 0.0 ? colour * (mapped_lum / lum) : 0.0;
  colour = lerp(scaled, per_channel, saturate(mapped_lum / kMidGrey));

  // 5. Saturation correction toward the per-channel result's chroma.
  if (ColorGradeSaturationCorrection != 1.0) {
    const float3 target = ToIctcp(per_channel);
    float3 ictcp = ToIctcp(colour);
    const float c1 = length(target.yz);
    const float c2 = length(ictcp.yz);
    const float k = c2 > 0.0 ? max(1.0, 1.0 + (1.0 - ColorGradeSaturationCorrection) * (c1 / c2 - 1.0)) : 1.0;
    ictcp.yz *= k;
    colour = FromIctcp(ictcp);
  }

  // 6. The game's grading table, then its fade. The game fades its display-encoded
  // output; fading the same encoding keeps the fade's look and timing.
  if (ColorGradeScene != 0.0) colour = lerp(colour, ApplyLut(colour, plus), ColorGradeScene);
  if (game_fade.w != 0.0) colour = SignedPow(lerp(SignedPow(colour, 1.0 / 2.2), game_fade.rgb, game_fade.w), 2.2);

  // 7. Saturation overall and in the highlights (from mid-grey to the game's white), and
  // blowout: desaturation toward the brightest the output can show.
  if (ColorGradeSaturation != 1.0 || ColorGradeHighlightSaturation != 1.0 || ColorGradeBlowout != 0.0) {
    float3 ictcp = ToIctcp(colour);
    const float i_grey = ToIctcp(kMidGrey.xxx).x;
    const float i_white = ToIctcp(1.0.xxx).x;
    const float i_limit = plus ? ToIctcp(peak_ratio.xxx).x : i_white;
    const float highlight = smoothstep(i_grey, i_white, ictcp.x);
    const float blow = saturate((ictcp.x - i_grey) / max(i_limit - i_grey, 1e-6));
    ictcp.yz *= ColorGradeSaturation * lerp(1.0, ColorGradeHighlightSaturation, highlight) *
                max(1.0 - ColorGradeBlowout * blow * blow, 0.0);
    colour = FromIctcp(ictcp);
  }

  // 8. Output: no negative AP1 primaries, then the tone mapper's range.
  colour = mul(kAp1ToBt709, max(mul(kBt709ToAp1, colour), 0.0));
  if (plus) {
    const float3 lms = mul(kBt709ToLms, colour);
    const float3 w = mul(kBt709ToLms, peak_ratio.xxx);
    colour = mul(kLmsToBt709, lms * w * rsqrt(lms * lms + w * w));
  } else {
    colour = saturate(colour);
  }
  const float3 h = ui_ratio * sign(colour) * pow(SrgbEncode3(abs(colour)), 2.2);
  const float3 e = SignedPow(h, 1.0 / 2.2);
  return float4(SignedPow(sign(e) * SrgbDecode3(abs(e)), 1.0 / 2.2), 0.0);
}
