/*
 * Keeps the simulated DXGI objects in one process-wide registry and ties each swap chain to the
 * host swap chain behind it. The address of a swap chain's IDXGISwapChain base is its native
 * handle: it is given to the host on creation, and later calls use it to find the host side again
 * through Devices. A typical call first asks its fail switch or stored result, then changes the
 * host's state only on success, and last writes a trace line with the result. Reference counts are
 * only bookkeeping, since the registry owns the memory until Reset. Each mutex guards one object's
 * lists.
 */
#include "sim/process/dxgi.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "sim/host/devices.h"
#include "sim/host/host.h"
#ifndef _WIN32
#include "sim/process/graphics_dlls.h"
#endif

namespace talvex::sim {

namespace {

// Hands out `self` for `riid` when it is one of `ids`, with a new reference.
template <class T>
HRESULT Query(T* self, REFIID riid, void** object, std::initializer_list<const IID*> ids) {
  // A null out-pointer fails before anything is written. Otherwise the result is cleared first, so
  // a caller that ignores E_NOINTERFACE finds null there and not an old pointer.
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  for (const IID* id : ids)
    if (riid == *id) {
      // The new reference belongs to the caller, who must release it. T is an interface type, so
      // the address stored in the void pointer is that of the interface and not of the whole
      // object, which also has a RefCounted base.
      self->AddRef();
      *object = self;
      return S_OK;
    }
  return E_NOINTERFACE;
}

// Turns a GUID into a map key. GUID has no ordering of its own, while std::array compares byte by
// byte, which is all std::map needs; the resulting order has no meaning.
std::array<uint8_t, 16> Key(REFGUID guid) {
  std::array<uint8_t, 16> key;
  std::memcpy(key.data(), &guid, 16);
  return key;
}

}  // namespace

// Lowers the count but never below zero. A plain decrement could go negative when two threads
// release the last reference together, so the check and the decrement are made one step by the
// compare-exchange. From a count of 1, the first call returns 0; a second call finds 0, adds one
// to over_releases_ and returns 0 again.
ULONG RefCounted::ReleaseImpl() {
  long now = refs_.load();
  do {
    if (now <= 0) {
      // Nothing is deleted when the count reaches zero, so the object is still there to record
      // this call.
      ++over_releases_;
      return 0;
    }
  } while (!refs_.compare_exchange_weak(now, now - 1));
  return static_cast<ULONG>(now - 1);
}

// Stores a copy of the bytes, so the caller's buffer need not outlive the call. A second Set under
// the same name replaces the value and its length. Size 0 removes the entry, whatever the data
// pointer is, and succeeds even if there was none; null data with a size above 0 is refused.
HRESULT DxgiPrivateData::Set(REFGUID name, UINT size, const void* data) {
  if (size != 0 && data == nullptr) return DXGI_ERROR_INVALID_CALL;
  std::lock_guard lock(mutex_);
  if (size == 0) {
    values_.erase(Key(name));
  } else {
    const auto* b = static_cast<const uint8_t*>(data);
    values_[Key(name)].assign(b, b + size);
  }
  return S_OK;
}

// Serves both the size query and the read. With 8 bytes stored, null data gives size 8 and S_OK; a
// buffer of 4 gives size 8 and an error with nothing copied; a buffer of 16 receives 8 bytes and
// size becomes 8. An unknown name sets size to 0.
HRESULT DxgiPrivateData::Get(REFGUID name, UINT* size, void* data) {
  if (size == nullptr) return DXGI_ERROR_INVALID_CALL;
  std::lock_guard lock(mutex_);
  auto it = values_.find(Key(name));
  if (it == values_.end()) {
    *size = 0;
    return DXGI_ERROR_NOT_FOUND;
  }
  UINT have = static_cast<UINT>(it->second.size());
  if (data == nullptr) {
    *size = have;
    return S_OK;
  }
  if (*size < have) {
    *size = have;
    return DXGI_ERROR_INVALID_CALL;  // DXGI reports the size it would need
  }
  std::memcpy(data, it->second.data(), have);
  *size = have;
  return S_OK;
}

// Starts the output as a 1920x1080 desktop in PQ with BT.2020 primaries at 10 bits per colour,
// luminances in nits. The fields not set here stay zero from the member's initializer. Tests
// change the description through desc() and the setters.
DxgiOutput::DxgiOutput() {
  desc_.AttachedToDesktop = TRUE;
  desc_.Rotation = DXGI_MODE_ROTATION_IDENTITY;
  desc_.DesktopCoordinates = {0, 0, 1920, 1080};
  desc_.BitsPerColor = 10;
  desc_.ColorSpace = DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
  desc_.MinLuminance = 0.01f;
  desc_.MaxLuminance = 1000.0f;
  desc_.MaxFullFrameLuminance = 600.0f;
}

// The switch is asked only for IDXGIOutput6, so a query for another interface neither fails by it
// nor uses it up. Only the interfaces listed below are answered; others get E_NOINTERFACE.
HRESULT DxgiOutput::QueryInterface(REFIID riid, void** object) {
  if (riid == IID_IDXGIOutput6 && query_output6.Hit()) {
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
  }
  return Query(static_cast<IDXGIOutput6*>(this), riid, object,
               {&IID_IUnknown, &IID_IDXGIObject, &IID_IDXGIOutput, &IID_IDXGIOutput6});
}

// Asks the registry for its current factory instead of keeping a pointer to one, so after
// Dxgi::Reset an output reports the fresh factory. The caller gets a reference through the
// factory's QueryInterface.
HRESULT DxgiOutput::GetParent(REFIID riid, void** parent) {
  return Dxgi::Get().factory()->QueryInterface(riid, parent);
}

// When the switch makes the call fail, the caller's structure is left as it was.
HRESULT DxgiOutput::GetDesc1(DXGI_OUTPUT_DESC1* desc) {
  if (desc == nullptr) return DXGI_ERROR_INVALID_CALL;
  if (get_desc1.Hit()) return E_FAIL;
  *desc = desc_;
  return S_OK;
}

// One list of identities serves direct queries as well as the GetParent calls of outputs and swap
// chains, which end here.
HRESULT DxgiFactory::QueryInterface(REFIID riid, void** object) {
  return Query(static_cast<IDXGIFactory2*>(this), riid, object,
               {&IID_IUnknown, &IID_IDXGIObject, &IID_IDXGIFactory2});
}

HRESULT DxgiFactory::GetParent(REFIID riid, void** parent) {
  if (parent != nullptr) *parent = nullptr;
  (void)riid;
  return E_NOINTERFACE;  // the adapter is not simulated
}

// Returns the switch's outcome and records the pair only on success, while the trace line is
// written for failed calls too. Window 0x1234 with flags 2 gives
// "MakeWindowAssociation(0x0000000000001234, 2)" followed by the result 0x0.
HRESULT DxgiFactory::MakeWindowAssociation(HWND window, UINT flags) {
  const HRESULT hr = make_window_association.Hit() ? DXGI_ERROR_INVALID_CALL : S_OK;
  {
    // The lock ends with this block, so the call into the host's trace runs without holding it.
    std::lock_guard lock(mutex_);
    if (SUCCEEDED(hr)) associations_.emplace_back(window, flags);
  }
  if (Devices::Tracing()) {
    char text[96];
    std::snprintf(text, sizeof(text), "dxgi\tfactory\tMakeWindowAssociation(0x%016llx, %u)\t0x%x",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)), flags,
                  static_cast<unsigned>(hr));
    Host::Get().AddTrace(text);
  }
  return hr;
}

// Returns a copy made under the lock, so the caller can walk it while other threads add
// associations.
std::vector<std::pair<HWND, UINT>> DxgiFactory::associations() const {
  std::lock_guard lock(mutex_);
  return associations_;
}

// Only a query for IDXGISwapChain4 can be failed by the switch. A test can thereby present a swap
// chain that still answers to the older listed interfaces but not to the newest.
HRESULT DxgiSwapChain::QueryInterface(REFIID riid, void** object) {
  if (riid == IID_IDXGISwapChain4 && query_swapchain4.Hit()) {
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
  }
  return Query(static_cast<IDXGISwapChain4*>(this), riid, object,
               {&IID_IUnknown, &IID_IDXGIObject, &IID_IDXGISwapChain, &IID_IDXGISwapChain1, &IID_IDXGISwapChain3,
                &IID_IDXGISwapChain4});
}

// Uses the factory given at construction. On success the caller owns the reference that the
// factory's QueryInterface added.
HRESULT DxgiSwapChain::GetParent(REFIID riid, void** parent) {
  if (get_parent.Hit()) {
    if (parent != nullptr) *parent = nullptr;
    return E_NOINTERFACE;
  }
  return factory_->QueryInterface(riid, parent);
}

// Hands out the output with a new reference that the caller must release. A swap chain whose
// output was set to null reports DXGI_ERROR_NOT_FOUND, just as the switch does; in both cases the
// result is already null.
HRESULT DxgiSwapChain::GetContainingOutput(IDXGIOutput** output) {
  if (output == nullptr) return DXGI_ERROR_INVALID_CALL;
  *output = nullptr;
  if (get_containing_output.Hit() || output_ == nullptr) return DXGI_ERROR_NOT_FOUND;
  output_->AddRef();
  *output = output_;
  return S_OK;
}

// Builds the description from the host's swap chain on each call, so it follows a resize. The
// structure is zeroed before the switch is asked, so a failed call leaves zeros, and the fields
// not filled below, such as Scaling and AlphaMode, stay zero.
HRESULT DxgiSwapChain::GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) {
  if (desc == nullptr) return DXGI_ERROR_INVALID_CALL;
  *desc = {};
  if (get_desc1.Hit()) return E_FAIL;
  // The cast to IDXGISwapChain must be the same one that NewNativeSwapchain used, because the host
  // finds its swap chain by comparing this number.
  const uint64_t native = reinterpret_cast<uintptr_t>(static_cast<IDXGISwapChain*>(this));
  reshade::api::swapchain_desc d{};
  if (!Devices::NativeSwapchainDesc(native, &d)) return DXGI_ERROR_INVALID_CALL;
  desc->Width = d.back_buffer.texture.width;
  desc->Height = d.back_buffer.texture.height;
  desc->Format = static_cast<DXGI_FORMAT>(d.back_buffer.texture.format);
  desc->SampleDesc.Count = d.back_buffer.texture.samples;
  desc->BufferCount = d.back_buffer_count;
  desc->SwapEffect = static_cast<DXGI_SWAP_EFFECT>(d.present_mode);
  desc->Flags = d.present_flags;
  return S_OK;
}

// Three things can fail the call, in this order: the switch, the result set by set_resize_result,
// and the host's refusal. The host is asked only if the first two let the call through, so a
// simulated failure leaves the back buffers alone.
HRESULT DxgiSwapChain::ResizeBuffers(UINT count, UINT width, UINT height, DXGI_FORMAT format, UINT flags) {
  HRESULT hr = resize_buffers.Hit() ? DXGI_ERROR_INVALID_CALL : resize_result_.load();
  const uint64_t native = reinterpret_cast<uintptr_t>(static_cast<IDXGISwapChain*>(this));
  if (SUCCEEDED(hr) && !Devices::NativeResizeBuffers(native, count, width, height,
                                                     static_cast<reshade::api::format>(format), flags))
    hr = DXGI_ERROR_INVALID_CALL;
  // Traced after the host's answer, so the line shows the final result. ResizeBuffers(3, 2560,
  // 1440, 0, 0) on a swap chain no module made ends in "ResizeBuffers(3, 2560, 1440, 0, 0x0)" and
  // 0x0, after the name "swapchain".
  if (Devices::Tracing()) {
    char text[128];
    std::snprintf(text, sizeof(text), "\tResizeBuffers(%u, %u, %u, %u, 0x%x)\t0x%x", count, width, height,
                  static_cast<unsigned>(format), flags, static_cast<unsigned>(hr));
    Host::Get().AddTrace("dxgi\t" + TraceName() + text);
  }
  return hr;
}

// The name can change during an object's life: Release on Linux clears module_made_ when the
// module lets go, and later lines say "swapchain" again. The address is that of the IDXGISwapChain
// base, the same number as the native handle, so trace lines can be matched with it.
std::string DxgiSwapChain::TraceName() const {
  if (!module_made_.load()) return "swapchain";
  char text[24];
  std::snprintf(text, sizeof(text), "0x%016llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(static_cast<const IDXGISwapChain*>(this))));
  return text;
}

#ifndef _WIN32
// The queued result is taken before the checks, so a call that ends in DXGI_ERROR_INVALID_CALL for
// want of a queue or a host swap chain uses one up as well.
HRESULT DxgiSwapChain::Present(UINT sync_interval, UINT flags) {
  HRESULT hr = GraphicsDlls::Get().TakePresentResult();
  CommandQueue* queue = GraphicsDlls::Get().PresentQueue(this);
  Swapchain* host = Devices::SwapchainOfNative(reinterpret_cast<uintptr_t>(static_cast<IDXGISwapChain*>(this)));
  if (queue == nullptr || host == nullptr) hr = DXGI_ERROR_INVALID_CALL;
  // SUCCEEDED also holds for success codes other than S_OK, such as DXGI_STATUS_OCCLUDED, so those
  // still present. A present with the TEST flag returns its result and does nothing else.
  if (SUCCEEDED(hr) && (flags & DXGI_PRESENT_TEST) == 0) Devices::Present(queue, host);
  if (Devices::Tracing()) {
    char text[64];
    std::snprintf(text, sizeof(text), "\tPresent(%u, 0x%x)\t0x%x", sync_interval, flags, static_cast<unsigned>(hr));
    Host::Get().AddTrace("dxgi\t" + TraceName() + text);
  }
  return hr;
}

// The target output is ignored. S_OK means that the host was asked, not that the state changed;
// GetFullscreenState tells what came of it. Without a host swap chain the switch is not asked.
HRESULT DxgiSwapChain::SetFullscreenState(BOOL fullscreen, IDXGIOutput*) {
  Swapchain* host = Devices::SwapchainOfNative(reinterpret_cast<uintptr_t>(static_cast<IDXGISwapChain*>(this)));
  HRESULT hr = S_OK;
  if (host == nullptr || set_fullscreen_state.Hit())
    hr = DXGI_ERROR_INVALID_CALL;
  else
    Devices::SetFullscreenState(host, fullscreen != FALSE);  // a handler may keep the state
  if (Devices::Tracing()) {
    char text[64];
    std::snprintf(text, sizeof(text), "\tSetFullscreenState(%d)\t0x%x", fullscreen, static_cast<unsigned>(hr));
    Host::Get().AddTrace("dxgi\t" + TraceName() + text);
  }
  return hr;
}

// Reports TRUE if either the host or the system flag says fullscreen. The target is always null,
// even when fullscreen, and either pointer may be null. The target is cleared before the host
// lookup, so it is null on failure too.
HRESULT DxgiSwapChain::GetFullscreenState(BOOL* fullscreen, IDXGIOutput** target) {
  if (target != nullptr) *target = nullptr;
  Swapchain* host = Devices::SwapchainOfNative(reinterpret_cast<uintptr_t>(static_cast<IDXGISwapChain*>(this)));
  if (host == nullptr) return DXGI_ERROR_INVALID_CALL;
  if (fullscreen != nullptr) *fullscreen = host->fullscreen() || system_fullscreen_.load() ? TRUE : FALSE;
  return S_OK;
}

// Tells the platform once when the module's last reference goes. While the host lives, a count
// falling from 2 to 1 is that moment; after set_host_gone it is the fall from 1 to 0. The exchange
// clears module_made_ before the platform is called, so releases that follow from ending the host
// swap chain do not report it again. The object remains valid afterwards because the registry owns
// it.
ULONG DxgiSwapChain::Release() {
  const ULONG now = ReleaseImpl();
  // The module let go of the swap chain: only the host swap chain's reference is left, or
  // none when the host ended it first.
  if (now == (host_gone_.load() ? 0u : 1u) && module_made_.exchange(false)) GraphicsDlls::Get().SwapChainReleased(this);
  return now;
}
#endif

// Records the request first, then settles the result, and tells the host only on success.
HRESULT DxgiSwapChain::SetColorSpace1(DXGI_COLOR_SPACE_TYPE color_space) {
  {
    // Recorded before the result is known, so color_spaces() also lists calls that failed. The
    // lock covers the list alone and is gone before the trace and the host are called.
    std::lock_guard lock(mutex_);
    color_spaces_.push_back(color_space);
  }
  HRESULT hr = color_space_result_.load();
#ifndef _WIN32
  // This switch belongs to the platform and acts only on swap chains a module made; it overrides
  // the result set on the object. For other swap chains it is not asked.
  if (module_made_.load() && GraphicsDlls::Get().set_color_space.Hit()) hr = E_FAIL;
  // Limited to module-made swap chains; a colour space set on one of the game's shows up through
  // the host call below instead.
  if (module_made_.load() && Devices::Tracing()) {
    char text[64];
    std::snprintf(text, sizeof(text), "\tSetColorSpace1(%d)\t0x%x", static_cast<int>(color_space),
                  static_cast<unsigned>(hr));
    Host::Get().AddTrace("dxgi\t" + TraceName() + text);
  }
#endif
  if (FAILED(hr)) return hr;
  // The game script's trace shows a colour space that was set beside the host swap chain's name.
  Devices::NativeColorSpaceSet(reinterpret_cast<uintptr_t>(static_cast<IDXGISwapChain*>(this)),
                               static_cast<uint32_t>(color_space));
  return S_OK;
}

// A copy taken under the lock, so it stays valid while SetColorSpace1 adds more.
std::vector<DXGI_COLOR_SPACE_TYPE> DxgiSwapChain::color_spaces() const {
  std::lock_guard lock(mutex_);
  return color_spaces_;
}

// The first output and factory exist from the start, so output() and factory() never return null
// and need no check.
Dxgi::Dxgi() : output_(std::make_unique<DxgiOutput>()), factory_(std::make_unique<DxgiFactory>()) {}

// The object is created on first use and deliberately never deleted, so a module that releases its
// references while the process is shutting down still finds them.
Dxgi& Dxgi::Get() {
  static Dxgi* dxgi = new Dxgi();  // outlives every module's static destructors
  return *dxgi;
}

// The registry keeps ownership and the pointer stays valid until Reset. Growing the vector moves
// only the unique_ptr, not the output itself. New swap chains still go on output(), not on this
// one.
DxgiOutput* Dxgi::AddOutput() {
  std::lock_guard lock(mutex_);
  outputs_.push_back(std::make_unique<DxgiOutput>());
  return outputs_.back().get();
}

// The swap chain gets plain pointers to the current output and factory and takes no reference on
// them, so their counts show only what callers hold. Its own count starts at 1, the reference that
// ReleaseNativeSwapchain gives back.
DxgiSwapChain* Dxgi::NewSwapChain(void* hwnd) {
  std::lock_guard lock(mutex_);
  swapchains_.push_back(std::make_unique<DxgiSwapChain>(hwnd, output_.get(), factory_.get()));
  return swapchains_.back().get();
}

// A snapshot in order of creation, including swap chains whose count has reached zero, since
// entries leave the list only in Reset. Callers can work through it without holding the registry's
// lock.
std::vector<DxgiSwapChain*> Dxgi::SwapChains() const {
  std::lock_guard lock(mutex_);
  std::vector<DxgiSwapChain*> out;
  for (auto& s : swapchains_) out.push_back(s.get());
  return out;
}

// Compares addresses and never dereferences the handle, so a native object that is not one of
// ours, as with an API that does not use DXGI, simply gives null.
DxgiSwapChain* Dxgi::SwapChainOf(reshade::api::swapchain* swapchain) const {
  if (swapchain == nullptr) return nullptr;
  // Read before the lock is taken, so no call into the host's object is made while holding it.
  uint64_t native = swapchain->get_native();
  std::lock_guard lock(mutex_);
  for (auto& s : swapchains_)
    if (native == reinterpret_cast<uintptr_t>(static_cast<IDXGISwapChain*>(s.get()))) return s.get();
  return nullptr;
}

// Destroys every object whatever its reference count, so all pointers and native handles given out
// before are invalid afterwards. Nothing may still use them when this is called.
void Dxgi::Reset() {
  std::lock_guard lock(mutex_);
  // Swap chains go first because they hold plain pointers to the outputs and the factory that are
  // replaced below.
  swapchains_.clear();
  outputs_.clear();
  output_ = std::make_unique<DxgiOutput>();
  factory_ = std::make_unique<DxgiFactory>();
}

// The native objects of the host's swap chains: DXGI swap chains for the APIs that use DXGI.
uint64_t NewNativeSwapchain(reshade::api::device_api api, void* hwnd) {
  using reshade::api::device_api;
  // Zero stands for "no native object here", and ReleaseNativeSwapchain accepts it back without
  // doing anything.
  if (api != device_api::d3d10 && api != device_api::d3d11 && api != device_api::d3d12) return 0;
  // The cast fixes which address becomes the handle. Every lookup by handle casts to
  // IDXGISwapChain in the same way; another base could give another number and no match.
  return reinterpret_cast<uintptr_t>(static_cast<IDXGISwapChain*>(Dxgi::Get().NewSwapChain(hwnd)));
}

// Gives back the host's reference and returns how many are left. With one held by the module and
// one by the host the result is 1, which means the module still holds the swap chain. An unknown
// handle gives 0. The loop runs over a snapshot, so Release, which can call into the platform,
// runs without the registry's lock.
long ReleaseNativeSwapchain(uint64_t native) {
  if (native == 0) return 0;
  for (DxgiSwapChain* s : Dxgi::Get().SwapChains())
    if (native == reinterpret_cast<uintptr_t>(static_cast<IDXGISwapChain*>(s))) {
      // Must come before Release. With a module still holding one reference, the count falls to 1
      // here; were the flag not yet set, Release would take that for the module letting go and
      // report it too early.
      s->set_host_gone();
      s->Release();
      return s->refs();
    }
  return 0;
}

}  // namespace talvex::sim
