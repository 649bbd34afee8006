// Running the module's attach entries: one that throws must not take the loader down.
#pragma once

#include <exception>

#include "frame/log.h"

namespace talvex::frame {

// Runs `entry`; an exception is logged at error level as "NAME(what)" and the chain goes on.
template <class Entry>
void RunEntry(const char* name, Entry entry) {
  try {
    entry();
  } catch (const std::exception& e) {
    Log(LogLevel::error) << name << "(" << e.what() << ")";
  } catch (...) {
    Log(LogLevel::error) << name << "(unknown exception)";
  }
}

}  // namespace talvex::frame
