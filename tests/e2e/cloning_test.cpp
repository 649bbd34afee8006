// Back-buffer clones through the built module: the test gives a back buffer's record a clone
// target and clone_active, as the swap-chain mod does at init_swapchain, and drives the
// game's binds, passes, clears, descriptor updates, barriers and destroys through the host.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "e2e/clone_helpers.h"
#include "e2e/sim_fixture.h"
#include "frame/cross_addon.h"
#include "sim/host/devices.h"
#include "sim/host/trace_text.h"
#include "utils/resource/resource.h"
#include "utils/resource/upgrade_target.h"

namespace talvex::testing {
namespace {

using namespace reshade::api;
using reshade::addon_event;
using sim::Devices;
using sim::Host;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace res = utils::resource;

void* const kWindow = reinterpret_cast<void*>(0x1000);

// A back buffer with its view, ready to be cloned, and a command list recording nothing yet.
struct Scene {
  sim::Device* device;
  sim::CommandList* list;
  resource buffer;
  resource_view rtv;
};

class CloningTest : public SimTest {
 protected:
  void SetUp() override {
    Start();
    module_ = Load();
    ASSERT_NE(module_, nullptr);
    tables_ = FindTables();
    ASSERT_NE(tables_, nullptr);
  }

  // ResourceUtil's tables, found as every module of the framework finds them.
  static res::SharedData* FindTables() {
    return static_cast<res::SharedData*>(FindStorePayload(utils::cross_addon::kResourceStore));
  }

  res::ResourceInfo& Record(resource r) {
    res::ResourceInfo* info = tables_->resources.find(r.handle);
    EXPECT_NE(info, nullptr);
    return *info;
  }
  res::ViewInfo& Record(resource_view v) {
    res::ViewInfo* info = tables_->views.find(v.handle);
    EXPECT_NE(info, nullptr);
    return *info;
  }
  void GiveCloneTarget(resource r, res::UpgradeTarget* target = nullptr) {
    tables_->resources.modify_if(r.handle, [&](res::ResourceInfo& info) {
      info.clone_target = target != nullptr ? target : &target_;
      info.clone_active = 1;
    });
  }

  Scene BackBuffer(device_api api) {
    Scene s{};
    s.device = Devices::CreateDevice(api);
    sim::Swapchain* chain = Devices::CreateSwapchain(s.device, Devices::DefaultSwapchainDesc(64, 64), kWindow);
    s.buffer = chain->get_back_buffer(0);
    GiveCloneTarget(s.buffer);
    s.rtv = Devices::CreateResourceView(s.device, s.buffer, resource_usage::render_target,
                                        ViewDesc(format::r8g8b8a8_unorm));
    s.list = Devices::CreateCommandList(s.device);
    return s;
  }

  static void Bind(sim::CommandList* l, resource_view rtv, resource_view dsv) {
    Devices::Issue<addon_event::bind_render_targets_and_depth_stencil>(
        l, &command_list::bind_render_targets_and_depth_stencil, 1u, static_cast<const resource_view*>(&rtv), dsv);
  }
  static std::string BindText(resource_view rtv, resource_view dsv) {
    return "bind_render_targets_and_depth_stencil(1, [" + H(rtv) + "], " + H(dsv) + ")";
  }
  static size_t AddonCount(sim::Device* d, const std::string& kind) {
    size_t n = 0;
    for (const auto& [handle, k] : d->AddonObjects()) n += k == kind;
    return n;
  }

  HMODULE module_ = nullptr;
  res::SharedData* tables_ = nullptr;
  res::UpgradeTarget target_;
};

// The first bind makes the clone and its view and binds them: on Vulkan by rewriting the
// host's array, elsewhere by a second bind (without a depth-stencil view on OpenGL). Later
// binds make nothing.
TEST_F(CloningTest, FirstBindMakesTheCloneAndLaterBindsReuseIt) {
  struct Case {
    device_api api;
    bool rebinds;
    bool keeps_dsv;
  };
  const Case kCases[] = {{device_api::d3d11, true, true}, {device_api::vulkan, false, true},
                         {device_api::opengl, true, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.api));
    Scene s = BackBuffer(c.api);
    const resource_view dsv{0x77};
    Bind(s.list, s.rtv, dsv);
    const resource clone = Record(s.buffer).clone;
    const resource_view clone_view = Record(s.rtv).clone;
    ASSERT_NE(clone.handle, 0u);
    ASSERT_NE(clone_view.handle, 0u);
    EXPECT_EQ(s.device->Resources().at(clone.handle).desc.texture.format, format::r16g16b16a16_float);
    EXPECT_EQ(s.device->Views().at(clone_view.handle).resource, clone);
    EXPECT_EQ(Record(clone).is_clone, 1);
    EXPECT_EQ(Record(clone).fallback, s.buffer);
    EXPECT_EQ(Record(clone_view).original_view, s.rtv);
    const std::string rebind = BindText(clone_view, c.keeps_dsv ? dsv : resource_view{0});
    if (c.rebinds)
      EXPECT_THAT(s.list->Calls(), ElementsAre(BindText(s.rtv, dsv), rebind));
    else
      EXPECT_THAT(s.list->Calls(), ElementsAre(rebind));

    s.list->ClearCalls();
    Bind(s.list, s.rtv, dsv);
    EXPECT_EQ(AddonCount(s.device, "resource"), 1u);
    EXPECT_EQ(AddonCount(s.device, "view"), 1u);
    EXPECT_EQ(s.list->Calls().back(), rebind);
    // A view without a clone target is bound as it is.
    const resource plain = Devices::CreateResource(s.device, Texture(8, 8));
    const resource_view plain_view =
        Devices::CreateResourceView(s.device, plain, resource_usage::render_target, ViewDesc(format::r8g8b8a8_unorm));
    s.list->ClearCalls();
    Bind(s.list, plain_view, dsv);
    EXPECT_THAT(s.list->Calls(), ElementsAre(BindText(plain_view, dsv)));
  }
}

// A clone or clone view that the device cannot make: the line, the game's bind as it was,
// and the next bind tries again.
TEST_F(CloningTest, AFailedCloneIsLoggedAndTheBindGoesOnUnredirected) {
  struct Case {
    const char* name;
    bool view;
  };
  for (const Case c : {Case{"resource", false}, Case{"view", true}}) {
    SCOPED_TRACE(c.name);
    Scene s = BackBuffer(device_api::d3d11);
    (c.view ? s.device->failures().create_resource_view : s.device->failures().create_resource).Arm(1);
    Host::Get().ClearTrace();
    Bind(s.list, s.rtv, {0});
    EXPECT_THAT(s.list->Calls(), ElementsAre(BindText(s.rtv, {0})));
    std::vector<std::string> errors;
    for (const sim::LogEntry& e : Host::Get().Logs())
      if (e.level == 1) errors.push_back(e.text);
    const std::string expected =
        c.view ? "utils::resource::upgrade::CloneResourceView(Failed to clone view: " + H(s.rtv) +
                     ", original resource: " + H(s.buffer) +
                     ", new usage: render_target, new format: r16g16b16a16_float, new type: texture_2d)"
               : "utils::resource::cloning::CloneResource(Failed to clone: " + H(s.buffer) + ")";
    EXPECT_THAT(errors, ElementsAre(expected));
    s.list->ClearCalls();
    Bind(s.list, s.rtv, {0});
    ASSERT_NE(Record(s.rtv).clone.handle, 0u);
    EXPECT_EQ(s.list->Calls().back(), BindText(Record(s.rtv).clone, {0}));
    EXPECT_EQ(AddonCount(s.device, "resource"), 1u);
  }
}

// A pass that begins on the back buffer runs there until its first draw, which ends it and
// begins it again on the clone; a clear right after the begin re-opens it first and clears
// the clone, the application's clear following except on Vulkan, where a clear with
// rectangles is not redirected at all.
TEST_F(CloningTest, RenderPassesReopenOnTheCloneBeforeTheirFirstDrawOrClear) {
  for (device_api api : {device_api::d3d11, device_api::vulkan, device_api::opengl}) {
    SCOPED_TRACE(static_cast<int>(api));
    Scene s = BackBuffer(api);
    const render_pass_render_target_desc target{s.rtv, render_pass_load_op::load, render_pass_store_op::store, {}};
    const render_pass_depth_stencil_desc depth{{0x78}, {}, {}, {}, {}, 1.0f, 0};
    auto begin = [&] {
      Devices::Issue<addon_event::begin_render_pass>(s.list, &command_list::begin_render_pass, 1u, &target, &depth);
    };
    begin();
    const resource_view clone_view = Record(s.rtv).clone;
    ASSERT_NE(clone_view.handle, 0u);
    const std::vector<std::string> opened = s.list->Calls();
    ASSERT_EQ(opened.size(), 1u);
    const std::string reopened = opened[0].substr(0, opened[0].find(H(s.rtv))) + H(clone_view) +
                                 opened[0].substr(opened[0].find(H(s.rtv)) + H(s.rtv).size());
    Devices::Issue<addon_event::draw>(s.list, &command_list::draw, 3u, 1u, 0u, 0u);
    Devices::Issue<addon_event::draw>(s.list, &command_list::draw, 3u, 1u, 0u, 0u);
    EXPECT_THAT(s.list->Calls(), ElementsAre(opened[0], "end_render_pass()", reopened, "draw(3, 1, 0, 0)",
                                             "draw(3, 1, 0, 0)"));

    s.list->ClearCalls();
    begin();
    const float color[4] = {0.5f, 0, 0, 1};
    Devices::Issue<addon_event::clear_render_target_view>(s.list, &command_list::clear_render_target_view, s.rtv,
                                                          color, 0u, static_cast<const rect*>(nullptr));
    const std::string clear_clone = "clear_render_target_view(" + H(clone_view) + ", [0.5, 0, 0, 1], 0, null)";
    const std::string clear_own = "clear_render_target_view(" + H(s.rtv) + ", [0.5, 0, 0, 1], 0, null)";
    if (api == device_api::vulkan)
      EXPECT_THAT(s.list->Calls(), ElementsAre(opened[0], "end_render_pass()", reopened, clear_clone));
    else
      EXPECT_THAT(s.list->Calls(), ElementsAre(opened[0], "end_render_pass()", reopened, clear_clone, clear_own));

    // An ended pass re-opens nothing.
    Devices::Issue<addon_event::end_render_pass>(s.list, &command_list::end_render_pass);
    s.list->ClearCalls();
    const rect area{0, 0, 4, 4};
    Devices::Issue<addon_event::clear_render_target_view>(s.list, &command_list::clear_render_target_view, s.rtv,
                                                          color, 1u, &area);
    if (api == device_api::vulkan) {
      ASSERT_EQ(s.list->Calls().size(), 1u);
      EXPECT_NE(s.list->Calls()[0].find(H(s.rtv)), std::string::npos);
    } else {
      ASSERT_EQ(s.list->Calls().size(), 2u);
      EXPECT_NE(s.list->Calls()[0].find(H(clone_view)), std::string::npos);
    }
  }
}

// More targets than fit on the stack go through the thread's own array: the back buffer's
// view, last of ten, is replaced in the rebind (the host's array on Vulkan) and in the pass
// re-opened at the first draw; the other nine stay as the game gave them.
TEST_F(CloningTest, TenTargetsAreRedirectedLikeOne) {
  for (device_api api : {device_api::d3d11, device_api::vulkan}) {
    SCOPED_TRACE(static_cast<int>(api));
    Scene s = BackBuffer(api);
    resource_view views[10];
    render_pass_render_target_desc targets[10] = {};
    for (int i = 0; i < 10; ++i) {
      views[i] = i == 9 ? s.rtv
                        : Devices::CreateResourceView(s.device, Devices::CreateResource(s.device, Texture(8, 8)),
                                                      resource_usage::render_target, ViewDesc(format::r8g8b8a8_unorm));
      targets[i].view = views[i];
    }
    auto list_of = [](const resource_view* v, resource_view last) {
      std::string text;
      for (int i = 0; i < 10; ++i) text += (i == 0 ? "" : ", ") + H(i == 9 ? last : v[i]);
      return text;
    };
    Devices::Issue<addon_event::bind_render_targets_and_depth_stencil>(
        s.list, &command_list::bind_render_targets_and_depth_stencil, 10u, static_cast<const resource_view*>(views),
        resource_view{0});
    const resource_view clone_view = Record(s.rtv).clone;
    ASSERT_NE(clone_view.handle, 0u);
    const std::string rebind =
        "bind_render_targets_and_depth_stencil(10, [" + list_of(views, clone_view) + "], " + H(uint64_t{0}) + ")";
    EXPECT_EQ(s.list->Calls().back(), rebind);
    EXPECT_EQ(s.list->Calls().size(), api == device_api::vulkan ? 1u : 2u);
    EXPECT_EQ(views[9], s.rtv);

    s.list->ClearCalls();
    Devices::Issue<addon_event::begin_render_pass>(s.list, &command_list::begin_render_pass, 10u,
                                                   static_cast<const render_pass_render_target_desc*>(targets),
                                                   static_cast<const render_pass_depth_stencil_desc*>(nullptr));
    Devices::Issue<addon_event::draw>(s.list, &command_list::draw, 3u, 1u, 0u, 0u);
    const std::vector<std::string> calls = s.list->Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1], "end_render_pass()");
    std::string reopened = calls[0];
    reopened.replace(reopened.rfind(H(s.rtv)), H(s.rtv).size(), H(clone_view));
    EXPECT_EQ(calls[2], reopened);
  }
}

// A uint clear of a float view's existing clone becomes a float clear of the same numbers;
// of an integer view's clone, the same uint clear; with no clone yet nothing is added.
TEST_F(CloningTest, UnorderedAccessUintClearsFollowTheViewsOwnFormat) {
  sim::Device* d = Devices::CreateDevice(device_api::d3d11);
  sim::CommandList* l = Devices::CreateCommandList(d);
  // Each view of its resource's own format family, so that the upgrade keeps the view's format.
  const resource float_texture = Devices::CreateResource(d, Texture(8, 8, format::r16g16b16a16_float));
  const resource unorm_texture = Devices::CreateResource(d, Texture(8, 8));
  GiveCloneTarget(float_texture);
  GiveCloneTarget(unorm_texture);
  const resource_view float_view = Devices::CreateResourceView(d, float_texture, resource_usage::unordered_access,
                                                               ViewDesc(format::r16g16b16a16_float));
  const resource_view uint_view =
      Devices::CreateResourceView(d, unorm_texture, resource_usage::unordered_access, ViewDesc(format::r8g8b8a8_uint));
  ASSERT_EQ(Record(uint_view).desc.format, format::r8g8b8a8_uint);
  const uint32_t values[4] = {1, 2, 3, 4};
  auto clear_uint = [&](resource_view v) {
    l->ClearCalls();
    Devices::Issue<addon_event::clear_unordered_access_view_uint>(
        l, &command_list::clear_unordered_access_view_uint, v, values, 0u, static_cast<const rect*>(nullptr));
    return l->Calls();
  };
  EXPECT_THAT(clear_uint(float_view),
              ElementsAre("clear_unordered_access_view_uint(" + H(float_view) + ", [1, 2, 3, 4], 0, null)"));
  EXPECT_EQ(Record(float_view).clone.handle, 0u);
  // A float clear makes the clones.
  const float zero[4] = {};
  for (resource_view v : {float_view, uint_view})
    Devices::Issue<addon_event::clear_unordered_access_view_float>(
        l, &command_list::clear_unordered_access_view_float, v, zero, 0u, static_cast<const rect*>(nullptr));
  const resource_view float_clone = Record(float_view).clone, uint_clone = Record(uint_view).clone;
  ASSERT_NE(float_clone.handle, 0u);
  ASSERT_NE(uint_clone.handle, 0u);
  EXPECT_THAT(clear_uint(float_view),
              ElementsAre("clear_unordered_access_view_float(" + H(float_clone) + ", [1, 2, 3, 4], 0, null)",
                          "clear_unordered_access_view_uint(" + H(float_view) + ", [1, 2, 3, 4], 0, null)"));
  EXPECT_THAT(clear_uint(uint_view),
              ElementsAre("clear_unordered_access_view_uint(" + H(uint_clone) + ", [1, 2, 3, 4], 0, null)",
                          "clear_unordered_access_view_uint(" + H(uint_view) + ", [1, 2, 3, 4], 0, null)"));
}

// A barrier from state 0 is repeated for the clone only on Vulkan; a resource named twice in
// one barrier is looked up once and repeated twice.
TEST_F(CloningTest, BarriersAreRepeatedForTheClone) {
  for (device_api api : {device_api::d3d11, device_api::vulkan}) {
    SCOPED_TRACE(static_cast<int>(api));
    Scene s = BackBuffer(api);
    Bind(s.list, s.rtv, {0});
    const resource clone = Record(s.buffer).clone;
    ASSERT_NE(clone.handle, 0u);
    const resource other = Devices::CreateResource(s.device, Texture(8, 8));
    const resource three[3] = {s.buffer, other, s.buffer};
    const resource_usage from[3] = {resource_usage::undefined, resource_usage::render_target,
                                    resource_usage::render_target};
    const resource_usage to[3] = {resource_usage::render_target, resource_usage::shader_resource,
                                  resource_usage::present};
    s.list->ClearCalls();
    Devices::Issue<addon_event::barrier>(s.list, static_cast<void (command_list::*)(uint32_t, const resource*,
                                                                                     const resource_usage*,
                                                                                     const resource_usage*)>(
                                                      &command_list::barrier),
                                         3u, static_cast<const resource*>(three),
                                         static_cast<const resource_usage*>(from), static_cast<const resource_usage*>(to));
    const std::vector<std::string> calls = s.list->Calls();
    ASSERT_EQ(calls.size(), 2u);
    if (api == device_api::vulkan)
      EXPECT_EQ(calls[1], "barrier(2, [" + H(clone) + ", " + H(clone) + "], [0x0, 0x4], [0x4, 0x80000804])");
    else
      EXPECT_EQ(calls[1], "barrier(1, [" + H(clone) + "], [0x4], [0x80000804])");
  }
}

// Of three updates only the second names the back buffer's view: the device gets one call
// with all three, the second with the clone view, and the application's is skipped. A push
// goes as the game made it and is pushed again with the clone.
TEST_F(CloningTest, DescriptorUpdatesAndPushesTakeCloneViews) {
  Scene s = BackBuffer(device_api::vulkan);
  const resource_view srv =
      Devices::CreateResourceView(s.device, s.buffer, resource_usage::shader_resource, ViewDesc(format::r8g8b8a8_unorm));
  const resource other = Devices::CreateResource(s.device, Texture(8, 8));
  const resource_view other_view =
      Devices::CreateResourceView(s.device, other, resource_usage::shader_resource, ViewDesc(format::r8g8b8a8_unorm));
  static const descriptor_range range = {0, 0, 0, 8, shader_stage::pixel, 8,
                                         descriptor_type::texture_shader_resource_view};
  pipeline_layout_param p{};
  p.type = pipeline_layout_param_type::descriptor_table;
  p.descriptor_table = {1, &range};
  const pipeline_layout layout = Devices::CreatePipelineLayout(s.device, 1, &p);
  descriptor_table tables[3];
  ASSERT_TRUE(s.device->allocate_descriptor_tables(3, layout, 0, tables));
  const resource_view views[3] = {other_view, srv, other_view};
  descriptor_table_update updates[3];
  for (int i = 0; i < 3; ++i)
    updates[i] = {tables[i], 0, 0, 1, descriptor_type::texture_shader_resource_view, &views[i]};
  EXPECT_FALSE(Devices::UpdateDescriptorTables(s.device, 3, updates));
  const resource_view clone_view = Record(srv).clone;
  ASSERT_NE(clone_view.handle, 0u);
  auto shown = s.device->DescriptorTables();
  const std::pair<uint32_t, uint32_t> slot{0, 0};
  EXPECT_EQ(shown.at(tables[0].handle).descriptors.at(slot).value[0], other_view.handle);
  EXPECT_EQ(shown.at(tables[1].handle).descriptors.at(slot).value[0], clone_view.handle);
  EXPECT_EQ(shown.at(tables[2].handle).descriptors.at(slot).value[0], other_view.handle);
  // The application's descriptors are its own still.
  EXPECT_EQ(views[1], srv);

  // Two updates replaced in one call, the second longer than the thread's array so far: each
  // keeps its own descriptors once the array has grown.
  const resource_view first[1] = {srv};
  const resource_view third[3] = {other_view, srv, other_view};
  const descriptor_table_update both[3] = {
      {tables[0], 0, 0, 1, descriptor_type::texture_shader_resource_view, first},
      {tables[1], 0, 0, 1, descriptor_type::texture_shader_resource_view, &other_view},
      {tables[2], 0, 0, 3, descriptor_type::texture_shader_resource_view, third}};
  EXPECT_FALSE(Devices::UpdateDescriptorTables(s.device, 3, both));
  shown = s.device->DescriptorTables();
  EXPECT_EQ(shown.at(tables[0].handle).descriptors.at(slot).value[0], clone_view.handle);
  EXPECT_EQ(shown.at(tables[1].handle).descriptors.at(slot).value[0], other_view.handle);
  for (uint32_t i = 0; i < 3; ++i)
    EXPECT_EQ(shown.at(tables[2].handle).descriptors.at({0, i}).value[0], i == 1 ? clone_view.handle : other_view.handle)
        << i;

  // A push of sampler and view pairs is followed by one with the clone view.
  const sampler_with_resource_view pairs[2] = {{{0x5}, srv}, {{0x6}, other_view}};
  const descriptor_table_update push{{0}, 0, 0, 2, descriptor_type::sampler_with_resource_view, pairs};
  Devices::Issue<addon_event::push_descriptors>(s.list, &command_list::push_descriptors, shader_stage::pixel, layout,
                                                0u, push);
  const std::vector<std::string> calls = s.list->Calls();
  ASSERT_EQ(calls.size(), 2u);
  std::string expected = calls[0];
  expected.replace(expected.find(H(srv)), H(srv).size(), H(clone_view));
  EXPECT_EQ(calls[1], expected);
  EXPECT_NE(calls[0].find(H(other_view)), std::string::npos);
}

// A resource with a clone, clone views and a fallback: its views' clone views go with them,
// its clone and fallback with it, every record marked destroyed, and its live views lose
// clone_active. OpenGL marks the records and destroys nothing through the device.
TEST_F(CloningTest, ClonesGoWithTheirSources) {
  for (device_api api : {device_api::d3d11, device_api::vulkan, device_api::opengl}) {
    SCOPED_TRACE(static_cast<int>(api));
    sim::Device* d = Devices::CreateDevice(api);
    sim::CommandList* l = Devices::CreateCommandList(d);
    const resource r = Devices::CreateResource(d, Texture(16, 16));
    resource fallback{0};
    ASSERT_TRUE(d->create_resource(Texture(16, 16), nullptr, resource_usage::general, &fallback));
    GiveCloneTarget(r);
    tables_->resources.modify_if(r.handle, [&](res::ResourceInfo& info) { info.fallback = fallback; });
    const resource_view rtv =
        Devices::CreateResourceView(d, r, resource_usage::render_target, ViewDesc(format::r8g8b8a8_unorm));
    const resource_view srv =
        Devices::CreateResourceView(d, r, resource_usage::shader_resource, ViewDesc(format::r8g8b8a8_unorm));
    Bind(l, rtv, {0});
    const resource clone = Record(r).clone;
    const resource_view clone_view = Record(rtv).clone;
    ASSERT_NE(clone.handle, 0u);
    ASSERT_NE(clone_view.handle, 0u);
    EXPECT_EQ(Record(srv).clone_active, 1);
    EXPECT_NE(Record(clone).size_delta, 0u);

    Devices::DestroyResourceView(d, rtv);
    EXPECT_EQ(Record(clone_view).destroyed, 1);
    Devices::DestroyResource(d, r);
    EXPECT_EQ(Record(clone).destroyed, 1);
    EXPECT_EQ(Record(r).size_delta, 0u);
    EXPECT_EQ(Record(srv).clone_active, 0);
    const bool kept = api == device_api::opengl;
    EXPECT_EQ(d->Views().count(clone_view.handle), kept ? 1u : 0u);
    EXPECT_EQ(d->Resources().count(clone.handle), kept ? 1u : 0u);
    EXPECT_EQ(d->Resources().count(fallback.handle), kept ? 1u : 0u);
    EXPECT_THAT(d->Errors(), IsEmpty());
  }
}

// Two threads binding the back buffer for the first time at once, both past the lookup and
// into create_resource: one clone survives, the other is destroyed, and both lists bind
// the same clone view.
TEST_F(CloningTest, TwoThreadsMakeOneClone) {
  Scene s = BackBuffer(device_api::d3d11);
  sim::CommandList* second = Devices::CreateCommandList(s.device);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  s.device->set_create_resource_gate([&] {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // Each thread waits for the other; a lone thread goes on after the timeout.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 2; });
  });
  std::thread a([&] { Bind(s.list, s.rtv, {0}); });
  std::thread b([&] { Bind(second, s.rtv, {0}); });
  a.join();
  b.join();
  s.device->set_create_resource_gate(nullptr);
  EXPECT_EQ(arrived, 2);
  const resource clone = Record(s.buffer).clone;
  const resource_view clone_view = Record(s.rtv).clone;
  ASSERT_NE(clone_view.handle, 0u);
  EXPECT_EQ(AddonCount(s.device, "resource"), 1u);
  EXPECT_EQ(AddonCount(s.device, "view"), 1u);
  EXPECT_EQ(s.device->Views().at(clone_view.handle).resource, clone);
  EXPECT_EQ(s.list->Calls().back(), BindText(clone_view, {0}));
  EXPECT_EQ(second->Calls().back(), BindText(clone_view, {0}));
  EXPECT_THAT(s.device->Errors(), IsEmpty());
}

// On Direct3D 12 a view of a resource whose clone target is an initialisation target shows
// the clone through a descriptor copy, its host record untouched; a view of usage 0x404 is
// not fast-cloned, and no bind is redirected.
TEST_F(CloningTest, Direct3D12ViewsShowTheCloneThroughACopiedDescriptor) {
  sim::Device* d = Devices::CreateDevice(device_api::d3d12);
  d->set_name("D");
  sim::CommandList* l = Devices::CreateCommandList(d);
  res::UpgradeTarget init_target;
  init_target.match_on_init = 1;
  const resource r = Devices::CreateResource(d, Texture(16, 16));
  tables_->resources.modify_if(r.handle, [&](res::ResourceInfo& info) { info.clone_target = &init_target; });
  Devices::SetTracing(true);
  Host::Get().ClearTrace();
  const resource_view rtv =
      Devices::CreateResourceView(d, r, resource_usage::render_target, ViewDesc(format::r8g8b8a8_unorm));
  const resource clone = Record(r).clone;
  const resource_view clone_view = Record(rtv).clone;
  ASSERT_NE(clone.handle, 0u);
  ASSERT_NE(clone_view.handle, 0u);
  EXPECT_EQ(d->Resources().at(clone.handle).desc.texture.format, format::r16g16b16a16_float);
  EXPECT_EQ(d->ShownResource(rtv), clone);
  EXPECT_EQ(d->Views().at(rtv.handle).resource, r);
  EXPECT_EQ(Record(r).clone_active, 1);
  EXPECT_GE(IndexOf(Trace(), "dev\tD\tnative CopyDescriptorsSimple(1, " + H(rtv) + ", " + H(clone_view) + ", rtv)\tvoid"),
            0)
      << ::testing::PrintToString(Trace());

  const resource_view odd = Devices::CreateResourceView(
      d, r, resource_usage::render_target | resource_usage::copy_dest, ViewDesc(format::r8g8b8a8_unorm));
  EXPECT_EQ(Record(odd).clone.handle, 0u);
  EXPECT_EQ(d->ShownResource(odd), r);
  l->ClearCalls();
  Bind(l, rtv, {0});
  EXPECT_THAT(l->Calls(), ElementsAre(BindText(rtv, {0})));

  // A clone the device cannot make: both lines, and the view keeps its own descriptor.
  const resource lone = Devices::CreateResource(d, Texture(16, 16));
  tables_->resources.modify_if(lone.handle, [&](res::ResourceInfo& info) { info.clone_target = &init_target; });
  d->failures().create_resource.Arm(1);
  Host::Get().ClearTrace();
  const resource_view lone_view =
      Devices::CreateResourceView(d, lone, resource_usage::shader_resource, ViewDesc(format::r8g8b8a8_unorm));
  std::vector<std::string> lines;
  for (const sim::LogEntry& e : Host::Get().Logs())
    if (e.level <= 2) lines.push_back(std::to_string(e.level) + " " + e.text);
  EXPECT_THAT(lines, ElementsAre("1 utils::resource::cloning::CloneResource(Failed to clone: " + H(lone) + ")",
                                 "2 utils::resource::upgrade::OnInitResourceView(failed d3d12 fast clone, resource: " +
                                     H(lone) + ", view: " + H(lone_view) +
                                     ", usage: shader_resource, desc type: texture_2d, desc format: r8g8b8a8_unorm)"));
  EXPECT_EQ(d->ShownResource(lone_view), lone);
  EXPECT_EQ(IndexOf(Trace(), "dev\tD\tnative CopyDescriptorsSimple"), -1);

  // A back buffer's clone starts as a render target: the game's barriers move only the back
  // buffer, while it draws into the clone through its copied descriptor.
  sim::Swapchain* chain = Devices::CreateSwapchain(d, Devices::DefaultSwapchainDesc(64, 64), kWindow);
  const resource buffer = chain->get_back_buffer(0);
  tables_->resources.modify_if(buffer.handle, [&](res::ResourceInfo& info) { info.clone_target = &init_target; });
  const resource_view buffer_view =
      Devices::CreateResourceView(d, buffer, resource_usage::render_target, ViewDesc(format::r8g8b8a8_unorm));
  const resource buffer_clone = Record(buffer).clone;
  ASSERT_NE(buffer_clone.handle, 0u);
  EXPECT_EQ(d->Resources().at(buffer_clone.handle).initial_state, resource_usage::render_target);
  EXPECT_EQ(d->ShownResource(buffer_view), buffer_clone);
}

// Two copies of the module: the leader's handlers alone are registered and only its hooks
// queue, so a destroyed source's clone is destroyed once and its line written once.
TEST_F(CloningTest, OnlyTheLeadersHooksAct) {
  HMODULE second = Load("talvex-duskmere-b.so");
  ASSERT_NE(second, nullptr);
  for (addon_event ev : {addon_event::bind_render_targets_and_depth_stencil, addon_event::barrier,
                         addon_event::init_command_list}) {
    std::vector<std::string> holders;
    for (const auto& r : Host::Get().Registrations(ev)) holders.push_back(r.module);
    // Other utilities of the first copy hold some of these events too; the second holds none.
    EXPECT_THAT(holders, ::testing::Contains(std::string(kModuleName))) << reshade::addon_event_name(ev);
    EXPECT_THAT(holders, ::testing::Not(::testing::Contains(std::string("talvex-duskmere-b.so"))))
        << reshade::addon_event_name(ev);
  }
  Scene s = BackBuffer(device_api::d3d11);
  const resource r = Devices::CreateResource(s.device, Texture(16, 16));
  GiveCloneTarget(r);
  const resource_view rtv =
      Devices::CreateResourceView(s.device, r, resource_usage::render_target, ViewDesc(format::r8g8b8a8_unorm));
  Bind(s.list, rtv, {0});
  const resource clone = Record(r).clone;
  ASSERT_NE(clone.handle, 0u);
  // A proxy makes the destroy hook say so: once, from the leader.
  tables_->resources.modify_if(r.handle, [](res::ResourceInfo& info) { info.proxy_resource = 0x99; });
  Devices::DestroyResourceView(s.device, rtv);
  Devices::DestroyResource(s.device, r);
  EXPECT_EQ(s.device->Resources().count(clone.handle), 0u);
  EXPECT_THAT(s.device->Errors(), IsEmpty());
  std::vector<std::string> lines;
  for (const sim::LogEntry& e : Host::Get().Logs())
    if (e.text.rfind("utils::resource::upgrade::OnDestroyResource(", 0) == 0)
      lines.push_back(e.module + " " + std::to_string(e.level) + " " + e.text);
  EXPECT_THAT(lines, ElementsAre(std::string(kModuleName) +
                                 " 2 utils::resource::upgrade::OnDestroyResource(destroy proxy resource, resource: " +
                                 H(r) + ", proxy: " + H(uint64_t{0x99}) + ")"));
}

}  // namespace
}  // namespace talvex::testing
