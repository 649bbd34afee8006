/*
 * Keeps the module list of a simulated Windows process on Linux and answers the Win32 module and
 * last-error calls from it. Built-in modules are plain export tables; file modules come from
 * dlopen, and their DllMain runs on load, on unload and around simulated threads. Loading, freeing
 * and thread notices hold the recursive loader lock and take the list mutex only briefly inside
 * it, so DllMain can call back into these functions. Reset unloads everything before it clears
 * kernel objects, windows and switches.
 */
#include "sim/process/process.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

namespace talvex::sim {

void ForgetKernelObjects();

// A handle is the address of its Module, which stays put because the lists own it through
// unique_ptr and move only the pointer. A null dl marks a built-in module: FreeLibrary refuses it
// and RemoveModule keeps it for reuse.
struct Process::Module {
  std::string name;
  std::string path;
  void* dl = nullptr;
  void* base = nullptr;  // load address of a file module, for address lookups
  std::map<std::string, void*> exports;
  DllMainFn dll_main = nullptr;
  HMODULE handle() { return reinterpret_cast<HMODULE>(this); }
};

void ProcessFailures::ClearAll() {
  // A new switch has to be listed here too, or it would stay armed across Reset.
  for (FailSwitch* s : {&enum_modules, &heap_alloc, &create_mutex, &wait, &abandon, &create_mapping,
                        &map_view, &shell_execute, &get_class_name, &set_window_long, &get_window_rect, &get_client_rect,
                        &set_window_pos, &update_window, &monitor_from_window, &get_monitor_info})
    s->Clear();
}

Process::Process() : id_(static_cast<DWORD>(::getpid())) {}

Process& Process::Get() {
  static Process* process = new Process();  // outlives every module's static destructors
  return *process;
}

HMODULE Process::AddModule(const std::string& name, std::map<std::string, void*> exports) {
  std::lock_guard lock(modules_mutex_);
  // A built-in module of a name seen before comes back under its old handle, as a system
  // DLL loads at the same address again; code that cached the handle in an earlier
  // simulated process keeps pointing at the same module.
  auto retired = std::find_if(retired_.begin(), retired_.end(), [&](const auto& m) { return m->name == name; });
  std::unique_ptr<Module> m;
  if (retired != retired_.end()) {
    m = std::move(*retired);
    retired_.erase(retired);
  } else {
    m = std::make_unique<Module>();
    m->name = name;
  }
  // The table is replaced whole, so anything AddExports put into a returning module is gone.
  m->exports = std::move(exports);
  modules_.push_back(std::move(m));
  return modules_.back()->handle();
}

void Process::AddExports(HMODULE module, const std::map<std::string, void*>& exports) {
  std::lock_guard lock(modules_mutex_);
  for (auto& m : modules_)
    if (m->handle() == module)
      for (const auto& [name, address] : exports) m->exports[name] = address;
}

void Process::RemoveModule(HMODULE module) {
  std::string name;
  {
    std::lock_guard lock(modules_mutex_);
    auto it =
        std::find_if(modules_.begin(), modules_.end(), [&](const auto& m) { return m->handle() == module; });
    if (it == modules_.end()) return;
    name = (*it)->name;
    if ((*it)->dl == nullptr) retired_.push_back(std::move(*it));
    modules_.erase(it);
  }
  // Callbacks run without the list mutex, which is not recursive, so they may query modules. The
  // handle is already off the list, but a file module's code is still mapped: LoadLibrary and
  // FreeLibrary call dlclose only afterwards.
  for (auto& cb : unload_callbacks_) cb(module, name);
}

HMODULE Process::LoadLibrary(const std::string& path, const std::string& name, std::string* error) {
  std::lock_guard loader(loader_lock_);
  void* dl = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    if (error != nullptr) *error = ::dlerror();
    return nullptr;
  }
  auto m = std::make_unique<Module>();
  m->name = name;
  m->path = path;
  m->dl = dl;
  m->dll_main = reinterpret_cast<DllMainFn>(::dlsym(dl, "DllMain"));
  if (m->dll_main != nullptr) {
    // The base is taken from DllMain's own address; without a DllMain it stays null and
    // ModuleFromAddress passes the module over.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(m->dll_main), &info) != 0) m->base = info.dli_fbase;
  }
  Module* raw = m.get();
  {
    // Listed before DllMain runs, so attach code can already look up its own handle. The lock ends
    // here because such a lookup takes it again.
    std::lock_guard lock(modules_mutex_);
    modules_.push_back(std::move(m));
  }
  HMODULE handle = raw->handle();
  if (raw->dll_main != nullptr &&
      raw->dll_main(reinterpret_cast<HINSTANCE>(handle), DLL_PROCESS_ATTACH, nullptr) == FALSE) {
    // Windows' loader answers a refused attach with a detach call, then unloads.
    raw->dll_main(reinterpret_cast<HINSTANCE>(handle), DLL_PROCESS_DETACH, nullptr);
    RemoveModule(handle);
    ::dlclose(dl);
    // An empty error tells a refused attach from a file that dlopen could not load.
    if (error != nullptr) error->clear();
    return nullptr;
  }
  return handle;
}

bool Process::FreeLibrary(HMODULE module) {
  // Held through detach and dlclose, so no thread notice on another thread is inside this DllMain
  // when its code goes away.
  std::lock_guard loader(loader_lock_);
  Module* m = nullptr;
  {
    std::lock_guard lock(modules_mutex_);
    for (auto& p : modules_)
      if (p->handle() == module) m = p.get();
  }
  if (m == nullptr || m->dl == nullptr) return false;
  if (m->dll_main != nullptr) m->dll_main(reinterpret_cast<HINSTANCE>(module), DLL_PROCESS_DETACH, nullptr);
  // Saved first, because RemoveModule destroys the Module.
  void* dl = m->dl;
  RemoveModule(module);
  ::dlclose(dl);
  return true;
}

void Process::ThreadAttach() {
  std::lock_guard loader(loader_lock_);
  // Modules returns a copy, so DllMain runs without the list mutex, while the loader lock makes a
  // FreeLibrary on another thread wait.
  for (HMODULE h : Modules()) {
    auto* m = reinterpret_cast<Module*>(h);
    if (m->dll_main != nullptr) m->dll_main(reinterpret_cast<HINSTANCE>(h), DLL_THREAD_ATTACH, nullptr);
  }
}

void Process::ThreadDetach() {
  std::lock_guard loader(loader_lock_);
  for (HMODULE h : Modules()) {
    auto* m = reinterpret_cast<Module*>(h);
    if (m->dll_main != nullptr) m->dll_main(reinterpret_cast<HINSTANCE>(h), DLL_THREAD_DETACH, nullptr);
  }
}

std::vector<HMODULE> Process::Modules() const {
  std::lock_guard lock(modules_mutex_);
  std::vector<HMODULE> out;
  out.reserve(modules_.size());
  for (auto& m : modules_) out.push_back(m->handle());
  return out;
}

bool Process::IsLoaded(HMODULE module) const {
  std::lock_guard lock(modules_mutex_);
  return std::any_of(modules_.begin(), modules_.end(), [&](const auto& m) { return m->handle() == module; });
}

void Process::SetModuleFile(const std::string& name, std::string path) {
  std::lock_guard lock(modules_mutex_);
  // Keyed by name and not by handle, so a path can be set before the module loads and still holds
  // when it is loaded again.
  module_files_[name] = std::move(path);
}

std::optional<std::string> Process::ModuleFile(HMODULE module) const {
  std::lock_guard lock(modules_mutex_);
  for (auto& m : modules_)
    if (m->handle() == module) {
      auto it = module_files_.find(m->name);
      return it != module_files_.end() ? it->second : "C:\\Games\\Duskmere\\" + m->name;
    }
  return std::nullopt;
}

std::string Process::ModuleName(HMODULE module) const {
  std::lock_guard lock(modules_mutex_);
  for (auto& m : modules_)
    if (m->handle() == module) return m->name;
  return {};
}

HMODULE Process::ModuleFromAddress(const void* address) const {
  // dladdr gives the base of the shared object holding the address, which is then matched against
  // the list. Built-in modules have a null base and are never the answer.
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0) return nullptr;
  std::lock_guard lock(modules_mutex_);
  for (auto& m : modules_)
    if (m->base != nullptr && m->base == info.dli_fbase) return m->handle();
  return nullptr;
}

void Process::OnUnload(std::function<void(HMODULE, const std::string&)> callback) {
  unload_callbacks_.push_back(std::move(callback));
}

// Unloads in reverse list order, so a later module detaches while those before it are still
// loaded. Kernel objects and switches are cleared only afterwards, so they stay in effect during
// detach. Unload callbacks and retired modules are kept, and the id returns to the real one if
// set_id changed it.
void Process::Reset() {
  std::vector<HMODULE> all = Modules();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (reinterpret_cast<Module*>(*it)->dl != nullptr)
      FreeLibrary(*it);
    else
      RemoveModule(*it);
  }
  ForgetKernelObjects();
  failures_.ClearAll();
  {
    std::lock_guard lock(modules_mutex_);
    module_files_.clear();
  }
  {
    std::lock_guard lock(shell_mutex_);
    shell_calls_.clear();
  }
  {
    std::lock_guard lock(windows_mutex_);
    windows_.clear();
    foreground_ = nullptr;
    monitors_.clear();
    window_trace_ = nullptr;
  }
  id_ = static_cast<DWORD>(::getpid());
}

void RunOnProcessThread(const std::function<void()>& body) {
  // The caller waits in join, so it must not hold the loader lock: the new thread needs that lock
  // in ThreadAttach, and both would wait forever.
  std::thread t([&] {
    Process::Get().ThreadAttach();
    body();
    Process::Get().ThreadDetach();
  });
  t.join();
}

}  // namespace talvex::sim

using talvex::sim::Process;

namespace {
// Each thread has its own value. The calls below set it on failure and leave it alone on success,
// so it means something only after a failure.
thread_local DWORD last_error = 0;
}

extern "C" {

DWORD GetLastError() {
  return last_error;
}
void SetLastError(DWORD error) {
  last_error = error;
}

HANDLE GetCurrentProcess() {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}
DWORD GetCurrentProcessId() {
  return Process::Get().id();
}

BOOL K32EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, LPDWORD needed) {
  if (process != GetCurrentProcess() || needed == nullptr || Process::Get().failures().enum_modules.Hit()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::vector<HMODULE> all = Process::Get().Modules();
  *needed = static_cast<DWORD>(all.size() * sizeof(HMODULE));
  // The size reported covers the whole list even when the buffer is too small. With three modules,
  // 8-byte handles and cb 16, needed becomes 24 and two handles are copied.
  std::size_t fit = std::min<std::size_t>(all.size(), cb / sizeof(HMODULE));
  if (modules != nullptr) std::copy_n(all.begin(), fit, modules);
  return TRUE;
}

// Loads nothing: it finds a module already on the list by its whole name, ignoring ASCII case.
// Characters outside ASCII are compared as question marks.
HMODULE LoadLibraryW(LPCWSTR name) {
  if (name != nullptr) {
    std::string wanted;
    for (const wchar_t* c = name; *c != 0; ++c)
      wanted.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c < 0x80 ? *c : '?'))));
    auto& p = Process::Get();
    for (HMODULE m : p.Modules()) {
      std::string have = p.ModuleName(m);
      for (char& c : have) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (have == wanted) return m;
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  auto& p = Process::Get();
  // The cast below is valid only for a live Module, so IsLoaded has to come first.
  if (module == nullptr || name == nullptr || !p.IsLoaded(module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto* m = reinterpret_cast<Process::Module*>(module);
  if (auto it = m->exports.find(name); it != m->exports.end()) return reinterpret_cast<FARPROC>(it->second);
  if (m->dl != nullptr) {
    // Only the module's own symbols count, not those of the libraries it links.
    void* sym = ::dlsym(m->dl, name);
    Dl_info info{};
    if (sym != nullptr && ::dladdr(sym, &info) != 0 && info.dli_fbase == m->base)
      return reinterpret_cast<FARPROC>(sym);
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR filename, DWORD size) {
  if (filename == nullptr || size == 0) return 0;
  const std::optional<std::string> file = Process::Get().ModuleFile(module);
  if (!file || file->empty()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  const std::string& path = *file;
  // size is at least 1 here, so size - 1 cannot wrap and leaves room for the terminator. For a
  // longer path, a size of 4 copies three characters, ends the text at index 3 and returns 3.
  DWORD n = static_cast<DWORD>(std::min<std::size_t>(path.size(), size - 1));
  for (DWORD i = 0; i < n; ++i) filename[i] = static_cast<wchar_t>(static_cast<unsigned char>(path[i]));
  filename[n] = L'\0';
  return n;
}

}  // extern "C"
