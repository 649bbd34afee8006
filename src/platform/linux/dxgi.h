// The DXGI names that the module calls, declared for the Linux test build: COM-style
// abstract classes with the methods the module calls, in the inheritance chains of the
// real interfaces. The simulated process implements them (sim/process/dxgi.h).
#pragma once

#include <cstdint>

#include "platform/linux/dxgi_format.h"
#include "platform/linux/win32.h"

using ULONG = std::uint32_t;
using FLOAT = float;
using WCHAR = wchar_t;
using IID = GUID;
using REFIID = const IID&;
using REFGUID = const GUID&;

// An HRESULT signals failure by its top bit, so every non-negative code counts as success, not
// S_OK alone. A caller that compares with S_OK instead would treat other success codes as errors.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

constexpr HRESULT S_OK = 0;
// The literal does not fit a signed 32-bit value, so it is written unsigned and cast. 0x80004002
// becomes -2147467262, which is negative as FAILED expects.
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT DXGI_ERROR_INVALID_CALL = static_cast<HRESULT>(0x887A0001u);
constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002u);

// Each enumerator carries its DXGI number explicitly because the list has gaps. A new one without
// a number would take its predecessor's plus one, for example 2 after G10, whatever DXGI assigns
// to it.
enum DXGI_COLOR_SPACE_TYPE {
  DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709 = 0,
  DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709 = 1,
  DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020 = 12,
  DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P2020 = 17,
};

enum DXGI_MODE_ROTATION {
  DXGI_MODE_ROTATION_UNSPECIFIED = 0,
  DXGI_MODE_ROTATION_IDENTITY = 1,
};

struct DXGI_OUTPUT_DESC1 {
  // The array holds 32 characters with the terminator. With the usual 4-byte wchar_t of Linux it
  // takes 128 bytes, against 64 on Windows, so later members sit at other offsets: reach them by
  // name, not by offset.
  WCHAR DeviceName[32];
  RECT DesktopCoordinates;
  BOOL AttachedToDesktop;
  DXGI_MODE_ROTATION Rotation;
  HMONITOR Monitor;
  UINT BitsPerColor;
  DXGI_COLOR_SPACE_TYPE ColorSpace;
  // Each pair is an x and y chromaticity coordinate, while the luminance members further down are
  // in nits.
  FLOAT RedPrimary[2];
  FLOAT GreenPrimary[2];
  FLOAT BluePrimary[2];
  FLOAT WhitePoint[2];
  FLOAT MinLuminance;
  FLOAT MaxLuminance;
  FLOAT MaxFullFrameLuminance;
};

// These are separate bits for the Flags argument of MakeWindowAssociation and may be combined: 1 |
// 2 gives 3.
constexpr UINT DXGI_MWA_NO_WINDOW_CHANGES = 1;
constexpr UINT DXGI_MWA_NO_ALT_ENTER = 2;
constexpr UINT DXGI_MWA_NO_PRINT_SCREEN = 4;

constexpr UINT DXGI_PRESENT_TEST = 0x1;
constexpr UINT DXGI_PRESENT_RESTART = 0x4;
// The per-present flag and the creation flag below are different bits for different calls. DXGI
// accepts this one only with a sync interval of 0 on a swap chain that was created with the other.
constexpr UINT DXGI_PRESENT_ALLOW_TEARING = 0x200;
constexpr UINT DXGI_SWAP_CHAIN_FLAG_ALLOW_TEARING = 0x800;
constexpr UINT DXGI_USAGE_RENDER_TARGET_OUTPUT = 0x20;

enum DXGI_FEATURE { DXGI_FEATURE_PRESENT_ALLOW_TEARING = 0 };

using DXGI_USAGE = UINT;

// The numbering jumps from 1 to 3, as in DXGI. The two flip effects, 3 and 4, need at least two
// buffers and a sample count of 1.
enum DXGI_SWAP_EFFECT {
  DXGI_SWAP_EFFECT_DISCARD = 0,
  DXGI_SWAP_EFFECT_SEQUENTIAL = 1,
  DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL = 3,
  DXGI_SWAP_EFFECT_FLIP_DISCARD = 4,
};

enum DXGI_SCALING { DXGI_SCALING_STRETCH = 0, DXGI_SCALING_NONE = 1, DXGI_SCALING_ASPECT_RATIO_STRETCH = 2 };

enum DXGI_ALPHA_MODE {
  DXGI_ALPHA_MODE_UNSPECIFIED = 0,
  DXGI_ALPHA_MODE_PREMULTIPLIED = 1,
  DXGI_ALPHA_MODE_STRAIGHT = 2,
  DXGI_ALPHA_MODE_IGNORE = 3,
};

// A Count of 1 with Quality 0 means no multisampling.
struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};

// A fraction keeps rates exact that a whole number cannot express: 60000 / 1001 is about 59.94 Hz.
struct DXGI_RATIONAL {
  UINT Numerator;
  UINT Denominator;
};

// CreateSwapChainForHwnd takes this by pointer, and a null pointer there asks for a windowed swap
// chain.
struct DXGI_SWAP_CHAIN_FULLSCREEN_DESC {
  DXGI_RATIONAL RefreshRate;
  UINT ScanlineOrdering;
  UINT Scaling;
  BOOL Windowed;
};

struct DXGI_SWAP_CHAIN_DESC1 {
  UINT Width;
  UINT Height;
  DXGI_FORMAT Format;
  BOOL Stereo;
  DXGI_SAMPLE_DESC SampleDesc;
  DXGI_USAGE BufferUsage;
  UINT BufferCount;
  DXGI_SCALING Scaling;
  DXGI_SWAP_EFFECT SwapEffect;
  DXGI_ALPHA_MODE AlphaMode;
  UINT Flags;
};

// The order of the virtual methods fixes their vtable slots, and the non-virtual destructor takes
// none. Since the interfaces declare just a subset of DXGI's methods, slot numbers differ from
// Windows: Present is slot 6 here (three methods of IUnknown, three of IDXGIObject) but 8 there.
// Code that works by slot must not assume the Windows number.
class IUnknown {
 public:
  // A successful call hands out a new reference, which the caller must give back through Release.
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // released through Release, never deleted
};

class IDXGIObject : public IUnknown {
 public:
  virtual HRESULT SetPrivateData(REFGUID Name, UINT DataSize, const void* pData) = 0;
  virtual HRESULT GetPrivateData(REFGUID Name, UINT* pDataSize, void* pData) = 0;
  virtual HRESULT GetParent(REFIID riid, void** ppParent) = 0;

 protected:
  ~IDXGIObject() = default;
};

// It adds no method but keeps its place in the chain, so that pointer conversions compile as they
// do with the real headers.
class IDXGIDeviceSubObject : public IDXGIObject {
 protected:
  ~IDXGIDeviceSubObject() = default;
};

// Converting a later output version to an earlier one is implicit, but going from IDXGIOutput to
// IDXGIOutput6 takes QueryInterface with the matching id, because the object may not support it.
class IDXGIOutput : public IDXGIObject {
 protected:
  ~IDXGIOutput() = default;
};
class IDXGIOutput1 : public IDXGIOutput {
 protected:
  ~IDXGIOutput1() = default;
};
class IDXGIOutput2 : public IDXGIOutput1 {
 protected:
  ~IDXGIOutput2() = default;
};
class IDXGIOutput3 : public IDXGIOutput2 {
 protected:
  ~IDXGIOutput3() = default;
};
class IDXGIOutput4 : public IDXGIOutput3 {
 protected:
  ~IDXGIOutput4() = default;
};
class IDXGIOutput5 : public IDXGIOutput4 {
 protected:
  ~IDXGIOutput5() = default;
};
class IDXGIOutput6 : public IDXGIOutput5 {
 public:
  virtual HRESULT GetDesc1(DXGI_OUTPUT_DESC1* pDesc) = 0;

 protected:
  ~IDXGIOutput6() = default;
};

class IDXGISwapChain : public IDXGIDeviceSubObject {
 public:
  virtual HRESULT Present(UINT SyncInterval, UINT Flags) = 0;
  virtual HRESULT SetFullscreenState(BOOL Fullscreen, IDXGIOutput* pTarget) = 0;
  // The output returned through ppTarget carries a reference that the caller must release.
  virtual HRESULT GetFullscreenState(BOOL* pFullscreen, IDXGIOutput** ppTarget) = 0;
  // References to the back buffers must be released before this call. Zero for BufferCount keeps
  // the present count, and zero for a dimension takes that of the window's client area.
  virtual HRESULT ResizeBuffers(UINT BufferCount, UINT Width, UINT Height, DXGI_FORMAT NewFormat,
                                UINT SwapChainFlags) = 0;
  virtual HRESULT GetContainingOutput(IDXGIOutput** ppOutput) = 0;

 protected:
  ~IDXGISwapChain() = default;
};
class IDXGISwapChain1 : public IDXGISwapChain {
 public:
  virtual HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* pDesc) = 0;

 protected:
  ~IDXGISwapChain1() = default;
};
class IDXGISwapChain2 : public IDXGISwapChain1 {
 protected:
  ~IDXGISwapChain2() = default;
};
class IDXGISwapChain3 : public IDXGISwapChain2 {
 public:
  virtual HRESULT SetColorSpace1(DXGI_COLOR_SPACE_TYPE ColorSpace) = 0;

 protected:
  ~IDXGISwapChain3() = default;
};
class IDXGISwapChain4 : public IDXGISwapChain3 {
 protected:
  ~IDXGISwapChain4() = default;
};

class IDXGIFactory : public IDXGIObject {
 public:
  virtual HRESULT MakeWindowAssociation(HWND WindowHandle, UINT Flags) = 0;

 protected:
  ~IDXGIFactory() = default;
};
class IDXGIFactory1 : public IDXGIFactory {
 protected:
  ~IDXGIFactory1() = default;
};
class IDXGIFactory2 : public IDXGIFactory1 {
 public:
  virtual HRESULT CreateSwapChainForHwnd(IUnknown* pDevice, HWND hWnd, const DXGI_SWAP_CHAIN_DESC1* pDesc,
                                         const DXGI_SWAP_CHAIN_FULLSCREEN_DESC* pFullscreenDesc,
                                         IDXGIOutput* pRestrictToOutput, IDXGISwapChain1** ppSwapChain) = 0;

 protected:
  ~IDXGIFactory2() = default;
};
class IDXGIFactory3 : public IDXGIFactory2 {
 protected:
  ~IDXGIFactory3() = default;
};
class IDXGIFactory4 : public IDXGIFactory3 {
 protected:
  ~IDXGIFactory4() = default;
};
class IDXGIFactory5 : public IDXGIFactory4 {
 public:
  // The data pointer is untyped, so the size must match what the feature expects. For tearing
  // support it is a BOOL.
  virtual HRESULT CheckFeatureSupport(DXGI_FEATURE Feature, void* pFeatureSupportData,
                                      UINT FeatureSupportDataSize) = 0;

 protected:
  ~IDXGIFactory5() = default;
};
class IDXGIAdapter : public IDXGIObject {
 protected:
  ~IDXGIAdapter() = default;
};

// Interface ids, with DXGI's values; on Windows the same names come from dxguid.
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The ids are inline constexpr, so this header can be included in many source files without
// duplicate definitions.
inline constexpr IID IID_IDXGIObject = {
    0xAEC22FB8, 0x76F3, 0x4639, {0x9B, 0xE0, 0x28, 0xEB, 0x43, 0xA6, 0x7A, 0x2E}};
inline constexpr IID IID_IDXGIOutput = {
    0xAE02EEDB, 0xC735, 0x4690, {0x8D, 0x52, 0x5A, 0x8D, 0xC2, 0x02, 0x13, 0xAA}};
inline constexpr IID IID_IDXGIOutput6 = {
    0x068346E8, 0xAAEC, 0x4B84, {0xAD, 0xD7, 0x13, 0x7F, 0x51, 0x3F, 0x77, 0xA1}};
inline constexpr IID IID_IDXGISwapChain = {
    0x310D36A0, 0xD2E7, 0x4C0A, {0xAA, 0x04, 0x6A, 0x9D, 0x23, 0xB8, 0x88, 0x6A}};
inline constexpr IID IID_IDXGISwapChain4 = {
    0x3D585D5A, 0xBD4A, 0x489E, {0xB1, 0xF4, 0x3D, 0xBC, 0xB6, 0x45, 0x2F, 0xFB}};
inline constexpr IID IID_IDXGISwapChain1 = {
    0x790A45F7, 0x0D42, 0x4876, {0x98, 0x3A, 0x0A, 0x55, 0xCF, 0xE6, 0xF4, 0xAA}};
inline constexpr IID IID_IDXGISwapChain3 = {
    0x94D99BDB, 0xF1F8, 0x4AB0, {0xB2, 0x36, 0x7D, 0xA0, 0x17, 0x0E, 0xDA, 0xB1}};
inline constexpr IID IID_IDXGIFactory5 = {
    0x7632E1F5, 0xEE65, 0x4DCA, {0x87, 0xFD, 0x84, 0xCD, 0x75, 0xF8, 0x83, 0x8D}};
inline constexpr IID IID_IDXGIFactory2 = {
    0x50C83A1C, 0xE072, 0x4C48, {0x87, 0xB0, 0x36, 0x30, 0xFA, 0x36, 0xA6, 0xD0}};
