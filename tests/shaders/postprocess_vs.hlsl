// The full-screen triangle with the interpolants of the game's post-process passes:
// TEXCOORD1.xy is the screen coordinate, TEXCOORD0 is there but carries nothing.
struct Output {
  float4 position : SV_Position;
  float4 texcoord0 : TEXCOORD0;
  float2 texcoord1 : TEXCOORD1;
};

Output main(uint id : SV_VertexID) {
  const float u = id == 1 ? 2.0 : 0.0;
  const float v = id == 2 ? 2.0 : 0.0;
  Output o;
  o.position = float4(u * 2.0 - 1.0, v * -2.0 + 1.0, 0.0, 1.0);
  o.texcoord0 = 0.0;
  o.texcoord1 = float2(u, v);
  return o;
}
