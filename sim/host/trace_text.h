// How the simulated host writes arguments into its trace and call records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace talvex::sim {

// A text argument in double quotes, escaped so that it stays one field of one line: a
// quote or backslash gets a backslash, a tab, newline or carriage return is written \t,
// \n or \r, and any other control byte as \xNN.
inline std::string Quote(std::string_view s) {
  std::string quoted(1, '"');
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
      case '\\':
        quoted.push_back('\\');
        quoted.push_back(c);
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escape[5];
          std::snprintf(escape, sizeof(escape), "\\x%02x", byte);
          quoted += escape;
        } else {
          quoted.push_back(c);
        }
    }
  }
  quoted.push_back('"');
  return quoted;
}

// The same, or null.
inline std::string Quote(const char* s) {
  return s == nullptr ? "null" : Quote(std::string_view(s));
}

// "0x" and lower-case hexadecimal digits, zero-padded to `digits`.
inline std::string Hex(uint64_t v, int digits = 0) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return text;
}

}  // namespace talvex::sim
