// The game's copies through the built module: texture copies to and from clones (a side is
// given a clone target and clone_active as the swap-chain mod gives its back buffers), the
// drops of copies whose formats no longer fit, the shared target's automatic upgrade, and
// Vulkan buffer-texture copies through buffer clones and old-format transfer bridges.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "e2e/clone_helpers.h"
#include "e2e/sim_fixture.h"
#include "sim/host/devices.h"
#include "utils/resource/resource.h"
#include "utils/resource/upgrade/upgrade.h"
#include "utils/resource/upgrade_target.h"

namespace talvex::testing {
namespace {

using namespace reshade::api;
using reshade::addon_event;
using sim::Devices;
using sim::Host;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
namespace res = utils::resource;

constexpr format kR8 = format::r8g8b8a8_unorm;
constexpr format kF16 = format::r16g16b16a16_float;

// One side of a copy as the game and the module's records have it.
struct SideSpec {
  format f = kR8;
  bool tracked = true;
  bool active = false;    // clone target and clone_active, as a back buffer has
  bool clone = false;     // a clone made already (inactive unless `active`)
  bool upgraded = false;  // an upgrade target: made in a format the game did not ask for
  uint16_t samples = 1;
};

struct Made {
  resource source;
  resource dest;
};

class CopiesTest : public SimTest {
 protected:
  void SetUp() override {
    Start();
    ASSERT_NE(Load(), nullptr);
    tables_ = static_cast<res::SharedData*>(FindStorePayload(utils::cross_addon::kResourceStore));
    upgrade_ = static_cast<res::upgrade::SharedData*>(FindStorePayload(utils::cross_addon::kResourceUpgradeStore));
    ASSERT_NE(tables_, nullptr);
    ASSERT_NE(upgrade_, nullptr);
  }

  res::ResourceInfo Record(resource r) {
    res::ResourceInfo copy;
    EXPECT_TRUE(tables_->resources.if_contains(r.handle, [&](const res::ResourceInfo& info) { copy = info; }));
    return copy;
  }
  template <class Fn>
  void Change(resource r, Fn fn) {
    EXPECT_TRUE(tables_->resources.modify_if(r.handle, fn));
  }

  resource MakeSide(sim::Device* d, const SideSpec& s) {
    resource_desc desc = Texture(8, 8, s.f);
    desc.texture.samples = s.samples;
    desc.usage = desc.usage | resource_usage::copy_dest | resource_usage::copy_source;
    const resource r = Devices::CreateResource(d, desc);
    if (!s.tracked) {
      tables_->resources.erase(r.handle);
      return r;
    }
    resource prebuilt{0};
    if (s.clone) prebuilt = Devices::CreateResource(d, Texture(8, 8, kF16));
    Change(r, [&](res::ResourceInfo& info) {
      if (s.active || s.clone) info.clone_target = &target_;
      info.clone_active = s.active ? 1 : 0;
      if (s.clone) {
        info.clone = prebuilt;
        info.clone_desc = Texture(8, 8, kF16);
      }
      if (s.upgraded) {
        info.upgrade_target = &target_;
        info.original_desc = Texture(8, 8, kR8);
      }
    });
    return r;
  }

  // "S" and "D" name the sides, "S'" and "D'" their clones as the records hold them after.
  std::vector<std::string> Expand(const std::vector<std::string>& patterns, Made m) {
    auto clone_of = [&](resource r) {
      res::ResourceInfo* info = tables_->resources.find(r.handle);
      return info != nullptr ? info->clone : resource{0};
    };
    const std::pair<std::string, std::string> names[] = {
        {"S'", H(clone_of(m.source))}, {"D'", H(clone_of(m.dest))}, {"S", H(m.source)}, {"D", H(m.dest)}};
    std::vector<std::string> out;
    for (std::string p : patterns) {
      for (const auto& [token, text] : names)
        for (size_t at = p.find(token); at != std::string::npos; at = p.find(token, at + text.size()))
          p.replace(at, token.size(), text);
      out.push_back(p);
    }
    return out;
  }

  static size_t AddonCount(sim::Device* d, const std::string& kind = "resource") {
    size_t n = 0;
    for (const auto& [handle, k] : d->AddonObjects()) n += k == kind;
    return n;
  }
  static std::vector<std::string> LogsWith(const std::string& part, int level) {
    std::vector<std::string> lines;
    for (const sim::LogEntry& e : Host::Get().Logs())
      if (e.level == level && e.text.find(part) != std::string::npos) lines.push_back(e.text);
    return lines;
  }

  res::SharedData* tables_ = nullptr;
  res::upgrade::SharedData* upgrade_ = nullptr;
  res::UpgradeTarget target_;  // r8g8b8a8_unorm to r16g16b16a16_float
};

// What each texture copy handler makes of one pair of sides.
struct CopyCase {
  const char* name;
  device_api api;
  SideSpec source;
  SideSpec dest;
  bool shared_target;
  bool issued;  // the game's own command reached the list
  std::vector<std::string> calls;
  size_t clones_made;
};

// copy_resource: the clones take the copy, a copy that the clone's format cannot take is
// dropped, copies between resources as the game made them are left alone, and the shared
// target upgrades a side on the spot.
TEST_F(CopiesTest, CopyResourceGoesToClonesOrIsDropped) {
  const SideSpec active{kR8, true, true};
  const SideSpec f16{kF16};
  const std::vector<CopyCase> kCases = {
      {"back buffer into an 8-bit texture: dropped", device_api::d3d11, active, {}, false, false, {}, 1},
      {"float texture into the back buffer", device_api::d3d11, f16, active, false, false,
       {"copy_resource(S, D')"}, 1},
      {"on Direct3D 12 too", device_api::d3d12, active, f16, false, false, {"copy_resource(S', D)"}, 1},
      {"on Vulkan too", device_api::vulkan, f16, active, false, false, {"copy_resource(S, D')"}, 1},
      {"untracked sides", device_api::d3d11, {kR8, false}, {kR8, false}, false, true, {"copy_resource(S, D)"}, 0},
      {"one side untracked", device_api::d3d11, active, {kR8, false}, false, true, {"copy_resource(S, D)"}, 0},
      {"game's own copy between formats", device_api::vulkan, {}, {format::b8g8r8a8_unorm}, false, true,
       {"copy_resource(S, D)"}, 0},
      {"game's own incompatible copy", device_api::d3d11, f16, {}, false, true, {"copy_resource(S, D)"}, 0},
      {"inactive clone, no side redirected", device_api::d3d11, {kR8, true, false, true}, {}, false, true,
       {"copy_resource(S, D)"}, 0},
      {"inactive clone beside a redirected side", device_api::d3d11, {kR8, true, false, true}, active, false, false,
       {"copy_resource(S', D')"}, 1},
      {"upgraded into a float texture", device_api::d3d11, {kF16, true, false, false, true}, f16, false, false,
       {"copy_resource(S, D)"}, 0},
      {"upgraded into an 8-bit texture: dropped", device_api::d3d11, {kF16, true, false, false, true}, {}, false,
       false, {}, 0},
      {"shared target upgrades the source", device_api::d3d11, {}, f16, true, false, {"copy_resource(S', D)"}, 1},
      {"shared target upgrades the destination", device_api::d3d11, f16, {}, true, false,
       {"copy_resource(S, D')"}, 1},
      {"shared target leaves fitting copies", device_api::d3d11, {}, {}, true, true, {"copy_resource(S, D)"}, 0},
  };
  for (const CopyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    upgrade_->use_shared_target = c.shared_target ? 1 : 0;
    sim::Device* d = Devices::CreateDevice(c.api);
    sim::CommandList* l = Devices::CreateCommandList(d);
    const Made m{MakeSide(d, c.source), MakeSide(d, c.dest)};
    const size_t before = AddonCount(d);
    Host::Get().ClearTrace();
    EXPECT_EQ(Devices::Issue<addon_event::copy_resource>(l, &command_list::copy_resource, m.source, m.dest),
              c.issued);
    EXPECT_THAT(l->Calls(), ElementsAreArray(Expand(c.calls, m)));
    EXPECT_EQ(AddonCount(d) - before, c.clones_made);
    EXPECT_THAT(d->Errors(), IsEmpty());
  }
}

// A game's frame of copies around a back buffer: its clone is made once and takes the copies
// both ways and the resolve; the copy into an 8-bit texture is dropped; a copy between two
// 8-bit textures is the game's.
TEST_F(CopiesTest, OneCloneServesABackBuffersCopies) {
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  sim::CommandList* l = Devices::CreateCommandList(d);
  sim::Swapchain* chain = Devices::CreateSwapchain(d, Devices::DefaultSwapchainDesc(8, 8), nullptr);
  const resource back = chain->get_back_buffer(0);
  Change(back, [&](res::ResourceInfo& info) {
    info.clone_target = &target_;
    info.clone_active = 1;
  });
  const resource f = MakeSide(d, {kF16});
  const resource u = MakeSide(d, {});
  const resource v = MakeSide(d, {});
  const resource m = MakeSide(d, {kF16, true, false, false, false, 4});
  auto copy = [&](resource s, resource t) {
    return Devices::Issue<addon_event::copy_resource>(l, &command_list::copy_resource, s, t);
  };
  EXPECT_FALSE(copy(back, f));
  EXPECT_FALSE(copy(f, back));
  EXPECT_FALSE(copy(back, u));
  EXPECT_TRUE(copy(u, v));
  EXPECT_FALSE(Devices::Issue<addon_event::resolve_texture_region>(l, &command_list::resolve_texture_region, m, 0u,
                                                                   static_cast<const rect*>(nullptr), back, 0u, 0, 0,
                                                                   0, d->get_resource_desc(back).texture.format));
  const resource clone = Record(back).clone;
  EXPECT_EQ(AddonCount(d), 1u);
  EXPECT_THAT(l->Calls(), ElementsAre("copy_resource(" + H(clone) + ", " + H(f) + ")",
                                      "copy_resource(" + H(f) + ", " + H(clone) + ")",
                                      "copy_resource(" + H(u) + ", " + H(v) + ")",
                                      "resolve_texture_region(" + H(m) + ", 0, null, " + H(clone) +
                                          ", 0, 0, 0, 0, 10)"));
  EXPECT_EQ(LogsWith("dropped", 2).size(), 1u);
  EXPECT_THAT(d->Errors(), IsEmpty());
}

// The automatic upgrade is said, and leaves the side with the shared target and its clone
// active.
TEST_F(CopiesTest, TheSharedTargetsUpgradeIsLoggedAndRecorded) {
  upgrade_->use_shared_target = 1;
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  sim::CommandList* l = Devices::CreateCommandList(d);
  const resource source = MakeSide(d, {});
  const resource dest = MakeSide(d, {kF16});
  Host::Get().ClearTrace();
  Devices::Issue<addon_event::copy_resource>(l, &command_list::copy_resource, source, dest);
  EXPECT_THAT(LogsWith("Auto upgrading", 4),
              ElementsAre("utils::resource::upgrade::OnCopyResource(Auto upgrading source: original: " + H(source) +
                          ", format: r8g8b8a8_unorm, type: texture_2d);"));
  const res::ResourceInfo info = Record(source);
  EXPECT_EQ(info.clone_target, &upgrade_->shared_target);
  EXPECT_EQ(info.clone_active, 1);
  EXPECT_EQ(d->Resources().at(info.clone.handle).desc.texture.format, kF16);
  EXPECT_EQ(Record(dest).clone.handle, 0u);
}

// copy_texture_region: issued on the clones when the formats fit; otherwise the game's copy
// goes through, except on Vulkan where a replaced side copies between formats anyway.
TEST_F(CopiesTest, CopyTextureRegionGoesToClonesOrThrough) {
  const SideSpec active{kR8, true, true};
  const SideSpec f16{kF16};
  const std::string region = "copy_texture_region(%S, 0, null, %D, 0, null, 0)";
  auto call = [&](const std::string& s, const std::string& d) {
    std::string t = region;
    t.replace(t.find("%S"), 2, s);
    t.replace(t.find("%D"), 2, d);
    return t;
  };
  const std::vector<CopyCase> kCases = {
      {"untracked sides", device_api::d3d11, {kR8, false}, {kR8, false}, false, true, {call("S", "D")}, 0},
      {"tracked, incompatible, no clones", device_api::d3d11, f16, {}, false, true, {call("S", "D")}, 0},
      {"float texture into the back buffer", device_api::d3d11, f16, active, false, false, {call("S", "D'")}, 1},
      {"back buffer into an 8-bit texture", device_api::d3d11, active, {}, false, true, {call("S", "D")}, 1},
      {"the same on Vulkan copies the clone", device_api::vulkan, active, {}, false, false, {call("S'", "D")}, 1},
      {"on Direct3D 12", device_api::d3d12, f16, active, false, false, {call("S", "D'")}, 1},
      {"upgraded into a float texture", device_api::d3d11, {kF16, true, false, false, true}, f16, false, false,
       {call("S", "D")}, 0},
      {"multisampled", device_api::d3d11, {kF16, true, false, false, false, 4}, active, false, false,
       {call("S", "D'")}, 1},
  };
  for (const CopyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    sim::Device* d = Devices::CreateDevice(c.api);
    sim::CommandList* l = Devices::CreateCommandList(d);
    const Made m{MakeSide(d, c.source), MakeSide(d, c.dest)};
    const size_t before = AddonCount(d);
    EXPECT_EQ(Devices::Issue<addon_event::copy_texture_region>(
                  l, &command_list::copy_texture_region, m.source, 0u, static_cast<const subresource_box*>(nullptr),
                  m.dest, 0u, static_cast<const subresource_box*>(nullptr), filter_mode::min_mag_mip_point),
              c.issued);
    EXPECT_THAT(l->Calls(), ElementsAreArray(Expand(c.calls, m)));
    EXPECT_EQ(AddonCount(d) - before, c.clones_made);
  }
}

// On Vulkan a redirected side whose clone cannot be made leaves the game's region copy alone.
TEST_F(CopiesTest, AVulkanRegionCopyWithoutAReplacedSideGoesThrough) {
  sim::Device* d = Devices::CreateDevice(device_api::vulkan);
  sim::CommandList* l = Devices::CreateCommandList(d);
  const resource source = MakeSide(d, {kR8, true, true});
  const resource dest = MakeSide(d, {});
  d->failures().create_resource.Arm(1);
  EXPECT_TRUE(Devices::Issue<addon_event::copy_texture_region>(
      l, &command_list::copy_texture_region, source, 0u, static_cast<const subresource_box*>(nullptr), dest, 0u,
      static_cast<const subresource_box*>(nullptr), filter_mode::min_mag_mip_point));
  EXPECT_THAT(l->Calls(), ElementsAre("copy_texture_region(" + H(source) + ", 0, null, " + H(dest) + ", 0, null, 0)"));
}

// The resolve's format: 0 takes the destination's (after substitution); a typed source
// gives its own; the three typeless families give their unorm or float member; any other
// typeless source keeps the game's format. Unfit formats drop the resolve.
TEST_F(CopiesTest, ResolvesPickTheirFormat) {
  struct Case {
    const char* name;
    SideSpec source;
    SideSpec dest;
    format asked;
    bool issued;
    std::string call;  // empty: none
  };
  const SideSpec active{kR8, true, true};
  const SideSpec up_typeless{format::r8g8b8a8_typeless, true, false, false, true, 4};
  const Case kCases[] = {
      {"format 0 into the back buffer's clone", {kF16, true, false, false, false, 4}, active, format::unknown, false,
       "resolve_texture_region(S, 0, null, D', 0, 0, 0, 0, 10)"},
      {"typed source", {kF16, true, false, false, false, 4}, active, kR8, false,
       "resolve_texture_region(S, 0, null, D', 0, 0, 0, 0, 10)"},
      {"r8g8b8a8_typeless", up_typeless, {}, format::r8g8b8a8_unorm_srgb, false,
       "resolve_texture_region(S, 0, null, D, 0, 0, 0, 0, 28)"},
      {"r16g16b16a16_typeless", {format::r16g16b16a16_typeless, true, false, false, true, 4}, {kF16}, kF16, false,
       "resolve_texture_region(S, 0, null, D, 0, 0, 0, 0, 10)"},
      {"b8g8r8a8_typeless", {format::b8g8r8a8_typeless, true, false, false, true, 4}, {format::b8g8r8a8_unorm},
       format::b8g8r8a8_unorm_srgb, false, "resolve_texture_region(S, 0, null, D, 0, 0, 0, 0, 87)"},
      {"other typeless", {format::r10g10b10a2_typeless, true, false, false, true, 4}, {format::r10g10b10a2_unorm},
       format::r10g10b10a2_uint, false, "resolve_texture_region(S, 0, null, D, 0, 0, 0, 0, 25)"},
      {"8-bit source into the back buffer's clone: dropped", {kR8, true, false, false, false, 4}, active, kR8, false,
       ""},
      {"the game's own resolve", {kR8, true, false, false, false, 4}, {}, format::unknown, true,
       "resolve_texture_region(S, 0, null, D, 0, 0, 0, 0, 0)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    sim::Device* d = Devices::CreateDevice(device_api::d3d11);
    sim::CommandList* l = Devices::CreateCommandList(d);
    const Made m{MakeSide(d, c.source), MakeSide(d, c.dest)};
    EXPECT_EQ(Devices::Issue<addon_event::resolve_texture_region>(
                  l, &command_list::resolve_texture_region, m.source, 0u, static_cast<const rect*>(nullptr), m.dest,
                  0u, 0, 0, 0, c.asked),
              c.issued);
    std::vector<std::string> calls;
    if (!c.call.empty()) calls.push_back(c.call);
    EXPECT_THAT(l->Calls(), ElementsAreArray(Expand(calls, m)));
  }
}

// A dropped copy_resource or resolve leaves its destination stale, which is said once per
// handler and pair of formats.
TEST_F(CopiesTest, DropsAreSaidOncePerHandlerAndFormats) {
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  sim::CommandList* l = Devices::CreateCommandList(d);
  const resource back = MakeSide(d, {kR8, true, true});
  const resource u = MakeSide(d, {});
  const resource v = MakeSide(d, {});
  const resource w = MakeSide(d, {format::r10g10b10a2_unorm});
  Host::Get().ClearTrace();
  for (resource dest : {u, v, u, w})
    EXPECT_FALSE(Devices::Issue<addon_event::copy_resource>(l, &command_list::copy_resource, back, dest));
  EXPECT_FALSE(Devices::Issue<addon_event::resolve_texture_region>(l, &command_list::resolve_texture_region, back, 0u,
                                                                   static_cast<const rect*>(nullptr), u, 0u, 0, 0, 0,
                                                                   kR8));
  EXPECT_THAT(l->Calls(), IsEmpty());
  EXPECT_THAT(
      LogsWith("dropped", 2),
      ElementsAre(
          "utils::resource::upgrade::OnCopyResource(dropped, formats do not fit: source: r16g16b16a16_float, "
          "destination: r8g8b8a8_unorm)",
          "utils::resource::upgrade::OnCopyResource(dropped, formats do not fit: source: r16g16b16a16_float, "
          "destination: r10g10b10a2_unorm)",
          "utils::resource::upgrade::OnResolveTextureRegion(dropped, formats do not fit: source: "
          "r16g16b16a16_float, destination: r8g8b8a8_unorm)"));
}

// --- Buffer-texture copies ------------------------------------------------------------------

resource_desc Buffer(uint64_t size) {
  resource_desc d{};
  d.type = resource_type::buffer;
  d.buffer = {size, 0};
  d.heap = memory_heap::cpu_to_gpu;
  d.usage = resource_usage::copy_source | resource_usage::copy_dest;
  return d;
}

std::string Barrier(resource r, const char* from, const char* to) {
  return "barrier(1, [" + H(r) + "], [" + from + "], [" + to + "])";
}
std::string FromBuffer(resource b, resource t) {
  return "copy_buffer_to_texture(" + H(b) + ", 0, 0, 0, " + H(t) + ", 0, null)";
}
std::string ToBuffer(resource t, resource b) {
  return "copy_texture_to_buffer(" + H(t) + ", 0, null, " + H(b) + ", 0, 0, 0)";
}
std::string Region(resource s, resource d) {
  return "copy_texture_region(" + H(s) + ", 0, null, " + H(d) + ", 0, null, 0)";
}

class BridgeTest : public CopiesTest {
 protected:
  struct Scene {
    sim::Device* device;
    sim::CommandList* list;
    resource buffer;
    resource texture;
  };
  // A Vulkan texture upgraded from r8g8b8a8_unorm to r16g16b16a16_float, and a buffer.
  Scene Upgraded(std::vector<device_caps> without = {}, device_api api = device_api::vulkan) {
    Scene s{};
    s.device = Devices::CreateDevice(api, 0, false, without);
    s.list = Devices::CreateCommandList(s.device);
    s.buffer = Devices::CreateResource(s.device, Buffer(256));
    s.texture = MakeSide(s.device, {kF16, true, false, false, true});
    return s;
  }
  static bool ToTexture(const Scene& s) {
    return Devices::Issue<addon_event::copy_buffer_to_texture>(s.list, &command_list::copy_buffer_to_texture,
                                                               s.buffer, uint64_t{0}, 0u, 0u, s.texture, 0u,
                                                               static_cast<const subresource_box*>(nullptr));
  }
  static bool FromTexture(const Scene& s) {
    return Devices::Issue<addon_event::copy_texture_to_buffer>(s.list, &command_list::copy_texture_to_buffer,
                                                               s.texture, 0u,
                                                               static_cast<const subresource_box*>(nullptr), s.buffer,
                                                               uint64_t{0}, 0u, 0u);
  }
  static resource OnlyAddonResource(sim::Device* d) {
    for (const auto& [handle, kind] : d->AddonObjects())
      if (kind == "resource") return {handle};
    return {0};
  }
};

// The first copy makes the bridge (the texture's size, its old format, both copy usages,
// made in copy_dest), later copies either way reuse it.
TEST_F(BridgeTest, OneBridgeServesBothDirections) {
  Scene s = Upgraded();
  Host::Get().ClearTrace();
  EXPECT_FALSE(ToTexture(s));
  ASSERT_EQ(AddonCount(s.device), 1u);
  const resource bridge = OnlyAddonResource(s.device);
  const sim::ResourceRecord made = s.device->Resources().at(bridge.handle);
  EXPECT_EQ(made.desc.texture.format, kR8);
  EXPECT_EQ(made.desc.texture.width, 8u);
  EXPECT_EQ(made.desc.texture.height, 8u);
  EXPECT_EQ(made.desc.usage, resource_usage::copy_dest | resource_usage::copy_source);
  EXPECT_EQ(made.initial_state, resource_usage::copy_dest);
  const std::vector<std::string> to_texture = {FromBuffer(s.buffer, bridge), Barrier(bridge, "0x400", "0x800"),
                                               Region(bridge, s.texture), Barrier(bridge, "0x800", "0x400")};
  EXPECT_THAT(s.list->Calls(), ElementsAreArray(to_texture));
  EXPECT_THAT(LogsWith("transfer bridge", 4),
              ElementsAre("utils::resource::upgrade::ResolveTextureTransferBridge(created old-format transfer bridge"
                          ", resource: " +
                          H(s.texture) + ", bridge: " + H(bridge) + ", format: r8g8b8a8_unorm)"));

  s.list->ClearCalls();
  EXPECT_FALSE(ToTexture(s));
  EXPECT_FALSE(FromTexture(s));
  std::vector<std::string> both = to_texture;
  for (const std::string& c : {Region(s.texture, bridge), Barrier(bridge, "0x400", "0x800"),
                               ToBuffer(bridge, s.buffer), Barrier(bridge, "0x800", "0x400")})
    both.push_back(c);
  EXPECT_THAT(s.list->Calls(), ElementsAreArray(both));
  EXPECT_EQ(AddonCount(s.device), 1u);
  EXPECT_EQ(LogsWith("transfer bridge", 4).size(), 1u);
}

// A bridge goes with its texture, and with its device.
TEST_F(BridgeTest, BridgesGoWithTheirTextureAndDevice) {
  Scene s = Upgraded();
  ToTexture(s);
  ASSERT_EQ(AddonCount(s.device), 1u);
  Devices::DestroyResource(s.device, s.texture);
  EXPECT_EQ(AddonCount(s.device), 0u);

  const resource second = MakeSide(s.device, {kF16, true, false, false, true});
  s.texture = second;
  FromTexture(s);
  ASSERT_EQ(AddonCount(s.device), 1u);
  Devices::TakeReport();
  Devices::DestroyDevice(s.device);
  // No leak, and no error from a bridge destroyed twice.
  EXPECT_THAT(Devices::TakeReport(), IsEmpty());
}

// Two threads making the first bridge of one texture at once: both past the lookup and
// into create_resource; one bridge is kept and used by both, the other destroyed.
TEST_F(BridgeTest, TwoThreadsMakeOneBridge) {
  Scene s = Upgraded();
  Scene other = s;
  other.list = Devices::CreateCommandList(s.device);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  s.device->set_create_resource_gate([&] {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 2; });
  });
  std::thread a([&] { ToTexture(s); });
  std::thread b([&] { ToTexture(other); });
  a.join();
  b.join();
  s.device->set_create_resource_gate(nullptr);
  EXPECT_EQ(arrived, 2);
  ASSERT_EQ(AddonCount(s.device), 1u);
  const resource bridge = OnlyAddonResource(s.device);
  EXPECT_EQ(s.list->Calls().front(), FromBuffer(s.buffer, bridge));
  EXPECT_EQ(other.list->Calls().front(), FromBuffer(s.buffer, bridge));
  EXPECT_EQ(LogsWith("transfer bridge", 4).size(), 1u);
  EXPECT_THAT(s.device->Errors(), IsEmpty());
}

// Without copies between formats, and off Vulkan, the game's copy goes through as it is.
TEST_F(BridgeTest, NoSupportLeavesTheGamesCopy) {
  struct Case {
    const char* name;
    device_api api;
    std::vector<device_caps> without;
  };
  const Case kCases[] = {{"no copy_between_formats", device_api::vulkan, {device_caps::copy_between_formats}},
                         {"Direct3D 11", device_api::d3d11, {}},
                         {"Direct3D 12", device_api::d3d12, {}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Scene s = Upgraded(c.without, c.api);
    EXPECT_TRUE(ToTexture(s));
    EXPECT_TRUE(FromTexture(s));
    EXPECT_THAT(s.list->Calls(), ElementsAre(FromBuffer(s.buffer, s.texture), ToBuffer(s.texture, s.buffer)));
    EXPECT_EQ(AddonCount(s.device), 0u);
  }
}

// A redirected texture with both copy usages carries the buffer's texels itself: into it and
// on to its clone, or from its clone and on to the buffer. No bridge is made.
TEST_F(BridgeTest, ARedirectedTextureIsItsOwnBridge) {
  sim::Device* d = Devices::CreateDevice(device_api::vulkan);
  Scene s{d, Devices::CreateCommandList(d), Devices::CreateResource(d, Buffer(256)), MakeSide(d, {kR8, true, true})};
  EXPECT_FALSE(FromTexture(s));
  const resource clone = Record(s.texture).clone;
  ASSERT_NE(clone.handle, 0u);
  EXPECT_FALSE(ToTexture(s));
  EXPECT_THAT(s.list->Calls(),
              ElementsAre(Barrier(s.texture, "0x800", "0x400"), Region(clone, s.texture),
                          Barrier(s.texture, "0x400", "0x800"), ToBuffer(s.texture, s.buffer),
                          FromBuffer(s.buffer, s.texture), Barrier(s.texture, "0x400", "0x800"),
                          Region(s.texture, clone), Barrier(s.texture, "0x800", "0x400")));
  EXPECT_EQ(AddonCount(d), 1u);  // the clone
}

// A buffer copied with a texture whose target widens its texels gets a clone of twice its
// size: refreshed from the buffer before a copy into the texture, written by a copy from it.
// A buffer and texture without clones or targets are left alone.
TEST_F(BridgeTest, BuffersGetWidenedClones) {
  sim::Device* d = Devices::CreateDevice(device_api::vulkan);
  Scene s{d, Devices::CreateCommandList(d), Devices::CreateResource(d, Buffer(256)), MakeSide(d, {})};
  Change(s.texture, [&](res::ResourceInfo& info) { info.clone_target = &target_; });
  Host::Get().ClearTrace();
  EXPECT_FALSE(ToTexture(s));
  const resource clone = Record(s.buffer).clone;
  ASSERT_NE(clone.handle, 0u);
  EXPECT_EQ(d->Resources().at(clone.handle).desc.buffer.size, 512u);
  EXPECT_EQ(Record(s.buffer).clone_target, &target_);
  EXPECT_FALSE(FromTexture(s));
  EXPECT_THAT(s.list->Calls(),
              ElementsAre("copy_buffer_region(" + H(s.buffer) + ", 0, " + H(clone) + ", 0, 256)",
                          Barrier(clone, "0x400", "0x800"), FromBuffer(clone, s.texture), ToBuffer(s.texture, clone)));
  EXPECT_THAT(LogsWith("Redirecting", 4),
              ElementsAre("utils::resource::upgrade::OnCopyBufferToTexture(Redirecting buffer to cloned buffer " +
                              H(s.buffer) + " => " + H(clone) +
                              ", dest texture format: r8g8b8a8_unorm => r16g16b16a16_float)",
                          "utils::resource::upgrade::OnCopyTextureToBuffer(Redirecting to cloned buffer " +
                              H(s.buffer) + " => " + H(clone) +
                              ", source texture format: r8g8b8a8_unorm => r16g16b16a16_float)"));
  EXPECT_EQ(AddonCount(d), 1u);

  Scene plain{d, s.list, Devices::CreateResource(d, Buffer(64)), MakeSide(d, {})};
  s.list->ClearCalls();
  EXPECT_TRUE(ToTexture(plain));
  EXPECT_TRUE(FromTexture(plain));
  EXPECT_THAT(s.list->Calls(),
              ElementsAre(FromBuffer(plain.buffer, plain.texture), ToBuffer(plain.texture, plain.buffer)));
}

}  // namespace
}  // namespace talvex::testing
