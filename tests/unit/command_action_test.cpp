// Command actions: registration, the bindings built at pipeline initialisation, and the
// dispatcher, driven through the simulated host as a game drives it: devices, command
// lists, pipelines, binds and draws, with this test's actions recording what they saw.
// The store persists across tests, so each test removes its owners and pipelines again.
#include "utils/command_action/command_action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "frame/crc32.h"
#include "sim/host/devices.h"
#include "sim/process/simulation.h"
#include "utils/pipeline/pipeline.h"
#include "utils/state/state.h"

namespace talvex::utils::command_action {
namespace {

using namespace reshade::api;
using reshade::addon_event;
using Pipeline = reshade::api::pipeline;
using sim::CommandList;
using sim::Device;
using sim::Devices;
using sim::Host;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Both owners hold 0 and differ only by address, which the language keeps distinct for two
// objects. The addresses become the owner keys A and B.
const int kOwnerA = 0;
const int kOwnerB = 0;
const std::uint64_t A = reinterpret_cast<std::uintptr_t>(&kOwnerA);
const std::uint64_t B = reinterpret_cast<std::uintptr_t>(&kOwnerB);

// What an action answers, by its data.
struct Behaviour {
  // Callback copies skip and pending into the result as they stand. The two flags after them
  // decide whether it also hands over a function.
  bool skip = false;
  bool pending = false;
  bool after = false;
  bool cleanup = false;
  // Takes effect only in a DrawContext, where a game's count of 3 becomes 4.
  bool raise = false;   // adds one to the vertex or index count
  bool fail = false;    // throws
};
// Keyed by the data an action was registered with. Data without an entry gets the all-false
// default, an action that only records itself.
std::map<std::uint64_t, Behaviour> behaviours;

// One call an action, after function or clean-up saw.
struct Seen {
  std::string kind;  // cb, after, cleanup
  // The registration's data, which tells two actions on the same shader hash apart.
  std::uint64_t data;
  std::uint32_t hash;
  std::uint32_t stage;  // 0: absent
  // This field, the pipeline and the details stay zero or null when the context carries no
  // pipeline_info.
  std::uint32_t bind_stages;
  std::uint64_t pipeline;
  const void* details;
};
std::vector<Seen> seen;

// Prints only the first four fields, so an expected entry can be built with zeros for the rest.
// The dispatcher test compares those separately.
std::string Text(const Seen& s) {
  // The longest text takes 51 bytes with its terminator: "cleanup", a 20-digit number, two
  // 10-character hex values and three spaces.
  char text[96];
  std::snprintf(text, sizeof text, "%s %llu 0x%08x 0x%x", s.kind.c_str(), static_cast<unsigned long long>(s.data),
                s.hash, s.stage);
  return text;
}
std::vector<std::string> SeenText() {
  std::vector<std::string> out;
  for (const Seen& s : seen) out.push_back(Text(s));
  return out;
}

// Context must be the type the dispatcher really passed, since the cast from void* is unchecked. A
// kind of command reaches its type through its place in kCallbacks.
template <class Context>
void Note(const char* kind, std::uint64_t data, void* context) {
  const ActionPart& a = static_cast<Context*>(context)->action;
  Seen s{kind, data, a.shader_hash, a.stage.present ? a.stage.value : 0, 0, 0, nullptr};
  if (a.pipeline_info.present != 0) {
    s.bind_stages = a.pipeline_info.value.bind_stages;
    s.pipeline = a.pipeline_info.value.pipeline.handle;
    s.details = a.pipeline_info.value.details;
  }
  seen.push_back(s);
}

// The data comes from current_data in the context. With two actions on one draw, the expected
// lines need it to be each action's own data again, not that of the callback that ran last.
template <class Context>
void After(void* context, std::uint64_t) {
  Note<Context>("after", static_cast<Context*>(context)->action.current_data, context);
}
template <class Context>
void Cleanup(void* context, std::uint64_t) {
  Note<Context>("cleanup", static_cast<Context*>(context)->action.current_data, context);
}
// Stands for an add-on's action: it records the call, then answers as the behaviour for its data
// says. The recording comes first so that an action that throws is still seen.
template <class Context>
void Callback(void* context, std::uint64_t data, CommandActionResult* result) {
  auto& c = *static_cast<Context*>(context);
  c.action.current_data = data;
  Note<Context>("cb", data, context);
  const Behaviour b = behaviours[data];
  // Thrown before the result is touched, so a failing action leaves no flag, after function or
  // clean-up behind.
  if (b.fail) throw std::runtime_error("action failed");
  result->skip = b.skip;
  result->pending = b.pending;
  // Instantiated for the same Context as this callback, so the later cast matches the object the
  // dispatcher passes on.
  if (b.after) result->after = &After<Context>;
  if (b.cleanup) result->cleanup = &Cleanup<Context>;
  // Decided at compile time, so the other context types need no vertex_count member and ignore
  // raise.
  if constexpr (std::is_same_v<Context, DrawContext>)
    if (b.raise) ++c.vertex_count;
}

// One function per kind of command, in the order draw, indexed draw, dispatch, indirect, mesh
// dispatch. The order matters because each function casts to its own context type; mesh dispatches
// share DispatchContext with plain ones.
constexpr ActionFunctions kCallbacks = {&Callback<DrawContext>, &Callback<DrawIndexedContext>,
                                        &Callback<DispatchContext>, &Callback<DrawOrDispatchIndirectContext>,
                                        &Callback<DispatchContext>};

// Filters on the module's name, so lines logged by other parts of the process do not disturb the
// counts.
std::vector<std::string> LogTexts() {
  std::vector<std::string> out;
  for (const sim::LogEntry& e : Host::Get().Logs())
    if (e.text.find("command_action") != std::string::npos) out.push_back(e.text);
  return out;
}

// Shader code whose CRC-32 is the test's hash for it.
struct Code {
  std::string text;
  // Covers the text without its terminating null, the same bytes and length that Make passes as
  // shader code, so a registration under this hash matches the pipeline.
  std::uint32_t hash() const { return ComputeCrc32(text.data(), text.size()); }
};

// Keeps what a test creates so that TearDown can undo it in order. SetUp does not attach, because
// most tests must register their actions first.
class CommandActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::StartProcess();
    seen.clear();
    behaviours.clear();
  }
  // Pipelines go before their devices and before the detach, and the store is checked only once
  // the owners are gone too. The dispatcher test also calls this between its rows.
  void TearDown() override {
    for (auto& [device, p] : pipelines_) Devices::DestroyPipeline(device, {p});
    for (Device* d : devices_) Devices::DestroyDevice(d);
    // Runs for both owners whatever the test did, so removing an owner that has no registrations,
    // or was removed already, must do nothing.
    RemoveOwner(A);
    RemoveOwner(B);
    // Detaches once only. A test that attaches twice has to balance that itself and clear the
    // flag.
    if (attached_) Attach(DLL_PROCESS_DETACH);
    attached_ = false;
    // The lists are emptied so that a second TearDown in the same test does not destroy anything
    // twice.
    pipelines_.clear();
    devices_.clear();
    // The payload may be null, in which case there is nothing to check. Otherwise whatever a test
    // left behind is reported here, before the process is reset.
    if (CommandActionPayload* p = Payload()) {
      EXPECT_EQ(p->by_hash.size(), 0u);
      EXPECT_EQ(p->wildcard.size(), 0u);
      EXPECT_EQ(p->by_pipeline.size(), 0u);
      EXPECT_EQ(p->action_mask, 0u);
    }
    sim::Process::Get().Reset();
  }

  // Call it after the registrations whose events are wanted, since the subscriptions are chosen at
  // attach.
  void AttachNow() {
    Attach(DLL_PROCESS_ATTACH);
    attached_ = true;
  }
  Device* MakeDevice(device_api api) {
    devices_.push_back(Devices::CreateDevice(api));
    return devices_.back();
  }
  // A pipeline of (subobject type, code) pairs.
  Pipeline Make(Device* d, std::vector<std::pair<pipeline_subobject_type, std::string>> shaders) {
    // Sized in full up front because each subobject keeps a pointer to its element, and growth
    // would move them. These and the code strings live only until Make returns.
    std::vector<shader_desc> descs(shaders.size());
    std::vector<pipeline_subobject> subobjects;
    for (std::size_t i = 0; i < shaders.size(); ++i) {
      descs[i] = {shaders[i].second.data(), shaders[i].second.size(), nullptr, 0, nullptr, nullptr};
      subobjects.push_back({shaders[i].first, 1, &descs[i]});
    }
    Pipeline p = Devices::CreatePipeline(d, {0}, static_cast<std::uint32_t>(subobjects.size()), subobjects.data());
    // Only the raw handle is kept; TearDown rebuilds the pipeline value from it.
    pipelines_.emplace_back(d, p.handle);
    return p;
  }
  static void Bind(CommandList* l, pipeline_stage stages, Pipeline p) {
    Devices::Issue<addon_event::bind_pipeline>(l, &command_list::bind_pipeline, stages, p);
  }
  // True when the game's draw went through: the host was not told to skip it.
  static bool Draw(CommandList* l, std::uint32_t count = 3) {
    // The fixed arguments are one instance and two zero offsets, so the default draw is recorded
    // as "draw(3, 1, 0, 0)".
    return Devices::Issue<addon_event::draw>(l, &command_list::draw, count, 1u, 0u, 0u);
  }
  // Returns the address of the details inside the pipeline's record, for comparing identity only,
  // or null when the lookup does not call back.
  static const void* DetailsOf(Pipeline p) {
    const void* details = nullptr;
    pipeline::GetPipelineData(p, [&](const pipeline::PipelineData& r) { details = &r.details; });
    return details;
  }

  std::vector<Device*> devices_;
  std::vector<std::pair<Device*, std::uint64_t>> pipelines_;
  // A flag, not a count: two calls of AttachNow still lead to a single detach in TearDown.
  bool attached_ = false;
};

const Code kVs{"vertex code"};
const Code kPs{"pixel code"};
const Code kPs2{"second pixel code"};
const Code kCs{"compute code"};

// The edge cases of the dispatcher, each on Direct3D 11 and 12: what the actions saw, with
// the context pointing into the matching pipeline's record, what reached the list, and
// whether the host was told to skip the game's draw.
TEST_F(CommandActionTest, DispatcherEdgeCasesOnD3D11AndD3D12) {
  // One row: what is registered, how the actions answer, and what must follow from one draw of 3
  // vertices.
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> registrations;  // (hash, data) of owner A, mask 1
    std::map<std::uint64_t, Behaviour> behaviours;
    bool split;  // the vertex and pixel shaders in two pipelines (Direct3D 11 only)
    std::vector<std::string> seen;
    std::vector<std::string> calls;  // after the game's binds
    // The expected return of Draw. False covers both a draw that was dropped and one the
    // dispatcher issued itself; calls tells the two apart.
    bool issued_by_game;
  };
  const std::uint32_t vs = kVs.hash(), ps = kPs.hash();
  // Builds an expected line through Text, so its format cannot drift from that of the recorded
  // ones.
  auto S = [](const char* kind, std::uint64_t data, std::uint32_t hash, std::uint32_t stage) {
    return Text({kind, data, hash, stage, 0, 0, nullptr});
  };
  // Stage 0x8 is the vertex shader and 0x80 the pixel shader. In the skip row, actions 1 and 2
  // defer clean-ups and 3 skips: 4 is not called, the after function of 2 does not run, the
  // clean-ups run as 2 then 1, and nothing reaches the list. In the pending row the game asks for
  // 3 vertices, the action makes it 4, and the dispatcher issues draw(4, 1, 0, 0) while the host
  // skips the game's own.
  const Case cases[] = {
      {"only the pixel shader's hash", {{ps, 1}}, {}, false, {S("cb", 1, ps, 0x80)}, {"draw(3, 1, 0, 0)"}, true},
      {"one owner and data on two hashes of one pipeline share a binding, called through the vertex slot",
       {{vs, 1}, {ps, 1}}, {}, false, {S("cb", 1, vs, 0x8)}, {"draw(3, 1, 0, 0)"}, true},
      {"one owner and data in two pipelines run once, through the vertex slot",
       {{vs, 1}, {ps, 1}}, {}, true, {S("cb", 1, vs, 0x8)}, {"draw(3, 1, 0, 0)"}, true},
      {"pending only: the dispatcher issues the command with the changed count, no after",
       {{ps, 1}}, {{1, {.pending = true, .raise = true}}}, false, {S("cb", 1, ps, 0x80)}, {"draw(4, 1, 0, 0)"}, false},
      {"skip: the clean-ups deferred so far run newest first, no later action",
       {{vs, 1}, {vs, 2}, {ps, 3}, {ps, 4}},
       {{1, {.cleanup = true}}, {2, {.after = true, .cleanup = true}}, {3, {.skip = true}}},
       false,
       {S("cb", 1, vs, 0x8), S("cb", 2, vs, 0x8), S("cb", 3, ps, 0x80), S("cleanup", 2, vs, 0x8),
        S("cleanup", 1, vs, 0x8)},
       {},
       false},
      {"two after functions: in registration order after the command, clean-ups the other way",
       {{ps, 1}, {ps, 2}},
       {{1, {.after = true, .cleanup = true}}, {2, {.after = true, .cleanup = true}}},
       false,
       {S("cb", 1, ps, 0x80), S("cb", 2, ps, 0x80), S("after", 1, ps, 0x80), S("after", 2, ps, 0x80),
        S("cleanup", 2, ps, 0x80), S("cleanup", 1, ps, 0x80)},
       {"draw(3, 1, 0, 0)"},
       false},
  };
  for (device_api api : {device_api::d3d11, device_api::d3d12}) {
    for (const Case& c : cases) {
      if (c.split && api == device_api::d3d12) continue;  // one graphics pipeline at a time there
      SCOPED_TRACE(std::string(api == device_api::d3d11 ? "d3d11: " : "d3d12: ") + c.name);
      // Each row starts from an empty store, and TearDown's checks cover the row before. The
      // behaviours are set afterwards because SetUp clears them.
      TearDown();
      SetUp();
      behaviours = c.behaviours;
      // Done before the attach and before the pipelines exist, so that both the subscriptions and
      // the bindings include these actions.
      for (auto [hash, data] : c.registrations) SetActionCallbacks(hash, kDraw, A, data, kCallbacks);
      AttachNow();
      Device* d = MakeDevice(api);
      CommandList* l = Devices::CreateCommandList(d);
      Pipeline vp{0}, pp{0};
      if (c.split) {
        vp = Make(d, {{pipeline_subobject_type::vertex_shader, kVs.text}});
        pp = Make(d, {{pipeline_subobject_type::pixel_shader, kPs.text}});
        Bind(l, pipeline_stage::vertex_shader, vp);
        Bind(l, pipeline_stage::pixel_shader, pp);
      } else {
        vp = pp = Make(d, {{pipeline_subobject_type::vertex_shader, kVs.text},
                           {pipeline_subobject_type::pixel_shader, kPs.text}});
        Bind(l, pipeline_stage::all, vp);
      }
      // Drops the recorded binds, so that Calls holds only what the draw led to.
      l->ClearCalls();
      EXPECT_EQ(Draw(l), c.issued_by_game);
      EXPECT_THAT(SeenText(), ElementsAreArray(c.seen));
      EXPECT_THAT(l->Calls(), ElementsAreArray(c.calls));
      for (const Seen& s : seen) {
        // The pipeline whose slot the action was called through. Without a split vp and pp are the
        // same pipeline.
        const Pipeline through = s.stage == 0x8 ? vp : pp;
        EXPECT_EQ(s.pipeline, through.handle);
        EXPECT_EQ(s.details, DetailsOf(through));
        // These are the stages the pipeline was bound with: a single one when split, otherwise the
        // value of pipeline_stage::all.
        EXPECT_EQ(s.bind_stages, c.split ? s.stage : 0x7FFFFFFFu);
      }
    }
  }
}

// Masks outside 1 to 31 are refused with a line; the same owner, data and mask again
// replace the records; RemoveOwner leaves the mask of what hash registrations remain.
TEST_F(CommandActionTest, RegistrationsAndTheActionMask) {
  // Masks 0 and 32 have no usable bit. The next two, 33 and 40, mix a valid bit with 32 and are
  // refused whole, not trimmed. Hash 0 means a wildcard, so both stores must stay empty.
  SetActionCallbacks(0x10, 0, A, 1, kCallbacks);
  SetActionCallbacks(0x10, 32, A, 1, kCallbacks);
  SetActionCallbacks(0x10, 33, A, 1, kCallbacks);
  SetActionCallbacks(0, 40, A, 1, kCallbacks);
  // Even refused registrations leave a payload, which the next lines dereference.
  ASSERT_NE(Payload(), nullptr);
  EXPECT_EQ(Payload()->by_hash.size(), 0u);
  EXPECT_EQ(Payload()->wildcard.size(), 0u);
  EXPECT_EQ(LogTexts().size(), 4u);

  // Mask 3 makes two records, for actions 1 and 2. The repeat replaces them and the other data
  // adds two more, which gives the four records expected below, grouped by data.
  SetActionCallbacks(0x10, 3, A, 1, kCallbacks);
  SetActionCallbacks(0x10, 3, A, 1, kCallbacks);
  SetActionCallbacks(0x10, 3, A, 2, kCallbacks);  // other data: a second set
  SetActionCallbacks(0x20, 12, B, 1, kCallbacks);
  SetActionCallbacks(0, 16, A, 1, kCallbacks);
  SetActionCallbacks(0, 16, A, 1, kCallbacks);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> records;
  for (const ActionCallback& r : *Payload()->by_hash.find(0x10)) records.emplace_back(r.action, r.data);
  EXPECT_THAT(records, ElementsAre(std::pair(1u, 1ull), std::pair(2u, 1ull), std::pair(1u, 2ull),
                                   std::pair(2u, 2ull)));
  // Wildcards are looked up by action bit instead of hash, and registering the same one twice
  // leaves one record.
  EXPECT_EQ(Payload()->wildcard.FindUnlocked(16)->size(), 1u);
  // 3 from hash 0x10 and 12 from hash 0x20 make 15. The wildcard's 16 would have made it 31.
  EXPECT_EQ(Payload()->action_mask, 15u);  // wildcards never count

  // Takes B's 12 out of the mask, and hash 0x20 loses its entry altogether instead of keeping an
  // empty one.
  RemoveOwner(B);
  EXPECT_EQ(Payload()->action_mask, 3u);
  EXPECT_EQ(Payload()->by_hash.find(0x20), nullptr);
  RemoveOwner(A);
  EXPECT_EQ(Payload()->action_mask, 0u);
  EXPECT_EQ(Payload()->wildcard.size(), 0u);
}

// The events wanted are those of the registrations present at attach; detach withdraws the
// five in event order after the state tracker.
TEST_F(CommandActionTest, SubscriptionsFollowTheRegistrationsAtAttach) {
  SetActionCallbacks(0x10, kDrawIndexed, A, 1, kCallbacks);
  // A wildcard counts for the subscriptions even though it is absent from action_mask.
  SetActionCallbacks(0, kDispatchMesh, A, 1, kCallbacks);
  AttachNow();
  SetActionCallbacks(0x10, kDraw, B, 1, kCallbacks);  // too late for the subscriptions
  std::vector<std::string> events;
  for (const sim::EventRegistration& r : Host::Get().Registrations())
    for (addon_event e : {addon_event::draw, addon_event::draw_indexed, addon_event::dispatch,
                          addon_event::draw_or_dispatch_indirect, addon_event::dispatch_mesh})
      if (r.event == e) events.push_back(std::to_string(static_cast<int>(e)));
  // Two events only: B's draw is missing because it was registered after the attach.
  EXPECT_THAT(events, ElementsAre("53", "89"));

  // Attached again after more registrations, it wants their events too.
  AttachNow();
  // The second attach adds the draw event, and only once.
  EXPECT_EQ(Host::Get().Registrations(addon_event::draw).size(), 1u);

  // Limits the trace to what the owners' removal and the detaches do.
  Host::Get().ClearTrace();
  // The owners go first, yet three events must still be withdrawn below, so the detach has to
  // follow what was subscribed and not what is registered now.
  RemoveOwner(A);
  RemoveOwner(B);
  Attach(DLL_PROCESS_DETACH);
  Attach(DLL_PROCESS_DETACH);  // the second attach's detach
  // Both attaches are balanced by now, and TearDown must not detach a third time.
  attached_ = false;
  std::vector<std::string> unregistered;
  // Cuts each line so that it begins with the event's name, which the checks below compare.
  for (const std::string& line : Host::Get().Trace())
    if (line.find("ReShadeUnregisterEvent(") != std::string::npos) unregistered.push_back(line.substr(28));
  // Guards front() and the step back of three from the end.
  ASSERT_GE(unregistered.size(), 3u);
  EXPECT_EQ(unregistered.front().rfind("bind_pipeline", 0), 0u) << unregistered.front();  // State first
  std::vector<std::string> last(unregistered.end() - 3, unregistered.end());
  EXPECT_THAT(last, ElementsAre(::testing::StartsWith("draw,"), ::testing::StartsWith("draw_indexed,"),
                                ::testing::StartsWith("dispatch_mesh,")));
  EXPECT_THAT(Host::Get().Registrations(addon_event::draw), IsEmpty());
}

// Registrations made after a pipeline was initialised reach it at its next initialisation.
TEST_F(CommandActionTest, LateRegistrationReachesAPipelineAtItsNextInit) {
  // Without this the draw event would not be subscribed, and the test would see no call whatever
  // the bindings were.
  SetActionCallbacks(0x99, kDraw, A, 1, kCallbacks);  // wants draws, matches nothing
  AttachNow();
  Device* d = MakeDevice(device_api::d3d12);
  CommandList* l = Devices::CreateCommandList(d);
  Pipeline p = Make(d, {{pipeline_subobject_type::pixel_shader, kPs.text}});
  // The pipeline's bindings were built when it was initialised, so this one is not among them yet.
  SetActionCallbacks(kPs.hash(), kDraw, A, 2, kCallbacks);
  Bind(l, pipeline_stage::all, p);
  Draw(l);
  EXPECT_THAT(seen, IsEmpty());
  // The host initialises the same handle again.
  shader_desc desc{kPs.text.data(), kPs.text.size(), nullptr, 0, nullptr, nullptr};
  const pipeline_subobject sub{pipeline_subobject_type::pixel_shader, 1, &desc};
  // Calls the handler directly with the same handle. The list is not bound again, so the next draw
  // must find the new binding through the existing bind.
  pipeline::OnInitPipeline(d, {0}, 1, &sub, p);
  Draw(l);
  EXPECT_THAT(SeenText(), ElementsAre(Text({"cb", 2, kPs.hash(), 0x80, 0, 0, nullptr})));
}

// Slot entries that one command placed are not called by the next, whichever way the first
// ended: normally, skipped, or with an action that threw.
TEST_F(CommandActionTest, NoBindingOfAnEarlierCommandIsCalledAgain) {
  // kPs: X at position 0, Y at 1; kPs2: a draw_indexed record at 0, Z at 1.
  SetActionCallbacks(kPs.hash(), kDraw, A, 10, kCallbacks);
  // The positions are chosen to expose leftovers: kPs has draw records at 0 and 1, while kPs2 has
  // one for draws only at 1. An entry for X left at position 0 would not be overwritten by the
  // second pipeline and would show up as an extra call.
  SetActionCallbacks(kPs.hash(), kDraw, A, 11, kCallbacks);
  SetActionCallbacks(kPs2.hash(), kDrawIndexed, B, 20, kCallbacks);
  SetActionCallbacks(kPs2.hash(), kDraw, B, 21, kCallbacks);
  AttachNow();
  Device* d = MakeDevice(device_api::d3d12);
  CommandList* l = Devices::CreateCommandList(d);
  Pipeline first = Make(d, {{pipeline_subobject_type::pixel_shader, kPs.text}});
  Pipeline second = Make(d, {{pipeline_subobject_type::pixel_shader, kPs2.text}});
  const std::string z = Text({"cb", 21, kPs2.hash(), 0x80, 0, 0, nullptr});
  // The three ways the first draw ends: data 10 answers normally, skips, or throws. Data 21 keeps
  // the default in each.
  const std::map<std::uint64_t, Behaviour> ways[] = {{}, {{10, {.skip = true}}}, {{10, {.fail = true}}}};
  for (const auto& way : ways) {
    behaviours = way;
    seen.clear();
    Bind(l, pipeline_stage::all, first);
    Draw(l);
    // Proves that the first draw did reach an action; otherwise there would be no leftover to look
    // for.
    ASSERT_FALSE(seen.empty());
    seen.clear();
    Bind(l, pipeline_stage::all, second);
    // The draw must go through as usual, even in the round after an action threw.
    EXPECT_TRUE(Draw(l));
    EXPECT_THAT(SeenText(), ElementsAre(z));
  }
  // One line for three rounds: the exception was caught and logged with its message, and never
  // left Draw.
  EXPECT_THAT(LogTexts(), ElementsAre("utils::command_action::OnDraw(action failed)"));
}

// Indirect commands examine the stages of their type; mesh dispatches amplification, mesh
// and pixel, in that order.
TEST_F(CommandActionTest, IndirectTypesAndMeshStages) {
  // Each shader's data is its own hash, and each is registered for both indirect commands and mesh
  // dispatches.
  const Code as{"amplification code"}, ms{"mesh code"};
  for (const Code* c : {&kVs, &kPs, &kCs, &as, &ms, &kPs2})
    SetActionCallbacks(c->hash(), kDrawOrDispatchIndirect | kDispatchMesh, A, c->hash(), kCallbacks);
  AttachNow();
  Device* d = MakeDevice(device_api::d3d12);
  CommandList* l = Devices::CreateCommandList(d);
  // Gets no compute pipeline, so that an indirect command of unknown type can be compared with the
  // same on l, which has both kinds bound.
  CommandList* graphics_only = Devices::CreateCommandList(d);
  Pipeline g = Make(d, {{pipeline_subobject_type::vertex_shader, kVs.text},
                        {pipeline_subobject_type::pixel_shader, kPs.text}});
  Pipeline mesh = Make(d, {{pipeline_subobject_type::amplification_shader, as.text},
                           {pipeline_subobject_type::mesh_shader, ms.text},
                           {pipeline_subobject_type::pixel_shader, kPs2.text}});
  Pipeline cs = Make(d, {{pipeline_subobject_type::compute_shader, kCs.text}});
  Bind(l, pipeline_stage::all, g);
  Bind(l, pipeline_stage::compute_shader, cs);
  Bind(graphics_only, pipeline_stage::all, g);
  // Empties seen as it reads, so each command is checked alone. Anything else wanted from seen
  // must be taken before the call.
  auto hashes = [] {
    std::vector<std::uint32_t> out;
    for (const Seen& s : seen) out.push_back(s.hash);
    seen.clear();
    return out;
  };
  const std::vector<std::uint32_t> draw = {kVs.hash(), kPs.hash()}, compute = {kCs.hash()};
  // Pairs of indirect type and the hashes expected on l. Type 0, unknown, goes to the compute
  // shader there, and type 6 calls no action.
  const std::pair<std::uint32_t, std::vector<std::uint32_t>> rows[] = {
      {0, compute}, {1, draw}, {2, draw}, {3, compute}, {5, compute}, {6, {}}};
  for (const auto& [type, expected] : rows) {
    Devices::Issue<addon_event::draw_or_dispatch_indirect>(l, &command_list::draw_or_dispatch_indirect,
                                                           indirect_command{type}, resource{0}, 0ull, 1u, 0u);
    EXPECT_EQ(hashes(), expected) << "type " << type;
  }
  // With no compute pipeline bound, the unknown type falls to the vertex and pixel shaders
  // instead.
  Devices::Issue<addon_event::draw_or_dispatch_indirect>(graphics_only, &command_list::draw_or_dispatch_indirect,
                                                         indirect_command::unknown, resource{0}, 0ull, 1u, 0u);
  EXPECT_EQ(hashes(), draw);

  // Replaces the graphics pipeline, so the pixel action seen next is that of kPs2 and no longer
  // that of kPs.
  Bind(l, pipeline_stage::all, mesh);
  const std::vector<std::uint32_t> mesh_order = {as.hash(), ms.hash(), kPs2.hash()};
  Devices::Issue<addon_event::draw_or_dispatch_indirect>(l, &command_list::draw_or_dispatch_indirect,
                                                         indirect_command::dispatch_mesh, resource{0}, 0ull, 1u, 0u);
  EXPECT_EQ(hashes(), mesh_order);
  Devices::Issue<addon_event::dispatch_mesh>(l, &command_list::dispatch_mesh, 1u, 1u, 1u);
  // Copied before hashes() clears seen.
  std::vector<std::uint32_t> stages;
  for (const Seen& s : seen) stages.push_back(s.stage);
  EXPECT_EQ(hashes(), mesh_order);
  // Amplification, mesh, pixel. The pixel stage comes last although its bit is the lowest, so the
  // order is not that of the bits.
  EXPECT_THAT(stages, ElementsAre(0x80000u, 0x100000u, 0x80u));
}

// Eight threads draw on lists of their own while another creates and destroys pipelines
// whose shader has actions; every draw sees its own pipeline's action, once.
TEST_F(CommandActionTest, DrawsWhilePipelinesComeAndGo) {
  // Static because the action must be a lambda without captures to become a function pointer. It
  // is therefore reset for each run of the test.
  static std::atomic<int> calls{0};
  calls = 0;
  ActionFunctions count{};
  // Leaves seen and behaviours alone, as neither is synchronised. Only the draw entry is filled,
  // which is the only kind registered here.
  count[0] = [](void*, std::uint64_t, CommandActionResult*) { calls.fetch_add(1, std::memory_order_relaxed); };
  SetActionCallbacks(kPs.hash(), kDraw, A, 1, count);
  SetActionCallbacks(kPs2.hash(), kDraw, A, 2, count);
  AttachNow();
  Device* d = MakeDevice(device_api::d3d12);
  std::vector<CommandList*> lists;
  std::vector<Pipeline> own;
  // Lists, pipelines and binds are all made on this thread before the others start, since Make
  // appends to a fixture list that has no lock.
  for (int t = 0; t < 8; ++t) {
    lists.push_back(Devices::CreateCommandList(d));
    lists.back()->SetRecording(false);
    own.push_back(Make(d, {{pipeline_subobject_type::pixel_shader, kPs.text}}));
    Bind(lists.back(), pipeline_stage::all, own.back());
  }
  std::atomic<bool> stop{false};
  // Creates and destroys through Devices directly instead of Make, so the fixture's list is not
  // touched from this thread and TearDown has nothing of it to destroy.
  std::thread churn([&] {
    std::vector<shader_desc> desc{{kPs2.text.data(), kPs2.text.size(), nullptr, 0, nullptr, nullptr}};
    const pipeline_subobject sub{pipeline_subobject_type::pixel_shader, 1, desc.data()};
    while (!stop.load()) {
      Pipeline p = Devices::CreatePipeline(d, {0}, 1, &sub);
      Devices::DestroyPipeline(d, p);
    }
  });
  constexpr int kDraws = 2000;
  std::vector<std::thread> drawers;
  // Each thread copies its index and draws only on its own list, so no two threads share one.
  for (int t = 0; t < 8; ++t)
    drawers.emplace_back([&, t] {
      for (int i = 0; i < kDraws; ++i) Draw(lists[t]);
    });
  // The drawers are joined before the stop, so the creation and destruction go on until the last
  // draw is done.
  for (auto& t : drawers) t.join();
  stop = true;
  churn.join();
  // 8 × 2000 = 16000 exactly. A lost binding would make it fewer, and a repeated call or one for
  // the unbound kPs2 pipelines would make it more.
  EXPECT_EQ(calls.load(), 8 * kDraws);
}

}  // namespace
}  // namespace talvex::utils::command_action
