// Discards every pixel: the game pass it replaces draws nothing.
float4 main(float4 position : SV_Position, float2 texcoord0 : TEXCOORD0) : SV_Target0 {
  discard;
  return 0;
}
