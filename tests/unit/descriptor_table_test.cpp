// DescriptorTableUtil: the tables it keeps per layout and set, freeing them with their layout
// or device (once, even when both go at once), its limits, and the descriptor mirror.
#include "utils/descriptor_table/descriptor_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "frame/host.h"
#include "frame/log_text.h"
#include "sim/host/devices.h"
#include "sim/process/simulation.h"

namespace talvex::utils::descriptor_table {
namespace {

using namespace reshade::api;
using sim::Devices;
using sim::Host;
using sim::Process;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Table = reshade::api::descriptor_table;

// Each test runs in a fresh simulated process with this module attached to it. The per-layout
// tables sit in a shared payload that is not rebuilt per test, so both SetUp and TearDown empty it
// by hand; an entry left over would point at a device of an earlier test.
class DescriptorTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::StartProcess();
    frame::SetOwnModule(Process::Get().AddModule("self.dll", {}));
    Reattach(false);
    SharedPayload()->layouts.clear();  // the store outlives each test's process
  }
  void TearDown() override {
    // Emptied before the detach and before the process is reset, while the payload can still be
    // reached through this module.
    SharedPayload()->layouts.clear();
    Attach(DLL_PROCESS_DETACH);
    mirror_descriptor_updates = false;
    Process::Get().Reset();
  }
  // Attached with this module's vote for the mirror; the byte starts from 0 here.
  static void Reattach(bool mirror) {
    // The order matters: detach first, then set the flag and clear the shared byte, then attach,
    // which is when the module casts its vote. Without the clearing, a vote from an earlier attach
    // would keep the mirror on after Reattach(false).
    Attach(DLL_PROCESS_DETACH);
    mirror_descriptor_updates = mirror;
    if (Payload* p = SharedPayload()) p->mirror_descriptor_updates = 0;
    Attach(DLL_PROCESS_ATTACH);
  }
  // The errors and warnings logged.
  static std::vector<std::string> Logs() {
    std::vector<std::string> lines;
    // Level 1 is an error and level 2 a warning. The level is put in front of the text, so the
    // expected strings begin with "1 " or "2 ".
    for (const sim::LogEntry& e : Host::Get().Logs())
      if (e.level <= 2) lines.push_back(std::to_string(e.level) + " " + e.text);
    return lines;
  }
  // The free_descriptor_tables calls the devices saw from the add-on, tables by name.
  static std::vector<std::string> Frees() {
    std::vector<std::string> calls;
    for (const std::string& line : Host::Get().Trace())
      if (line.find("\tfree_descriptor_tables(") != std::string::npos) {
        const std::string named = sim::Names::Apply(line);
        // A trace line is tab-separated and starts with a three-letter tag, here "dev". Searching
        // from index 4 skips the tab after the tag and finds the one that ends the second field,
        // so the call starts just after it. The last field is cut off at the final tab, which
        // leaves for example "dev", a tab and "free_descriptor_tables(1, [a~2])".
        const auto start = named.find('\t', 4) + 1;
        calls.push_back(named.substr(0, 4) + named.substr(start, named.rfind('\t') - start));
      }
    return calls;
  }

  // A device named `name` and layouts of one descriptor table each.
  sim::Device* MakeDevice(const std::string& name) {
    sim::Device* d = Devices::CreateDevice(device_api::vulkan);
    d->set_name(name);
    return d;
  }
  pipeline_layout MakeLayout(sim::Device* d) {
    // Static because the parameter stores only a pointer to the range, which thus stays valid
    // after this function returns.
    static const descriptor_range range = {0, 0, 0, 8, shader_stage::pixel, 8,
                                           descriptor_type::texture_shader_resource_view};
    pipeline_layout_param p{};
    p.type = pipeline_layout_param_type::descriptor_table;
    p.descriptor_table = {1, &range};
    return Devices::CreatePipelineLayout(d, 1, &p);
  }
  // A failed allocation is reported but does not stop the test; the caller then gets the null
  // table.
  static Table Allocate(sim::Device* d, pipeline_layout layout) {
    Table t{0};
    EXPECT_TRUE(d->allocate_descriptor_tables(1, layout, 0, &t));
    return t;
  }
};

// Inserting at set 2 first makes a list of three tables, with null ones for sets 0 and 1. The
// second insert finds set 2 taken and returns t1, yet still changes the entry's device from a to
// b.
TEST_F(DescriptorTableTest, InsertKeepsTheFirstTableOfASetAndTakesTheNewDevice) {
  sim::Device* a = MakeDevice("a");
  sim::Device* b = MakeDevice("b");
  const pipeline_layout layout = MakeLayout(a);
  const Table t1 = Allocate(a, layout), t2 = Allocate(a, layout);
  EXPECT_EQ(FindDescriptorTable(layout, 2).handle, 0u);
  EXPECT_EQ(InsertDescriptorTable(a, layout, 2, t1), t1);
  EXPECT_EQ(InsertDescriptorTable(b, layout, 2, t2), t1);  // the kept one; the caller frees its own
  EXPECT_EQ(FindDescriptorTable(layout, 2), t1);
  // Set 0 lies inside the list as a null filler and set 7 lies past its end; both read as the null
  // table.
  EXPECT_EQ(FindDescriptorTable(layout, 0).handle, 0u);
  EXPECT_EQ(FindDescriptorTable(layout, 7).handle, 0u);
  const LayoutDescriptorTables* entry = SharedPayload()->layouts.find(layout.handle);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->device, b);
  EXPECT_THAT(std::vector<Table>(entry->tables.begin(), entry->tables.end()),
              ElementsAre(Table{0}, Table{0}, t1));
  // t2 was turned down by the second insert, so the store does not own it and the test has to free
  // it.
  a->free_descriptor_tables(1, &t2);
  SharedPayload()->layouts.clear();
}

// Each path frees what it owns in one call, the null sets left out, and leaves the rest.
TEST_F(DescriptorTableTest, LayoutsAndDevicesFreeTheirOwnTablesOnce) {
  // Frees() reads the host's trace, so tracing has to be on before the destroy calls below.
  Devices::SetTracing(true);
  sim::Device* a = MakeDevice("a");
  sim::Device* b = MakeDevice("b");
  const pipeline_layout bare = MakeLayout(a), l1 = MakeLayout(a), l2 = MakeLayout(a), l3 = MakeLayout(b);
  InsertDescriptorTable(a, l1, 0, Allocate(a, l1));  // a~1
  InsertDescriptorTable(a, l2, 1, Allocate(a, l2));  // a~2, in [0, a~2]
  // The list of l1 is now [a~1, 0, 0, a~3]. Destroying the device must therefore pass two tables,
  // not four.
  InsertDescriptorTable(a, l1, 3, Allocate(a, l1));  // a~3
  InsertDescriptorTable(b, l3, 0, Allocate(b, l3));  // b~1
  Host::Get().ClearTrace();

  // Nothing was inserted for this layout, so its destruction must not lead to a free call at all,
  // not even one with a count of 0.
  Devices::DestroyPipelineLayout(a, bare);
  EXPECT_THAT(Frees(), IsEmpty());
  Devices::DestroyPipelineLayout(a, l2);
  EXPECT_THAT(Frees(), ElementsAre("dev\tfree_descriptor_tables(1, [a~2])"));
  Host::Get().ClearTrace();
  // l1 is still alive here, so its tables go by the device path. Only entries whose device is a
  // may be taken: l3 belongs to b and must still be found afterwards.
  Devices::DestroyDevice(a);
  EXPECT_THAT(Frees(), ElementsAre("dev\tfree_descriptor_tables(2, [a~1, a~3])"));
  EXPECT_FALSE(SharedPayload()->layouts.contains(l1.handle));
  EXPECT_EQ(FindDescriptorTable(l3, 0).handle, b->DescriptorTables().begin()->first);
  EXPECT_THAT(Devices::TakeReport(), IsEmpty());  // nothing left of a, nothing freed twice

  Host::Get().ClearTrace();
  Devices::DestroyPipelineLayout(b, l3);
  EXPECT_THAT(Frees(), ElementsAre("dev\tfree_descriptor_tables(1, [b~1])"));
  Devices::DestroyDevice(b);
  EXPECT_THAT(Devices::TakeReport(), IsEmpty());
}

// A device's destroy event and one of its layouts' on two threads: each table is freed by
// one of them, never by both.
TEST_F(DescriptorTableTest, DeviceAndLayoutDestroyedAtOnceFreeEachTableOnce) {
  constexpr int kRounds = 60;
  constexpr int kLayouts = 8;
  for (int round = 0; round < kRounds; ++round) {
    sim::Device* d = MakeDevice("d");
    std::vector<pipeline_layout> layouts;
    for (int i = 0; i < kLayouts; ++i) {
      layouts.push_back(MakeLayout(d));
      InsertDescriptorTable(d, layouts.back(), 0, Allocate(d, layouts.back()));
      InsertDescriptorTable(d, layouts.back(), 1, Allocate(d, layouts.back()));
    }
    // Both threads spin on this flag so that they enter the handlers as close together as
    // possible. Each round races over 8 layouts with 2 tables each, 16 tables in all.
    std::atomic<bool> go{false};
    std::thread device_thread([&] {
      while (!go.load()) {
      }
      // The handler is called directly instead of destroying the device, because d must stay alive
      // for the other thread and for the checks after the joins.
      OnDestroyDevice(d);
    });
    std::thread layout_thread([&] {
      while (!go.load()) {
      }
      for (pipeline_layout l : layouts) OnDestroyPipelineLayout(d, l);
    });
    go = true;
    device_thread.join();
    layout_thread.join();
    // The two checks complement each other: the device must have recorded no error, and no table
    // may be left over because each thread took it for the other's work.
    ASSERT_THAT(d->Errors(), IsEmpty()) << "round " << round;
    ASSERT_THAT(d->DescriptorTables(), IsEmpty()) << "round " << round;
    EXPECT_EQ(SharedPayload()->layouts.size(), 0u);
    Devices::DestroyDevice(d);
  }
}

TEST_F(DescriptorTableTest, SetsBeyondTheLimitAreRefused) {
  sim::Device* d = MakeDevice("d");
  const pipeline_layout layout = MakeLayout(d);
  const Table t = Allocate(d, layout);
  // The list must hold set + 1 tables, so set 0xFFFF needs 65536, exactly kMaxTables.
  EXPECT_EQ(InsertDescriptorTable(d, layout, 0xFFFF, t), t);  // the last set there may be
  EXPECT_EQ(SharedPayload()->layouts.find(layout.handle)->tables.size(), kMaxTables);
  const Table u = Allocate(d, layout);
  // 2^16, and the set whose count wraps to 0 in 32 bits.
  for (uint32_t set : {0x10000u, 0xFFFFFFFFu}) {
    // A refused insert returns the null table, not u, and leaves the list at its size. The caller
    // still owns u, which is why it is freed below.
    EXPECT_EQ(InsertDescriptorTable(d, layout, set, u).handle, 0u);
    EXPECT_EQ(SharedPayload()->layouts.find(layout.handle)->tables.size(), kMaxTables);
  }
  // The logged count is set + 1 worked out in more than 32 bits: 0x10000 gives 65537, and
  // 0xFFFFFFFF gives 4294967296 rather than 0.
  const std::string at = " for layout " + PrintHandle(layout.handle) + ", at most 65536)";
  EXPECT_THAT(Logs(), ElementsAre("2 utils::descriptor_table::InsertDescriptorTable(Too many sets: 65537" + at,
                                  "2 utils::descriptor_table::InsertDescriptorTable(Too many sets: 4294967296" + at));
  d->free_descriptor_tables(1, &u);
  Devices::DestroyDevice(d);
}

// The device's record lives on the process heap from init_device to destroy_device; a
// record that cannot be made is one error line and no private data.
TEST_F(DescriptorTableTest, DeviceDataComesFromTheProcessHeapAndGoesWithTheDevice) {
  // Counted before the device exists, so the one extra block afterwards is the device's record.
  const std::size_t blocks = Process::Get().LiveHeapBlocks();
  sim::Device* d = MakeDevice("d");
  DeviceData* data = GetDeviceData(d);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Process::Get().LiveHeapBlocks(), blocks + 1);
  EXPECT_TRUE(data->heap_descriptors.empty());
  Devices::DestroyDevice(d);
  EXPECT_EQ(Process::Get().LiveHeapBlocks(), blocks);

  // Makes the next heap allocation fail, which is the one for the record of device e.
  Process::Get().failures().heap_alloc.Arm(1);
  d = MakeDevice("e");
  EXPECT_EQ(GetDeviceData(d), nullptr);
  EXPECT_EQ(d->PrivateDataCount(), 0u);
  EXPECT_THAT(Logs(), ElementsAre("1 utils::descriptor_table::OnInitDevice(std::bad_alloc)"));
  // Also runs the destroy path for a device that has no record.
  Devices::DestroyDevice(d);
}

// Adds a device with one allocated table and the mirror switched on. heap_ is the key of the
// mirrored heap and base_ the offset of the table's binding 0 in it, so the tests can count
// entries from the table's start.
class DescriptorMirrorTest : public DescriptorTableTest {
 protected:
  void SetUp() override {
    DescriptorTableTest::SetUp();
    // The base SetUp attached without the vote, so the module is attached again with it before the
    // device is made.
    Reattach(true);
    device_ = MakeDevice("d");
    layout_ = MakeLayout(device_);
    table_ = Allocate(device_, layout_);
    descriptor_heap heap{0};
    device_->get_descriptor_heap_offset(table_, 0, 0, &heap, &base_);
    heap_ = heap.handle;
    ASSERT_NE(heap_, 0u);
  }
  void TearDown() override {
    // The table and device go while the module is still attached; the base TearDown then detaches
    // it and resets the process.
    device_->free_descriptor_tables(1, &table_);
    Devices::DestroyDevice(device_);
    DescriptorTableTest::TearDown();
  }
  // The mirrored entries of the device's heap from the table's first, or none.
  std::vector<HeapDescriptor> Mirror() const {
    const base::Vector<HeapDescriptor>* v = GetDeviceData(device_)->heap_descriptors.find(heap_);
    if (v == nullptr) return {};
    // The start is clamped because the vector may be shorter than base_, for instance empty after
    // a copy that mirrored nothing; the result is then empty instead of a range that starts past
    // the end.
    return std::vector<HeapDescriptor>(v->begin() + std::min<std::size_t>(base_, v->size()), v->end());
  }
  // Tells a heap with no vector from one whose vector is empty, which Mirror() returns alike.
  bool HasMirror() const { return GetDeviceData(device_)->heap_descriptors.find(heap_) != nullptr; }
  bool Update(uint32_t binding, uint32_t count, descriptor_type type, const void* descriptors) {
    // Goes through the simulated device, so the add-on's handler and the host's own update both
    // take part. The array offset stays 0, so the binding alone picks the first entry.
    const descriptor_table_update u = {table_, binding, 0, count, type, descriptors};
    return Devices::UpdateDescriptorTables(device_, 1, &u);
  }
  bool Copy(uint32_t from, uint32_t to, uint32_t count) {
    const descriptor_table_copy c = {table_, from, 0, table_, to, 0, count};
    return Devices::CopyDescriptorTables(device_, 1, &c);
  }
  static std::vector<uint64_t> Views(const std::vector<HeapDescriptor>& entries) {
    std::vector<uint64_t> out;
    for (const HeapDescriptor& e : entries) out.push_back(e.payload[0]);
    return out;
  }

  sim::Device* device_ = nullptr;
  pipeline_layout layout_{0};
  Table table_{0};
  uint64_t heap_ = 0;
  uint32_t base_ = 0;
};

TEST_F(DescriptorMirrorTest, UpdatesAreMirroredByType) {
  const sampler_with_resource_view pairs[] = {{{0x51}, {0x61}}, {{0x52}, {0x62}}};
  const sampler samplers[] = {{0x53}};
  const buffer_range buffers[] = {{{0x71}, 16, 256}};
  const resource_view views[] = {{0x81}};
  EXPECT_TRUE(Update(0, 2, descriptor_type::sampler_with_resource_view, pairs));  // the host still updates
  EXPECT_TRUE(Update(2, 1, descriptor_type::sampler, samplers));
  EXPECT_TRUE(Update(3, 1, descriptor_type::constant_buffer, buffers));
  EXPECT_TRUE(Update(4, 1, descriptor_type::texture_shader_resource_view, views));
  const std::vector<HeapDescriptor> m = Mirror();
  // Bindings 0 to 4 are written without a gap, so the mirror holds exactly five entries from base_
  // on.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].type, descriptor_type::sampler_with_resource_view);
  // Of a pair only the view is mirrored in the first slot: 0x61, not the sampler 0x51.
  EXPECT_EQ(m[0].payload[0], 0x61u);
  EXPECT_EQ(m[1].payload[0], 0x62u);
  EXPECT_EQ(m[2].type, descriptor_type::sampler);
  // The OR is 0 only if all three slots are 0, so the sampler's handle 0x53 is not kept; the type
  // is.
  EXPECT_EQ(m[2].payload[0] | m[2].payload[1] | m[2].payload[2], 0u);
  EXPECT_EQ(m[3].type, descriptor_type::constant_buffer);
  EXPECT_EQ(m[3].payload[0], 0x71u);
  EXPECT_EQ(m[3].payload[1], 16u);
  EXPECT_EQ(m[3].payload[2], 256u);
  EXPECT_EQ(m[4].payload[0], 0x81u);
}

TEST_F(DescriptorMirrorTest, NothingIsMirroredWhileNoModuleAsksForIt) {
  Reattach(false);
  const resource_view views[] = {{0x81}};
  EXPECT_TRUE(Update(0, 1, descriptor_type::texture_shader_resource_view, views));
  EXPECT_TRUE(Copy(0, 1, 1));
  // The handlers themselves, called as another module's leader would.
  const descriptor_table_update u = {table_, 0, 0, 1, descriptor_type::texture_shader_resource_view, views};
  // False tells ReShade to go on with the update itself; true would suppress it.
  EXPECT_FALSE(OnUpdateDescriptorTables(device_, 1, &u));
  EXPECT_FALSE(HasMirror());
  // The host did its own work: one descriptor from the update at binding 0 and one from the copy
  // to binding 1.
  EXPECT_EQ(device_->DescriptorTables().at(table_.handle).descriptors.size(), 2u);
}

TEST_F(DescriptorMirrorTest, CopiesWithinOneHeapMayOverlapAndGrowIt) {
  const resource_view views[] = {{0x81}, {0x82}, {0x83}, {0x84}};
  Update(0, 4, descriptor_type::texture_shader_resource_view, views);
  // A source beyond what is mirrored copies nothing.
  EXPECT_TRUE(Copy(3, 8, 2));
  // The copy asked for entries 3 and 4, and only 0 to 3 exist. It is dropped whole: entry 3 is not
  // copied alone, and the vector does not grow towards entry 8.
  EXPECT_THAT(Views(Mirror()), ElementsAre(0x81, 0x82, 0x83, 0x84));
  // Entries 0-3 onto 2-5: the heap grows under its own source.
  EXPECT_TRUE(Copy(0, 2, 4));
  // A plain front-to-back copy would read entries 2 and 3 after overwriting them and end in 0x81,
  // 0x82 instead of 0x83, 0x84.
  EXPECT_THAT(Views(Mirror()), ElementsAre(0x81, 0x82, 0x81, 0x82, 0x83, 0x84));
  // And back down, overlapping the other way.
  EXPECT_TRUE(Copy(2, 1, 4));
  // Here a back-to-front copy would go wrong, spreading the last 0x84 over entries 1 to 4. Entry 5
  // is outside the destination and keeps its value.
  EXPECT_THAT(Views(Mirror()), ElementsAre(0x81, 0x81, 0x82, 0x83, 0x84, 0x84));
}

TEST_F(DescriptorMirrorTest, ACopyFromBeyondTheMirrorStillMakesTheHeapsVectors) {
  EXPECT_FALSE(HasMirror());
  EXPECT_TRUE(Copy(0, 4, 2));
  ASSERT_TRUE(HasMirror());
  EXPECT_TRUE(GetDeviceData(device_)->heap_descriptors.find(heap_)->empty());
}

// Offsets whose end passes 2^24 entries, or wraps in 32 bits, change nothing.
TEST_F(DescriptorMirrorTest, HeapsBeyondTheLimitAreRefused) {
  const resource_view views[] = {{0x81}, {0x82}, {0x83}, {0x84}};
  Update(0, 4, descriptor_type::texture_shader_resource_view, views);
  // With base_ added, the first entry is 2^24 - 2, so four entries end at 16777218, two past the
  // limit.
  const uint32_t past_limit = (1u << 24) - base_ - 2;
  // The first entry is 0xFFFFFFFE, so the end is 4294967298. In 32 bits that would be 2, which
  // would slip under the limit.
  const uint32_t wrapping = 0xFFFFFFFEu - base_;
  for (uint32_t binding : {past_limit, wrapping}) {
    SCOPED_TRACE(binding);
    // The host's update still succeeds; only the mirror refuses it.
    EXPECT_TRUE(Update(binding, 4, descriptor_type::texture_shader_resource_view, views));
    EXPECT_TRUE(Copy(0, binding, 4));
    EXPECT_THAT(Views(Mirror()), ElementsAre(0x81, 0x82, 0x83, 0x84));
  }
  const std::string heap = " in heap " + PrintHandle(heap_) + ", at most 16777216)";
  const std::string update = "2 utils::descriptor_table::OnUpdateDescriptorTables(Too many descriptors: ";
  const std::string copy = "2 utils::descriptor_table::OnCopyDescriptorTables(Too many descriptors: ";
  // Each binding logs two warnings, the update's and then the copy's, in the order of the loop.
  EXPECT_THAT(Logs(), ElementsAre(update + "16777218" + heap, copy + "16777218" + heap,
                                  update + "4294967298" + heap, copy + "4294967298" + heap));
}

TEST_F(DescriptorMirrorTest, AnUpdateThatRunsOutOfHeapIsOneErrorLine) {
  const resource_view views[] = {{0x81}};
  // Every heap allocation fails from here until Clear(), so the handler cannot make the heap's
  // vector. The exception ends in the log and the host's update still goes through.
  Process::Get().failures().heap_alloc.Always();
  EXPECT_TRUE(Update(0, 1, descriptor_type::texture_shader_resource_view, views));
  Process::Get().failures().heap_alloc.Clear();
  EXPECT_THAT(Logs(), ElementsAre("1 utils::descriptor_table::OnUpdateDescriptorTables(std::bad_alloc)"));
  // The failed update must leave no entry for the heap behind, not even an empty one.
  EXPECT_FALSE(HasMirror());
}

}  // namespace
}  // namespace talvex::utils::descriptor_table
