// The one include through which production code reaches Win32, DXGI and Direct3D.
// On Windows these are the real headers; elsewhere the project's own declarations of
// the same names, implemented by the simulated process in sim/.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#include <dxgi1_6.h>
#include <d3d9.h>
#include <d3d10.h>
#include <d3d11.h>
#include <d3d11_1.h>
#include <d3d12.h>
#define TALVEX_EXPORT __declspec(dllexport)
// What only a simulated host reads: the product exports nothing under it.
#define TALVEX_SIM_EXPORT
// The loader finds DllMain as the DLL entry; it is not exported.
#define TALVEX_DLL_ENTRY extern "C"
#else
#include "platform/linux/win32.h"
#include "platform/linux/dxgi_format.h"
#include "platform/linux/dxgi.h"
#include "platform/linux/d3d9.h"
#include "platform/linux/d3d10.h"
#include "platform/linux/d3d11.h"
#include "platform/linux/d3d12.h"
#define TALVEX_EXPORT __attribute__((visibility("default")))
#define TALVEX_SIM_EXPORT __attribute__((visibility("default")))
// The simulated loader finds DllMain by name.
#define TALVEX_DLL_ENTRY extern "C" __attribute__((visibility("default")))
#endif
