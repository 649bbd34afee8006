// ShellExecuteA of the simulated process: nothing is opened; each call is recorded.
#include <cstdint>
#include <sstream>

#include "sim/process/process.h"

namespace talvex::sim {

namespace {

// Results as Windows gives them: above 32 on success.
constexpr std::intptr_t kOpened = 42;
constexpr std::intptr_t kNoAssociation = 31;  // SE_ERR_NOASSOC

std::optional<std::string> Optional(LPCSTR s) {
  return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
}

void Quote(std::ostream& out, const std::optional<std::string>& s) {
  if (s)
    out << '"' << *s << '"';
  else
    out << "null";
}

}  // namespace

// Null arguments print as a bare null and text in quotes, so a missing string and an empty one
// differ: a null owner with "open", "a.txt", two nulls and show 1 gives ShellExecuteA(null,
// "open", "a.txt", null, null, 1).
std::string ShellExecuteCall::Text() const {
  std::ostringstream out;
  out << "ShellExecuteA(";
  if (owner == nullptr)
    out << "null";
  else
    out << "window";
  for (const auto* s : {&verb, &file, &parameters, &directory}) {
    out << ", ";
    Quote(out, *s);
  }
  out << ", " << show << ")";
  return out.str();
}

std::vector<ShellExecuteCall> Process::ShellExecuteCalls() const {
  std::lock_guard lock(shell_mutex_);
  return shell_calls_;
}

// The callback is copied under the lock and run after it is released, so it can read the recorded
// calls or set another callback without waiting on shell_mutex_. The call is stored first, so a
// callback that asks for the list finds it there.
void Process::RecordShellExecute(ShellExecuteCall call) {
  std::function<void(const ShellExecuteCall&)> callback;
  {
    std::lock_guard lock(shell_mutex_);
    shell_calls_.push_back(call);
    callback = shell_callback_;
  }
  if (callback) callback(call);
}

void Process::OnShellExecute(std::function<void(const ShellExecuteCall&)> callback) {
  std::lock_guard lock(shell_mutex_);
  shell_callback_ = std::move(callback);
}

}  // namespace talvex::sim

using talvex::sim::Process;
using talvex::sim::ShellExecuteCall;

extern "C" HINSTANCE ShellExecuteA(HWND owner, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                                   int show) {
  // The strings are copied here, so the record does not depend on the caller's pointers after the
  // return. A call that the failure switch turns down is recorded too, with 31 as its result.
  ShellExecuteCall call{
      owner,
      talvex::sim::Optional(verb),
      talvex::sim::Optional(file),
      talvex::sim::Optional(parameters),
      talvex::sim::Optional(directory),
      show,
      Process::Get().failures().shell_execute.Hit() ? talvex::sim::kNoAssociation : talvex::sim::kOpened};
  const std::intptr_t result = call.result;
  Process::Get().RecordShellExecute(std::move(call));
  return reinterpret_cast<HINSTANCE>(result);
}
