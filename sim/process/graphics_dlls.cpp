#include "sim/process/graphics_dlls.h"

#include <cstdio>
#include <map>

#include "sim/host/devices.h"
#include "sim/host/trace_text.h"
#include "sim/host/host.h"
#include "sim/process/dxgi.h"
#include "sim/process/process.h"
#include "sim/process/simulation.h"

namespace talvex::sim {

namespace {

std::string Ptr(const void* p) { return p == nullptr ? "null" : Hex(reinterpret_cast<uintptr_t>(p), 16); }

// A failing HRESULT is negative as a signed number, so it is printed as its unsigned bits: E_FAIL
// shows the digits 80004005.
std::string Hr(HRESULT hr) { return Hex(static_cast<uint32_t>(hr)); }

void Trace(const std::string& line) {
  if (Devices::Tracing()) Host::Get().AddTrace(line);
}

// Names an object the module made: trace lines print its address as the name.
void NameObject(const void* object, const std::string& name) {
  Names::Set(reinterpret_cast<uintptr_t>(object), name);
  Names::SetAddress(object, name);
}

// A device of D3D11CreateDevice: the host device behind it (null when the host was not told),
// and the queue whose immediate context the caller got.
class StandInDevice final : public ID3D11Device, public RefCounted {
 public:
  // Answers to IUnknown alone, so asking the device for any other interface, even ID3D11Device,
  // gives E_NOINTERFACE and a null pointer.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid != IID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override {
    // The count is read before the release so that only the step from 1 to 0 ends the host device.
    // The object itself is not freed here: State owns it.
    const long before = refs();
    const ULONG now = ReleaseImpl();
    // The last reference destroys the device, with its events.
    if (before == 1 && now == 0 && host != nullptr) {
      // The fields are cleared before the destruction starts. Code that runs during DestroyDevice
      // then finds no host device here, and a nested Release cannot destroy it a second time.
      Device* gone = host;
      host = nullptr;
      queue = nullptr;
      Devices::DestroyDevice(gone);
    }
    return now;
  }
  D3D_FEATURE_LEVEL GetFeatureLevel() override { return D3D_FEATURE_LEVEL_11_0; }

  Device* host = nullptr;
  CommandQueue* queue = nullptr;
  std::string name;
};

// Keeps a plain pointer to the State, which is valid for the factory's whole life because the
// GraphicsDlls singleton is never deleted.
class StandInFactory final : public IDXGIFactory5, public RefCounted {
 public:
  explicit StandInFactory(GraphicsDlls::State* state) : state_(state) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // These four interfaces lie on one inheritance chain ending in IDXGIFactory5, so the same
    // pointer serves each. Other versions, such as IDXGIFactory1, are answered with E_NOINTERFACE.
    for (const IID* id : {&IID_IUnknown, &IID_IDXGIObject, &IID_IDXGIFactory2, &IID_IDXGIFactory5})
      if (riid == *id) {
        AddRef();
        *object = static_cast<IDXGIFactory5*>(this);
        return S_OK;
      }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT SetPrivateData(REFGUID name, UINT size, const void* data) override {
    return private_data_.Set(name, size, data);
  }
  HRESULT GetPrivateData(REFGUID name, UINT* size, void* data) override {
    return private_data_.Get(name, size, data);
  }
  HRESULT GetParent(REFIID, void** parent) override {
    if (parent != nullptr) *parent = nullptr;
    return E_NOINTERFACE;  // the adapter is not simulated
  }
  HRESULT MakeWindowAssociation(HWND window, UINT flags) override {
    const HRESULT hr = GraphicsDlls::Get().make_window_association.Hit() ? DXGI_ERROR_INVALID_CALL : S_OK;
    Trace("dxgi\t" + Ptr(this) + "\tMakeWindowAssociation(" + Ptr(window) + ", " + std::to_string(flags) + ")\t" +
          Hr(hr));
    return hr;
  }
  HRESULT CreateSwapChainForHwnd(IUnknown* device, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                                 const DXGI_SWAP_CHAIN_FULLSCREEN_DESC* fullscreen, IDXGIOutput*,
                                 IDXGISwapChain1** out) override;
  HRESULT CheckFeatureSupport(DXGI_FEATURE feature, void* data, UINT size) override {
    HRESULT hr = S_OK;
    // The switch is asked first, so it sees every call, including those whose arguments would fail
    // anyway. Tearing is the one feature answered, and the size must be exactly that of a BOOL.
    if (GraphicsDlls::Get().check_feature_support.Hit() || feature != DXGI_FEATURE_PRESENT_ALLOW_TEARING ||
        data == nullptr || size != sizeof(BOOL))
      hr = E_FAIL;
    else
      *static_cast<BOOL*>(data) = GraphicsDlls::Get().tearing.load() ? TRUE : FALSE;
    // The answer is read back from data only on success, when data is known not to be null. The
    // trace then ends in 1 or 0, and otherwise in the error code.
    Trace("dxgi\t" + Ptr(this) + "\tCheckFeatureSupport(" + std::to_string(feature) + ")\t" +
          (SUCCEEDED(hr) ? std::to_string(*static_cast<BOOL*>(data)) : Hr(hr)));
    return hr;
  }

 private:
  GraphicsDlls::State* state_;
  DxgiPrivateData private_data_;
};

}  // namespace

// The mutex guards all the fields. It is not recursive, so NextName() and the other locking
// methods must not be called while it is held.
struct GraphicsDlls::State {
  mutable std::mutex mutex;
  std::deque<HRESULT> present_results;
  // Devices of the current process. HostDevice(), Leaks() and swap chain creation search this list
  // and not the retired one.
  std::vector<std::unique_ptr<StandInDevice>> devices;
  // Devices of earlier processes, which a module may still release.
  std::vector<std::unique_ptr<StandInDevice>> retired;
  // One live swap chain of the module. The pointers own nothing by themselves, but each entry
  // stands for one reference on device, which SwapChainReleased() gives back.
  struct Chain {
    DxgiSwapChain* dxgi = nullptr;
    Swapchain* host = nullptr;
    CommandQueue* queue = nullptr;
    StandInDevice* device = nullptr;
    std::string name;
  };
  std::vector<Chain> chains;
  std::vector<std::unique_ptr<StandInFactory>> factories;
  int next_name = 0;
};

namespace {

// Works in stages: find the device, check the arguments, create the host swap chain, fetch its
// DXGI object, then name and record the pair. Names and references are taken only after the last
// stage that can fail, so a refused call leaves no entry and uses up no name.
HRESULT StandInFactory::CreateSwapChainForHwnd(IUnknown* device, HWND window, const DXGI_SWAP_CHAIN_DESC1* desc,
                                               const DXGI_SWAP_CHAIN_FULLSCREEN_DESC* fullscreen, IDXGIOutput*,
                                               IDXGISwapChain1** out) {
  std::string args = Ptr(device) + ", " + Ptr(window);
  if (desc != nullptr)
    args += ", " + std::to_string(desc->Width) + "x" + std::to_string(desc->Height) +
            ", format=" + std::to_string(desc->Format) + ", buffers=" + std::to_string(desc->BufferCount) +
            ", swap_effect=" + std::to_string(desc->SwapEffect) + ", usage=" + Hex(desc->BufferUsage) +
            ", flags=" + Hex(desc->Flags);
  args += fullscreen != nullptr ? std::string(", windowed=") + std::to_string(fullscreen->Windowed) : ", null";
  if (out != nullptr) *out = nullptr;
  StandInDevice* owner = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    // The comparison goes through IUnknown because that is the type the caller passed. The pointer
    // found stays valid after the lock is released, since device objects only move between the two
    // lists and are not freed.
    for (auto& d : state_->devices)
      if (static_cast<IUnknown*>(d.get()) == device) owner = d.get();
  }
  HRESULT hr = S_OK;
  // A device without a host, either created with report_device off or already released, is refused
  // like an unknown one. The switch is asked last, so a call with bad arguments never reaches it.
  if (out == nullptr || desc == nullptr || owner == nullptr || owner->host == nullptr || !IsWindow(window) ||
      GraphicsDlls::Get().create_swapchain.Hit())
    hr = DXGI_ERROR_INVALID_CALL;
  Swapchain* host = nullptr;
  if (SUCCEEDED(hr)) {
    // Starts from the host's defaults and overwrites what the caller described. A sample count of
    // 0 becomes 1, while 4 stays 4. Without a fullscreen description the chain counts as windowed.
    reshade::api::swapchain_desc d = Devices::DefaultSwapchainDesc(
        desc->Width, desc->Height, static_cast<reshade::api::format>(desc->Format));
    d.back_buffer_count = desc->BufferCount;
    d.present_mode = desc->SwapEffect;
    d.present_flags = desc->Flags;
    d.back_buffer.texture.samples = static_cast<uint16_t>(desc->SampleDesc.Count == 0 ? 1 : desc->SampleDesc.Count);
    d.fullscreen_state = fullscreen != nullptr && !fullscreen->Windowed;
    host = Devices::CreateSwapchain(owner->host, d, window);
    if (host == nullptr) hr = DXGI_ERROR_INVALID_CALL;
  }
  DxgiSwapChain* chain = nullptr;
  if (SUCCEEDED(hr)) {
    chain = Dxgi::Get().SwapChainOf(host);
    // Without a DXGI object there is nothing to hand out, so the host swap chain just created is
    // destroyed again rather than left with no owner.
    if (chain == nullptr) {
      Devices::DestroySwapchain(host);
      hr = DXGI_ERROR_INVALID_CALL;
    }
  }
  if (FAILED(hr)) {
    Trace("dxgi\t" + Ptr(this) + "\tCreateSwapChainForHwnd(" + args + ")\t" + Hr(hr));
    return hr;
  }
  // The DXGI and host objects share one name, so both print alike in the trace. Back buffers add
  // their index: chain new~3 has new~3.0, new~3.1 and so on.
  const std::string name = GraphicsDlls::Get().NextName();
  host->set_name(name);
  NameObject(static_cast<IDXGISwapChain*>(chain), name);
  NameObject(static_cast<reshade::api::swapchain*>(host), name);
  for (uint32_t i = 0; i < host->get_back_buffer_count(); ++i)
    Names::Set(host->get_back_buffer(i).handle, name + "." + std::to_string(i));
  chain->set_module_made(true);
  chain->AddRef();  // the caller's; the host swap chain holds the first
  owner->AddRef();  // as a DXGI swap chain holds its device
  {
    // From here PresentQueue() and SwapChainReleased() can find the chain. The device reference is
    // taken first because removing the entry is what releases it.
    std::lock_guard lock(state_->mutex);
    state_->chains.push_back({chain, host, owner->queue, owner, name});
  }
  *out = chain;
  Trace("dxgi\t" + Ptr(this) + "\tCreateSwapChainForHwnd(" + args + ")\t" + name);
  return S_OK;
}

// Shared body of both factory exports; the function name serves only the trace. The flags of
// CreateDXGIFactory2 are ignored.
HRESULT StandInCreateFactory(const char* function, REFIID riid, void** out) {
  GraphicsDlls& dlls = GraphicsDlls::Get();
  HRESULT hr = S_OK;
  std::string result;
  if (out == nullptr) {
    hr = E_POINTER;
  } else {
    *out = nullptr;
    if (dlls.create_factory.Hit()) hr = E_FAIL;
  }
  if (SUCCEEDED(hr)) {
    GraphicsDlls::State& state = dlls.state();
    auto factory = std::make_unique<StandInFactory>(&state);
    hr = factory->QueryInterface(riid, out);
    // If QueryInterface refused the interface, this drops the last reference, yet the object lives
    // on in the State's list.
    factory->Release();  // the caller's reference is the one QueryInterface gave
    if (SUCCEEDED(hr)) {
      result = dlls.NextName();
      NameObject(static_cast<IDXGIFactory5*>(factory.get()), result);
    }
    // The state keeps every factory, so that a reference kept past it stays valid.
    std::lock_guard lock(state.mutex);
    state.factories.push_back(std::move(factory));
  }
  // The text form takes 38 characters and a terminator, so 48 bytes hold it. IID_IUnknown gives
  // {00000000-0000-0000-c000-000000000046}.
  char iid[48];
  const auto& b = riid.Data4;
  std::snprintf(iid, sizeof(iid), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", riid.Data1, riid.Data2,
                riid.Data3, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
  Trace(std::string("call\t") + function + "(" + iid + ")\t" + (SUCCEEDED(hr) ? result : Hr(hr)));
  return hr;
}

HRESULT WINAPI CreateDXGIFactory1(REFIID riid, void** out) { return StandInCreateFactory("CreateDXGIFactory1", riid, out); }
HRESULT WINAPI CreateDXGIFactory2(UINT, REFIID riid, void** out) {
  return StandInCreateFactory("CreateDXGIFactory2", riid, out);
}

// Only a hardware device can be created. Adapter, flags, levels and SDK version are traced but do
// not affect the result.
HRESULT WINAPI D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver, HMODULE software, UINT flags,
                                 const D3D_FEATURE_LEVEL* levels, UINT level_count, UINT sdk,
                                 ID3D11Device** device_out, D3D_FEATURE_LEVEL* level_out,
                                 ID3D11DeviceContext** context_out) {
  GraphicsDlls& dlls = GraphicsDlls::Get();
  char args[160];
  // The temporary strings from Ptr() live until the end of this statement, long enough for
  // snprintf to read them. Text beyond 159 characters is cut off.
  std::snprintf(args, sizeof(args), "%s, %d, %s, 0x%x, %s, %u, %u", Ptr(adapter).c_str(), static_cast<int>(driver),
                Ptr(software).c_str(), flags, Ptr(levels).c_str(), level_count, sdk);
  if (device_out != nullptr) *device_out = nullptr;
  if (context_out != nullptr) *context_out = nullptr;
  if (device_out == nullptr || driver != D3D_DRIVER_TYPE_HARDWARE || dlls.create_device.Hit()) {
    Trace(std::string("call\tD3D11CreateDevice(") + args + ")\t" + Hr(E_FAIL));
    return E_FAIL;
  }
  GraphicsDlls::State& state = dlls.state();
  auto owned = std::make_unique<StandInDevice>();
  StandInDevice* d = owned.get();
  d->name = dlls.NextName();
  NameObject(static_cast<ID3D11Device*>(d), d->name);
  {
    std::lock_guard lock(state.mutex);
    state.devices.push_back(std::move(owned));
  }
  std::string result = d->name;
  // With report_device off the call still succeeds, but the device has no host or queue, the
  // context stays null and CreateSwapChainForHwnd() will refuse the device.
  if (dlls.report_device.load()) {
    // The host gets the same ID3D11Device address that the caller receives, so both sides mean one
    // object by that handle.
    const uint64_t native = reinterpret_cast<uintptr_t>(static_cast<ID3D11Device*>(d));
    Device* host = Devices::CreateDevice(reshade::api::device_api::d3d11, 0, false, {}, native);
    host->set_name(d->name);
    Names::SetAddress(static_cast<reshade::api::device*>(host), d->name);
    Names::Set(reinterpret_cast<uintptr_t>(static_cast<reshade::api::device*>(host)), d->name);
    d->host = host;
    d->queue = Devices::CreateCommandQueue(host);
    // The queue takes its own number even if no context was asked for. A first device is new~1 and
    // its queue new~2, and the traced result is "new~1, new~2" when the context is returned.
    const std::string queue_name = dlls.NextName();
    d->queue->set_name(queue_name);
    d->queue->immediate()->set_name(queue_name);
    Names::Set(d->queue->get_native(), queue_name);
    if (const uint64_t n = d->queue->immediate()->get_native(); n != 0) Names::Set(n, queue_name);
    if (context_out != nullptr) {
      auto* context = reinterpret_cast<ID3D11DeviceContext*>(static_cast<uintptr_t>(d->queue->immediate()->get_native()));
      // The caller gets its own reference on the context, apart from whatever the queue holds.
      if (context != nullptr) context->AddRef();
      *context_out = context;
      result += ", " + queue_name;
    }
  }
  // Reported whatever levels were asked for, and in agreement with GetFeatureLevel(). The device
  // is handed out without AddRef because the reference it was created with becomes the caller's.
  if (level_out != nullptr) *level_out = D3D_FEATURE_LEVEL_11_0;
  *device_out = d;
  Trace(std::string("call\tD3D11CreateDevice(") + args + ")\t" + result);
  return S_OK;
}

HRESULT WINAPI D3D12CreateDevice(IUnknown*, D3D_FEATURE_LEVEL, REFIID, void** out) {
  if (out != nullptr) *out = nullptr;
  Trace("call\tD3D12CreateDevice()\t" + Hr(E_FAIL));
  return E_FAIL;  // a module's Direct3D 12 device is not simulated
}
HRESULT WINAPI D3D12GetDebugInterface(REFIID, void** out) {
  if (out != nullptr) *out = nullptr;
  return E_NOINTERFACE;
}
// Both outputs are cleared before failing, so a caller that looks for an error text finds null
// instead of a stale pointer.
HRESULT WINAPI D3D12SerializeRootSignature(const void*, int, void** blob, void** error) {
  if (blob != nullptr) *blob = nullptr;
  if (error != nullptr) *error = nullptr;
  return E_FAIL;
}
HRESULT WINAPI D3DCompile(const void*, SIZE_T, const char*, const void*, void*, const char*, const char*, UINT, UINT,
                          void** code, void** errors) {
  if (code != nullptr) *code = nullptr;
  if (errors != nullptr) *errors = nullptr;
  Trace("call\tD3DCompile()\t" + Hr(E_FAIL));
  return E_FAIL;  // the module carries its shaders compiled
}

template <class F>
void* Address(F* f) {
  return reinterpret_cast<void*>(f);
}

struct DllExport {
  const char* dll;
  const char* name;
  void* address;
};

// The addresses lose their function types here, so each function's signature and calling
// convention must match what a module casts the export to. Rows of one DLL must stay together, or
// Names() would list a later export under another DLL.
const std::vector<DllExport>& Table() {
  static const std::vector<DllExport> table = {
      {"dxgi.dll", "CreateDXGIFactory1", Address(&CreateDXGIFactory1)},
      {"dxgi.dll", "CreateDXGIFactory2", Address(&CreateDXGIFactory2)},
      {"d3d11.dll", "D3D11CreateDevice", Address(&D3D11CreateDevice)},
      {"d3d12.dll", "D3D12CreateDevice", Address(&D3D12CreateDevice)},
      {"d3d12.dll", "D3D12GetDebugInterface", Address(&D3D12GetDebugInterface)},
      {"d3d12.dll", "D3D12SerializeRootSignature", Address(&D3D12SerializeRootSignature)},
      {"d3dcompiler_47.dll", "D3DCompile", Address(&D3DCompile)},
  };
  return table;
}

}  // namespace

// make_unique needs the complete State, which is defined only in this file.
GraphicsDlls::GraphicsDlls() : state_(std::make_unique<State>()) {}

GraphicsDlls& GraphicsDlls::Get() {
  static GraphicsDlls* dlls = new GraphicsDlls();  // outlives every module's static destructors
  return *dlls;
}

// Lists each DLL once, followed by its exports: dxgi.dll, CreateDXGIFactory1, CreateDXGIFactory2,
// d3d11.dll and so on.
const std::vector<std::string>& GraphicsDlls::Names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    std::set<std::string> dlls;
    for (const DllExport& e : Table()) {
      if (dlls.insert(e.dll).second) n.push_back(e.dll);
      n.push_back(e.name);
    }
    return n;
  }();
  return names;
}

// The set may name DLLs or single exports. Leaving out d3dcompiler_47.dll adds no such module,
// while leaving out D3DCompile adds the module without that export.
void GraphicsDlls::Install(const std::set<std::string>& without) {
  std::map<std::string, std::map<std::string, void*>> modules;
  for (const DllExport& e : Table()) {
    if (without.count(e.dll) != 0) continue;
    auto& exports = modules[e.dll];
    if (without.count(e.name) == 0) exports[e.name] = e.address;
  }
  Process& process = Process::Get();
  for (auto& [dll, exports] : modules) {
    if (dll == kHostModuleName) {
      // The host is the process's dxgi.dll.
      if (HMODULE host = LoadLibraryW(L"dxgi.dll")) process.AddExports(host, exports);
      continue;
    }
    process.AddModule(dll, exports);
  }
}

// Appends to results still waiting; it does not replace them.
void GraphicsDlls::QueuePresentResults(const std::vector<HRESULT>& results) {
  std::lock_guard lock(state_->mutex);
  state_->present_results.insert(state_->present_results.end(), results.begin(), results.end());
}

// Hands out queued results in order, one per call, and S_OK once none are left. After queuing
// E_FAIL and S_FALSE, three calls give E_FAIL, S_FALSE and S_OK.
HRESULT GraphicsDlls::TakePresentResult() {
  std::lock_guard lock(state_->mutex);
  if (state_->present_results.empty()) return S_OK;
  const HRESULT hr = state_->present_results.front();
  state_->present_results.pop_front();
  return hr;
}

CommandQueue* GraphicsDlls::PresentQueue(const DxgiSwapChain* swapchain) const {
  std::lock_guard lock(state_->mutex);
  for (const State::Chain& c : state_->chains)
    if (c.dxgi == swapchain) return c.queue;
  return nullptr;
}

// A second call for the same chain finds no entry and returns, so the device reference is given
// back only once.
void GraphicsDlls::SwapChainReleased(DxgiSwapChain* swapchain) {
  State::Chain chain;
  {
    std::lock_guard lock(state_->mutex);
    for (auto it = state_->chains.begin(); it != state_->chains.end(); ++it)
      if (it->dxgi == swapchain) {
        // The entry is copied and removed under the lock, and the destruction follows outside it.
        // Any call made meanwhile into a locking method here would otherwise deadlock.
        chain = *it;
        state_->chains.erase(it);
        break;
      }
  }
  if (chain.dxgi == nullptr) return;
  // The host swap chain drops the reference it holds on its native object (unless the host
  // ended it already, with its device).
  if (Devices::SwapchainOfNative(reinterpret_cast<uintptr_t>(static_cast<IDXGISwapChain*>(chain.dxgi))) == chain.host)
    Devices::DestroySwapchain(chain.host);
  // Comes last because this may be the device's final reference, which destroys the host device,
  // and the swap chain must be gone by then.
  chain.device->Release();
}

// Each recorded chain counts as a leak. One reference is subtracted for the host swap chain, so a
// count of 2 is reported as 1. A leaked chain also keeps its device above zero, so that device is
// listed too.
std::vector<std::string> GraphicsDlls::Leaks() const {
  std::vector<std::string> leaks;
  std::lock_guard lock(state_->mutex);
  for (const auto& d : state_->devices)
    if (d->refs() > 0) leaks.push_back("leak\t" + d->name + "\tdevice, " + std::to_string(d->refs()) + " references");
  for (const State::Chain& c : state_->chains)
    leaks.push_back("leak\t" + c.name + "\tswap chain, " + std::to_string(c.dxgi->refs() - 1) + " references");
  return leaks;
}

// Null for an unknown or retired device, and for one whose host device is absent or already
// destroyed.
Device* GraphicsDlls::HostDevice(IUnknown* device) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& d : state_->devices)
    if (static_cast<IUnknown*>(d.get()) == device) return d->host;
  return nullptr;
}

// Returns a copy of the list without adding references, so a pointer is good only while its chain
// lives.
std::vector<DxgiSwapChain*> GraphicsDlls::SwapChains() const {
  std::lock_guard lock(state_->mutex);
  std::vector<DxgiSwapChain*> out;
  for (const State::Chain& c : state_->chains) out.push_back(c.dxgi);
  return out;
}

// The number is raised before use, so the first name is new~1. It takes the lock itself.
std::string GraphicsDlls::NextName() {
  std::lock_guard lock(state_->mutex);
  return "new~" + std::to_string(++state_->next_name);
}

void GraphicsDlls::Reset() {
  for (FailSwitch* s : {&create_device, &create_factory, &check_feature_support, &create_swapchain,
                        &make_window_association, &set_color_space, &stretch_rect})
    s->Clear();
  report_device.store(true);
  tearing.store(true);
  std::lock_guard lock(state_->mutex);
  state_->present_results.clear();
  // Dropping the entries releases no device references. A late SwapChainReleased() for such a
  // chain finds nothing and returns.
  state_->chains.clear();
  for (auto& d : state_->devices) {
    // Without a host, a module's last Release in a later process only counts down and does not
    // touch the earlier host device.
    d->host = nullptr;
    d->queue = nullptr;
    state_->retired.push_back(std::move(d));
  }
  // The moved pointers left null entries behind, which Leaks() and HostDevice() would dereference
  // if they stayed.
  state_->devices.clear();
  // The objects themselves stay: a module may still hold one past its process.
  state_->next_name = 0;
}

}  // namespace talvex::sim
