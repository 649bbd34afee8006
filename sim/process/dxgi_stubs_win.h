// The methods of the real DXGI interfaces that the simulated objects do not model, for the
// Windows test host, where those objects derive from <dxgi1_6.h>'s interfaces. Each one
// fails (E_NOTIMPL, or DXGI_ERROR_UNSUPPORTED where DXGI reports a missing feature that
// way) and leaves its out-parameters null or zero, so a caller that strays past the modelled
// methods gets a clear failure, never stale memory. Included by sim/process/dxgi.h on
// Windows only; the Linux declarations have none of these methods.
#pragma once

#include "platform/windows.h"

namespace talvex::sim::dxgi_stubs {

// T is deduced from what the out-parameter points to, so one template fits them all. For the
// void** of GetBuffer, T is void* and null is written; for the UINT* of GetLastPresentCount, it is
// 0; for a description structure, every field is zeroed. GetFullscreenState clears two parameters
// of different types, FALSE in one and null in the other. The parameter must point to a complete
// type, because T{} builds a value of it.
template <class T>
void Clear(T* out) {
  // Some DXGI out-parameters are optional, so a null pointer is skipped and the stub goes on to
  // return its error code. For a count this means that a caller which ignores the error and sizes
  // an array by it sees zero elements.
  if (out != nullptr) *out = T{};
}

}  // namespace talvex::sim::dxgi_stubs

// Return type and calling convention of the stubs that return an HRESULT; those returning WINBOOL,
// UINT, HANDLE or void spell theirs out. The lists below expand inside the class bodies in
// sim/process/dxgi.h and must match the interfaces exactly: a pure virtual method left out makes
// the class abstract, so it can't be created, and one the class also defines is an error. When an
// object starts to model a method on Windows, remove its stub. Comments within a list must be
// block comments, since the joined lines would make a line comment swallow the rest.
#define TALVEX_DXGI_STUB HRESULT STDMETHODCALLTYPE
// The name is written in full from the global namespace because the macro expands inside class
// bodies, where a shorter name would be looked up in the class and its interfaces first. Use it
// once for each out-parameter, before the return: GetSourceSize clears both width and height. It
// has no semicolon of its own, so the caller writes one. Parameters that only pass data in are
// left unnamed and are not cleared.
#define TALVEX_DXGI_CLEAR(out) ::talvex::sim::dxgi_stubs::Clear(out)

// IDXGIObject: private data that holds an interface is not modelled.
#define TALVEX_SIM_DXGI_OBJECT_STUBS                                                              \
  TALVEX_DXGI_STUB SetPrivateDataInterface(REFGUID, const IUnknown*) override { return E_NOTIMPL; }

// IDXGIOutput to IDXGIOutput6, but for GetDesc1.
#define TALVEX_SIM_DXGI_OUTPUT_STUBS                                                              \
  TALVEX_SIM_DXGI_OBJECT_STUBS                                                                    \
  TALVEX_DXGI_STUB GetDesc(DXGI_OUTPUT_DESC* desc) override {                                     \
    TALVEX_DXGI_CLEAR(desc);                                                                      \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB GetDisplayModeList(DXGI_FORMAT, UINT, UINT* count, DXGI_MODE_DESC*) override { \
    TALVEX_DXGI_CLEAR(count);                                                                     \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB FindClosestMatchingMode(const DXGI_MODE_DESC*, DXGI_MODE_DESC* match,          \
                                           IUnknown*) override {                                  \
    TALVEX_DXGI_CLEAR(match);                                                                     \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB WaitForVBlank() override { return E_NOTIMPL; }                                 \
  TALVEX_DXGI_STUB TakeOwnership(IUnknown*, WINBOOL) override { return E_NOTIMPL; }               \
  void STDMETHODCALLTYPE ReleaseOwnership() override {}                                           \
  TALVEX_DXGI_STUB GetGammaControlCapabilities(DXGI_GAMMA_CONTROL_CAPABILITIES* caps) override {  \
    TALVEX_DXGI_CLEAR(caps);                                                                      \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB SetGammaControl(const DXGI_GAMMA_CONTROL*) override { return E_NOTIMPL; }      \
  TALVEX_DXGI_STUB GetGammaControl(DXGI_GAMMA_CONTROL* gamma) override {                          \
    TALVEX_DXGI_CLEAR(gamma);                                                                     \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB SetDisplaySurface(IDXGISurface*) override { return E_NOTIMPL; }                \
  TALVEX_DXGI_STUB GetDisplaySurfaceData(IDXGISurface*) override { return E_NOTIMPL; }            \
  TALVEX_DXGI_STUB GetFrameStatistics(DXGI_FRAME_STATISTICS* stats) override {                    \
    TALVEX_DXGI_CLEAR(stats);                                                                     \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB GetDisplayModeList1(DXGI_FORMAT, UINT, UINT* count, DXGI_MODE_DESC1*)          \
      override {                                                                                  \
    TALVEX_DXGI_CLEAR(count);                                                                     \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB FindClosestMatchingMode1(const DXGI_MODE_DESC1*, DXGI_MODE_DESC1* match,       \
                                            IUnknown*) override {                                 \
    TALVEX_DXGI_CLEAR(match);                                                                     \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB GetDisplaySurfaceData1(IDXGIResource*) override { return E_NOTIMPL; }          \
  TALVEX_DXGI_STUB DuplicateOutput(IUnknown*, IDXGIOutputDuplication** duplication) override {    \
    TALVEX_DXGI_CLEAR(duplication);                                                               \
    return DXGI_ERROR_UNSUPPORTED;                                                                \
  }                                                                                               \
  WINBOOL STDMETHODCALLTYPE SupportsOverlays() override { return FALSE; }                         \
  TALVEX_DXGI_STUB CheckOverlaySupport(DXGI_FORMAT, IUnknown*, UINT* flags) override {            \
    TALVEX_DXGI_CLEAR(flags);                                                                     \
    return DXGI_ERROR_UNSUPPORTED;                                                                \
  }                                                                                               \
  TALVEX_DXGI_STUB CheckOverlayColorSpaceSupport(DXGI_FORMAT, DXGI_COLOR_SPACE_TYPE, IUnknown*,   \
                                                 UINT* flags) override {                          \
    TALVEX_DXGI_CLEAR(flags);                                                                     \
    return DXGI_ERROR_UNSUPPORTED;                                                                \
  }                                                                                               \
  TALVEX_DXGI_STUB DuplicateOutput1(IUnknown*, UINT, UINT, const DXGI_FORMAT*,                    \
                                    IDXGIOutputDuplication** duplication) override {              \
    TALVEX_DXGI_CLEAR(duplication);                                                               \
    return DXGI_ERROR_UNSUPPORTED;                                                                \
  }                                                                                               \
  TALVEX_DXGI_STUB CheckHardwareCompositionSupport(UINT* flags) override {                        \
    TALVEX_DXGI_CLEAR(flags);                                                                     \
    return DXGI_ERROR_UNSUPPORTED;                                                                \
  }

// IDXGIDeviceSubObject and IDXGISwapChain to IDXGISwapChain4, but for ResizeBuffers,
// GetContainingOutput, GetDesc1 and SetColorSpace1.
#define TALVEX_SIM_DXGI_SWAPCHAIN_STUBS                                                           \
  TALVEX_SIM_DXGI_OBJECT_STUBS                                                                    \
  TALVEX_DXGI_STUB GetDevice(REFIID, void** device) override {                                    \
    TALVEX_DXGI_CLEAR(device);                                                                    \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB Present(UINT, UINT) override { return E_NOTIMPL; }                             \
  TALVEX_DXGI_STUB GetBuffer(UINT, REFIID, void** surface) override {                             \
    TALVEX_DXGI_CLEAR(surface);                                                                   \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB SetFullscreenState(WINBOOL, IDXGIOutput*) override { return E_NOTIMPL; }       \
  TALVEX_DXGI_STUB GetFullscreenState(WINBOOL* fullscreen, IDXGIOutput** target) override {       \
    TALVEX_DXGI_CLEAR(fullscreen);                                                                \
    TALVEX_DXGI_CLEAR(target);                                                                    \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB GetDesc(DXGI_SWAP_CHAIN_DESC* desc) override {                                 \
    TALVEX_DXGI_CLEAR(desc);                                                                      \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB ResizeTarget(const DXGI_MODE_DESC*) override { return E_NOTIMPL; }             \
  TALVEX_DXGI_STUB GetFrameStatistics(DXGI_FRAME_STATISTICS* stats) override {                    \
    TALVEX_DXGI_CLEAR(stats);                                                                     \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB GetLastPresentCount(UINT* count) override {                                    \
    TALVEX_DXGI_CLEAR(count);                                                                     \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB GetFullscreenDesc(DXGI_SWAP_CHAIN_FULLSCREEN_DESC* desc) override {            \
    TALVEX_DXGI_CLEAR(desc);                                                                      \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB GetHwnd(HWND* window) override {                                               \
    TALVEX_DXGI_CLEAR(window);                                                                    \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB GetCoreWindow(REFIID, void** window) override {                                \
    TALVEX_DXGI_CLEAR(window);                                                                    \
    return DXGI_ERROR_UNSUPPORTED;                                                                \
  }                                                                                               \
  TALVEX_DXGI_STUB Present1(UINT, UINT, const DXGI_PRESENT_PARAMETERS*) override {                \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  WINBOOL STDMETHODCALLTYPE IsTemporaryMonoSupported() override { return FALSE; }                 \
  TALVEX_DXGI_STUB GetRestrictToOutput(IDXGIOutput** output) override {                           \
    TALVEX_DXGI_CLEAR(output);                                                                    \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB SetBackgroundColor(const DXGI_RGBA*) override { return E_NOTIMPL; }            \
  TALVEX_DXGI_STUB GetBackgroundColor(DXGI_RGBA* color) override {                                \
    TALVEX_DXGI_CLEAR(color);                                                                     \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB SetRotation(DXGI_MODE_ROTATION) override { return E_NOTIMPL; }                 \
  TALVEX_DXGI_STUB GetRotation(DXGI_MODE_ROTATION* rotation) override {                           \
    TALVEX_DXGI_CLEAR(rotation);                                                                  \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB SetSourceSize(UINT, UINT) override { return E_NOTIMPL; }                       \
  TALVEX_DXGI_STUB GetSourceSize(UINT* width, UINT* height) override {                            \
    TALVEX_DXGI_CLEAR(width);                                                                     \
    TALVEX_DXGI_CLEAR(height);                                                                    \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB SetMaximumFrameLatency(UINT) override { return E_NOTIMPL; }                    \
  TALVEX_DXGI_STUB GetMaximumFrameLatency(UINT* latency) override {                               \
    TALVEX_DXGI_CLEAR(latency);                                                                   \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  HANDLE STDMETHODCALLTYPE GetFrameLatencyWaitableObject() override { return nullptr; }           \
  TALVEX_DXGI_STUB SetMatrixTransform(const DXGI_MATRIX_3X2_F*) override { return E_NOTIMPL; }    \
  TALVEX_DXGI_STUB GetMatrixTransform(DXGI_MATRIX_3X2_F* matrix) override {                       \
    TALVEX_DXGI_CLEAR(matrix);                                                                    \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  UINT STDMETHODCALLTYPE GetCurrentBackBufferIndex() override { return 0; }                       \
  TALVEX_DXGI_STUB CheckColorSpaceSupport(DXGI_COLOR_SPACE_TYPE, UINT* support) override {        \
    TALVEX_DXGI_CLEAR(support);                                                                   \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB ResizeBuffers1(UINT, UINT, UINT, DXGI_FORMAT, UINT, const UINT*,               \
                                  IUnknown* const*) override {                                    \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB SetHDRMetaData(DXGI_HDR_METADATA_TYPE, UINT, void*) override { return E_NOTIMPL; }

// IDXGIFactory to IDXGIFactory2, but for MakeWindowAssociation. There is no adapter to enumerate
// and no swap chain is made through the factory: the host's devices make them.
#define TALVEX_SIM_DXGI_FACTORY_STUBS                                                             \
  TALVEX_SIM_DXGI_OBJECT_STUBS                                                                    \
  TALVEX_DXGI_STUB EnumAdapters(UINT, IDXGIAdapter** adapter) override {                          \
    TALVEX_DXGI_CLEAR(adapter);                                                                   \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB GetWindowAssociation(HWND* window) override {                                  \
    TALVEX_DXGI_CLEAR(window);                                                                    \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB CreateSwapChain(IUnknown*, DXGI_SWAP_CHAIN_DESC*, IDXGISwapChain** swapchain)  \
      override {                                                                                  \
    TALVEX_DXGI_CLEAR(swapchain);                                                                 \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB CreateSoftwareAdapter(HMODULE, IDXGIAdapter** adapter) override {              \
    TALVEX_DXGI_CLEAR(adapter);                                                                   \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB EnumAdapters1(UINT, IDXGIAdapter1** adapter) override {                        \
    TALVEX_DXGI_CLEAR(adapter);                                                                   \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  /* Nothing the factory depends on ever changes. */                                              \
  WINBOOL STDMETHODCALLTYPE IsCurrent() override { return TRUE; }                                 \
  WINBOOL STDMETHODCALLTYPE IsWindowedStereoEnabled() override { return FALSE; }                  \
  TALVEX_DXGI_STUB CreateSwapChainForHwnd(IUnknown*, HWND, const DXGI_SWAP_CHAIN_DESC1*,          \
                                          const DXGI_SWAP_CHAIN_FULLSCREEN_DESC*, IDXGIOutput*,   \
                                          IDXGISwapChain1** swapchain) override {                 \
    TALVEX_DXGI_CLEAR(swapchain);                                                                 \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB CreateSwapChainForCoreWindow(IUnknown*, IUnknown*, const DXGI_SWAP_CHAIN_DESC1*, \
                                                IDXGIOutput*, IDXGISwapChain1** swapchain)        \
      override {                                                                                  \
    TALVEX_DXGI_CLEAR(swapchain);                                                                 \
    return DXGI_ERROR_UNSUPPORTED;                                                                \
  }                                                                                               \
  TALVEX_DXGI_STUB GetSharedResourceAdapterLuid(HANDLE, LUID* luid) override {                    \
    TALVEX_DXGI_CLEAR(luid);                                                                      \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB RegisterStereoStatusWindow(HWND, UINT, DWORD* cookie) override {               \
    TALVEX_DXGI_CLEAR(cookie);                                                                    \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB RegisterStereoStatusEvent(HANDLE, DWORD* cookie) override {                    \
    TALVEX_DXGI_CLEAR(cookie);                                                                    \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  void STDMETHODCALLTYPE UnregisterStereoStatus(DWORD) override {}                                \
  TALVEX_DXGI_STUB RegisterOcclusionStatusWindow(HWND, UINT, DWORD* cookie) override {            \
    TALVEX_DXGI_CLEAR(cookie);                                                                    \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  TALVEX_DXGI_STUB RegisterOcclusionStatusEvent(HANDLE, DWORD* cookie) override {                 \
    TALVEX_DXGI_CLEAR(cookie);                                                                    \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  void STDMETHODCALLTYPE UnregisterOcclusionStatus(DWORD) override {}                             \
  TALVEX_DXGI_STUB CreateSwapChainForComposition(IUnknown*, const DXGI_SWAP_CHAIN_DESC1*,         \
                                                 IDXGIOutput*, IDXGISwapChain1** swapchain)       \
      override {                                                                                  \
    TALVEX_DXGI_CLEAR(swapchain);                                                                 \
    return DXGI_ERROR_UNSUPPORTED;                                                                \
  }
