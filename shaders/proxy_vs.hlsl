// The swap-chain proxy pass's full-screen triangle, made from the vertex id alone.
// TEXCOORD0 comes first so that the pixel shader, which reads only it, links at register 0.
void main(uint id : SV_VertexID, out float2 texcoord : TEXCOORD0, out float4 position : SV_Position) {
  const float u = id == 1 ? 2.0 : 0.0;
  const float v = id == 2 ? 2.0 : 0.0;
  position = float4(u * 2.0 - 1.0, v * -2.0 + 1.0, 0.0, 1.0);
  texcoord = float2(u, v);
}
