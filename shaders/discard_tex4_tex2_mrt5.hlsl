// Discards every pixel of a pass with five render targets: the pass draws nothing.
struct Targets {
  float4 target0 : SV_Target0;
  float4 target1 : SV_Target1;
  float4 target2 : SV_Target2;
  float4 target3 : SV_Target3;
  float4 target4 : SV_Target4;
};

Targets main(float4 position : SV_Position, float4 texcoord0 : TEXCOORD0, float2 texcoord1 : TEXCOORD1) {
  discard;
  Targets targets = (Targets)0;
  return targets;
}
