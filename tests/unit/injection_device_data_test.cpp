// The shader mod's per-device injection data: slices of one constants buffer per device for
// the floats-only bindings, the merged push-descriptor ranges, Vulkan's descriptor sets, and
// the failures that leave a part out. The custom shaders are put into the mod's map as its
// attach would; each test empties it again.
#include "mods/shader/device_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/host/devices.h"
#include "sim/process/simulation.h"

namespace talvex::mods::shader {
namespace {

using namespace reshade::api;
using sim::Host;
using sim::Process;

// Gives n ascending values, so Floats(15, 1) is 1 to 15. The values differ from one another, which
// lets a byte comparison notice a slice copied from the wrong place.
std::vector<float> Floats(std::size_t n, float first) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<float>(i);
  return v;
}

// The callback returns a fixed non-zero handle. The tests using this helper check how type, slot
// and space are planned, not which view comes back.
CustomShaderViewBinding View(descriptor_type type, std::uint32_t slot, std::uint32_t space = 0) {
  CustomShaderViewBinding b;
  b.type = type;
  b.slot = slot;
  b.space = space;
  b.get_view = [](command_list*) { return resource_view{1}; };
  return b;
}
CustomShaderViewBinding Constants(const std::vector<float>* floats, std::uint32_t slot) {
  CustomShaderViewBinding b;
  b.type = descriptor_type::constant_buffer;
  b.slot = slot;
  // The lambda holds the pointer, not a copy of the floats, so the vector must still exist
  // whenever get_constants is called. An empty vector gives an empty span.
  b.get_constants = [floats] { return std::span<const float>(*floats); };
  return b;
}

class InjectionDeviceDataTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::StartProcess(); }
  // Destroys the three devices whether or not the test initialised them, and some have been
  // destroyed by the test already. OnDestroyDevice therefore has to accept a device without a
  // record.
  void TearDown() override {
    OnDestroyDevice(&device_);
    OnDestroyDevice(&other_);
    OnDestroyDevice(&vulkan_);
    // Checked after the destroys: a buffer or a private data entry still counted here was left
    // behind by the mod.
    for (sim::Device* d : {&device_, &other_, &vulkan_}) {
      EXPECT_THAT(d->AddonObjects(), ::testing::IsEmpty());
      EXPECT_EQ(d->PrivateDataCount(), 0u);
    }
    // The map outlives the fixture, so an entry left in it would take part in the range planning
    // of the next test.
    CustomShaders().erase_if([](const std::uint32_t&, CustomShader&) { return true; });
    Process::Get().Reset();
  }
  // One custom shader with these bindings, installed as the attach installs them.
  static void Use(std::vector<CustomShaderViewBinding> bindings, std::uint32_t hash = 0x1234) {
    CustomShader shader(hash, {});
    shader.view_bindings = std::move(bindings);
    // The shader goes into the map first because InstallBindingRanges works on the map's entries.
    // Call Use before OnInitDevice, which plans the device's buffer and parameters from those
    // entries.
    CustomShaders().insert(hash, shader);
    InstallBindingRanges(CustomShaders());
  }
  // Reads the binding from the map entry, the one InstallBindingRanges was given, and not from the
  // shader built in Use. The index must be below the number of bindings; an absent hash leaves the
  // default range with its null buffer.
  static buffer_range RangeOf(std::uint32_t hash, std::size_t index, command_list* cmd) {
    buffer_range range{};
    CustomShaders().if_contains(hash, [&](const CustomShader& s) { range = s.view_bindings[index].get_buffer_range(cmd); });
    return range;
  }
  static std::vector<std::string> Errors() {
    std::vector<std::string> lines;
    for (const sim::LogEntry& e : Host::Get().Logs())
      if (e.level == 1) lines.push_back(e.text);
    return lines;
  }

  sim::Device device_{device_api::d3d11, 0xb000};
  sim::Device other_{device_api::d3d12, 0xc000};
  sim::Device vulkan_{device_api::vulkan, 0x1000};
  // The list is built on the address of device_, and the range callbacks get nothing but a list,
  // so the list decides which device's buffer they return.
  sim::CommandList cmd_{&device_};
  sim::CommandList other_cmd_{&other_};
};

TEST_F(InjectionDeviceDataTest, FloatsGetSlicesRoundedUpTo256BytesInOneBufferPerDevice) {
  const std::vector<float> fifteen = Floats(15, 1), sixty_five = Floats(65, 100), none;
  // 15 floats take 60 bytes and round up to 256; 65 floats take 260 bytes and round up to 512. The
  // empty vector adds nothing, so the buffer is 256 + 512 = 768 bytes and the second slice starts
  // at 256.
  Use({Constants(&fifteen, 1), Constants(&sixty_five, 2), Constants(&none, 3)});
  OnInitDevice(&device_);
  InjectionDeviceData* data = GetDeviceData(&device_);
  ASSERT_NE(data, nullptr);
  const resource buffer = data->shared_constants_buffer;
  ASSERT_NE(buffer.handle, 0u);
  EXPECT_EQ(device_.Resources().at(buffer.handle).desc.buffer.size, 768u);
  const std::vector<uint8_t> bytes = device_.BufferData(buffer);
  // The second comparison reads up to byte 256 + 260 = 516, so a shorter buffer has to end the
  // test before memcmp runs past it.
  ASSERT_GE(bytes.size(), 256u + 4 * 65);
  EXPECT_EQ(std::memcmp(bytes.data(), fifteen.data(), 60), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 256, sixty_five.data(), 260), 0);

  struct Case {
    std::size_t index;
    buffer_range expected;
  };
  // The third row is the empty vector: it has no slice, so its range carries a null buffer with
  // offset 0 and the size UINT64_MAX, not a zero-sized piece of the shared buffer.
  for (const Case& c : {Case{0, {buffer, 0, 256}}, Case{1, {buffer, 256, 512}}, Case{2, {{0}, 0, UINT64_MAX}}}) {
    SCOPED_TRACE(c.index);
    const buffer_range r = RangeOf(0x1234, c.index, &cmd_);
    EXPECT_EQ(r.buffer.handle, c.expected.buffer.handle);
    EXPECT_EQ(r.offset, c.expected.offset);
    EXPECT_EQ(r.size, c.expected.size);
  }

  // A second device gets a buffer of its own, and keeps it after the first is gone.
  OnInitDevice(&other_);
  const resource second = GetDeviceData(&other_)->shared_constants_buffer;
  ASSERT_NE(second.handle, 0u);
  EXPECT_NE(second.handle, buffer.handle);
  OnDestroyDevice(&device_);
  EXPECT_EQ(RangeOf(0x1234, 1, &other_cmd_).buffer.handle, second.handle);
  EXPECT_EQ(RangeOf(0x1234, 1, &cmd_).buffer.handle, 0u);  // no buffer of a destroyed device
}

TEST_F(InjectionDeviceDataTest, AFailedCreateOrMapLeavesNoBufferAndNullRanges) {
  const std::vector<float> floats = Floats(4, 1);
  Use({Constants(&floats, 1)});
  struct Case {
    // A pointer to member picks the switch to arm, so one loop body covers both failures.
    sim::FailSwitch sim::DeviceFailures::*fail;
    const char* line;
  };
  for (const Case& c : {Case{&sim::DeviceFailures::create_resource, "mods::shader::OnInitDevice(failed to create shared constants buffer)"},
                        Case{&sim::DeviceFailures::map_buffer_region, "mods::shader::OnInitDevice(failed to map shared constants buffer)"}}) {
    SCOPED_TRACE(c.line);
    Host::Get().ClearTrace();
    (device_.failures().*c.fail).Arm(1);
    OnInitDevice(&device_);
    EXPECT_THAT(Errors(), ::testing::ElementsAre(c.line));
    // The failure costs the device its buffer but not its record, so later code can still look the
    // record up and find a null handle.
    ASSERT_NE(GetDeviceData(&device_), nullptr);
    EXPECT_EQ(GetDeviceData(&device_)->shared_constants_buffer.handle, 0u);
    // Matters most in the map case, where the buffer had already been created and must be
    // destroyed again on the way out.
    EXPECT_THAT(device_.AddonObjects(), ::testing::IsEmpty());
    EXPECT_EQ(RangeOf(0x1234, 0, &cmd_).buffer.handle, 0u);
    OnDestroyDevice(&device_);
  }
}

TEST_F(InjectionDeviceDataTest, ViewBindingsMergePerTypeAndSpaceIntoPushDescriptors) {
  const std::vector<float> floats = Floats(4, 1);
  struct Case {
    const char* name;
    bool with_constants;
    pipeline_layout_param_type type;
    std::vector<std::vector<std::uint32_t>> ranges;  // {binding, first register, count, type}
  };
  // Slots 5 and 3 merge into one range from register 3 with count 3, covering the unused slot 4.
  // The constants are of another type and get a range of their own at binding 3, right after those
  // three descriptors. One range fits plain push descriptors; two need the variant with ranges.
  const Case cases[] = {
      {"two views", false, pipeline_layout_param_type::push_descriptors, {{0, 3, 3, 2}}},
      {"and constants", true, pipeline_layout_param_type::push_descriptors_with_ranges, {{0, 3, 3, 2}, {3, 13, 1, 6}}},
  };
  // Set before OnInitDevice, which records the space for the device, and put back to 0 at the end
  // because it is a global.
  injection_register_space = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CustomShaderViewBinding> bindings = {View(descriptor_type::texture_shader_resource_view, 5),
                                                     View(descriptor_type::texture_shader_resource_view, 3)};
    if (c.with_constants) bindings.push_back(Constants(&floats, 13));
    Use(bindings);
    OnInitDevice(&other_);
    const InjectionDeviceData* data = GetDeviceData(&other_);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->descriptor_injection_params.size(), 1u);
    const pipeline_layout_param& p = data->descriptor_injection_params[0];
    EXPECT_EQ(p.type, c.type);
    std::vector<std::vector<std::uint32_t>> got;
    // The parameter's members share storage in a union, so the type has to be tested before either
    // member is read.
    if (p.type == pipeline_layout_param_type::push_descriptors) {
      got.push_back({p.push_descriptors.binding, p.push_descriptors.dx_register_index, p.push_descriptors.count,
                     static_cast<std::uint32_t>(p.push_descriptors.type)});
    } else {
      for (std::uint32_t i = 0; i < p.descriptor_table.count; ++i) {
        const descriptor_range& r = p.descriptor_table.ranges[i];
        got.push_back({r.binding, r.dx_register_index, r.count, static_cast<std::uint32_t>(r.type)});
      }
    }
    EXPECT_EQ(got, c.ranges);
    EXPECT_EQ(data->injection_space, 50u);  // Direct3D 12 takes the space
    OnDestroyDevice(&other_);
    // The next round uses the same hash with other bindings, so the old entry has to go first.
    CustomShaders().erase_if([](const std::uint32_t&, CustomShader&) { return true; });
  }
  injection_register_space = 0;
}

TEST_F(InjectionDeviceDataTest, VulkanBindingsBecomeOneTablePerSetAndAConflictDropsThem) {
  Use({View(descriptor_type::texture_shader_resource_view, 1, 2), View(descriptor_type::sampler, 0, 0),
       View(descriptor_type::texture_shader_resource_view, 1, 2)});
  OnInitDevice(&vulkan_);
  const InjectionDeviceData* data = GetDeviceData(&vulkan_);
  ASSERT_NE(data, nullptr);
  // Sets 0 and 2 are used, yet three parameters are expected: the index is the set number, so the
  // unused set 1 keeps its place with an empty table. The texture given twice at set 2, binding 1
  // has the same type both times and counts once.
  ASSERT_EQ(data->descriptor_injection_params.size(), 3u);
  std::vector<std::uint32_t> counts;
  for (const pipeline_layout_param& p : data->descriptor_injection_params) {
    EXPECT_EQ(p.type, pipeline_layout_param_type::descriptor_table);
    counts.push_back(p.descriptor_table.count);
  }
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{1, 0, 1}));
  EXPECT_EQ(data->descriptor_injection_params[2].descriptor_table.ranges[0].binding, 1u);
  OnDestroyDevice(&vulkan_);

  Host::Get().ClearTrace();
  Use({View(descriptor_type::sampler, 1, 2)}, 0x99);  // set 2, binding 1 again with another type
  OnInitDevice(&vulkan_);
  EXPECT_THAT(Errors(), ::testing::ElementsAre(
                            "mods::shader::OnInitDevice(Conflicting Vulkan descriptor types at set 2, binding 1)"));
  // The conflict drops the whole plan, including the sampler in set 0 that clashes with nothing.
  // The first shader is still in the map, which is what the new one conflicts with.
  EXPECT_TRUE(GetDeviceData(&vulkan_)->descriptor_injection_params.empty());
  EXPECT_EQ(GetDeviceData(&vulkan_)->injection_space, 0u);
}

// The Direct3D 12 constants-buffer mode (off in this add-on): the settings block goes into a
// buffer of the device's own, and every custom shader reads it through a binding it gets
// at attach.
TEST_F(InjectionDeviceDataTest, TheConstantsBufferModeGivesEveryShaderTheSettingsBuffer) {
  float settings[15];
  for (int i = 0; i < 15; ++i) settings[i] = static_cast<float>(i) * 0.5f;
  d3d12_constants_buffer_mode = true;
  injection_cbuffer_register = 13;
  injection_register_space = 50;
  // The mode, register and space are set before this call because attach builds the binding from
  // them. The shader comes without bindings, so the one found below was added by the attach.
  Attach(DLL_PROCESS_ATTACH, std::vector<CustomShader>{CustomShader(0x77, {})}, settings);
  OnInitDevice(&other_);
  const InjectionDeviceData* data = GetDeviceData(&other_);
  ASSERT_NE(data, nullptr);
  const buffer_range root = data->root_constants_range;
  ASSERT_NE(root.buffer.handle, 0u);
  // The 15 floats are 60 bytes, rounded up to 256 like the slices of the shared buffer.
  EXPECT_EQ(root.size, 256u);
  EXPECT_EQ(std::memcmp(other_.BufferData(root.buffer).data(), settings, sizeof(settings)), 0);
  std::size_t bindings = 0;
  CustomShaders().if_contains(0x77, [&](const CustomShader& shader) {
    bindings = shader.view_bindings.size();
    // A failed ASSERT leaves just this lambda, and an absent hash would skip it altogether. The
    // count is therefore kept outside and checked again afterwards.
    ASSERT_EQ(bindings, 1u);
    EXPECT_EQ(shader.view_bindings[0].slot, 13u);
    EXPECT_EQ(shader.view_bindings[0].space, 50u);
  });
  EXPECT_EQ(bindings, 1u);
  EXPECT_EQ(RangeOf(0x77, 0, &other_cmd_).buffer.handle, root.buffer.handle);
  EXPECT_EQ(RangeOf(0x77, 0, &cmd_).buffer.handle, 0u);  // a device without the record
  // The push descriptors carry the binding too.
  ASSERT_EQ(data->descriptor_injection_params.size(), 1u);
  EXPECT_EQ(data->descriptor_injection_params[0].push_descriptors.dx_register_index, 13u);
  OnDestroyDevice(&other_);
  // The device goes before the detach, and the globals return to their defaults afterwards so that
  // later tests start with the mode off.
  Attach(DLL_PROCESS_DETACH, std::vector<CustomShader>{}, nullptr);
  d3d12_constants_buffer_mode = false;
  injection_cbuffer_register = -1;
  injection_register_space = 0;
}

}  // namespace
}  // namespace talvex::mods::shader
