/*
 * Turns the text of configuration keys into resource upgrade targets and a swap chain colour
 * space, then applies them from two ReShade event handlers. ReadTarget and ReadColorSpace parse
 * the text and keep the results in file-level variables, which OnInitDevice and OnInitSwapchain
 * read when a device or swap chain comes up. A key therefore has to be read before the event it
 * should affect. Refused text is logged and leaves the earlier stored value in place.
 */
#include "upgrade.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "frame/handler_guard.h"
#include "frame/host.h"
#include "frame/log.h"
#include "frame/log_text.h"
#include "utils/resource/upgrade/upgrade.h"
#include "utils/swapchain/swapchain.h"

namespace talvex::framework_fixture::upgrade_keys {

namespace {

using reshade::api::color_space;
using reshade::api::format;
using reshade::api::resource_usage;
using utils::resource::UpgradeTarget;

// One slot per target index; a slot stays empty until its key has been read in full, which is how
// OnInitDevice tells unset targets from default ones.
std::optional<UpgradeTarget> targets[kTargets];
std::optional<color_space> wanted_color_space;
std::string color_space_word;
bool registered = false;

// Reads a whole decimal or 0x number with an optional minus, so -0x10 gives -16. The 64-bit result
// lets callers check the range before narrowing: 4294967295 still arrives intact for the unsigned
// 32-bit enums.
std::optional<std::int64_t> Integer(std::string_view text) {
  std::int64_t value = 0;
  int base = 10;
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Stopping short of the end counts as failure, so 12abc is refused instead of being read as 12.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

// strtof needs a terminated string, which a string_view does not promise, hence the copy; the end
// test then refuses trailing characters, as in 1.5x.
std::optional<float> Float(std::string_view text) {
  const std::string copy(text);
  char* end = nullptr;
  const float value = std::strtof(copy.c_str(), &end);
  if (copy.empty() || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

template <class E>
std::string Name(E value) {
  std::ostringstream s;
  s << value;
  return s.str();
}

// A format by the name the log printers give it, or by number.
std::optional<format> Format(std::string_view text) {
  // Numbers win over names, and any unsigned 32-bit value passes, with no test that the format is
  // a known one.
  if (auto n = Integer(text); n && *n >= 0 && *n <= UINT32_MAX) return static_cast<format>(*n);
  static constexpr std::uint32_t kTagged[] = {0x3030384C, 0x30303853, 0x3036314C, 0x3038414C, 0x3631414C,
                                              0x38343244, 0x38363144, 0x42475330, 0x42475331, 0x42475332,
                                              0x424757B5, 0x424757B9, 0x424757BA, 0x5A544E49};
  // Searches by printing each candidate and comparing. Zero is left out, so it can be given by
  // number only.
  for (std::uint32_t v = 1; v < 256; ++v)
    if (Name(static_cast<format>(v)) == text) return static_cast<format>(v);
  for (std::uint32_t v : kTagged)
    if (Name(static_cast<format>(v)) == text) return static_cast<format>(v);
  return std::nullopt;
}

// Usage bits by number, or one usage by its printed name.
std::optional<resource_usage> Usage(std::string_view text) {
  // A number can carry several bits at once: 0x30 sets bits 4 and 5.
  if (auto n = Integer(text); n && *n >= 0 && *n <= UINT32_MAX) return static_cast<resource_usage>(*n);
  for (std::uint32_t bit = 0; bit < 32; ++bit) {
    const auto v = static_cast<resource_usage>(1u << bit);
    if (Name(v) == text) return v;
  }
  for (resource_usage v : {resource_usage::depth_stencil, resource_usage::shader_resource, resource_usage::cpu_access,
                           resource_usage::present})
    if (Name(v) == text) return v;
  return std::nullopt;
}

// Picks a predefined view format map, accepting whatever spelling Format takes. A format that
// parses but has no map here gives null, which Apply turns into a refusal.
const utils::resource::ViewFormatMap* Table(std::string_view text) {
  auto f = Format(text);
  if (!f) return nullptr;
  switch (*f) {
    case format::r10g10b10a2_unorm:
      return &utils::resource::view_upgrades_r10g10b10a2_unorm;
    case format::r11g11b10_float:
      return &utils::resource::view_upgrades_r11g11b10_float;
    case format::r9g9b9e5:
      return &utils::resource::view_upgrades_r9g9b9e5;
    case format::r16g16b16a16_float:
      return &utils::resource::view_upgrades_r16g16b16a16_float;
    case format::r8g8b8a8_unorm:
      return &utils::resource::view_upgrades_r8g8b8a8_unorm;
    default:
      return nullptr;
  }
}

// One FIELD=VALUE word onto the target; false when the field or the value is not known.
bool Apply(UpgradeTarget& t, std::string_view field, std::string_view value) {
  // Each of these helpers writes its output only after the value has parsed and fits, so 256 is
  // refused for a byte and does not wrap to 0.
  auto byte = [&](std::uint8_t& out) {
    auto n = Integer(value);
    if (!n || *n < 0 || *n > 255) return false;
    out = static_cast<std::uint8_t>(*n);
    return true;
  };
  auto i16 = [&](std::int16_t& out) {
    auto n = Integer(value);
    if (!n || *n < INT16_MIN || *n > INT16_MAX) return false;
    out = static_cast<std::int16_t>(*n);
    return true;
  };
  auto real = [&](float& out) {
    auto f = Float(value);
    if (!f) return false;
    out = *f;
    return true;
  };
  auto usage = [&](resource_usage& out) {
    auto u = Usage(value);
    if (!u) return false;
    out = *u;
    return true;
  };
  auto fmt = [&](format& out) {
    auto f = Format(value);
    if (!f) return false;
    out = *f;
    return true;
  };
  if (field == "old_format") return fmt(t.old_format);
  if (field == "new_format") return fmt(t.new_format);
  if (field == "index") {
    auto n = Integer(value);
    if (!n || *n < INT32_MIN || *n > INT32_MAX) return false;
    t.index = static_cast<std::int32_t>(*n);
    return true;
  }
  if (field == "ignore_size") return byte(t.ignore_size);
  if (field == "match_on_init") return byte(t.match_on_init);
  if (field == "clone_on_demand") return byte(t.clone_on_demand);
  if (field == "usage_equals") return usage(t.usage_equals);
  if (field == "initial_state_equals") return usage(t.initial_state_equals);
  if (field == "never_clone") return byte(t.never_clone);
  if (field == "aspect_ratio") return real(t.aspect_ratio);
  if (field == "aspect_tolerance") return real(t.aspect_tolerance);
  if (field == "usage_set") return usage(t.usage_set);
  if (field == "usage_unset") return usage(t.usage_unset);
  if (field == "keep_counts") return byte(t.keep_counts);
  if (field == "view_upgrades") {
    const utils::resource::ViewFormatMap* table = Table(value);
    if (table == nullptr) return false;
    t.view_upgrades = *table;
    return true;
  }
  if (field == "width") return i16(t.width);
  if (field == "height") return i16(t.height);
  if (field == "depth_or_layers") return i16(t.depth_or_layers);
  if (field == "new_width") return i16(t.new_width);
  if (field == "new_height") return i16(t.new_height);
  if (field == "new_depth_or_layers") return i16(t.new_depth_or_layers);
  if (field == "min_width") return i16(t.min_width);
  if (field == "min_height") return i16(t.min_height);
  if (field == "min_depth_or_layers") return i16(t.min_depth_or_layers);
  if (field == "usage_include") return usage(t.usage_include);
  if (field == "usage_exclude") return usage(t.usage_exclude);
  if (field == "match_on_init_fix_views") return byte(t.match_on_init_fix_views);
  if (field == "name") {
    t.name = value;
    return true;
  }
  if (field == "resource_tag") return real(t.resource_tag);
  return false;
}

// Packs the filled slots into one list in index order, so with only target0 and target3 set the
// device gets two entries, at 0 and 1. The slots are copied, not moved, so the next device gets
// the same targets.
void OnInitDevice(reshade::api::device* device) {
  frame::Guarded("fixture::OnInitDevice", [&] {
    std::vector<UpgradeTarget> list;
    for (const auto& t : targets)
      if (t) list.push_back(*t);
    if (list.empty()) return;
    const bool result = utils::resource::upgrade::SetSwapchainUpgradeTargets(device, list.data(), list.size());
    Log(LogLevel::info) << "fixture::OnInitDevice(SetSwapchainUpgradeTargets: " << list.size()
                        << ", result: " << (result ? "true" : "false") << ")";
  });
}

void OnInitSwapchain(reshade::api::swapchain* swapchain, bool) {
  frame::Guarded("fixture::OnInitSwapchain", [&] {
    if (!wanted_color_space) return;
    const bool result = utils::swapchain::ChangeColorSpace(swapchain, *wanted_color_space);
    Log(LogLevel::info) << "fixture::OnInitSwapchain(ChangeColorSpace: " << color_space_word
                        << ", result: " << (result ? "true" : "false") << ")";
  });
}

}  // namespace

// Parses into a local target and stores it only once every word has been accepted, so a refused
// key cannot leave a half-filled slot. A later word for the same field overwrites an earlier one,
// and text without words stores a default target.
void ReadTarget(int index, std::string_view value) {
  if (index < 0 || index >= kTargets) return;
  UpgradeTarget t;
  std::istringstream words{std::string(value)};
  std::string word;
  while (words >> word) {
    const size_t eq = word.find('=');
    // Splits at the first equals sign, so a value may contain further ones: name=a=b gives the
    // value a=b. A word with no sign or with nothing before it is refused.
    if (eq == std::string::npos || eq == 0 ||
        !Apply(t, std::string_view(word).substr(0, eq), std::string_view(word).substr(eq + 1))) {
      // A target read in part would pick other resources than the one written down.
      Log(LogLevel::error) << "fixture::ReadTarget(target" << index << ", refused: " << word << ")";
      return;
    }
  }
  targets[index] = std::move(t);
}

// Takes any unsigned 32-bit number as it is; other text is compared with the printed names of
// values 0 to 7. When neither matches, both stored variables keep their earlier contents.
void ReadColorSpace(std::string_view value) {
  std::optional<color_space> found;
  if (auto n = Integer(value); n && *n >= 0 && *n <= UINT32_MAX) found = static_cast<color_space>(*n);
  for (std::uint32_t v = 0; v < 8 && !found; ++v)
    if (Name(static_cast<color_space>(v)) == value) found = static_cast<color_space>(v);
  if (!found) {
    Log(LogLevel::error) << "fixture::ReadColorSpace(refused: " << value << ")";
    return;
  }
  wanted_color_space = found;
  color_space_word = std::string(value);
}

// The flag pairs the two reasons: a second attach registers nothing twice, and a detach without an
// earlier attach unregisters nothing. Other reasons, such as thread attach, fall through.
void Attach(DWORD reason) {
  using reshade::addon_event;
  if (reason == DLL_PROCESS_ATTACH && !registered) {
    registered = true;
    frame::RegisterEvent<addon_event::init_device>(&OnInitDevice);
    frame::RegisterEvent<addon_event::init_swapchain>(&OnInitSwapchain);
  } else if (reason == DLL_PROCESS_DETACH && registered) {
    registered = false;
    frame::UnregisterEvent<addon_event::init_device>(&OnInitDevice);
    frame::UnregisterEvent<addon_event::init_swapchain>(&OnInitSwapchain);
  }
}

}  // namespace talvex::framework_fixture::upgrade_keys
