// The swap-chain proxy pass: decodes the clone's encoding back to linear BT.709 scaled to
// the UI brightness, converts to BT.2020, limits to the peak and encodes with ST 2084.
// Built with PROXY_D3D12 for shader model 5.1, where the constants live in space 50.
#ifdef PROXY_D3D12
cbuffer ProxyConstants : register(b13, space50) {
#else
cbuffer ProxyConstants : register(b13) {
#endif
  float4 c0;  // x peak nits, z UI nits
};
#ifdef PROXY_D3D12
Texture2D<float4> t0 : register(t0, space0);
SamplerState s0 : register(s0, space0);
#else
Texture2D<float4> t0 : register(t0);
SamplerState s0 : register(s0);
#endif

float3 SignedPow(float3 x, float e) { return sign(x) * pow(abs(x), e); }

float3 SrgbEncode(float3 x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * pow(x, 1.0 / 2.4) - 0.055; }

float4 main(float2 texcoord : TEXCOORD0) : SV_Target0 {
  const float3 c = t0.Sample(s0, texcoord).rgb;

  // The passes wrote E(D(E(h))); these two steps give h back.
  const float3 a = SignedPow(c, 2.2);
  const float3 b = sign(a) * pow(SrgbEncode(abs(a)), 2.2);

  const float3x3 bt709_to_bt2020 = float3x3(0.627403915, 0.329283029, 0.0433130674,
                                            0.069097288, 0.919540405, 0.0113623152,
                                            0.0163914394, 0.0880133063, 0.895595253);
  float3 x = mul(bt709_to_bt2020, b);

  // Pull negative channels toward the luminance in a perceptual domain, so that the
  // smallest becomes 0. A negative luminance counts as 0.
  float3 p = SignedPow(x, 0.401373327);
  const float y = pow(max(dot(x, float3(0.2627002, 0.677998066, 0.0593017153)), 0.0), 0.401373327);
  const float m = min(min(p.r, p.g), min(p.b, 0.0));
  const float k = y - m == 0.0 ? 1.0 : 1.0 - (-m) / (y - m);
  p = y + k * (p - y);
  x = SignedPow(p, 2.49144602);

  x *= c0.z;
  const float peak = c0.x;
  x *= peak / max(max(max(x.r, x.g), x.b), peak);

  x = max(x, 0.0) * (1.0 / 10000.0);
  const float m1 = 0.159301758, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
  const float3 xm = pow(x, m1);
  return float4(pow((c1 + c2 * xm) / (1.0 + c3 * xm), m2), 1.0);
}
