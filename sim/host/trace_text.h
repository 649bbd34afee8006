// How the simulated host writes arguments into its trace and call records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace talvex::sim {

// A text argument in double quotes, or null.
inline std::string Quote(const char* s) {
  if (s == nullptr) return "null";
  std::string quoted(1, '"');
  quoted.append(s).push_back('"');
  return quoted;
}

// "0x" and lower-case hexadecimal digits, zero-padded to `digits`.
inline std::string Hex(uint64_t v, int digits = 0) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return text;
}

}  // namespace talvex::sim
