// The boundary of a host handler: an exception must not reach the host. One that escapes is
// logged at error level as "NAME(what)" and the handler gives its neutral result.
#pragma once

#include <exception>
#include <type_traits>

#include "frame/log.h"

namespace talvex::frame {

template <class Body>
auto Guarded(const char* name, Body&& body) noexcept -> std::invoke_result_t<Body> {
  using R = std::invoke_result_t<Body>;
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      Log(LogLevel::error) << name << "(" << e.what() << ")";
    } catch (...) {
    }
  } catch (...) {
    try {
      Log(LogLevel::error) << name << "(unknown exception)";
    } catch (...) {
    }
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

}  // namespace talvex::frame
