// Stand-ins for the system's graphics DLLs of the Linux test build, which a module loads
// itself with LoadLibraryW and GetProcAddress: "d3d11.dll" with D3D11CreateDevice,
// "d3d12.dll", "d3dcompiler_47.dll", and the DXGI factory functions among the exports of the
// process's "dxgi.dll" (the host). No pixels: what is called, in which order, and what is
// left is what they show.
//
// A device made by D3D11CreateDevice is a host device of its own (create_device and
// init_device, with a queue whose immediate context is handed back), named "new~N" in the
// trace as everything a module makes through the platform is; its last Release destroys it
// (destroy_device). The factory's CreateSwapChainForHwnd makes a host swap chain on it
// (create_swapchain, init_swapchain), whose native DXGI swap chain presents through the host.
// Every call can fail by its switch. The Windows test host has none of this: there the module
// meets the real DLLs, so scripts of this path are Linux only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "sim/fail_switch.h"

namespace talvex::sim {

class CommandQueue;
class Device;
class DxgiSwapChain;

class GraphicsDlls {
 public:
  static GraphicsDlls& Get();

  // Puts the stand-in DLLs in the process and the factory functions among dxgi.dll's exports.
  // `without` holds DLL file names to leave out ("d3d12.dll") and export names to drop
  // ("D3D12CreateDevice").
  void Install(const std::set<std::string>& without = {});
  // The DLL and export names Install knows.
  static const std::vector<std::string>& Names();

  FailSwitch create_device;          // D3D11CreateDevice returns E_FAIL
  std::atomic<bool> report_device{true};  // false: the host is not told of a new device
  FailSwitch create_factory;         // CreateDXGIFactory1 and 2 return E_FAIL
  std::atomic<bool> tearing{true};   // what CheckFeatureSupport answers for tearing
  FailSwitch check_feature_support;  // CheckFeatureSupport returns E_FAIL
  FailSwitch create_swapchain;       // CreateSwapChainForHwnd returns DXGI_ERROR_INVALID_CALL
  FailSwitch make_window_association;  // MakeWindowAssociation returns DXGI_ERROR_INVALID_CALL
  FailSwitch set_color_space;        // SetColorSpace1 of a module's swap chain returns E_FAIL
  FailSwitch stretch_rect;           // IDirect3DDevice9::StretchRect returns D3DERR_INVALIDCALL

  // What the next presents of a module's swap chains return, in order; S_OK once used up.
  void QueuePresentResults(const std::vector<HRESULT>& results);
  HRESULT TakePresentResult();

  // The queue a module's swap chain presents on (null for the host's own swap chains).
  CommandQueue* PresentQueue(const DxgiSwapChain* swapchain) const;
  // The swap chain's last reference went: its host swap chain is destroyed and the
  // reference it held on its device is released.
  void SwapChainReleased(DxgiSwapChain* swapchain);

  // Devices made by D3D11CreateDevice that still hold references, and swap chains made by
  // CreateSwapChainForHwnd that do: what a module did not release.
  std::vector<std::string> Leaks() const;
  // The host device behind a device that D3D11CreateDevice made; null for others.
  Device* HostDevice(IUnknown* device) const;
  // The DXGI swap chains that CreateSwapChainForHwnd made, in order.
  std::vector<DxgiSwapChain*> SwapChains() const;

  // The next "new~N" name.
  std::string NextName();

  // Forgets every object and switch (a new process); installs nothing.
  void Reset();

  struct State;
  State& state() { return *state_; }

 private:
  GraphicsDlls();
  std::unique_ptr<State> state_;
};

}  // namespace talvex::sim
