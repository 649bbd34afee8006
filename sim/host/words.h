// The words of game scripts and of their trace: host enum values by the names the module's
// log printers give them, masks as lists of names joined by ',', numbers in decimal or 0x hex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/api.h"

namespace talvex::sim::words {

// A decimal or 0x-hexadecimal number that fits 64 bits.
std::optional<uint64_t> Number(const std::string& text);
std::optional<float> Float(const std::string& text);
std::string FloatText(float value);

std::optional<reshade::api::format> Format(const std::string& text);
std::string FormatText(reshade::api::format value);

std::optional<reshade::api::device_api> DeviceApi(const std::string& text);
std::string DeviceApiText(reshade::api::device_api value);

std::optional<reshade::api::descriptor_type> DescriptorType(const std::string& text);
std::string DescriptorTypeText(reshade::api::descriptor_type value);

std::string ColorSpaceText(reshade::api::color_space value);

// A device capability by its name, or its number.
std::optional<reshade::api::device_caps> Capability(const std::string& text);

// Masks: names joined by ',' (a number is taken as it is); printed as names, the named
// groups first, with any bits left over as one hex number.
std::optional<reshade::api::resource_usage> Usage(const std::string& text);
std::string UsageText(reshade::api::resource_usage value);
std::optional<reshade::api::shader_stage> ShaderStages(const std::string& text);
std::string ShaderStagesText(reshade::api::shader_stage value);
std::optional<reshade::api::pipeline_stage> PipelineStages(const std::string& text);
std::string PipelineStagesText(reshade::api::pipeline_stage value);

// Window messages by name (WM_SIZE) or number; the name of one, else its number in 0x hex.
std::optional<uint32_t> WindowMessage(const std::string& text);
std::string WindowMessageText(uint32_t message);

}  // namespace talvex::sim::words
