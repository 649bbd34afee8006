// The Direct3D 11 names that the module calls, declared for the Linux test build as DXGI's
// are (platform/linux/dxgi.h): the device-context getters that state capture reads, in the
// real inheritance chain. The simulated process implements them (sim/process/natives.h).
#pragma once

#include "platform/linux/dxgi.h"

// The values rise with the level, so levels can be compared directly: 0xb000 (11_0) is greater
// than 0xa100 (10_1).
enum D3D_FEATURE_LEVEL {
  D3D_FEATURE_LEVEL_10_0 = 0xa000,
  D3D_FEATURE_LEVEL_10_1 = 0xa100,
  D3D_FEATURE_LEVEL_11_0 = 0xb000,
  D3D_FEATURE_LEVEL_11_1 = 0xb100,
};

// Direct3D 11 requires the unknown type when an explicit adapter is passed at device creation; the
// hardware type goes with a null adapter.
enum D3D_DRIVER_TYPE {
  D3D_DRIVER_TYPE_UNKNOWN = 0,
  D3D_DRIVER_TYPE_HARDWARE = 1,
};

// With this flag the runtime drops its own locking, so the caller must not use the device from
// several threads at once.
constexpr UINT D3D11_CREATE_DEVICE_SINGLETHREADED = 0x1;
// Passed as the SDKVersion argument of device creation, which fails if the value does not match
// what the runtime expects.
constexpr UINT D3D11_SDK_VERSION = 7;

// Six floats, where Direct3D 10 uses integers for the corner and size, so fractional viewports
// must be kept as floats when they are saved and restored.
struct D3D11_VIEWPORT {
  FLOAT TopLeftX;
  FLOAT TopLeftY;
  FLOAT Width;
  FLOAT Height;
  FLOAT MinDepth;
  FLOAT MaxDepth;
};

class ID3D11Device : public IUnknown {
 public:
  virtual D3D_FEATURE_LEVEL GetFeatureLevel() = 0;

 protected:
  ~ID3D11Device() = default;
};

class ID3D11DeviceChild : public IUnknown {
 public:
  // Hands out a new reference to the owning device, which the caller must release.
  virtual void GetDevice(ID3D11Device** ppDevice) = 0;

 protected:
  ~ID3D11DeviceChild() = default;
};

// Buffers derive from this class and views do not: a view refers to a resource but is a separate
// device child.
class ID3D11Resource : public ID3D11DeviceChild {
 protected:
  ~ID3D11Resource() = default;
};
class ID3D11Buffer : public ID3D11Resource {
 protected:
  ~ID3D11Buffer() = default;
};
class ID3D11View : public ID3D11DeviceChild {
 protected:
  ~ID3D11View() = default;
};
class ID3D11ShaderResourceView : public ID3D11View {
 protected:
  ~ID3D11ShaderResourceView() = default;
};
class ID3D11UnorderedAccessView : public ID3D11View {
 protected:
  ~ID3D11UnorderedAccessView() = default;
};
class ID3D11RenderTargetView : public ID3D11View {
 protected:
  ~ID3D11RenderTargetView() = default;
};
class ID3D11DepthStencilView : public ID3D11View {
 protected:
  ~ID3D11DepthStencilView() = default;
};
class ID3D11SamplerState : public ID3D11DeviceChild {
 protected:
  ~ID3D11SamplerState() = default;
};

// Pastes the stage prefix onto each name, so CS yields CSGetShaderResources, CSGetSamplers and
// CSGetConstantBuffers. The getters fill the caller's array from StartSlot on, with null for empty
// slots, and each non-null entry holds a reference to release.
#define TALVEX_D3D11_STAGE_GETTERS(S)                                                                        \
  virtual void S##GetShaderResources(UINT StartSlot, UINT NumViews, ID3D11ShaderResourceView** ppViews) = 0; \
  virtual void S##GetSamplers(UINT StartSlot, UINT NumSamplers, ID3D11SamplerState** ppSamplers) = 0;        \
  virtual void S##GetConstantBuffers(UINT StartSlot, UINT NumBuffers, ID3D11Buffer** ppConstantBuffers) = 0;

// The context is itself a device child, so GetDevice leads from a context back to its device.
class ID3D11DeviceContext : public ID3D11DeviceChild {
 public:
  TALVEX_D3D11_STAGE_GETTERS(VS)
  TALVEX_D3D11_STAGE_GETTERS(HS)
  TALVEX_D3D11_STAGE_GETTERS(DS)
  TALVEX_D3D11_STAGE_GETTERS(GS)
  TALVEX_D3D11_STAGE_GETTERS(PS)
  TALVEX_D3D11_STAGE_GETTERS(CS)
  virtual void IAGetVertexBuffers(UINT StartSlot, UINT NumBuffers, ID3D11Buffer** ppVertexBuffers, UINT* pStrides,
                                  UINT* pOffsets) = 0;
  // The offset is in bytes, and the format gives the index size; the returned buffer carries a
  // reference.
  virtual void IAGetIndexBuffer(ID3D11Buffer** pIndexBuffer, DXGI_FORMAT* Format, UINT* Offset) = 0;
  // The count is the array's capacity on entry and the number of viewports on return.
  virtual void RSGetViewports(UINT* pNumViewports, D3D11_VIEWPORT* pViewports) = 0;
  // Pixel-stage unordered access views share the output slots with render targets, which is why
  // one call reads both, with UAVStartSlot marking where the views begin. All returned views carry
  // references.
  virtual void OMGetRenderTargetsAndUnorderedAccessViews(UINT NumRTVs, ID3D11RenderTargetView** ppRenderTargetViews,
                                                         ID3D11DepthStencilView** ppDepthStencilView,
                                                         UINT UAVStartSlot, UINT NumUAVs,
                                                         ID3D11UnorderedAccessView** ppUnorderedAccessViews) = 0;
  // The compute stage has its own unordered access slots, apart from the output slots above, so
  // capturing the whole state takes both calls.
  virtual void CSGetUnorderedAccessViews(UINT StartSlot, UINT NumUAVs,
                                         ID3D11UnorderedAccessView** ppUnorderedAccessViews) = 0;

 protected:
  ~ID3D11DeviceContext() = default;
};
#undef TALVEX_D3D11_STAGE_GETTERS

// Adds the bound range of each constant buffer, counted in constants of 16 bytes: a first constant
// of 16 means byte offset 256. The plain getter returns only the buffer, so a range bound by
// offset would be lost with it.
#define TALVEX_D3D11_STAGE_GETTERS1(S)                                                                    \
  virtual void S##GetConstantBuffers1(UINT StartSlot, UINT NumBuffers, ID3D11Buffer** ppConstantBuffers, \
                                      UINT* pFirstConstant, UINT* pNumConstants) = 0;

// Not every runtime offers this interface, so it has to be requested from a context with
// QueryInterface, and a failure must be handled. A successful query adds a reference.
class ID3D11DeviceContext1 : public ID3D11DeviceContext {
 public:
  TALVEX_D3D11_STAGE_GETTERS1(VS)
  TALVEX_D3D11_STAGE_GETTERS1(HS)
  TALVEX_D3D11_STAGE_GETTERS1(DS)
  TALVEX_D3D11_STAGE_GETTERS1(GS)
  TALVEX_D3D11_STAGE_GETTERS1(PS)
  TALVEX_D3D11_STAGE_GETTERS1(CS)

 protected:
  ~ID3D11DeviceContext1() = default;
};
#undef TALVEX_D3D11_STAGE_GETTERS1

using PFN_D3D11_CREATE_DEVICE = HRESULT(WINAPI*)(IDXGIAdapter* pAdapter, D3D_DRIVER_TYPE DriverType,
                                                 HMODULE Software, UINT Flags,
                                                 const D3D_FEATURE_LEVEL* pFeatureLevels, UINT FeatureLevels,
                                                 UINT SDKVersion, ID3D11Device** ppDevice,
                                                 D3D_FEATURE_LEVEL* pFeatureLevel,
                                                 ID3D11DeviceContext** ppImmediateContext);

// The identifier to pass to QueryInterface for the extended context. Being inline, it is one
// object across all source files that include it.
inline constexpr IID IID_ID3D11DeviceContext1 = {
    0xBB2C6FAA, 0xB5FB, 0x4082, {0x8E, 0x6B, 0x38, 0x8B, 0x8C, 0xFA, 0x90, 0xE1}};
