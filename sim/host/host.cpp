/*
 * Plays the ReShade host in a simulation: modules call the functions handed out by Exports, and
 * the host stores what they register and records each call as a line of text. The exported
 * functions are static, so they reach the shared state through the one instance from Host::Get.
 * Registrations, trace and logs sit behind mutex_, while event handlers are also mirrored into an
 * index that Handlers can read without the lock. Whatever changes events_ must therefore call
 * IndexEvents before releasing the lock. Reset puts the host back to an empty state in a chosen
 * mode.
 */
#include "sim/host/host.h"

#include "sim/host/imgui_recorder.h"
#include "sim/host/trace_text.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace talvex::sim {

namespace {

// An event without a name still gets a readable trace entry built from its number: value 500
// becomes "event500".
std::string EventName(reshade::addon_event ev) {
  const char* name = reshade::addon_event_name(ev);
  return name != nullptr ? name : "event" + std::to_string(static_cast<uint32_t>(ev));
}

// Falls back to the handle's value in hex when the module has no known name, so the result still
// tells modules apart. RegisterAddon and UnregisterAddon both key addons_ on this text.
std::string ModuleText(HMODULE module) {
  std::string name = HostModuleName(module);
  if (!name.empty()) return name;
  return Hex(reinterpret_cast<std::uintptr_t>(module));
}

// Names the owner of a callback from its code address, because the event and overlay calls pass no
// module handle. An address in no known module gives "foreign", and a null one gives "null".
std::string CodeModuleText(const void* address) {
  std::string name = HostAddressModuleName(address);
  return name.empty() ? (address == nullptr ? "null" : "foreign") : name;
}

// Appends one tab-separated line: the word call, the call with its arguments, then the result.
// AddTrace takes mutex_ itself, so the exported functions leave their own locked scope before they
// come here.
void Call(const std::string& call, const std::string& result) {
  Host::Get().AddTrace("call\t" + call + "\t" + result);
}

}  // namespace

// Matches the whole text, case included. On failure *mode is left as it was, so a caller can
// preset a default.
bool ParseHostMode(const std::string& text, HostMode* mode) {
  static const std::pair<const char*, HostMode> kModes[] = {{"normal", HostMode::normal},
                                                            {"absent", HostMode::absent},
                                                            {"decline", HostMode::decline},
                                                            {"no-imgui", HostMode::no_imgui}};
  for (auto& [name, m] : kModes)
    if (text == name) {
      *mode = m;
      return true;
    }
  return false;
}

// The host hands out the recording table unless a test installs another.
const imgui_function_table* DefaultImGuiTable() {
  return ImGuiRecorder::Get().table();
}

Host::Host() : imgui_table_(DefaultImGuiTable()) {}

Host& Host::Get() {
  static Host* host = new Host();  // outlives every module's static destructors
  return *host;
}

void Host::Reset(HostMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
  newer_host_ = false;
  trace_.clear();
  logs_.clear();
  addons_.clear();
  events_.clear();
  // Rebuilt right after events_ is emptied; otherwise Handlers would keep returning callbacks from
  // before the reset.
  IndexEvents();
  overlays_.clear();
  leaked_.clear();
  config_.Clear();
  imgui_table_ = DefaultImGuiTable();
  ImGuiRecorder::Get().Reset();
}

// Maps each export name to its function's address, with the type erased. A caller has to cast the
// pointer back to the exact signature before calling it.
std::map<std::string, void*> Host::Exports() const {
  std::map<std::string, void*> e = {
      {reshade::kRegisterAddonExport, reinterpret_cast<void*>(&Host::RegisterAddon)},
      {reshade::kUnregisterAddonExport, reinterpret_cast<void*>(&Host::UnregisterAddon)},
      {reshade::kRegisterEventExport, reinterpret_cast<void*>(&Host::RegisterEvent)},
      {reshade::kUnregisterEventExport, reinterpret_cast<void*>(&Host::UnregisterEvent)},
      {reshade::kRegisterOverlayExport, reinterpret_cast<void*>(&Host::RegisterOverlay)},
      {reshade::kUnregisterOverlayExport, reinterpret_cast<void*>(&Host::UnregisterOverlay)},
      {reshade::kLogMessageExport, reinterpret_cast<void*>(&Host::LogMessage)},
      {reshade::kGetConfigValueExport, reinterpret_cast<void*>(&Host::GetConfigValue)},
      {reshade::kSetConfigValueExport, reinterpret_cast<void*>(&Host::SetConfigValue)},
      {reshade::kGetImGuiFunctionTableExport, reinterpret_cast<void*>(&Host::GetImGuiFunctionTable)},
  };
  // This extra export appears only while newer_host_ is set, and Reset clears that flag.
  if (newer_host_)
    e["DXGIDisableVBlankVirtualization"] = reinterpret_cast<void*>(&Host::DXGIDisableVBlankVirtualization);
  return e;
}

std::vector<std::string> Host::Trace() const {
  std::lock_guard lock(mutex_);
  return trace_;
}

// Empties the recorded text only; registrations, configuration and mode stay.
void Host::ClearTrace() {
  std::lock_guard lock(mutex_);
  trace_.clear();
  logs_.clear();
}

std::vector<LogEntry> Host::Logs() const {
  std::lock_guard lock(mutex_);
  return logs_;
}

void Host::AddTrace(std::string line) {
  std::lock_guard lock(mutex_);
  trace_.push_back(std::move(line));
}

std::vector<std::string> Host::RegisteredAddons() const {
  std::lock_guard lock(mutex_);
  return addons_;
}

std::vector<EventRegistration> Host::Registrations() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<EventRegistration> Host::Registrations(reshade::addon_event event) const {
  std::lock_guard lock(mutex_);
  std::vector<EventRegistration> out;
  for (auto& r : events_)
    if (r.event == event) out.push_back(r);
  return out;
}

// Writes at most capacity handlers to out but returns the full count, so a result above capacity
// means the list was cut short. With three handlers and room for two, it writes two and returns 3.
// The lock is taken only when the index cannot answer.
size_t Host::Handlers(reshade::addon_event event, void** out, size_t capacity) const {
  const size_t id = static_cast<size_t>(event);
  if (id < kIndexedEvents) {
    const size_t n = IndexedHandlers(id, out, capacity);
    if (n <= kFewHandlers) return n;
  }
  std::lock_guard lock(mutex_);
  if (id >= kIndexedEvents) {
    // Not an id the host knows: the registrations as they are.
    size_t n = 0;
    for (const auto& r : events_)
      if (r.event == event) {
        if (n < capacity) out[n] = r.handler;
        ++n;
      }
    return n;
  }
  // The table grows only as far as the highest id registered so far, so a valid id beyond its end
  // simply has no handlers.
  if (id >= handlers_by_event_.size()) return 0;
  const std::vector<void*>& handlers = handlers_by_event_[id];
  for (size_t i = 0; i < handlers.size() && i < capacity; ++i) out[i] = handlers[i];
  return handlers.size();
}

// The event's handlers from the lock-free index, as many as fit; their count, or more than
// kFewHandlers when the index does not hold them all.
size_t Host::IndexedHandlers(size_t id, void** out, size_t capacity) const {
  const DispatchIndex& index = dispatch_index_;
  return index.version.Read([&] {
    const size_t n = index.count[id].load(std::memory_order_acquire);
    // The stored count is the true total even when only the first kFewHandlers pointers were kept,
    // and that excess sends Handlers to the locked table.
    if (n > kFewHandlers) return n;
    for (size_t i = 0; i < n && i < capacity; ++i) out[i] = index.handlers[id][i].load(std::memory_order_acquire);
    return n;
  });
}

// Called with the lock held, whenever events_ changes.
void Host::IndexEvents() {
  // The table is rebuilt from scratch in the order of events_, so handlers of one event keep their
  // registration order.
  for (auto& handlers : handlers_by_event_) handlers.clear();
  for (const auto& r : events_) {
    const size_t id = static_cast<size_t>(r.event);
    if (id >= kIndexedEvents) continue;
    // A first registration with id 5 makes six lists, those for ids 0 to 4 empty.
    if (id >= handlers_by_event_.size()) handlers_by_event_.resize(id + 1);
    handlers_by_event_[id].push_back(r.handler);
  }
  DispatchIndex& index = dispatch_index_;
  // All counts and pointers change between BeginWrite and EndWrite, which is how Read can tell a
  // consistent set from one caught halfway through an update.
  index.version.BeginWrite();
  for (size_t id = 0; id < kIndexedEvents; ++id) {
    const size_t n = id < handlers_by_event_.size() ? handlers_by_event_[id].size() : 0;
    index.count[id].store(static_cast<uint32_t>(n), std::memory_order_release);
    for (size_t i = 0; i < n && i < kFewHandlers; ++i)
      index.handlers[id][i].store(handlers_by_event_[id][i], std::memory_order_release);
  }
  index.version.EndWrite();
}

std::vector<OverlayRegistration> Host::Overlays() const {
  std::lock_guard lock(mutex_);
  return overlays_;
}

std::vector<EventRegistration> Host::LeakedRegistrations() const {
  std::lock_guard lock(mutex_);
  return leaked_;
}

// Drops everything registered under a module's name, first copying what it had not unregistered
// into leaked_. The copies must come before the erasures, which would otherwise leave nothing to
// report. A leftover overlay is stored in the same record type, with a default event and its title
// in the last field.
void Host::ForgetModule(const std::string& module) {
  std::lock_guard lock(mutex_);
  auto mine = [&](const auto& r) { return r.module == module; };
  for (auto& r : events_)
    if (mine(r)) leaked_.push_back(r);
  for (auto& o : overlays_)
    if (mine(o)) leaked_.push_back({reshade::addon_event{}, reinterpret_cast<void*>(o.callback), o.module, o.title});
  std::erase_if(events_, mine);
  IndexEvents();
  std::erase_if(overlays_, mine);
  std::erase(addons_, module);
}

void Host::DrawOverlays(reshade::api::effect_runtime* runtime) {
  // One overlay frame: every page drawn once between the recorder's frame checks.
  ImGuiRecorder& recorder = ImGuiRecorder::Get();
  recorder.BeginFrame();
  // Overlays returns a copy, so the callbacks run without mutex_ held and may register or
  // unregister overlays, or make traced calls, without disturbing this loop.
  for (auto& o : Overlays()) o.callback(runtime);
  recorder.EndFrame();
}

bool Host::RegisterAddon(HMODULE module, uint32_t api_version) {
  Host& h = Get();
  std::string name = ModuleText(module);
  // A host accepts add-ons written against its own API version or an older one.
  bool ok = h.mode_ != HostMode::decline && api_version != 0 && api_version <= reshade::kApiVersion;
  if (ok) {
    std::lock_guard lock(h.mutex_);
    // A module that registers twice is listed once, so a single unregister removes it.
    if (std::find(h.addons_.begin(), h.addons_.end(), name) == h.addons_.end()) h.addons_.push_back(name);
  }
  Call("ReShadeRegisterAddon(" + name + ", " + std::to_string(api_version) + ")", ok ? "true" : "false");
  return ok;
}

void Host::UnregisterAddon(HMODULE module) {
  Host& h = Get();
  std::string name = ModuleText(module);
  {
    std::lock_guard lock(h.mutex_);
    std::erase(h.addons_, name);
  }
  Call("ReShadeUnregisterAddon(" + name + ")", "void");
}

// Null callbacks are traced but not stored. Duplicates are kept: the same callback registered
// twice for an event is returned twice by Handlers.
void Host::RegisterEvent(reshade::addon_event ev, void* callback) {
  Host& h = Get();
  std::string owner = CodeModuleText(callback);
  if (callback != nullptr) {
    std::lock_guard lock(h.mutex_);
    h.events_.push_back({ev, callback, owner, {}});
    h.IndexEvents();
  }
  Call("ReShadeRegisterEvent(" + EventName(ev) + ", " + owner + ")", "void");
}

void Host::UnregisterEvent(reshade::addon_event ev, void* callback) {
  Host& h = Get();
  std::string owner = CodeModuleText(callback);
  {
    std::lock_guard lock(h.mutex_);
    // Removes the first matching entry only, so a callback registered twice needs two calls. With
    // no match the list stays as it is and the call is still traced.
    auto it = std::find_if(h.events_.begin(), h.events_.end(),
                           [&](const auto& r) { return r.event == ev && r.handler == callback; });
    if (it != h.events_.end()) h.events_.erase(it);
    h.IndexEvents();
  }
  Call("ReShadeUnregisterEvent(" + EventName(ev) + ", " + owner + ")", "void");
}

void Host::RegisterOverlay(const char* title, void (*callback)(reshade::api::effect_runtime*)) {
  Host& h = Get();
  std::string owner = CodeModuleText(reinterpret_cast<const void*>(callback));
  // An overlay needs both a title and a callback to be stored, yet the attempt is traced either
  // way.
  if (title != nullptr && callback != nullptr) {
    std::lock_guard lock(h.mutex_);
    h.overlays_.push_back({title, callback, owner});
  }
  Call("ReShadeRegisterOverlay(" + Quote(title) + ", " + owner + ")", "void");
}

void Host::UnregisterOverlay(const char* title, void (*callback)(reshade::api::effect_runtime*)) {
  Host& h = Get();
  std::string owner = CodeModuleText(reinterpret_cast<const void*>(callback));
  {
    std::lock_guard lock(h.mutex_);
    auto it = std::find_if(h.overlays_.begin(), h.overlays_.end(), [&](const auto& o) {
      // The null check on title comes before the comparison, so a null title matches nothing.
      return o.callback == callback && title != nullptr && o.title == title;
    });
    if (it != h.overlays_.end()) h.overlays_.erase(it);
  }
  Call("ReShadeUnregisterOverlay(" + Quote(title) + ", " + owner + ")", "void");
}

void Host::LogMessage(HMODULE module, int level, const char* message) {
  Host& h = Get();
  std::string text = message != nullptr ? message : "";
  std::lock_guard lock(h.mutex_);
  h.logs_.push_back({ModuleText(module), level, text});
  // Pushed straight into trace_ because mutex_ is already held here and AddTrace would lock it
  // again. One lock covers both lists, so they record messages in the same order.
  h.trace_.push_back("log\t" + std::to_string(level) + "\t" + text);
}

bool Host::GetConfigValue(HMODULE module, reshade::api::effect_runtime* runtime, const char* section,
                          const char* key, char* value, size_t* size) {
  Host& h = Get();
  // Built before the lookup, while *size still holds the capacity the module passed in; it is
  // overwritten further down.
  std::string args = ModuleText(module) + ", " + (runtime == nullptr ? "null" : "runtime") + ", " +
                     Quote(section) + ", " + Quote(key) + ", " + (value == nullptr ? "null" : "buffer") +
                     ", " + (size == nullptr ? "null" : std::to_string(*size));
  std::optional<std::string> found;
  // A missing section, key or size pointer gives the same false result as a value that is not set.
  if (section != nullptr && key != nullptr && size != nullptr) found = h.config_.Get(section, key);
  if (!found) {
    Call("ReShadeGetConfigValue(" + args + ")", "false");
    return false;
  }
  // The text is copied as far as the buffer holds, always terminated; the size
  // reported back is the whole text's, with its terminator. The trace shows what the
  // module received: a query without a buffer receives no text.
  std::string received = "null";
  if (value != nullptr && *size > 0) {
    // One byte is kept for the terminator, and the check for a size above zero keeps the
    // subtraction from wrapping. For "hello" and a size of 4, n is 3, the buffer gets "hel" and
    // *size becomes 6.
    size_t n = std::min(found->size(), *size - 1);
    std::memcpy(value, found->data(), n);
    value[n] = '\0';
    received = Quote(std::string_view(value, n));
  }
  *size = found->size() + 1;
  Call("ReShadeGetConfigValue(" + args + ")", "true " + received);
  return true;
}

void Host::SetConfigValue(HMODULE module, reshade::api::effect_runtime* runtime, const char* section,
                          const char* key, const char* value) {
  Host& h = Get();
  // A null section, key or value stores nothing, though the call still appears in the trace.
  if (section != nullptr && key != nullptr && value != nullptr) h.config_.Set(section, key, value);
  Call("ReShadeSetConfigValue(" + ModuleText(module) + ", " + (runtime == nullptr ? "null" : "runtime") +
           ", " + Quote(section) + ", " + Quote(key) + ", " + Quote(value) + ")",
       "void");
}

// The version must match exactly, unlike in RegisterAddon, where older ones pass. Any other
// version, or no-imgui mode, yields null.
const imgui_function_table* Host::GetImGuiFunctionTable(uint32_t version) {
  Host& h = Get();
  const imgui_function_table* table =
      (h.mode_ == HostMode::no_imgui || version != reshade::kImGuiVersion) ? nullptr : h.imgui_table_;
  Call("ReShadeGetImGuiFunctionTable(" + std::to_string(version) + ")", table != nullptr ? "table" : "null");
  return table;
}

// Has no effect beyond its trace line, which shows that a module found and called the export.
void Host::DXGIDisableVBlankVirtualization() {
  Call("DXGIDisableVBlankVirtualization()", "void");
}

}  // namespace talvex::sim
