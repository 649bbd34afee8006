// The Direct3D 10 names that the module calls, declared for the Linux test build as DXGI's
// are (platform/linux/dxgi.h): the device getters that state capture reads, in the real
// inheritance chain. The simulated process implements them (sim/process/natives.h).
#pragma once

#include <cstdint>

#include "platform/linux/dxgi.h"

using INT = std::int32_t;

// The corner and size are integers here, while the Direct3D 11 viewport uses floats, so the two
// structs cannot be copied as raw bytes into one another.
struct D3D10_VIEWPORT {
  INT TopLeftX;
  INT TopLeftY;
  UINT Width;
  UINT Height;
  FLOAT MinDepth;
  FLOAT MaxDepth;
};

// Declared ahead because the child class names the device in GetDevice before the device itself is
// defined.
class ID3D10Device;

class ID3D10DeviceChild : public IUnknown {
 public:
  virtual void GetDevice(ID3D10Device** ppDevice) = 0;

 protected:
  // Protected and non-virtual, here and in the classes below: code holding an interface pointer
  // cannot delete it and has to give it up through Release.
  ~ID3D10DeviceChild() = default;
};
class ID3D10Resource : public ID3D10DeviceChild {
 protected:
  ~ID3D10Resource() = default;
};
class ID3D10Buffer : public ID3D10Resource {
 protected:
  ~ID3D10Buffer() = default;
};
class ID3D10View : public ID3D10DeviceChild {
 protected:
  ~ID3D10View() = default;
};
class ID3D10ShaderResourceView : public ID3D10View {
 protected:
  ~ID3D10ShaderResourceView() = default;
};
class ID3D10SamplerState : public ID3D10DeviceChild {
 protected:
  ~ID3D10SamplerState() = default;
};

// The stage prefix is pasted onto each name, so VS yields VSGetShaderResources, VSGetSamplers and
// VSGetConstantBuffers. By COM convention each non-null pointer returned carries a reference that
// the caller must release.
#define TALVEX_D3D10_STAGE_GETTERS(S)                                                                        \
  virtual void S##GetShaderResources(UINT StartSlot, UINT NumViews, ID3D10ShaderResourceView** ppViews) = 0; \
  virtual void S##GetSamplers(UINT StartSlot, UINT NumSamplers, ID3D10SamplerState** ppSamplers) = 0;        \
  virtual void S##GetConstantBuffers(UINT StartSlot, UINT NumBuffers, ID3D10Buffer** ppConstantBuffers) = 0;

class ID3D10Device : public IUnknown {
 public:
  TALVEX_D3D10_STAGE_GETTERS(VS)
  TALVEX_D3D10_STAGE_GETTERS(GS)
  TALVEX_D3D10_STAGE_GETTERS(PS)
  virtual void IAGetVertexBuffers(UINT StartSlot, UINT NumBuffers, ID3D10Buffer** ppVertexBuffers, UINT* pStrides,
                                  UINT* pOffsets) = 0;
  virtual void IAGetIndexBuffer(ID3D10Buffer** pIndexBuffer, DXGI_FORMAT* Format, UINT* Offset) = 0;
  // The count goes both ways: the caller passes the array's capacity and reads back the number of
  // viewports.
  virtual void RSGetViewports(UINT* NumViewports, D3D10_VIEWPORT* pViewports) = 0;

 protected:
  ~ID3D10Device() = default;
};
#undef TALVEX_D3D10_STAGE_GETTERS
