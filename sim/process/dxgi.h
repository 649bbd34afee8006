// Simulated DXGI of the test builds: swap chains, the output that contains them and their
// factory. Every object counts its references and records misuse; objects live until the
// process is reset, so a reference released once too often is reported, not a crash.
// Swap chains of the Direct3D 10, 11 and 12 devices of sim/host/devices.h get one of these
// as their native object. On Linux the classes implement the project's own declarations of
// the interfaces; in the Windows test host they implement the real ones, whose methods the
// simulation does not model fail (sim/process/dxgi_stubs_win.h), so the module takes the
// same paths under both hosts.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/api.h"
#include "platform/windows.h"
#include "sim/fail_switch.h"

#ifdef _WIN32
#include "sim/process/dxgi_stubs_win.h"
#endif

namespace talvex::sim {

// Reference counting and the misuse it sees, shared by the DXGI objects.
class RefCounted {
 public:
  ULONG AddRefImpl() { return static_cast<ULONG>(++refs_); }
  ULONG ReleaseImpl();
  // References held now; the process holds one on every object it made.
  long refs() const { return refs_.load(); }
  // Release calls on an object that held no reference.
  int over_releases() const { return over_releases_.load(); }

 private:
  std::atomic<long> refs_{1};
  std::atomic<int> over_releases_{0};
};

// GUID-keyed bytes of IDXGIObject.
class DxgiPrivateData {
 public:
  HRESULT Set(REFGUID name, UINT size, const void* data);
  HRESULT Get(REFGUID name, UINT* size, void* data);

 private:
  std::mutex mutex_;
  std::map<std::array<uint8_t, 16>, std::vector<uint8_t>> values_;
};

class DxgiOutput final : public IDXGIOutput6, public RefCounted {
 public:
  DxgiOutput();

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT SetPrivateData(REFGUID name, UINT size, const void* data) override {
    return private_data_.Set(name, size, data);
  }
  HRESULT GetPrivateData(REFGUID name, UINT* size, void* data) override {
    return private_data_.Get(name, size, data);
  }
  HRESULT GetParent(REFIID riid, void** parent) override;
  HRESULT GetDesc1(DXGI_OUTPUT_DESC1* desc) override;
#ifdef _WIN32
  TALVEX_SIM_DXGI_OUTPUT_STUBS
#endif

  // The description GetDesc1 reports. By default: an HDR10 display of 1000 nits.
  DXGI_OUTPUT_DESC1& desc() { return desc_; }
  void set_color_space(DXGI_COLOR_SPACE_TYPE color_space) { desc_.ColorSpace = color_space; }
  void set_max_luminance(float nits) { desc_.MaxLuminance = nits; }

  FailSwitch query_output6;  // QueryInterface for IDXGIOutput6 fails
  FailSwitch get_desc1;      // GetDesc1 fails

 private:
  DXGI_OUTPUT_DESC1 desc_{};
  DxgiPrivateData private_data_;
};

class DxgiFactory final : public IDXGIFactory2, public RefCounted {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  HRESULT SetPrivateData(REFGUID name, UINT size, const void* data) override {
    return private_data_.Set(name, size, data);
  }
  HRESULT GetPrivateData(REFGUID name, UINT* size, void* data) override {
    return private_data_.Get(name, size, data);
  }
  HRESULT GetParent(REFIID riid, void** parent) override;
  HRESULT MakeWindowAssociation(HWND window, UINT flags) override;
#ifdef _WIN32
  TALVEX_SIM_DXGI_FACTORY_STUBS
#else
  // Game swap chains are the host's: this factory makes none.
  HRESULT CreateSwapChainForHwnd(IUnknown*, HWND, const DXGI_SWAP_CHAIN_DESC1*, const DXGI_SWAP_CHAIN_FULLSCREEN_DESC*,
                                 IDXGIOutput*, IDXGISwapChain1** out) override {
    if (out != nullptr) *out = nullptr;
    return DXGI_ERROR_INVALID_CALL;
  }
#endif

  // Every MakeWindowAssociation call that succeeded: (window, flags).
  std::vector<std::pair<HWND, UINT>> associations() const;

  FailSwitch make_window_association;  // MakeWindowAssociation returns DXGI_ERROR_INVALID_CALL

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<HWND, UINT>> associations_;
  DxgiPrivateData private_data_;
};

class DxgiSwapChain final : public IDXGISwapChain4, public RefCounted {
 public:
  DxgiSwapChain(void* hwnd, DxgiOutput* output, DxgiFactory* factory)
      : hwnd_(hwnd), output_(output), factory_(factory) {}

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override { return AddRefImpl(); }
#ifdef _WIN32
  ULONG Release() override { return ReleaseImpl(); }
#endif
  HRESULT SetPrivateData(REFGUID name, UINT size, const void* data) override {
    return private_data_.Set(name, size, data);
  }
  HRESULT GetPrivateData(REFGUID name, UINT* size, void* data) override {
    return private_data_.Get(name, size, data);
  }
  HRESULT GetParent(REFIID riid, void** parent) override;
  // New back buffers for the host swap chain behind it (count 0, size 0 and an unknown format
  // keep the current ones), without add-on events: the call does not pass through the host.
  HRESULT ResizeBuffers(UINT count, UINT width, UINT height, DXGI_FORMAT format, UINT flags) override;
  HRESULT GetContainingOutput(IDXGIOutput** output) override;
  // The host swap chain's description; DXGI_ERROR_INVALID_CALL when it has none.
  HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* desc) override;
  HRESULT SetColorSpace1(DXGI_COLOR_SPACE_TYPE color_space) override;
#ifdef _WIN32
  TALVEX_SIM_DXGI_SWAPCHAIN_STUBS
#else
  // The host's present of the swap chain behind it, on the queue that the platform's device
  // gave it (sim/process/graphics_dlls.h); the result is the next queued one, and a TEST present
  // or a failed one raises no event. DXGI_ERROR_INVALID_CALL without such a queue.
  HRESULT Present(UINT sync_interval, UINT flags) override;
  // Through the host, whose set_fullscreen_state handlers may keep the state.
  HRESULT SetFullscreenState(BOOL fullscreen, IDXGIOutput* target) override;
  HRESULT GetFullscreenState(BOOL* fullscreen, IDXGIOutput** target) override;
  // The last reference of a swap chain that a module made through the platform also ends
  // the host swap chain behind it.
  ULONG Release() override;
#endif

  void* hwnd() const { return hwnd_; }
  DxgiOutput* output() const { return output_; }
  void set_output(DxgiOutput* output) { output_ = output; }
  // Every colour space SetColorSpace1 was called with, in order.
  std::vector<DXGI_COLOR_SPACE_TYPE> color_spaces() const;
  // What SetColorSpace1 returns from now on (S_OK by default); a failed call sets nothing.
  void set_color_space_result(HRESULT hr) { color_space_result_.store(hr); }
  // What ResizeBuffers returns from now on (S_OK by default); a failed call changes nothing.
  void set_resize_result(HRESULT hr) { resize_result_.store(hr); }

  FailSwitch query_swapchain4;       // QueryInterface for IDXGISwapChain4 fails
  FailSwitch get_parent;             // GetParent fails (no factory)
  FailSwitch get_containing_output;  // GetContainingOutput fails
  FailSwitch get_desc1;              // GetDesc1 fails
  FailSwitch resize_buffers;         // ResizeBuffers returns DXGI_ERROR_INVALID_CALL
  FailSwitch set_fullscreen_state;   // SetFullscreenState returns DXGI_ERROR_INVALID_CALL

  // How trace lines name it: "swapchain", or its address (named after what made it) once a
  // module made it through the platform.
  std::string TraceName() const;
  void set_module_made(bool made) { module_made_ = made; }
  // Fullscreen as the system put it, past the host's handlers (as after an exclusive mode
  // that DXGI entered by itself); GetFullscreenState reports it too (Linux).
  void set_system_fullscreen(bool on) { system_fullscreen_.store(on); }
  // The host swap chain went and released its reference: the module's is the last.
  void set_host_gone() { host_gone_.store(true); }
  bool module_made() const { return module_made_; }

 private:
  void* hwnd_;
  DxgiOutput* output_;
  DxgiFactory* factory_;
  mutable std::mutex mutex_;
  std::vector<DXGI_COLOR_SPACE_TYPE> color_spaces_;
  std::atomic<HRESULT> color_space_result_{S_OK};
  std::atomic<HRESULT> resize_result_{S_OK};
  std::atomic<bool> module_made_{false};
  std::atomic<bool> system_fullscreen_{false};
  std::atomic<bool> host_gone_{false};
  DxgiPrivateData private_data_;
};

class Dxgi {
 public:
  static Dxgi& Get();

  // The output new swap chains are on, and the factory that is every swap chain's parent.
  DxgiOutput* output() { return output_.get(); }
  DxgiFactory* factory() { return factory_.get(); }
  // Another output, for a swap chain moved with set_output.
  DxgiOutput* AddOutput();

  // A new swap chain holding one reference, on output().
  DxgiSwapChain* NewSwapChain(void* hwnd);
  std::vector<DxgiSwapChain*> SwapChains() const;
  // The DXGI swap chain behind a host swap chain's native object, or null.
  DxgiSwapChain* SwapChainOf(reshade::api::swapchain* swapchain) const;

  // Forgets every object and starts with a fresh output and factory.
  void Reset();

 private:
  Dxgi();
  mutable std::mutex mutex_;
  std::unique_ptr<DxgiOutput> output_;
  std::unique_ptr<DxgiFactory> factory_;
  std::vector<std::unique_ptr<DxgiOutput>> outputs_;
  std::vector<std::unique_ptr<DxgiSwapChain>> swapchains_;
};

}  // namespace talvex::sim
