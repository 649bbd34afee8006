// Copies the source with negative colour channels clamped to zero; alpha passes unchanged.
Texture2D<float4> t0 : register(t0);
SamplerState s0 : register(s0);

float4 main(float2 texcoord : TEXCOORD0) : SV_Target0 {
  const float4 colour = t0.Sample(s0, texcoord);
  return float4(max(colour.rgb, 0.0), colour.a);
}
