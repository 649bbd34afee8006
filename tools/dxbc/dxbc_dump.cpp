// Prints what the DXBC checker reads from containers: size, checksum, chunks, shader model,
// signatures and resource declarations.
//   dxbc_dump FILE.dxbc...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "dxbc/dxbc.h"

namespace {

// The label and the semantic each print as one word: name TEXCOORD with index 1 gives "TEXCOORD1".
// Callers pad "in " to the width of "out" so the rows line up.
void PrintSignature(const char* what, const std::vector<talvex::dxbc::SignatureElement>& elements) {
  for (const auto& e : elements) {
    std::printf("  %s %s%u reg %u mask 0x%x used 0x%x sysval %u type %u\n", what, e.name.c_str(),
                e.semantic_index, e.reg, e.mask, e.rw_mask, e.system_value, e.component_type);
  }
}

// One format serves all three kinds of binding, with the prefix joined to the id, so "cb" and id 0
// print as "cb0". Size has meaning only for constant buffers and dimension only for textures.
void PrintBindings(const char* what, const std::vector<talvex::dxbc::Binding>& bindings) {
  for (const auto& b : bindings) {
    std::printf("  %s%u [%u..%u] space %u size %u dimension %u\n", what, b.id, b.lower, b.upper, b.space,
                b.size, b.dimension);
  }
}

}  // namespace

// Returns 1 if at least one file failed to parse or has a bad checksum, else 0, also when no files
// are given.
int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    // A file that cannot be opened reads as zero bytes, so any message about it comes from
    // Inspect. The extra parentheses keep this from parsing as a function declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    const auto info = talvex::dxbc::Inspect(bytes, &error);
    if (!info) {
      std::printf("%s: %s\n", argv[i], error.c_str());
      status = 1;
      // One unreadable container does not stop the files after it.
      continue;
    }
    std::printf("%s: %zu bytes, %s, checksum %s, chunks", argv[i], bytes.size(), info->Model().c_str(),
                info->checksum_valid ? "valid" : "INVALID");
    for (uint32_t c : info->chunks) std::printf(" %s", talvex::dxbc::FourCCText(c).c_str());
    std::printf(", %zu instructions\n", info->instructions.size());
    PrintSignature("in ", info->inputs);
    PrintSignature("out", info->outputs);
    PrintBindings("cb", info->constant_buffers);
    PrintBindings("t", info->textures);
    PrintBindings("s", info->samplers);
    // A wrong checksum still gets the full listing; status is never reset, so a later good file
    // cannot hide it.
    if (!info->checksum_valid) status = 1;
  }
  return status;
}
