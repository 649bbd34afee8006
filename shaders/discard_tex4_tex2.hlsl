// Discards every pixel: the game pass it replaces draws nothing.
float4 main(float4 position : SV_Position, float4 texcoord0 : TEXCOORD0, float2 texcoord1 : TEXCOORD1) : SV_Target0 {
  discard;
  return 0;
}
