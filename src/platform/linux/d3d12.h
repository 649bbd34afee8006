// The Direct3D 12 names that the module calls, declared for the Linux test build as DXGI's
// are (platform/linux/dxgi.h): the command-list methods that state re-apply uses and the
// device's descriptor copy of the fast clone, in the real inheritance chain. The simulated process implements them (sim/process/natives.h).
#pragma once

#include <cstdint>

#include "platform/linux/dxgi.h"

using D3D12_GPU_VIRTUAL_ADDRESS = std::uint64_t;

struct D3D12_VERTEX_BUFFER_VIEW {
  D3D12_GPU_VIRTUAL_ADDRESS BufferLocation;
  UINT SizeInBytes;
  UINT StrideInBytes;
};

struct D3D12_CPU_DESCRIPTOR_HANDLE {
  SIZE_T ptr;
};

enum D3D12_DESCRIPTOR_HEAP_TYPE {
  D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV = 0,
  D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER = 1,
  D3D12_DESCRIPTOR_HEAP_TYPE_RTV = 2,
  D3D12_DESCRIPTOR_HEAP_TYPE_DSV = 3,
};

class ID3D12Object : public IUnknown {
 protected:
  ~ID3D12Object() = default;
};
class ID3D12Device : public ID3D12Object {
 public:
  virtual void CopyDescriptorsSimple(UINT NumDescriptors, D3D12_CPU_DESCRIPTOR_HANDLE DestDescriptorRangeStart,
                                     D3D12_CPU_DESCRIPTOR_HANDLE SrcDescriptorRangeStart,
                                     D3D12_DESCRIPTOR_HEAP_TYPE DescriptorHeapsType) = 0;

 protected:
  ~ID3D12Device() = default;
};
class ID3D12DeviceChild : public ID3D12Object {
 protected:
  ~ID3D12DeviceChild() = default;
};
class ID3D12CommandList : public ID3D12DeviceChild {
 protected:
  ~ID3D12CommandList() = default;
};
class ID3D12GraphicsCommandList : public ID3D12CommandList {
 public:
  virtual void SetGraphicsRootUnorderedAccessView(UINT RootParameterIndex,
                                                  D3D12_GPU_VIRTUAL_ADDRESS BufferLocation) = 0;
  virtual void IASetVertexBuffers(UINT StartSlot, UINT NumViews, const D3D12_VERTEX_BUFFER_VIEW* pViews) = 0;

 protected:
  ~ID3D12GraphicsCommandList() = default;
};
