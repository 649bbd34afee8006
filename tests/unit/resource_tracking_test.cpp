// ResourceUtil, the swap-chain utility and the resource upgrade, driven through the simulated
// host as a game drives them: the utilities attach as the swap-chain mod attaches them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "frame/log_text.h"
#include "mods/swapchain/swapchain.h"
#include "sim/host/devices.h"
#include "sim/process/dxgi.h"
#include "sim/process/simulation.h"
#include "utils/command_action/command_action.h"
#include "utils/resource/resource.h"
#include "utils/resource/upgrade/upgrade.h"
#include "utils/swapchain/swapchain.h"

namespace talvex {
namespace {

using namespace reshade::api;
using sim::Devices;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace res = utils::resource;

// Builds the description of a single-layer, single-sample GPU texture. Fields not set here, usage
// among them, stay zero from the value initialisation, so a test that cares about usage sets it on
// the result, as UpgradeAtCreation does.
resource_desc Texture(uint32_t w, uint32_t h, format f = format::r8g8b8a8_unorm, uint16_t levels = 1) {
  resource_desc d{};
  d.type = resource_type::texture_2d;
  d.texture = {w, h, 1, levels, f, 1};
  d.heap = memory_heap::gpu_only;
  return d;
}

// A made-up window handle. No window exists behind it, so it serves purely as an identity for
// CreateSwapchain and must not be dereferenced.
void* const kWindow = reinterpret_cast<void*>(0x1000);

// Attaches the whole swap-chain mod around each test, so resources made through Devices reach the
// tracking hooks the way a game's would. A test then looks at the records through Record() and at
// the log through Logs().
class TrackingTest : public ::testing::Test {
 protected:
  // The order matters: the process must be running before the mod attaches to it, and the trace is
  // emptied last so that lines written while attaching do not show up in a test's first Logs().
  void SetUp() override {
    sim::StartProcess();
    mods::swapchain::Attach(DLL_PROCESS_ATTACH, nullptr);
    // The tables outlive the simulated process, whose handles start afresh: forget them.
    res::Shared()->resources.clear();
    res::Shared()->views.clear();
    sim::Host::Get().ClearTrace();
  }
  // Detaches while the process that was attached to is still there, and then starts a new one so
  // that nothing of this test's devices is left for the next.
  void TearDown() override {
    mods::swapchain::Attach(DLL_PROCESS_DETACH, nullptr);
    sim::StartProcess();
  }

  // Gives the lines up to max_level as "level text" and empties the trace, so each call reports
  // what happened since the previous one. Higher levels are more verbose: the default of 3 hides
  // debug lines, and 4 includes them. Calling it and ignoring the result discards the lines so
  // far.
  static std::vector<std::string> Logs(int max_level = 3) {
    std::vector<std::string> lines;
    for (auto& e : sim::Host::Get().Logs())
      if (e.level <= max_level) lines.push_back(std::to_string(e.level) + " " + e.text);
    sim::Host::Get().ClearTrace();
    return lines;
  }
  // Returns the table's own record, not a copy, so a test can also change it. A destroyed resource
  // keeps its record with the destroyed flag set, which is why tests may still read it after a
  // destroy. A handle that was never tracked has none.
  static res::ResourceInfo* Record(resource r) { return res::Shared()->resources.find(r.handle); }
  static res::ViewInfo* Record(resource_view v) { return res::Shared()->views.find(v.handle); }
};

// Formats a handle with the same function the expected log lines need, since handle values are not
// known in advance.
std::string H(uint64_t h) { return PrintHandle(h); }

// Every refusal of a destroy, with its line; the destroy on another device still goes ahead.
TEST_F(TrackingTest, DestroyLinesAndWhatTheyLeave) {
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  sim::Device* other = Devices::CreateDevice(device_api::d3d11);
  const resource a = Devices::CreateResource(d, Texture(4, 4));
  const resource b = Devices::CreateResource(d, Texture(4, 4));
  const resource c = Devices::CreateResource(d, Texture(4, 4));
  const resource_view v = Devices::CreateResourceView(d, a, resource_usage::shader_resource, {});
  // Set by hand because this test creates no real clone; the flag alone makes the destroy hook
  // refuse. It is cleared again further down so that the record no longer refuses a destroy.
  Record(c)->is_clone = 1;
  sim::Host::Get().ClearTrace();
  // Eight destroys give six lines. The first destroy of a and the first of v succeed silently; the
  // others are an unknown handle, a repeat, a foreign device and a clone for resources, then an
  // unknown handle and a repeat for views.
  res::OnDestroyResource(d, {0x9999});
  res::OnDestroyResource(d, a);
  res::OnDestroyResource(d, a);
  res::OnDestroyResource(other, b);
  res::OnDestroyResource(d, c);
  res::OnDestroyResourceView(d, {0x7777});
  res::OnDestroyResourceView(d, v);
  res::OnDestroyResourceView(d, v);
  EXPECT_THAT(Logs(), ElementsAre("1 utils::resource::OnDestroyResource(Resource not found for handle: 0x0000000000009999)",
                                  "2 utils::resource::OnDestroyResource(Resource already destroyed: " + H(a.handle) + ")",
                                  "1 utils::resource::OnDestroyResource(Resource destroyed on different device: " +
                                      H(b.handle) + ")",
                                  "1 utils::resource::OnDestroyResource(Resource is a clone, cannot destroy directly: " +
                                      H(c.handle) + ")",
                                  "1 utils::resource::OnDestroyResourceView(Resource view not found for handle: "
                                  "0x0000000000007777)",
                                  "2 utils::resource::OnDestroyResourceView(Resource view already destroyed: " +
                                      H(v.handle) + ")"));
  // The foreign device is logged as an error, yet b ends up marked destroyed. The clone is
  // different: its error leaves the record alive.
  EXPECT_EQ(Record(b)->destroyed, 1);
  EXPECT_EQ(Record(c)->destroyed, 0);
  EXPECT_FALSE(res::IsViewAlive(v));
  EXPECT_TRUE(Record(a)->views.empty());
  Record(c)->is_clone = 0;
  // A back buffer destroyed twice says so.
  sim::Swapchain* s = Devices::CreateSwapchain(d, Devices::DefaultSwapchainDesc(64, 64), kWindow);
  const resource bb = s->get_back_buffer(0);
  // Destroying the swap chain already marks its back buffers, so the direct destroy below is the
  // second one. The lines in between are dropped first.
  Devices::DestroySwapchain(s);
  Logs();
  res::OnDestroyResource(d, bb);
  EXPECT_THAT(Logs(), ElementsAre("2 utils::resource::OnDestroyResource(Swap chain resource already destroyed: " +
                                  H(bb.handle) + ")"));
}

// The batch liveness check keeps exactly the views IsViewAlive takes, wherever they sit in
// the array, and leaves the rest of the array alone.
TEST_F(TrackingTest, KeepAliveViewsNullsTheDeadOnes) {
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  const resource a = Devices::CreateResource(d, Texture(4, 4));
  const resource_view live = Devices::CreateResourceView(d, a, resource_usage::render_target, {});
  const resource_view dead = Devices::CreateResourceView(d, a, resource_usage::render_target, {});
  const resource_view later = Devices::CreateResourceView(d, a, resource_usage::depth_stencil, {});
  res::OnDestroyResourceView(d, dead);
  // Seven slots, of which six are passed on. The last holds an unknown handle that would be nulled
  // if the call read one slot too far, so its survival checks the bound. The live view appears
  // twice to show that duplicates are both kept.
  resource_view views[] = {dead, live, {0}, {0x7777}, live, later, {0x5555}};
  res::KeepAliveViews(views, 6);
  const uint64_t want[] = {0, live.handle, 0, 0, live.handle, later.handle, 0x5555};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(views[i].handle, want[i]) << i;
    if (i < 6) {
      // Asks about the expected handle, so a slot that was nulled queries the null view, which
      // must count as not alive too.
      EXPECT_EQ(res::IsViewAlive({want[i]}), want[i] != 0) << i;
    }
  }
  res::KeepAliveViews(nullptr, 3);  // no array: nothing to read
}

// The hooks get the record in its node, so what they keep is the table's own record; a live
// record replaced runs the destroy hook on the old content and then the changed hook.
std::vector<std::string> hook_calls;
// The hooks are plain function pointers and cannot capture a test's locals, so they record into
// these namespace-level vectors, which the test clears before registering them.
std::vector<void*> hook_records;
void InitHook(res::ResourceInfo* info) {
  hook_calls.push_back("init");
  hook_records.push_back(info);
}
void DestroyHook(res::ResourceInfo* info) {
  hook_calls.push_back("destroy");
  hook_records.push_back(info);
}
// Receives no record, so it adds a call without adding to hook_records. From the first "changed"
// on, the two vectors no longer share indices.
void ChangedHook() { hook_calls.push_back("changed"); }

TEST_F(TrackingTest, HooksSeeTheStoredRecords) {
  hook_calls.clear();
  hook_records.clear();
  res::AddOnInitResourceInfo(&InitHook);
  // Registered a second time on purpose. One creation must still give one "init", and the single
  // removal at the end must leave no entry behind.
  res::AddOnInitResourceInfo(&InitHook);
  res::AddOnDestroyResourceInfo(&DestroyHook);
  res::AddOnResourceInfosChanged(&ChangedHook);
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  const resource r = Devices::CreateResource(d, Texture(8, 8));
  res::ResourceInfo* stored = Record(r);
  ASSERT_NE(stored, nullptr);
  EXPECT_THAT(hook_calls, ElementsAre("init"));
  EXPECT_EQ(hook_records[0], stored);
  // The same handle initialised again while live.
  res::OnInitResource(d, Texture(16, 16), nullptr, resource_usage::general, r);
  EXPECT_THAT(hook_calls, ElementsAre("init", "destroy", "init", "changed"));
  // The destroy hook saw the same address that the table still returns afterwards: the record is
  // overwritten in place, its width going from 8 to 16, so a pointer kept by a hook survives the
  // replacement.
  EXPECT_EQ(hook_records[1], stored);
  EXPECT_EQ(Record(r), stored);
  EXPECT_EQ(stored->desc.texture.width, 16u);
  // The hook lists live in the shared data beside the tables, which outlast the simulated process,
  // so hooks left in place would also run in later tests.
  res::RemoveOnInitResourceInfoCallback(&InitHook);
  res::RemoveOnDestroyResourceInfoCallback(&DestroyHook);
  res::RemoveOnResourceInfosChangedCallback(&ChangedHook);
  EXPECT_EQ(std::count(res::Shared()->on_init_resource_info.begin(), res::Shared()->on_init_resource_info.end(),
                       &InitHook),
            0);
}

TEST_F(TrackingTest, ViewsFollowTheirResourceAndBackBuffersTheirSwapchain) {
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  const resource a = Devices::CreateResource(d, Texture(8, 8));
  const resource b = Devices::CreateResource(d, Texture(8, 8));
  const resource_view v = Devices::CreateResourceView(d, a, resource_usage::shader_resource, {});
  // The view points at the very record of its resource. It was created with an empty description,
  // so the type and format checked next have been filled in from the texture.
  EXPECT_EQ(Record(v)->resource_info, Record(a));
  EXPECT_EQ(Record(v)->desc.type, resource_view_type::texture_2d);
  EXPECT_EQ(Record(v)->desc.format, format::r8g8b8a8_unorm);
  // The same view handle initialised again, live, on another resource leaves a's views.
  res::OnInitResourceView(d, b, resource_usage::shader_resource, Record(v)->desc, v);
  EXPECT_FALSE(Record(a)->views.contains(v.handle));
  EXPECT_TRUE(Record(b)->views.contains(v.handle));
  // Back buffers carry their swap chain's device, and its release marks them all.
  sim::Swapchain* s = Devices::CreateSwapchain(d, Devices::DefaultSwapchainDesc(64, 64), kWindow);
  const resource bb = s->get_back_buffer(1);
  EXPECT_EQ(Record(bb)->device, static_cast<device*>(d));
  EXPECT_EQ(Record(bb)->is_swap_chain, 1);
  EXPECT_EQ(Record(bb)->initial_state, resource_usage::general);
  // No destroy is issued for the back buffers themselves; the release of the swap chain has to
  // find and mark them.
  Devices::DestroySwapchain(s);
  EXPECT_EQ(Record(bb)->destroyed, 1);
  // A handle without a record gives -1 as its tag instead of failing.
  EXPECT_EQ(res::GetResourceTag({0x1234}), -1.0f);
}

TEST_F(TrackingTest, FingerprintsHashOnlyTheApplicationsBytes) {
  std::vector<uint8_t> bytes(64 * 64 * 4, 7);
  struct Case {
    const char* what;
    resource_desc desc;
    uint32_t row_pitch, slice_pitch;
    bool valid;
    uint32_t size;
  };
  // A row pitch of 0 means packed rows: 64 texels * 4 bytes * 64 rows = 16384. Padding after the
  // last row is not counted, so 32x32 at pitch 256 gives 31 * 256 + 128 = 8064. BC1 stores 4x4
  // blocks of 8 bytes: 256 texels are 64 blocks, so 512 bytes in each of 64 block rows.
  const Case cases[] = {
      {"packed", Texture(64, 64), 0, 0, true, 64 * 64 * 4},
      // A slice pitch past the last row's bytes is cut back to them.
      {"long slice pitch", Texture(64, 64), 256, 1u << 20, true, 64 * 64 * 4},
      {"padded rows", Texture(32, 32), 256, 0, true, 31 * 256 + 128},
      {"row pitch below a row", Texture(64, 64), 128, 0, false, 0},
      {"block compressed", Texture(256, 256, format::bc1_unorm), 512, 0, true, 512 * 64},
      {"empty", Texture(0, 64), 0, 0, false, 0},
  };
  // The block-compressed case hashes 32768 bytes, twice what the other buffer holds, so it needs a
  // buffer of its own. The buffers match the largest expected sizes exactly, leaving no slack for
  // reading further.
  std::vector<uint8_t> big(512 * 64, 1);
  for (const Case& c : cases) {
    subresource_data data{c.desc.texture.format == format::bc1_unorm ? big.data() : bytes.data(), c.row_pitch,
                          c.slice_pitch};
    const res::UploadFingerprint fp = res::ComputeUploadFingerprint(c.desc, data, 0, 1, true);
    EXPECT_EQ(fp.valid, c.valid ? 1 : 0) << c.what;
    EXPECT_EQ(fp.size, c.size) << c.what;
  }
  subresource_data data{bytes.data(), 0, 0};
  // The packed data that was accepted above, with 2 and false as the last arguments: now there is
  // no fingerprint.
  EXPECT_EQ(res::ComputeUploadFingerprint(Texture(64, 64), data, 0, 2, false).valid, 0);
}

// The host colour spaces and the DXGI ones they set, and the failures.
TEST_F(TrackingTest, ChangeColorSpaceThroughDxgiAndTheRuntimes) {
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  sim::Swapchain* s = Devices::CreateSwapchain(d, Devices::DefaultSwapchainDesc(64, 64), kWindow);
  sim::EffectRuntime* r = Devices::CreateEffectRuntime(s);
  sim::DxgiSwapChain* native = sim::Dxgi::Get().SwapChainOf(s);
  ASSERT_NE(native, nullptr);
  // Each host colour space with the number its DXGI counterpart must have. For every pair a
  // success has to show in three places: the native swap chain, the effect runtime and the private
  // data stored on the swap chain.
  const std::pair<color_space, int> table[] = {{color_space::srgb_nonlinear, 0},
                                               {color_space::extended_srgb_linear, 1},
                                               {color_space::hdr10_st2084, 12},
                                               {color_space::hdr10_hlg, 17}};
  for (auto [host, dxgi] : table) {
    EXPECT_TRUE(utils::swapchain::ChangeColorSpace(s, host));
    EXPECT_EQ(native->color_spaces().back(), static_cast<DXGI_COLOR_SPACE_TYPE>(dxgi));
    EXPECT_EQ(r->color_space(), host);
    uint32_t stored = 0;
    UINT size = sizeof(stored);
    EXPECT_EQ(native->GetPrivateData(utils::swapchain::kNativeColorSpaceGuid, &size, &stored), S_OK);
    EXPECT_EQ(stored, static_cast<uint32_t>(dxgi));
  }
  Logs(4);
  // Counting the native calls shows that a refused value is turned away before it reaches
  // SetColorSpace1. The refusal is silent even at debug level.
  const size_t calls = native->color_spaces().size();
  EXPECT_FALSE(utils::swapchain::ChangeColorSpace(s, color_space::unknown));
  EXPECT_FALSE(utils::swapchain::ChangeColorSpace(s, static_cast<color_space>(5)));
  EXPECT_EQ(native->color_spaces().size(), calls);
  EXPECT_THAT(Logs(4), IsEmpty());
  // A failing SetColorSpace1 changes nothing and gives its reference back.
  native->set_color_space_result(static_cast<HRESULT>(0x887A0001u));
  EXPECT_FALSE(utils::swapchain::ChangeColorSpace(s, color_space::srgb_nonlinear));
  // HLG was the last entry of the table, so this is the runtime's colour space from before the
  // failed call.
  EXPECT_EQ(r->color_space(), color_space::hdr10_hlg);
  EXPECT_EQ(native->refs(), 1);
  EXPECT_THAT(Logs(4), ElementsAre("2 talvex::utils::swapchain::ChangeColorSpace(Failed to set DirectX color space, "
                                   "hr = 0x887a0001)"));
  native->set_color_space_result(S_OK);
  // Without DXGI any value goes to the runtimes.
  sim::Device* vk = Devices::CreateDevice(device_api::vulkan);
  sim::Swapchain* vs = Devices::CreateSwapchain(vk, Devices::DefaultSwapchainDesc(64, 64), kWindow);
  sim::EffectRuntime* vr = Devices::CreateEffectRuntime(vs);
  EXPECT_TRUE(utils::swapchain::ChangeColorSpace(vs, color_space::unknown));
  EXPECT_EQ(vr->color_space(), color_space::unknown);
}

TEST_F(TrackingTest, RenderTargetsOfRenderPassesAndBinds) {
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  sim::CommandList* l = Devices::CreateCommandList(d);
  auto* data = utils::swapchain::GetCommandListData(l);
  ASSERT_NE(data, nullptr);
  // Invented handles with no view records behind them; the command list data stores what it is
  // given without looking the views up.
  const resource_view rtv{0x51}, dsv{0x52}, dsv2{0x53};
  utils::swapchain::OnBindRenderTargetsAndDepthStencil(l, 1, &rtv, dsv);
  // A bind of zero targets with a null array leaves the earlier render target in the list but
  // still replaces the depth stencil.
  utils::swapchain::OnBindRenderTargetsAndDepthStencil(l, 0, nullptr, dsv2);
  EXPECT_EQ(data->render_targets.size(), 1u);
  EXPECT_EQ(data->depth_stencil, dsv2);
  // An end without a begin ends nothing: the next pass is still recorded.
  utils::swapchain::OnEndRenderPass(l);
  // The depth stays at 0 instead of going to -1, where the next begin would bring it back to 0 and
  // look like no pass at all.
  EXPECT_EQ(data->render_pass_depth, 0);
  EXPECT_EQ(data->render_targets.size(), 1u);
  const render_pass_render_target_desc pass{{0x61}, {}, {}, {}};
  const render_pass_render_target_desc inner{{0x62}, {}, {}, {}};
  utils::swapchain::OnBeginRenderPass(l, 1, &pass, nullptr);
  utils::swapchain::OnBeginRenderPass(l, 1, &inner, nullptr);
  EXPECT_EQ(data->render_targets.size(), 2u);
  EXPECT_EQ(data->depth_stencil, resource_view{0});
  // Ends the inner pass. Passes nest by counting, so both targets stay listed until the outermost
  // pass ends and empties the list.
  utils::swapchain::OnEndRenderPass(l);
  EXPECT_EQ(data->render_targets.size(), 2u);
  utils::swapchain::OnEndRenderPass(l);
  EXPECT_TRUE(data->render_targets.empty());
}

// Create-time targets: the index-th match is upgraded and completes the target; the data of
// every level goes to the fallback; usage bits are added, never removed.
TEST_F(TrackingTest, UpgradeAtCreation) {
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  res::UpgradeTarget first;
  first.match_on_init_fix_views = 0;
  first.ignore_size = 1;
  first.index = 0;
  first.usage_set = resource_usage::copy_dest | resource_usage::copy_source;
  // Names a bit that the texture already has and that usage_set adds as well. The usage expected
  // below still contains copy_dest, which shows that it is not taken away.
  first.usage_unset = resource_usage::copy_dest;
  first.new_width = -1;  // no back buffer yet: the size stays
  ASSERT_TRUE(res::upgrade::SetSwapchainUpgradeTargets(d, &first, 1));
  resource_desc desc = Texture(64, 64, format::r8g8b8a8_unorm, 3);
  desc.usage = resource_usage::copy_dest;
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<subresource_data> data;
  for (uint32_t level = 0; level < 3; ++level) {
    // Levels of 64, 32 and 16 texels take 16384, 4096 and 1024 bytes. The pointers kept in data
    // stay valid while the outer vector grows, because moving an inner vector keeps its heap
    // buffer.
    bytes.emplace_back((64u >> level) * (64u >> level) * 4, 1);
    data.push_back({bytes.back().data(), (64u >> level) * 4, 0});
  }
  const resource a = Devices::CreateResource(d, desc, data.data());
  const resource b = Devices::CreateResource(d, desc, data.data());
  // A copy of the device's resources at this moment, with both textures and the fallback in it.
  // Later destroys do not show here, so the last check asks the device again.
  auto records = d->Resources();
  EXPECT_EQ(records.at(a.handle).desc.texture.format, format::r16g16b16a16_float);
  EXPECT_EQ(records.at(a.handle).desc.texture.width, 64u);
  EXPECT_EQ(records.at(a.handle).desc.usage, resource_usage::copy_dest | resource_usage::copy_source);
  // The supplied bytes are laid out for 4-byte texels and do not fit the 8-byte format, so the
  // upgraded texture is created without data and the fallback in the old format receives all three
  // levels.
  EXPECT_EQ(records.at(a.handle).data_entries, 0u);
  // The second identical texture also matches, but the target wanted match 0 and is complete by
  // now, so this one keeps its format and its data.
  EXPECT_EQ(records.at(b.handle).desc.texture.format, format::r8g8b8a8_unorm);
  EXPECT_EQ(records.at(b.handle).data_entries, 3u);
  res::ResourceInfo* info = Record(a);
  EXPECT_EQ(info->upgraded, 1);
  ASSERT_NE(info->fallback.handle, 0u);
  EXPECT_EQ(records.at(info->fallback.handle).data_entries, 3u);
  EXPECT_EQ(info->original_desc.texture.format, format::r8g8b8a8_unorm);
  // Covers the top level alone: a row of 64 texels grows from 256 to 512 bytes, so 64 rows add
  // 16384 bytes. The two smaller levels are not counted.
  EXPECT_EQ(info->size_delta, 64u * 512 - 64u * 256);
  EXPECT_EQ(res::upgrade::GetDeviceData(d)->all_complete, 1);
  // The fallback goes with its texture.
  Devices::DestroyResource(d, a);
  EXPECT_EQ(d->Resources().count(info->fallback.handle), 0u) << ::testing::PrintToString(Logs(4));
}

// A back buffer never takes a decision that a failed creation left on the thread.
TEST_F(TrackingTest, BackBuffersTakeNoPendingDecision) {
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  res::UpgradeTarget t;
  t.match_on_init_fix_views = 0;
  t.ignore_size = 1;
  ASSERT_TRUE(res::upgrade::SetSwapchainUpgradeTargets(d, &t, 1));
  // Makes the next creation fail after the upgrade has already decided on it. With no resource to
  // initialise, nothing consumes that decision, and the swap chain is then created on the same
  // thread.
  d->failures().create_resource.Arm(1);
  EXPECT_EQ(Devices::CreateResource(d, Texture(8, 8)).handle, 0u);
  sim::Swapchain* s = Devices::CreateSwapchain(d, Devices::DefaultSwapchainDesc(64, 64), kWindow);
  EXPECT_EQ(Record(s->get_back_buffer(0))->upgraded, 0);
  EXPECT_EQ(Record(s->get_back_buffer(0))->upgrade_target, nullptr);
}

// Swap chains made and destroyed on two threads at once on one device.
TEST_F(TrackingTest, SwapchainsOnTwoThreads) {
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  // Each thread has its own window, but both share the device, so creation and destruction contend
  // for the same device data.
  auto work = [d](uintptr_t window) {
    for (int i = 0; i < 50; ++i) {
      sim::Swapchain* s =
          Devices::CreateSwapchain(d, Devices::DefaultSwapchainDesc(64, 64), reinterpret_cast<void*>(window));
      Devices::DestroySwapchain(s);
    }
  };
  std::thread a(work, 0x1000), b(work, 0x2000);
  a.join();
  b.join();
  // Read after both joins, so no thread is still writing. With every swap chain gone, the stored
  // back buffer description must be back to its unknown type.
  auto* data = utils::swapchain::GetDeviceData(d);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->back_buffer_desc.type, resource_type::unknown);
}

// In clone mode the upgrade's actions serve every draw kind but plain dispatches, for any
// shader, under its own owner, and its detach takes them away again; without clone mode
// it registers none.
TEST(UpgradeActionsTest, CloneModeRegistersDrawKindActions) {
  namespace ca = utils::command_action;
  // Both switches are process-wide globals. They are saved here and put back at the end so that
  // other tests see the values they started with.
  const bool saved_cloning = mods::swapchain::use_resource_cloning;
  const bool saved_views_only = res::upgrade::clone_views_only;
  struct Case {
    std::uint32_t bit;
    ca::ActionFunction callback;
  };
  const Case kRegistered[] = {{ca::kDraw, &res::upgrade::OnCommandAction},
                              {ca::kDrawIndexed, &res::upgrade::OnCommandAction},
                              {ca::kDrawOrDispatchIndirect, &res::upgrade::OnIndirectCommandAction},
                              {ca::kDispatchMesh, &res::upgrade::OnCommandAction}};
  for (const bool views_only : {false, true}) {
    SCOPED_TRACE(views_only ? "clone_views_only" : "clone mode");
    sim::StartProcess();
    // The switches are set before the attach because that is when the upgrade decides whether to
    // register its actions.
    mods::swapchain::use_resource_cloning = true;
    res::upgrade::clone_views_only = views_only;
    mods::swapchain::Attach(DLL_PROCESS_ATTACH, nullptr);
    ca::CommandActionPayload* p = ca::Payload();
    if (views_only) {
      // With nothing registered the payload may not exist at all, so a null pointer is as good as
      // an empty table.
      EXPECT_TRUE(p == nullptr || p->wildcard.size() == 0);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->wildcard.size(), 4u);
      EXPECT_EQ(p->wildcard.FindUnlocked(ca::kDispatch), nullptr);
      for (const Case& c : kRegistered) {
        SCOPED_TRACE(c.bit);
        const base::Vector<ca::ActionCallback>* v = p->wildcard.FindUnlocked(c.bit);
        ASSERT_NE(v, nullptr);
        // Exactly one entry per draw kind. Leftovers from an earlier attach or a double
        // registration would make it two.
        ASSERT_EQ(v->size(), 1u);
        EXPECT_EQ((*v)[0].action, c.bit);
        EXPECT_EQ((*v)[0].callback, c.callback);
        EXPECT_EQ((*v)[0].mask, 0x1Bu);
        EXPECT_EQ((*v)[0].data, 0u);
        EXPECT_NE((*v)[0].owner, 0u);
      }
    }
    mods::swapchain::Attach(DLL_PROCESS_DETACH, nullptr);
    // Fetched again because the detach may have released the payload that the old pointer refers
    // to.
    if ((p = ca::Payload()) != nullptr) {
      EXPECT_EQ(p->wildcard.size(), 0u);
    }
  }
  mods::swapchain::use_resource_cloning = saved_cloning;
  res::upgrade::clone_views_only = saved_views_only;
  sim::StartProcess();
}

}  // namespace
}  // namespace talvex
