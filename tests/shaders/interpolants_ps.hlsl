// Test only: writes what the proxy vertex shader hands on, as the pixel sees it.
float4 main(float2 texcoord : TEXCOORD0, float4 position : SV_Position) : SV_Target0 {
  return float4(texcoord, position.xy);
}
