// Direct3D 12 resource states as the simulated host follows them on a device without a
// renderer: in recording order over all lists, back buffers starting in present.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/host/devices.h"
#include "sim/host/trace_text.h"
#include "sim/process/simulation.h"

namespace talvex {
namespace {

using namespace reshade::api;
using sim::Devices;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

void* const kWindow = reinterpret_cast<void*>(0x2100);

std::string H(uint64_t h) {
  return sim::Hex(h, 16);
}

resource_view_desc ViewDesc(format f) {
  resource_view_desc v{};
  v.type = resource_view_type::texture_2d;
  v.format = f;
  v.texture = {0, 1, 0, 1};
  return v;
}

// A back buffer with a view, a texture made as a render target with a target view and a
// shader-resource view in a table bound for the graphics stages.
struct Frame {
  sim::Device* device;
  sim::CommandList* list;
  sim::Swapchain* chain;
  resource buffer;
  resource_view buffer_rtv;
  resource texture;
  resource_view texture_rtv;
  descriptor_table table;
  pipeline_layout layout;
};

class SimD3D12StatesTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::StartProcess(); }
  void TearDown() override { sim::StartProcess(); }

  static Frame Make(device_api api = device_api::d3d12) {
    Frame f{};
    f.device = Devices::CreateDevice(api);
    f.list = Devices::CreateCommandList(f.device);
    f.chain = Devices::CreateSwapchain(f.device, Devices::DefaultSwapchainDesc(16, 16), kWindow);
    f.buffer = f.chain->get_back_buffer(0);
    f.buffer_rtv = Devices::CreateResourceView(f.device, f.buffer, resource_usage::render_target,
                                               ViewDesc(format::r8g8b8a8_unorm));
    resource_desc d{};
    d.type = resource_type::texture_2d;
    d.texture = {16, 16, 1, 1, format::r16g16b16a16_float, 1};
    d.usage = resource_usage::render_target | resource_usage::shader_resource;
    f.texture = Devices::CreateResource(f.device, d, nullptr, resource_usage::render_target);
    f.texture_rtv = Devices::CreateResourceView(f.device, f.texture, resource_usage::render_target,
                                                ViewDesc(format::r16g16b16a16_float));
    const resource_view srv = Devices::CreateResourceView(
        f.device, f.texture, resource_usage::shader_resource, ViewDesc(format::r16g16b16a16_float));
    static const descriptor_range range = {
        0, 0, 0, 1, shader_stage::all, 1, descriptor_type::texture_shader_resource_view};
    pipeline_layout_param p{};
    p.type = pipeline_layout_param_type::descriptor_table;
    p.descriptor_table = {1, &range};
    f.layout = Devices::CreatePipelineLayout(f.device, 1, &p);
    EXPECT_TRUE(f.device->allocate_descriptor_tables(1, f.layout, 0, &f.table));
    const descriptor_table_update u{f.table, 0, 0, 1, descriptor_type::texture_shader_resource_view, &srv};
    f.device->update_descriptor_tables(1, &u);
    return f;
  }
};

// Each kind of misuse gives one error naming the resource, its state and the state wanted;
// a frame that keeps the states right gives none, on any list of the device.
TEST_F(SimD3D12StatesTest, MisusedStatesAreErrorsInRecordingOrder) {
  struct Case {
    const char* name;
    std::function<void(Frame&)> run;
    std::function<std::vector<std::string>(const Frame&)> errors;
  };
  auto draw_into = [](Frame& f, resource_view rtv) {
    f.list->bind_render_targets_and_depth_stencil(1, &rtv, {0});
    f.list->draw(3, 1, 0, 0);
  };
  const Case kCases[] = {
      {"a right frame",
       [&](Frame& f) {
         f.list->barrier(f.buffer, resource_usage::present, resource_usage::render_target);
         draw_into(f, f.buffer_rtv);
         // Another list of the device goes on from where the first left the texture.
         sim::CommandList* other = Devices::CreateCommandList(f.device);
         other->barrier(f.texture, resource_usage::render_target, resource_usage::shader_resource);
         f.list->bind_descriptor_tables(shader_stage::all_graphics, f.layout, 0, 1, &f.table);
         f.list->draw(3, 1, 0, 0);
         f.list->barrier(f.buffer, resource_usage::render_target, resource_usage::present);
         Devices::Present(nullptr, f.chain);
       },
       [](const Frame&) { return std::vector<std::string>{}; }},
      {"a barrier from a state it is not in",
       [](Frame& f) {
         f.list->barrier(f.texture, resource_usage::shader_resource, resource_usage::copy_dest);
       },
       [](const Frame& f) {
         return std::vector<std::string>{"barrier: " + H(f.texture.handle) +
                                         " is render_target, not shader_resource"};
       }},
      {"a draw into a back buffer in present", [&](Frame& f) { draw_into(f, f.buffer_rtv); },
       [](const Frame& f) {
         return std::vector<std::string>{"draw: " + H(f.buffer.handle) + " is present, not render_target"};
       }},
      {"a draw into a view that shows a back buffer in present",
       [&](Frame& f) {
         // The texture's view shows the back buffer through a copied descriptor.
         f.device->NativeCopyDescriptors(1, f.texture_rtv.handle, f.buffer_rtv.handle, true);
         draw_into(f, f.texture_rtv);
       },
       [](const Frame& f) {
         return std::vector<std::string>{"draw: " + H(f.buffer.handle) + " is present, not render_target"};
       }},
      {"a draw reading a render target",
       [&](Frame& f) {
         f.list->bind_descriptor_tables(shader_stage::pixel, f.layout, 0, 1, &f.table);
         f.list->draw(3, 1, 0, 0);
       },
       [](const Frame& f) {
         return std::vector<std::string>{"draw: " + H(f.texture.handle) +
                                         " is render_target, not shader_resource"};
       }},
      {"a present of a back buffer left a render target",
       [](Frame& f) {
         f.list->barrier(f.buffer, resource_usage::present, resource_usage::render_target);
         Devices::Present(nullptr, f.chain);
       },
       [](const Frame& f) {
         return std::vector<std::string>{"present: " + H(f.buffer.handle) + " is render_target, not present"};
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Frame f = Make();
    const std::vector<std::string> before = f.device->Errors();
    ASSERT_THAT(before, IsEmpty());
    c.run(f);
    EXPECT_EQ(f.device->Errors(), c.errors(f));
  }
}

// The states are Direct3D 12's: another API's device draws into a back buffer as it likes.
TEST_F(SimD3D12StatesTest, OtherApisAreNotChecked) {
  Frame f = Make(device_api::d3d11);
  f.list->barrier(f.texture, resource_usage::shader_resource, resource_usage::copy_dest);
  f.list->bind_render_targets_and_depth_stencil(1, &f.buffer_rtv, {0});
  f.list->draw(3, 1, 0, 0);
  Devices::Present(nullptr, f.chain);
  EXPECT_THAT(f.device->Errors(), IsEmpty());
}

}  // namespace
}  // namespace talvex
