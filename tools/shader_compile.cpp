// The shader compile driver: a Windows program, run under wine beside d3dcompiler_47.dll.
//   shader_compile SOURCE.hlsl ENTRY TARGET OUT.dxbc [NAME=VALUE...]
// Compiles with D3DCompile, keeps only what a runtime needs (no reflection) and writes the
// container with a valid checksum. Exit 0 on success, 1 on a compile error, 2 on bad use.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dxbc/dxbc.h"

namespace {

struct Define {  // D3D_SHADER_MACRO
  const char* name;
  const char* value;
};

struct Blob {  // ID3DBlob's vtable layout
  struct Vtbl {
    long(__stdcall* QueryInterface)(Blob*, const void*, void**);
    unsigned long(__stdcall* AddRef)(Blob*);
    unsigned long(__stdcall* Release)(Blob*);
    void*(__stdcall* GetBufferPointer)(Blob*);
    size_t(__stdcall* GetBufferSize)(Blob*);
  } * vtbl;
};

using D3DCompileFn = long(__stdcall*)(const void* data, size_t size, const char* name, const void* defines,
                                      void* include, const char* entry, const char* target, unsigned flags1,
                                      unsigned flags2, Blob** code, Blob** errors);

constexpr unsigned kOptimizationLevel3 = 1u << 15;
// D3D_COMPILE_STANDARD_FILE_INCLUDE: #include resolves beside the including file.
void* const kStandardFileInclude = reinterpret_cast<void*>(uintptr_t(1));

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: shader_compile SOURCE ENTRY TARGET OUT [NAME=VALUE...]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot read\n", argv[1]);
    return 2;
  }
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::vector<std::string> texts;
  for (int i = 5; i < argc; ++i) texts.emplace_back(argv[i]);
  std::vector<Define> defines;
  for (std::string& text : texts) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
      defines.push_back({text.c_str(), "1"});
    } else {
      text[eq] = '\0';
      defines.push_back({text.c_str(), text.c_str() + eq + 1});
    }
  }
  defines.push_back({nullptr, nullptr});

  HMODULE compiler = LoadLibraryW(L"d3dcompiler_47.dll");
  auto compile =
      compiler != nullptr
          ? reinterpret_cast<D3DCompileFn>(reinterpret_cast<void*>(GetProcAddress(compiler, "D3DCompile")))
          : nullptr;
  if (compile == nullptr) {
    std::fprintf(stderr, "d3dcompiler_47.dll or its D3DCompile not found\n");
    return 2;
  }
  Blob* code = nullptr;
  Blob* errors = nullptr;
  // The standard include handler finds the including file's folder only in a Windows path.
  std::string name = argv[1];
  std::replace(name.begin(), name.end(), '/', '\\');
  const long hr = compile(source.data(), source.size(), name.c_str(), defines.data(), kStandardFileInclude,
                          argv[2], argv[3], kOptimizationLevel3, 0, &code, &errors);
  if (errors != nullptr) {
    std::fwrite(errors->vtbl->GetBufferPointer(errors), 1, errors->vtbl->GetBufferSize(errors), stderr);
    errors->vtbl->Release(errors);
  }
  if (hr < 0 || code == nullptr) {
    std::fprintf(stderr, "%s: compile failed (0x%08lx)\n", argv[1], static_cast<unsigned long>(hr));
    return 1;
  }
  const std::vector<uint8_t> compiled(
      static_cast<const uint8_t*>(code->vtbl->GetBufferPointer(code)),
      static_cast<const uint8_t*>(code->vtbl->GetBufferPointer(code)) + code->vtbl->GetBufferSize(code));
  code->vtbl->Release(code);
  // The compiler signs its output; a mismatch means the checksum code here is wrong.
  const auto checksum = talvex::dxbc::ComputeChecksum(compiled);
  if (compiled.size() < 20 || !std::equal(checksum.begin(), checksum.end(), compiled.begin() + 4)) {
    std::fprintf(stderr, "%s: the compiler's checksum does not verify\n", argv[1]);
    return 1;
  }
  std::string error;
  auto stripped = talvex::dxbc::StripNonEssential(compiled, &error);
  if (!stripped) {
    std::fprintf(stderr, "%s: compiler output unreadable: %s\n", argv[1], error.c_str());
    return 1;
  }
  std::ofstream out(argv[4], std::ios::binary);
  out.write(reinterpret_cast<const char*>(stripped->data()), std::streamsize(stripped->size()));
  if (!out) {
    std::fprintf(stderr, "%s: cannot write\n", argv[4]);
    return 2;
  }
  return 0;
}
