// The Direct3D 9 names that the module calls, declared for the Linux test build as DXGI's
// are (platform/linux/dxgi.h): the device getters that state capture reads. D3DCAPS9 holds
// only the member read here. The simulated process implements them (sim/process/natives.h).
#pragma once

#include "platform/linux/dxgi.h"

// The two index formats stand for 2-byte and 4-byte indices.
enum D3DFORMAT {
  D3DFMT_UNKNOWN = 0,
  D3DFMT_INDEX16 = 101,
  D3DFMT_INDEX32 = 102,
};

enum D3DSAMPLERSTATETYPE {
  D3DSAMP_ADDRESSU = 1,
  D3DSAMP_ADDRESSV = 2,
  D3DSAMP_ADDRESSW = 3,
  D3DSAMP_DMAPOFFSET = 13,
};

// Shorter than the structure in the Direct3D 9 SDK, so it may be passed only to an implementation
// built against this declaration; the real runtime would write past its end.
struct D3DCAPS9 {
  DWORD MaxStreams;
};

// Direct3D 9 has no index format argument on binding: the format belongs to the buffer and is read
// from this description.
struct D3DINDEXBUFFER_DESC {
  D3DFORMAT Format;
  DWORD Type;
  DWORD Usage;
  DWORD Pool;
  UINT Size;
};

class IDirect3DResource9 : public IUnknown {
 protected:
  ~IDirect3DResource9() = default;
};
class IDirect3DVertexBuffer9 : public IDirect3DResource9 {
 protected:
  ~IDirect3DVertexBuffer9() = default;
};
class IDirect3DIndexBuffer9 : public IDirect3DResource9 {
 public:
  virtual HRESULT GetDesc(D3DINDEXBUFFER_DESC* pDesc) = 0;

 protected:
  ~IDirect3DIndexBuffer9() = default;
};

class IDirect3DSurface9 : public IDirect3DResource9 {
 protected:
  ~IDirect3DSurface9() = default;
};

enum D3DTEXTUREFILTERTYPE {
  D3DTEXF_NONE = 0,
  D3DTEXF_POINT = 1,
  D3DTEXF_LINEAR = 2,
};

class IDirect3DDevice9 : public IUnknown {
 public:
  virtual HRESULT GetDeviceCaps(D3DCAPS9* pCaps) = 0;
  virtual HRESULT GetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD* pValue) = 0;
  // Returns the buffer with a reference that the caller must release; offset and stride are in
  // bytes.
  virtual HRESULT GetStreamSource(UINT StreamNumber, IDirect3DVertexBuffer9** ppStreamData, UINT* pOffsetInBytes,
                                  UINT* pStride) = 0;
  // Also adds a reference to the buffer it returns, which is null when none is bound.
  virtual HRESULT GetIndices(IDirect3DIndexBuffer9** ppIndexData) = 0;
  virtual HRESULT SetDialogBoxMode(BOOL bEnableDialogs) = 0;
  // Takes every state as a DWORD; a state that is a float has to be passed as its bit pattern.
  virtual HRESULT SetSamplerState(DWORD Sampler, D3DSAMPLERSTATETYPE Type, DWORD Value) = 0;
  // A null rectangle stands for the whole surface. When the two rectangles differ in size the
  // image is scaled, and the filter decides how.
  virtual HRESULT StretchRect(IDirect3DSurface9* pSourceSurface, const RECT* pSourceRect,
                              IDirect3DSurface9* pDestSurface, const RECT* pDestRect,
                              D3DTEXTUREFILTERTYPE Filter) = 0;

 protected:
  ~IDirect3DDevice9() = default;
};
