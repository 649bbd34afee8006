/*
 * Holds the constants block that the settings rows bind to, builds the replacement-shader table
 * during static initialisation, and hands out the proxy shaders for each Direct3D version.
 */
#include "game/game.h"

#include "game/embedded_shaders.h"

namespace game {

InjectionConstants shader_injection{};

namespace {
talvex::mods::shader::CustomShaderTable BuildCustomShaders() {
  talvex::mods::shader::CustomShaderTable table(8);
  table.max_load_factor(1.0f);
  for (const ReplacementShader& row : kReplacementShaders) {
    talvex::mods::shader::CustomShader shader;
    shader.shader_hash = row.game_hash;
    // A view, not a copy: it stays valid because the embedded arrays have static storage.
    shader.bytecode = row.Bytecode();
    table.emplace(row.game_hash, shader);
  }
  return table;
}
}  // namespace

talvex::mods::shader::CustomShaderTable custom_shaders = BuildCustomShaders();

ProxyShaderCode ProxyShadersD3D11() {
  return {EmbeddedBytes(shader_data::proxy_vs_d3d11), EmbeddedBytes(shader_data::proxy_ps_d3d11)};
}
ProxyShaderCode ProxyShadersD3D12() {
  return {EmbeddedBytes(shader_data::proxy_vs_d3d12), EmbeddedBytes(shader_data::proxy_ps_d3d12)};
}

}  // namespace game
