// Log lines through the host, with the levels 1 error, 2 warning, 3 info and 4 debug.
#pragma once

#include <sstream>
#include <string_view>

namespace talvex {

enum class LogLevel : int { error = 1, warning = 2, info = 3, debug = 4 };

// Sends one line to the host's log (skipped when the host has no log export).
void LogMessage(LogLevel level, std::string_view text);

// Builds one line with stream output and sends it when it goes out of scope:
//   Log(LogLevel::info) << "mods::shader::Attach(" << count << ")";
class Log {
 public:
  explicit Log(LogLevel level) : level_(level) {}
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log() { LogMessage(level_, stream_.str()); }
  template <class T>
  Log& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }
  std::ostream& stream() { return stream_; }

 private:
  LogLevel level_;
  std::ostringstream stream_;
};

}  // namespace talvex
