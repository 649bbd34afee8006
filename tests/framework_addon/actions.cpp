/*
 * Registers one templated callback for a set of shader hashes under two owner tags and passes
 * attach reasons on to the command-action utility. When the utility runs a callback, it writes its
 * data into the context record, logs the record and fills in the result according to that data.
 * After and Cleanup later read the same record, so their log lines depend on what the callback
 * left there. ApplyActionsKey has to run before the process attach, since AttachActions tests the
 * flag that it sets.
 */
#include "actions.h"

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "frame/log.h"
#include "utils/command_action/command_action.h"

namespace talvex::framework_fixture {

namespace {

namespace ca = utils::command_action;

// A refused value doesn't touch this flag, so an earlier accepted setting stays in force.
bool enabled = false;

// The owner tags: addresses of two constants of this module.
const int kOwnerA = 1;
const int kOwnerB = 2;
// Only the address counts, not the 1 or 2 stored there: distinct objects have distinct addresses,
// so the two tags differ.
std::uint64_t Tag(const int& owner) { return reinterpret_cast<std::uintptr_t>(&owner); }

// "actions: KIND DATA cur=C hash=0x%08x stage=S bind=B inv=N".
void LogLine(const char* kind, std::uint64_t data, const ca::ActionPart& a) {
  char stage[16] = "-";
  char bind[16] = "-";
  if (a.stage.present != 0) std::snprintf(stage, sizeof stage, "0x%x", static_cast<unsigned>(a.stage.value));
  if (a.pipeline_info.present != 0)
    std::snprintf(bind, sizeof bind, "0x%x", static_cast<unsigned>(a.pipeline_info.value.bind_stages));
  // The longest line, "cleanup" with three 20-digit numbers and 8-digit hex values, takes 136
  // characters, so nothing is cut off.
  char line[192];
  std::snprintf(line, sizeof line, "actions: %s %llu cur=%llu hash=0x%08x stage=%s bind=%s inv=%llu", kind,
                static_cast<unsigned long long>(data), static_cast<unsigned long long>(a.current_data),
                static_cast<unsigned>(a.shader_hash), stage, bind, static_cast<unsigned long long>(a.invocation));
  Log(LogLevel::debug) << line;
}

template <class Context>
void After(void* context, std::uint64_t) {
  const ca::ActionPart& a = static_cast<Context*>(context)->action;
  LogLine("after", a.current_data, a);
  // Puts the data and the invocation in the viewport's origin, so the bind itself shows which call
  // made it: data 3 at invocation 5 gives x=3, y=5, size 1 by 1.
  const reshade::api::viewport vp{static_cast<float>(a.current_data), static_cast<float>(a.invocation), 1, 1, 0, 1};
  ca::CommandListOf(context)->bind_viewports(0, 1, &vp);
}

template <class Context>
void Cleanup(void* context, std::uint64_t) {
  const ca::ActionPart& a = static_cast<Context*>(context)->action;
  LogLine("cleanup", a.current_data, a);
}

// The one callback of every registration, one instance per context record. Data 1 skips
// the command, 2, 3 and 8 want an after function, 4 raises the vertex or index count and
// has the dispatcher issue the command; the rest only log.
template <class Context>
void Callback(void* context, std::uint64_t data, ca::CommandActionResult* result) {
  Context& c = *static_cast<Context*>(context);
  // Stored before logging, so data and cur agree in a "cb" line, and After and Cleanup can take
  // the data from the record.
  c.action.current_data = data;
  LogLine("cb", data, c.action);
  switch (data) {
    case 1:
      result->skip = 1;
      result->cleanup = &Cleanup<Context>;
      break;
    case 2:
    case 3:
    case 8:
      result->after = &After<Context>;
      result->after_data = data;
      result->cleanup = &Cleanup<Context>;
      break;
    case 4:
      result->pending = 1;
      // Only the two direct draw records get a raised count, so 3 vertices become 4; for other
      // contexts data 4 just sets pending.
      if constexpr (std::is_same_v<Context, ca::DrawContext>) ++c.vertex_count;
      if constexpr (std::is_same_v<Context, ca::DrawIndexedContext>) ++c.index_count;
      break;
    default:
      break;
  }
}

// Each slot's instance must match the record passed to it, because the cast from void* hides a
// mismatch from the compiler.
constexpr ca::ActionFunctions kCallbacks = {&Callback<ca::DrawContext>, &Callback<ca::DrawIndexedContext>,
                                            &Callback<ca::DispatchContext>,
                                            &Callback<ca::DrawOrDispatchIndirectContext>,
                                            &Callback<ca::DispatchContext>};

void Register() {
  const std::uint64_t a = Tag(kOwnerA);
  const std::uint64_t b = Tag(kOwnerB);
  ca::SetActionCallbacks(0xa0000001, 31, a, 1, kCallbacks);
  ca::SetActionCallbacks(0xa0000002, 31, a, 2, kCallbacks);
  ca::SetActionCallbacks(0xa0000002, 31, a, 2, kCallbacks);  // the same again: replaces it
  ca::SetActionCallbacks(0xa0000002, 31, b, 3, kCallbacks);
  ca::SetActionCallbacks(0xa0000003, 3, a, 4, kCallbacks);
  ca::SetActionCallbacks(0xa0000004, 31, a, 5, kCallbacks);
  ca::SetActionCallbacks(0xa0000005, 31, a, 5, kCallbacks);
  ca::SetActionCallbacks(0xa0000006, 2, b, 6, kCallbacks);
  ca::SetActionCallbacks(0xa0000006, 1, b, 7, kCallbacks);
  ca::SetActionCallbacks(0, 4, a, 8, kCallbacks);
  // 31 sets five low bits, as many as kCallbacks has entries; 33 sets bit 5 beyond them, and 0
  // sets none.
  ca::SetActionCallbacks(0xa0000007, 33, a, 9, kCallbacks);  // refused masks
  ca::SetActionCallbacks(0xa0000007, 0, a, 9, kCallbacks);
}

}  // namespace

void ApplyActionsKey(std::string_view value) {
  if (value == "0" || value == "1") {
    enabled = value == "1";
    return;
  }
  Log(LogLevel::warning) << "framework_fixture::ReadSection(actions: expected 0 or 1, got \"" << value << "\")";
}

void AttachActions(DWORD reason) {
  if (!enabled) return;
  if (reason == DLL_PROCESS_ATTACH) {
    Register();
    ca::Attach(DLL_PROCESS_ATTACH);
  } else if (reason == DLL_PROCESS_DETACH) {
    // These two calls cover every registration made in Register; one under a third tag would need
    // its own removal here.
    ca::RemoveOwner(Tag(kOwnerA));
    ca::RemoveOwner(Tag(kOwnerB));
    ca::Attach(DLL_PROCESS_DETACH);
  } else {
    ca::Attach(reason);
  }
}

}  // namespace talvex::framework_fixture
