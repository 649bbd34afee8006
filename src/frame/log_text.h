// Text for log lines: host enum values, DXGI formats and object handles. Each printer writes
// one fixed name for an exact value and a fallback for anything else; none combines flag bits
// or prints a number, so a log line never depends on how a value happens to decompose.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "host/enums.h"
#include "platform/windows.h"

// Beside DXGI_FORMAT itself, in the global namespace, so that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, DXGI_FORMAT value);

namespace reshade::api {

// Fallback "unknown" for all but resource_usage, whose fallback is "undefined".
std::ostream& operator<<(std::ostream& os, format value);
std::ostream& operator<<(std::ostream& os, color_space value);
std::ostream& operator<<(std::ostream& os, descriptor_type value);
std::ostream& operator<<(std::ostream& os, device_api value);
std::ostream& operator<<(std::ostream& os, pipeline_stage value);
std::ostream& operator<<(std::ostream& os, pipeline_subobject_type value);
std::ostream& operator<<(std::ostream& os, resource_type value);
std::ostream& operator<<(std::ostream& os, resource_usage value);
std::ostream& operator<<(std::ostream& os, resource_view_type value);

}  // namespace reshade::api

namespace talvex {

using ::operator<<;
using reshade::api::operator<<;

// "0x" and sixteen lower-case hexadecimal digits, zero-padded.
std::string PrintHandle(uint64_t value);

}  // namespace talvex
