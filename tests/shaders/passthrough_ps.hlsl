// Test only: a game pass for the proxy pass's layout (sampler and texture in space 0) that
// hands on what it samples, so the picture it draws is known texel for texel.
Texture2D<float4> t0 : register(t0, space0);
SamplerState s0 : register(s0, space0);

float4 main(float2 texcoord : TEXCOORD0) : SV_Target0 {
  return t0.Sample(s0, texcoord);
}
