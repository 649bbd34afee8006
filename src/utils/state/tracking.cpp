// State's attach, the record's lifetime, and the trackers of render targets, dynamic
// states, viewports, scissors, buffers, descriptor tables and bound pipelines.
#include <algorithm>
#include <array>
#include <bit>
#include <cwchar>
#include <emmintrin.h>
#include <exception>
#include <type_traits>

#include "base/heap.h"
#include "frame/cross_addon.h"
#include "frame/host.h"
#include "frame/log.h"
#include "utils/state/links.h"
#include "utils/state/state.h"

namespace talvex::utils::state {

// AttachNow reads these options while it subscribes and merges them into the store's payload, so
// they must be set before Attach(1); a change made later reaches neither. The four that
// LayoutUtilWanted tests are read again at detach and must still agree then.
std::uint8_t track_all_state = 0;
std::uint8_t track_bound_pipelines = 0;
std::uint8_t track_render_targets = 0;
std::uint8_t track_pipeline_states = 0;
std::uint8_t track_viewports = 0;
std::uint8_t track_buffers = 0;
std::uint8_t track_push_constants = 0;
std::uint8_t track_push_descriptors = 0;
std::uint8_t track_descriptor_tables = 0;

namespace {

using namespace reshade::api;
using reshade::addon_event;

cross_addon::SharedStore<TrackingOptions> store{cross_addon::kStateStore};
// Set as AttachNow's first step, so a detach that follows an attach stopped halfway by an
// exception still runs DetachNow. A detach with no attach before it does nothing.
bool attached = false;
// Remembers whether the two buffer handlers were subscribed, so that DetachNow lists the same set
// without asking HostIsD3D9 again.
bool buffer_subscriptions = false;

// These tests pick a branch at compile time. A handler's lambda is instantiated once per record
// type, and `if constexpr` on them discards the branches that name members the other types lack.
template <class R>
constexpr bool kIsD3D12 = std::is_same_v<R, D3D12Record>;
template <class R>
constexpr bool kIsD3D11 = std::is_same_v<R, D3D11Record>;
template <class R>
constexpr bool kIsD3D10 = std::is_same_v<R, D3D10Record>;
template <class R>
constexpr bool kIsD3D9 = std::is_same_v<R, D3D9Record>;
template <class R>
constexpr bool kIsOpenGL = std::is_same_v<R, OpenGLRecord>;
template <class R>
constexpr bool kIsVulkan = std::is_same_v<R, VulkanRecord>;
// APIs whose viewports, scissors and vertex buffers grow with the game's indexes.
template <class R>
constexpr bool kGrowableViewports = kIsD3D9<R> || kIsOpenGL<R> || kIsVulkan<R>;

// Decides both the attach and the detach of the layout module, so its answer has to be the same at
// both times for the two calls to pair.
bool LayoutUtilWanted() {
  return track_all_state || track_push_constants || track_push_descriptors || track_descriptor_tables;
}

// The payload byte, or `fallback` while this module has not joined the store.
bool PayloadByte(std::size_t i, bool fallback) {
  // The byte is the OR over the joined modules, so a handler may record for another module's
  // option while this one's is off. The handlers pass true as the fallback: without a payload an
  // option counts as wanted.
  TrackingOptions* p = store.payload();
  return p == nullptr ? fallback : p->bytes[i] != 0;
}

// Compares the host module's file name with d3d9.dll, ignoring ASCII case. Any failure gives
// false, and AttachNow then subscribes the buffer handlers.
bool HostIsD3D9() {
  wchar_t path[260] = {};
  HMODULE host = frame::FindHost();
  const DWORD n = host == nullptr ? 0 : GetModuleFileNameW(host, path, 260);
  // GetModuleFileNameW returns 0 on failure and the buffer's size when it cuts the path, so 260
  // means that the end of the name may be missing. A host that was not found also arrives here as
  // 0.
  if (n == 0 || n >= 260) return false;
  const wchar_t* name = path;
  // Leaves `name` just past the last separator: C:\Games\D3D9.dll becomes D3D9.dll. A path without
  // a separator is compared whole.
  for (const wchar_t* p = path; *p != 0; ++p)
    if (*p == L'\\' || *p == L'/') name = p + 1;
  const wchar_t* want = L"d3d9.dll";
  for (; *name != 0 && *want != 0; ++name, ++want) {
    wchar_t c = *name;
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (c != *want) return false;
  }
  // Both strings must end together. The loop alone would also accept d3d9.dll.bak, which has
  // characters left over, and d3d9, which stops too early.
  return *name == 0 && *want == 0;
}

// The three arrays together repeat AttachNow's Subscribe calls in their order, and DetachNow joins
// them for Leave. A handler added there needs its entry here too; the entries now come to 8 + 2 +
// 4 = 14, and DetachNow's array has room for 16.
const cross_addon::EventHandler kSubscriptionsBeforeBuffers[] = {
    cross_addon::HandlerOf<addon_event::init_command_list>(&OnInitCommandList),
    cross_addon::HandlerOf<addon_event::destroy_command_list>(&OnDestroyCommandList),
    cross_addon::HandlerOf<addon_event::bind_render_targets_and_depth_stencil>(&OnBindRenderTargetsAndDepthStencil),
    cross_addon::HandlerOf<addon_event::begin_render_pass>(&OnBeginRenderPass),
    cross_addon::HandlerOf<addon_event::end_render_pass>(&OnEndRenderPass),
    cross_addon::HandlerOf<addon_event::bind_pipeline_states>(&OnBindPipelineStates),
    cross_addon::HandlerOf<addon_event::bind_viewports>(&OnBindViewports),
    cross_addon::HandlerOf<addon_event::bind_scissor_rects>(&OnBindScissorRects),
};
const cross_addon::EventHandler kBufferSubscriptions[] = {
    cross_addon::HandlerOf<addon_event::bind_vertex_buffers>(&OnBindVertexBuffers),
    cross_addon::HandlerOf<addon_event::bind_index_buffer>(&OnBindIndexBuffer),
};
const cross_addon::EventHandler kSubscriptionsAfterBuffers[] = {
    cross_addon::HandlerOf<addon_event::push_constants>(&OnPushConstants),
    cross_addon::HandlerOf<addon_event::push_descriptors>(&OnPushDescriptors),
    cross_addon::HandlerOf<addon_event::bind_descriptor_tables>(&OnBindDescriptorTables),
    cross_addon::HandlerOf<addon_event::reset_command_list>(&OnResetCommandList),
};

// Attaches the pipeline module, then the layout module, then joins the store, subscribes and
// starts observing binds. DetachNow undoes this in the opposite order, so both modules stay
// attached as long as this one can still receive events.
void AttachNow() {
  attached = true;
  if (track_all_state || track_bound_pipelines) links::EnableHashShaders();
  links::AttachPipeline(DLL_PROCESS_ATTACH);
  if (LayoutUtilWanted()) links::AttachPipelineLayout(DLL_PROCESS_ATTACH);

  const bool joined = store.Join();
  // Without a payload the options are not merged, but the subscriptions below are still made. The
  // order of `own` fixes the indexes that PayloadByte is called with: 0 for all state, 4 for
  // viewports, 8 for descriptor tables.
  if (TrackingOptions* p = store.payload()) {
    const std::uint8_t own[9] = {track_all_state,       track_bound_pipelines, track_render_targets,
                                 track_pipeline_states, track_viewports,       track_buffers,
                                 track_push_constants,  track_push_descriptors, track_descriptor_tables};
    // ORed, so this module can switch an option on but never clears one that another module set. A
    // nonzero option is stored as 1, whatever its value.
    for (std::size_t i = 0; i < 9; ++i) p->bytes[i] |= own[i] != 0 ? 1 : 0;
    cross_addon::ReconcileRegistrations(store.control());
  }
  if (joined) Log(LogLevel::info) << "State attached.";

  const bool all = track_all_state != 0;
  const bool targets = all || track_render_targets;
  const bool viewports = all || track_viewports;
  // The init, destroy and reset handlers are passed true whatever the options say: they carry the
  // record's lifetime, and every other handler depends on the record being there.
  store.Subscribe<addon_event::init_command_list>(&OnInitCommandList, true);
  store.Subscribe<addon_event::destroy_command_list>(&OnDestroyCommandList, true);
  store.Subscribe<addon_event::bind_render_targets_and_depth_stencil>(&OnBindRenderTargetsAndDepthStencil, targets);
  store.Subscribe<addon_event::begin_render_pass>(&OnBeginRenderPass, targets);
  store.Subscribe<addon_event::end_render_pass>(&OnEndRenderPass, targets);
  store.Subscribe<addon_event::bind_pipeline_states>(&OnBindPipelineStates, all || track_pipeline_states);
  store.Subscribe<addon_event::bind_viewports>(&OnBindViewports, viewports);
  store.Subscribe<addon_event::bind_scissor_rects>(&OnBindScissorRects, viewports);
  // A D3D9 record has nothing for the buffer handlers to fill, so under that host the two events
  // are left alone altogether. DetachNow must then leave them out too, hence the flag.
  if (!HostIsD3D9()) {
    const bool buffers = all || track_buffers;
    store.Subscribe<addon_event::bind_vertex_buffers>(&OnBindVertexBuffers, buffers);
    store.Subscribe<addon_event::bind_index_buffer>(&OnBindIndexBuffer, buffers);
    buffer_subscriptions = true;
  }
  store.Subscribe<addon_event::push_constants>(&OnPushConstants, all || track_push_constants);
  store.Subscribe<addon_event::push_descriptors>(&OnPushDescriptors, all || track_push_descriptors);
  // Wanted for the push options as well: on D3D12 a table bind can change the root layout, and
  // OnBindDescriptorTables runs SwitchRootLayout before it looks at the table options. Without
  // this, pushed values of the old layout would stay in the record.
  store.Subscribe<addon_event::bind_descriptor_tables>(
      &OnBindDescriptorTables, all || track_descriptor_tables || track_push_constants || track_push_descriptors);
  store.Subscribe<addon_event::reset_command_list>(&OnResetCommandList, true);

  // Bound pipelines have no event handler here; they arrive through this observer, which ends in
  // RecordPipelineBind.
  links::ObserveBinds(all || track_bound_pipelines);
}

void DetachNow() {
  attached = false;
  links::ObserveBinds(false);
  cross_addon::EventHandler order[16];
  std::size_t n = 0;
  for (const auto& e : kSubscriptionsBeforeBuffers) order[n++] = e;
  // Rebuilds the list as it was at attach: 14 handlers with the buffer pair, 12 without it.
  if (buffer_subscriptions)
    for (const auto& e : kBufferSubscriptions) order[n++] = e;
  for (const auto& e : kSubscriptionsAfterBuffers) order[n++] = e;
  buffer_subscriptions = false;
  store.Leave(std::span<const cross_addon::EventHandler>(order, n));
  if (LayoutUtilWanted()) links::AttachPipelineLayout(DLL_PROCESS_DETACH);
  links::AttachPipeline(DLL_PROCESS_DETACH);
}

// ---- per-record helpers ----

template <class R>
CommonState& Common(R& r) {
  return r.body.common;
}

// Stores n render-target views; false when the API cannot hold them (D3D12 beyond 8).
template <class R>
bool StoreTargets(R& r, std::uint32_t n, const resource_view* views, std::size_t stride_bytes) {
  CommonState& c = Common(r);
  std::uint64_t* out;
  // D3D12 keeps its targets in a fixed array of 8. A larger count is refused before anything is
  // written, so the earlier targets stay whole.
  if constexpr (kIsD3D12<R>) {
    if (n > 8) return false;
    out = r.body.render_target_storage;
  } else {
    // Refilled from empty: the targets go straight in, not first zeroed by a resize.
    auto& storage = r.body.render_target_storage;
    storage.clear();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(views);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint64_t handle;
      // The stride lets one loop read both a packed array of views and the views embedded in
      // render pass descriptions. The handle is the first 8 bytes of a view.
      std::memcpy(&handle, bytes + i * stride_bytes, 8);
      storage.push_back(handle);
    }
    // Taken after the last push_back, since each push may move the storage. The pointer refers to
    // the record's own vector and must be set anew whenever that vector is refilled.
    c.render_targets = storage.data();
    c.render_target_count = n;
    return true;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(views);
  for (std::uint32_t i = 0; i < n; ++i) std::memcpy(&out[i], bytes + i * stride_bytes, 8);
  c.render_targets = out;
  c.render_target_count = n;
  return true;
}

// Growable viewport or scissor vectors: items go to index first + i.
template <class T>
[[gnu::noinline]] void StoreGrowableApart(CommonState& c, base::Vector<T>& items, base::Vector<std::uint8_t>& present,
                                          std::size_t change, std::uint32_t first, std::uint32_t count,
                                          const T* values) {
  // Zero for both is the request to drop every slot. A zero count at any other index falls to the
  // next test and changes nothing.
  if (first == 0 && count == 0) {
    items.clear();
    present.clear();
    c.changed[change] = 1;
    return;
  }
  if (count == 0 || values == nullptr) return;
  // Summed in 64 bits so that a large index cannot wrap past the bound: first 0xFFFFFFFF with
  // count 2 gives 0x100000001, not 1. A call beyond the bound is dropped whole, not cut short.
  const std::uint64_t end = std::uint64_t{first} + count;
  if (end > kMaxGrowableSlots) return;
  c.changed[change] = 1;
  // By address, not by size: a viewport's size is a division by its 24 bytes.
  if (items.data() + first == items.end() && present.size() == first) {
    // The usual call after a reset: the slots go where the vectors end.
    for (std::uint32_t i = 0; i < count; ++i) {
      items.push_back(values[i]);
      present.push_back(1);
    }
    return;
  }
  // Slots skipped by a bind get the default value and a presence of 0. With one slot stored, first
  // 3 and count 2 grow both vectors to 5: slots 1 and 2 are absent, 3 and 4 present. A bind below
  // the end never shrinks them.
  if (items.size() < end) items.resize(end, SlotDefault<T>::value());
  if (present.size() < end) present.resize(end, 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    items[first + i] = values[i];
    present[first + i] = 1;
  }
}

// The same, out of line with the bind's values as its arguments (the handler's visit then
// needs no closure to pass them). The usual call, one slot appended where both vectors end
// with room in both, is done here without a call or a saved register; the rest goes on.
template <class T>
[[gnu::noinline]] void StoreGrowable(CommonState& c, base::Vector<T>& items, base::Vector<std::uint8_t>& present,
                                     std::size_t change, std::uint32_t first, std::uint32_t count, const T* values) {
  const bool room = items.end() != items.data() + items.capacity() &&
                    present.end() != present.data() + present.capacity();
  // Anything but a plain append of one slot goes to StoreGrowableApart, including the clearing
  // call with a count of 0. With a count of 1, testing `first` against the bound equals the other
  // function's test of `end`.
  if (count != 1 || values == nullptr || first >= kMaxGrowableSlots || !room ||
      items.data() + first != items.end() || present.size() != first)
    return StoreGrowableApart(c, items, present, change, first, count, values);
  // Both appends have room, checked above: neither grows its vector.
  if (items.end() == items.data() + items.capacity() || present.end() == present.data() + present.capacity())
    __builtin_unreachable();
  c.changed[change] = 1;
  items.push_back(values[0]);
  present.push_back(1);
}

// For the records with 16 fixed slots. Only a call that starts at slot 0, has at most 16 items and
// brings an array for a nonzero count gets through; any other leaves the map and the change flag
// as they were. A count of 0 passes even with a null array and hands Assign an empty range.
template <class T>
void StoreFixed(CommonState& c, SlotMap<T, 16>& map, std::size_t change, std::uint32_t first, std::uint32_t count,
                const T* values) {
  if (first != 0 || count > 16 || (count > 0 && values == nullptr)) return;
  map.Assign(values, count);
  c.changed[change] = 1;
}

// Runs `fn` on the list's record as its real type, picked from the API the record carries. For a
// null list or one without a record `fn` does not run, so the handlers need no test of their own.
template <class Fn>
void WithRecord(command_list* cmd_list, Fn&& fn) {
  if (CommandListState* record = GetRecord(cmd_list)) VisitRecord(record, fn);
}

// Slot of a stage value that has one of its own; -1 otherwise.
template <class R>
constexpr int OwnSlot(std::uint32_t stages) {
  // The switches compare the whole value, so a mix of stages gives -1: on D3D11, 8 gives slot 0
  // but 24 gives none. Stages 4 and 64 share a slot on D3D10 and D3D11, while 4 has none on
  // OpenGL. D3D12 and Vulkan always give -1, as their slots go by pipeline kind.
  if constexpr (kIsD3D9<R>) {
    switch (stages) {
      case 8: return 0;
      case 128: return 1;
      case 2: return 2;
    }
  } else if constexpr (kIsD3D10<R>) {
    switch (stages) {
      case 8: return 0;
      case 64: case 4: return 1;
      case 128: return 2;
      case 2: return 3;
      case 256: return 4;
      case 512: return 5;
      case 1024: return 6;
    }
  } else if constexpr (kIsD3D11<R> || kIsOpenGL<R>) {
    switch (stages) {
      case 8: return 0;
      case 16: return 1;
      case 32: return 2;
      case 64: return 3;
      case 4: return kIsD3D11<R> ? 3 : -1;
      case 128: return 4;
      case 2048: return 5;
      case 2: return 6;
      case 256: return 7;
      case 512: return 8;
      case 1024: return 9;
    }
  }
  return -1;
}

// OwnSlot of each single stage bit, and the bits that have a slot: a bind of several
// stages visits its set bits only.
template <class R>
struct BitSlots {
  std::int8_t slot[32] = {};
  std::uint32_t mask = 0;
  constexpr BitSlots() {
    for (int i = 0; i < 32; ++i) {
      slot[i] = static_cast<std::int8_t>(OwnSlot<R>(std::uint32_t{1} << i));
      // A bit enters the mask only if OwnSlot knows it, so the mask also shows the highest stage
      // bit with a slot, which RecordBind asserts on.
      if (slot[i] >= 0) mask |= std::uint32_t{1} << i;
    }
  }
};
template <class R>
constexpr BitSlots<R> kBitSlots{};

// The slots of a stage value's bits as a mask, looked up six bits at a time: every stage
// bit with a slot is below bit 12.
template <class R>
struct SlotMasks {
  std::uint16_t low[64] = {};   // bits 0-5
  std::uint16_t high[64] = {};  // bits 6-11
  // Each table is indexed by six stage bits and holds the OR of their slots. On D3D11, stages 0x98
  // split into low index 24, slots 0 and 1, and high index 2, slot 4: together the mask 0x13.
  constexpr SlotMasks() {
    for (int v = 0; v < 64; ++v)
      for (int i = 0; i < 6; ++i) {
        if (((v >> i) & 1) == 0) continue;
        if (kBitSlots<R>.slot[i] >= 0) low[v] |= static_cast<std::uint16_t>(1u << kBitSlots<R>.slot[i]);
        if (kBitSlots<R>.slot[i + 6] >= 0) high[v] |= static_cast<std::uint16_t>(1u << kBitSlots<R>.slot[i + 6]);
      }
  }
  // Bits from 12 up are simply ignored here. That loses nothing only while no such bit has a slot,
  // which RecordBind's static_assert enforces along with the 16 slots that fit these entries.
  std::uint32_t Of(std::uint32_t stages) const { return low[stages & 63] | high[(stages >> 6) & 63]; }
};
template <class R>
constexpr SlotMasks<R> kSlotMasks{};

template <class R>
void WriteBoundSlot(R& r, int slot, const BoundPipelineSlot& b) {
  // As four word stores (the reserved parts zero; x86 is little-endian): a copy of the
  // whole local was vectorised through a stack reload per slot that stalled on the
  // narrower stores that built it.
  auto* d = reinterpret_cast<unsigned char*>(&r.tail.bound_pipelines[slot]);
  // Widened to 64 bits so that the store also zeroes the reserved bytes behind the narrow field.
  // The offsets 0, 8, 16 and 24 cover the slot's 32 bytes; a change to BoundPipelineSlot must be
  // matched here and in RecordBind's vector stores.
  const std::uint64_t stage = b.stage, kind = b.kind;
  std::memcpy(d, &stage, 8);
  std::memcpy(d + 8, &b.pipeline, 8);
  std::memcpy(d + 16, &kind, 8);
  std::memcpy(d + 24, &b.sequence, 8);
  r.tail.bound_pipeline_mask |= std::uint64_t{1} << slot;
}

// Turns one bind into slot writes. Each bind takes the next sequence number and stamps it on every
// slot it fills, so the slots can later be put in bind order and those filled by one bind
// recognised by their equal numbers.
template <class R>
void RecordBind(R& r, std::uint32_t stages, std::uint64_t pipeline, std::uint8_t kind) {
  auto& t = r.tail;
  // A null pipeline on all stages clears the bindings. D3D11 keeps ten filled slots that hold
  // pipeline 0, so a query still finds them; the other APIs empty the mask, so a query finds
  // nothing.
  if (stages == kAllStages && pipeline == 0) {
    if constexpr (kIsD3D11<R>) {
      // Listed in OwnSlot's slot order for D3D11, since index i is used directly as the slot.
      // Entry 5 is the compute stage and gets kind 2, the others kind 1.
      constexpr std::uint32_t kStages[10] = {8, 16, 32, 64, 128, 2048, 2, 256, 512, 1024};
      for (int i = 0; i < 10; ++i) {
        BoundPipelineSlot b;
        b.stage = kStages[i];
        b.pipeline = 0;
        b.kind = i == 5 ? 2 : 1;
        b.sequence = static_cast<std::uint64_t>(i + 1);
        t.bound_pipelines[i] = b;
      }
      t.bound_pipeline_mask = (1u << 10) - 1;
      // The ten slots took numbers 1 to 10, so the next bind gets 11.
      t.bind_sequence = 10;
    } else {
      // The slots' old bytes remain; the mask alone says whether a slot counts, so readers must
      // test it first.
      t.bound_pipeline_mask = 0;
      t.bind_sequence = 0;
    }
    return;
  }
  // Counted before a slot is looked for, so a bind that fits none still uses up a number and the
  // stored sequences can have gaps.
  ++t.bind_sequence;
  BoundPipelineSlot b;
  b.stage = stages;
  b.pipeline = pipeline;
  b.kind = kind;
  b.sequence = t.bind_sequence;
  if constexpr (kIsD3D12<R> || kIsVulkan<R>) {
    // On these APIs the kind alone picks the slot: graphics 0, compute 1, ray tracing 2. A later
    // bind of the same kind replaces the earlier one whatever its stages, and kind 0 is not
    // stored.
    if (kind >= 1 && kind <= 3) WriteBoundSlot(r, kind - 1, b);
  } else {
    if constexpr (kIsOpenGL<R>) {
      // 0x8F8 is the six stages of slots 0 to 5 in one value, graphics and compute together, so
      // neither kind would fit the bind; it is stored as 0.
      if (stages == 0x8F8) b.kind = 0;
    }
    static_assert((kBitSlots<R>.mask >> 12) == 0 && R::tail_type::kSlots <= 16);
    // Every stage with a slot of its own is one bit, so a bind of one stage, of geometry
    // and stream output together (D3D10 and 11: one slot) or of several is the same walk:
    // one record per slot, the same 32 bytes in each, and the mask written once.
    const std::uint32_t slots = kSlotMasks<R>.Of(stages);
    if (slots == 0) return;
    // Built in registers: a copy of a local made of word stores reads it back through
    // memory, wider than the stores, which the store buffer cannot forward.
    const __m128i front = _mm_set_epi64x(static_cast<long long>(b.pipeline), static_cast<long long>(b.stage));
    const __m128i back = _mm_set_epi64x(static_cast<long long>(b.sequence), static_cast<long long>(b.kind));
    auto* d = reinterpret_cast<__m128i*>(r.tail.bound_pipelines);
    // Clearing the lowest set bit leaves 0 when there is just one slot. On D3D11, stages 64 and 4
    // together give the mask 8, which takes this path as well.
    if ((slots & (slots - 1)) == 0) {
      // One stage, as Direct3D 9 to 11 bind their shaders: its slot straight away.
      const auto i = static_cast<std::size_t>(std::countr_zero(slots));
      // The pointer steps in 16 bytes and a slot takes two steps: slot 3 starts at d + 6, which is
      // byte 96. The stores are unaligned ones, so the slot array needs no 16-byte alignment.
      _mm_storeu_si128(d + 2 * i, front);
      _mm_storeu_si128(d + 2 * i + 1, back);
    } else {
      // Several: every slot in turn, one test each. A bind of all graphics stages fills most
      // of them, and a walk over the set bits paid a count, a shift and an index per slot.
#pragma GCC unroll 16
      for (std::size_t i = 0; i < R::tail_type::kSlots; ++i) {
        if (((slots >> i) & 1) == 0) continue;
        _mm_storeu_si128(d + 2 * i, front);
        _mm_storeu_si128(d + 2 * i + 1, back);
      }
    }
    // Only the slots of this bind are added; those filled by earlier binds for other stages stay
    // valid.
    r.tail.bound_pipeline_mask |= slots;
  }
}

template <class R>
constexpr int QuerySlot(std::uint32_t stage) {
  // D3D12 and Vulkan bind a whole pipeline at once, so each graphics shader stage in the list
  // reads slot 0 and compute reads slot 1. Other stages and mixed values give -1. The remaining
  // APIs read the slot that RecordBind wrote for the stage.
  if constexpr (kIsD3D12<R> || kIsVulkan<R>) {
    switch (stage) {
      case 8: case 16: case 32: case 64: case 128: case 0x80000: case 0x100000:
        return 0;
      case 2048:
        return 1;
    }
    return -1;
  } else {
    return OwnSlot<R>(stage);
  }
}

// QuerySlot of each single stage bit; every stage with a slot is one bit.
template <class R>
struct QuerySlots {
  std::int8_t slot[32] = {};
  constexpr QuerySlots() {
    for (int i = 0; i < 32; ++i) slot[i] = static_cast<std::int8_t>(QuerySlot<R>(std::uint32_t{1} << i));
  }
};
// Needs static storage: kBoundSlotsOfApi keeps a pointer to this slot array for each API.
template <class R>
constexpr QuerySlots<R> kQuerySlots{};

}  // namespace

TrackingOptions* StorePayload() { return store.payload(); }

// An exception ends here as a log line and does not reach the caller. Steps done before it are not
// rolled back; a later detach takes them down.
void Attach(DWORD reason) {
  try {
    if (reason == DLL_PROCESS_ATTACH)
      AttachNow();
    else if (reason == DLL_PROCESS_DETACH && attached)
      DetachNow();
  } catch (const std::exception& e) {
    Log(LogLevel::error) << "utils::state::Attach(" << e.what() << ")";
  }
}

// The record is hung on the command list only once it is fully built. Each early exit leaves the
// list without one, and the other handlers then skip that list.
void OnInitCommandList(command_list* cmd_list) {
  if (cmd_list == nullptr) return;
  device* d = cmd_list->get_device();
  if (d == nullptr) return;
  const auto api = static_cast<std::uint32_t>(d->get_api());
  const std::size_t size = RecordSize(api);
  // A size of 0 means that there is no record type for this API.
  if (size == 0) return;
  void* memory = base::TryHeapAllocate(size);
  if (memory == nullptr) {
    Log(LogLevel::error) << "utils::state::OnInitCommandList(no memory for a record of " << size << " bytes)";
    return;
  }
  CommandListState* record = nullptr;
  try {
    record = ConstructRecord(memory, api);
  } catch (const std::exception& e) {
    Log(LogLevel::error) << "utils::state::OnInitCommandList(" << e.what() << ")";
  }
  // Both a null result and a caught exception arrive here, so the raw memory is released in one
  // place.
  if (record == nullptr) {
    base::HeapRelease(memory);
    return;
  }
  cmd_list->set_private_data(kRecordGuid, reinterpret_cast<std::uintptr_t>(record));
}

void OnDestroyCommandList(command_list* cmd_list) {
  CommandListState* record = GetRecord(cmd_list);
  if (record == nullptr) return;
  // The destructor runs first, then the memory goes back, then the private data is zeroed so that
  // a later GetRecord gives null and not a freed address. Releasing `record` itself relies on it
  // being the very address that was allocated.
  DestroyRecord(record);
  base::HeapRelease(record);
  cmd_list->set_private_data(kRecordGuid, 0);
}

void OnResetCommandList(command_list* cmd_list) {
  // The record stays allocated and attached to the list; only its contents start over.
  if (CommandListState* record = GetRecord(cmd_list)) record->Reset();
}

void OnBeginRenderPass(command_list* cmd_list, std::uint32_t count, const render_pass_render_target_desc* rts,
                       const render_pass_depth_stencil_desc* ds) {
  WithRecord(cmd_list, [&](auto& r) {
    using R = std::decay_t<decltype(r)>;
    if (kIsD3D12<R> && count > 8) return;
    CommonState& c = Common(r);
    // Only the outermost begin stores targets. A begin inside an open pass just raises the depth,
    // from 1 to 2 for example, and its targets are ignored.
    if (c.render_pass_depth++ != 0) return;
    // A count without an array is a pass without targets.
    const std::uint32_t n = rts == nullptr ? 0 : count;
    // Starts at the first description's view and steps by the size of a whole description. The
    // address is not formed for zero targets, when the array may be null.
    StoreTargets(r, n, n == 0 ? nullptr : &rts[0].view, sizeof(render_pass_render_target_desc));
    c.depth_stencil = ds == nullptr ? 0 : ds->view.handle;
    c.changed[kChangedRenderTargets] = 1;
  });
}

void OnEndRenderPass(command_list* cmd_list) {
  WithRecord(cmd_list, [&](auto& r) {
    CommonState& c = Common(r);
    // An end without a begin is ignored, which keeps the depth from passing below zero and the
    // next begin outermost.
    if (c.render_pass_depth == 0) return;
    if (--c.render_pass_depth != 0) return;
    // The end of the outermost pass leaves no targets bound; those bound before the pass are not
    // brought back.
    c.render_targets = nullptr;
    c.render_target_count = 0;
    c.depth_stencil = 0;
    c.changed[kChangedRenderTargets] = 1;
  });
}

void OnBindRenderTargetsAndDepthStencil(command_list* cmd_list, std::uint32_t count, const resource_view* rtvs,
                                        resource_view dsv) {
  WithRecord(cmd_list, [&](auto& r) {
    const std::uint32_t n = rtvs == nullptr ? 0 : count;
    // A refused call must not touch the depth view or the change flag either, or the record would
    // mix two binds.
    if (!StoreTargets(r, n, rtvs, sizeof(resource_view))) return;
    CommonState& c = Common(r);
    c.depth_stencil = dsv.handle;
    c.changed[kChangedRenderTargets] = 1;
  });
}

void OnBindPipelineStates(command_list* cmd_list, std::uint32_t count, const dynamic_state* states,
                          const std::uint32_t* values) {
  if (count == 0 || states == nullptr || values == nullptr) return;
  WithRecord(cmd_list, [&](auto& r) {
    using R = std::decay_t<decltype(r)>;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto s = static_cast<std::uint32_t>(states[i]);
      if constexpr (kIsD3D12<R>) {
        auto& map = r.tail.common_tail.dynamic_state_values;
        // The position in the fixed list of seven states is the slot in the map. A state outside
        // the list matches nothing and is passed over.
        for (std::uint32_t k = 0; k < 7; ++k)
          if (kD3D12DynamicStates[k] == s) map.Write(k, &values[i], 1);
      } else {
        if (s == 0) continue;
        CommonState& c = Common(r);
        // A state seen for the first time is inserted and appended to the order list; a repeated
        // one changes its value and keeps its place. States 5, 7, 5 leave the order 5, 7 with the
        // last value for 5.
        auto [value, made] = c.dynamic_states.try_emplace(s, values[i]);
        if (made)
          c.dynamic_state_order.push_back(s);
        else
          *value = values[i];
      }
    }
  });
}

void OnBindViewports(command_list* cmd_list, std::uint32_t first, std::uint32_t count, const viewport* viewports) {
  WithRecord(cmd_list, [&](auto& r) {
    using R = std::decay_t<decltype(r)>;
    CommonState& c = Common(r);
    if constexpr (kGrowableViewports<R>) {
      StoreGrowable(c, c.viewports, c.viewport_present, kChangedViewports, first, count, viewports);
    } else {
      if constexpr (kIsD3D10<R> || kIsD3D11<R>) {
        // D3D10 and D3D11 store viewports only while some joined module asks for them, or while
        // there is no payload. The other APIs store every valid call that arrives.
        if (!PayloadByte(4, true)) return;
      }
      StoreFixed(c, c.fixed_viewports, kChangedViewports, first, count, viewports);
    }
  });
}

void OnBindScissorRects(command_list* cmd_list, std::uint32_t first, std::uint32_t count, const rect* rects) {
  WithRecord(cmd_list, [&](auto& r) {
    using R = std::decay_t<decltype(r)>;
    CommonState& c = Common(r);
    if constexpr (kGrowableViewports<R>)
      StoreGrowable(c, c.scissors, c.scissor_present, kChangedScissors, first, count, rects);
    else
      StoreFixed(c, c.fixed_scissors, kChangedScissors, first, count, rects);
  });
}

void OnBindVertexBuffers(command_list* cmd_list, std::uint32_t first, std::uint32_t count, const resource* buffers,
                         const std::uint64_t* offsets, const std::uint32_t* strides) {
  WithRecord(cmd_list, [&](auto& r) {
    using R = std::decay_t<decltype(r)>;
    if constexpr (kIsD3D12<R>) {
      // `first` is tested before the subtraction, so 32 - first cannot wrap. With first 30 a count
      // of 3 exceeds the 2 slots left, and the whole call is dropped.
      if (first > 32 || count > 32 - first || count == 0 || buffers == nullptr || offsets == nullptr) return;
      auto& slots = r.tail.common_tail.vertex_buffer_slots;
      for (std::uint32_t i = 0; i < count; ++i) {
        VertexBufferSlot& s = slots.slots[first + i];
        // Without strides a filled slot keeps its recorded one and an empty slot gets 0. The test
        // has to come before Set, which marks the slot as filled.
        const std::uint32_t stride = strides != nullptr ? strides[i] : slots.Test(first + i) ? s.stride : 0;
        s.buffer = buffers[i].handle;
        s.offset = offsets[i];
        s.stride = stride;
        slots.Set(first + i);
      }
    } else if constexpr (kIsOpenGL<R> || kIsVulkan<R>) {
      if (count == 0 || buffers == nullptr || offsets == nullptr) return;
      const std::uint64_t end = std::uint64_t{first} + count;
      if (end > kMaxGrowableSlots) return;
      CommonState& c = Common(r);
      // The four vectors always grow together, so the size of one stands for all and an index is
      // valid in each. Slots in a gap are zero and marked absent.
      if (c.vertex_buffers.size() < end) {
        c.vertex_buffers.resize(end, 0);
        c.vertex_buffer_offsets.resize(end, 0);
        c.vertex_buffer_strides.resize(end, 0);
        c.vertex_buffer_present.resize(end, 0);
      }
      for (std::uint32_t i = 0; i < count; ++i) {
        c.vertex_buffers[first + i] = buffers[i].handle;
        c.vertex_buffer_offsets[first + i] = offsets[i];
        // With no strides given, the slot keeps its old stride, or the 0 that it was grown with.
        if (strides != nullptr) c.vertex_buffer_strides[first + i] = strides[i];
        c.vertex_buffer_present[first + i] = 1;
      }
    }
  });
}

void OnBindIndexBuffer(command_list* cmd_list, resource buffer, std::uint64_t offset, std::uint32_t index_size) {
  WithRecord(cmd_list, [&](auto& r) {
    using R = std::decay_t<decltype(r)>;
    if constexpr (kIsD3D12<R> || kIsOpenGL<R> || kIsVulkan<R>) {
      CommonState& c = Common(r);
      // Every call is stored, a null buffer included, so an unbind replaces the earlier buffer
      // with handle 0.
      c.index_buffer = buffer.handle;
      c.index_buffer_offset = offset;
      c.index_size = index_size;
      c.changed[kChangedIndexBuffer] = 1;
    }
  });
}

void SwitchRootLayout(CommandListState* record, std::uint32_t stages, std::uint64_t layout) {
  // The cast below holds only for a D3D12 record, whose API value is 0xC000. Callers may pass any
  // record, and the others are left alone.
  if (record == nullptr || record->api != 0xC000) return;
  auto& r = *reinterpret_cast<D3D12Record*>(record);
  CommonState& c = r.body.common;
  auto& storage = r.body.stage_record_storage;
  // In D3D12 a different root signature makes the bound root arguments stale, while setting the
  // same one keeps them. Hence the graphics tables, root descriptors and root constants go
  // together, and only on a real change.
  if ((stages & kGraphicsStages) != 0 && layout != c.graphics_root_layout) {
    c.graphics_root_layout = layout;
    // Zero matches no real layout, so the next table bind takes on its own. A table bind calls
    // this function first and sets the change flag again afterwards.
    c.graphics_table_layout = 0;
    r.body.graphics_tables.Clear();
    c.changed[kChangedGraphicsTables] = 0;
    r.body.root_descriptors[0].entries.Clear();
    // Element 0 belongs to graphics and element 1 to compute. The storage may not have grown that
    // far, so each is tested before use, and the layout is written after Reset so that it
    // survives.
    if (!storage.empty()) {
      storage[0].Reset();
      storage[0].layout = layout;
    }
    RootConstantArena& a = r.tail.common_tail.root_constants[0];
    if (a.cells_used != 0) a.Clear();
  }
  // Compute and ray tracing share one root signature in D3D12, so a change through either drops
  // the state of both.
  if ((stages & (kComputeStage | kRayTracingStages)) != 0 && layout != c.compute_root_layout) {
    c.compute_root_layout = layout;
    c.compute_table_layout = 0;
    c.ray_tracing_table_layout = 0;
    r.body.compute_tables.Clear();
    c.changed[kChangedComputeTables] = 0;
    c.changed[kChangedRayTracingTables] = 0;
    r.body.root_descriptors[1].entries.Clear();
    if (storage.size() > 1) {
      storage[1].Reset();
      storage[1].layout = layout;
    }
    RootConstantArena& a = r.tail.common_tail.root_constants[1];
    if (a.cells_used != 0) a.Clear();
  }
}

namespace {

// The tables, layout, stage mask and change flag of a stage group (0 graphics, 1 compute,
// 2 ray tracing) on a record with growable tables.
template <int kGroup, class R>
GrowableSlotMap<std::uint64_t>& GroupTables(R& r) {
  if constexpr (kGroup == 0) return r.body.graphics_tables;
  if constexpr (kGroup == 1) return r.body.compute_tables;
  if constexpr (kGroup == 2) return r.body.ray_tracing_tables;
}
template <int kGroup>
std::uint64_t& GroupLayout(CommonState& c) {
  if constexpr (kGroup == 0) return c.graphics_table_layout;
  if constexpr (kGroup == 1) return c.compute_table_layout;
  if constexpr (kGroup == 2) return c.ray_tracing_table_layout;
}
// Both arrays are indexed by the group number, so their order must match GroupTables and
// GroupLayout.
constexpr std::uint32_t kGroupMasks[3] = {kGraphicsStages, kComputeStage, kRayTracingStages};
constexpr std::size_t kGroupChanges[3] = {kChangedGraphicsTables, kChangedComputeTables, kChangedRayTracingTables};

// A group's bind with a layout change while a stage record holds something: their resets,
// then the bind as BindGroupTables makes it.
template <int kGroup, class R>
[[gnu::noinline]] void BindGroupTablesResetting(R& r, std::uint64_t layout, bool reset, std::uint32_t first,
                                                std::uint32_t count, const descriptor_table* tables) {
  constexpr std::uint32_t kMask = kGroupMasks[kGroup];
  CommonState& c = Common(r);
  GrowableSlotMap<std::uint64_t>& map = GroupTables<kGroup>(r);
  // A stage record's reset leaves the links alone.
  ResetEachStageRecord<R::body_type::kStages, true>(c.stage_bindings, c.stage_binding_count,
                                                    [](std::uint32_t stage) { return (stage & kMask) != 0; });
  // The caller has set the change flag already. From here the steps mirror BindGroupTables: empty
  // the map, take the layout, then write unless the call was a reset.
  map.Clear();
  GroupLayout<kGroup>(c) = layout;
  if (!reset && layout != 0 && tables != nullptr)
    map.Write(first, reinterpret_cast<const std::uint64_t*>(tables), count);
}

// One stage group's part of a table bind on a record with growable tables. Kept out of the
// handler, whose every inlined copy per record type otherwise grew its frame; the group is
// in the type, so that the call passes only the bind's own values, all in registers. The
// usual path makes no call (the rare ones are tail calls), so it saves no registers.
template <int kGroup, class R>
[[gnu::noinline]] void BindGroupTables(R& r, std::uint64_t layout, bool reset, std::uint32_t first,
                                       std::uint32_t count, const descriptor_table* tables) {
  CommonState& c = Common(r);
  GrowableSlotMap<std::uint64_t>& map = GroupTables<kGroup>(r);
  std::uint64_t& group_layout = GroupLayout<kGroup>(c);
  c.changed[kGroupChanges[kGroup]] = 1;
  // Tables of another layout mean nothing under the new one, so they go before the write. Under
  // the same layout binds add up: tables 0 and 1, then table 2, leave all three recorded.
  if (reset || layout != group_layout) {
    if (!StageRecordsAtRest<R::body_type::kStages>(c.stage_bindings, c.stage_binding_count))
      return BindGroupTablesResetting<kGroup>(r, layout, reset, first, count, tables);
    map.Clear();
  }
  // Stored on a reset too, so a following bind of the same layout does not clear again.
  group_layout = layout;
  if (!reset && layout != 0 && tables != nullptr) map.Write(first, reinterpret_cast<const std::uint64_t*>(tables), count);
}

}  // namespace

void OnBindDescriptorTables(command_list* cmd_list, shader_stage stages_value, reshade::api::pipeline_layout layout_value,
                            std::uint32_t first, std::uint32_t count, const descriptor_table* tables) {
  CommandListState* record = GetRecord(cmd_list);
  if (record == nullptr) return;
  const auto stages = static_cast<std::uint32_t>(stages_value);
  const std::uint64_t layout = layout_value.handle;
  const bool tables_wanted = PayloadByte(0, true) || PayloadByte(8, true);
  VisitRecord(record, [&](auto& r) {
    using R = std::decay_t<decltype(r)>;
    CommonState& c = Common(r);
    if constexpr (kIsD3D12<R>) {
      if (first > 64 || count > 64 - first) return;
      // Must run even when no module wants tables, since pushed constants and descriptors depend
      // on the root layout. The range test above comes first, so an out-of-range call changes
      // nothing at all.
      SwitchRootLayout(record, stages, layout);
      if (!tables_wanted) return;
      auto update = [&](SlotMap<std::uint64_t, 64>& map, std::uint64_t& table_layout) {
        // After a root layout switch the stored table layout is 0, so this comparison also catches
        // that case. A layout of 0 is taken on but no tables are written for it.
        if (layout != table_layout) map.Clear();
        table_layout = layout;
        if (layout != 0 && count > 0 && tables != nullptr)
          map.Write(first, reinterpret_cast<const std::uint64_t*>(tables), count);
      };
      if ((stages & kGraphicsStages) != 0) {
        c.changed[kChangedGraphicsTables] = 1;
        update(r.body.graphics_tables, c.graphics_table_layout);
      }
      // D3D12 keeps no separate ray tracing tables here: a bind for either stage group lands in
      // the compute map.
      if ((stages & (kComputeStage | kRayTracingStages)) != 0) {
        c.changed[kChangedComputeTables] = 1;
        update(r.body.compute_tables, c.compute_table_layout);
      }
    } else {
      if (!tables_wanted) return;
      if ((stages & (kGraphicsStages | kComputeStage | kRayTracingStages)) == 0) return;
      // Neither a count nor an array is the request to drop the tables of the named groups. A zero
      // count with an array is an ordinary bind that writes nothing.
      const bool reset = count == 0 && tables == nullptr;
      // A count without an array stores nothing; a call past the growable bound is dropped.
      const std::uint64_t end = std::uint64_t{first} + count;
      if (!reset && end > kMaxGrowableSlots) return;
      // The usual bind: graphics tables only, of the layout already bound, into the inline
      // block. Nothing to reset; the rest is two stores and the copy.
      if ((stages & (kComputeStage | kRayTracingStages)) == 0 && !reset && layout == c.graphics_table_layout &&
          layout != 0 && tables != nullptr && count != 0 && end <= 64) {
        c.changed[kChangedGraphicsTables] = 1;
        r.body.graphics_tables.Write(first, reinterpret_cast<const std::uint64_t*>(tables), count);
        return;
      }
      // One call can name several groups. Each has its own map, layout and change flag, so they
      // are updated one by one with the same values.
      if ((stages & kGraphicsStages) != 0) BindGroupTables<0>(r, layout, reset, first, count, tables);
      if ((stages & kComputeStage) != 0) BindGroupTables<1>(r, layout, reset, first, count, tables);
      if ((stages & kRayTracingStages) != 0) BindGroupTables<2>(r, layout, reset, first, count, tables);
    }
  });
}

void RecordPipelineBind(CommandListState* record, std::uint32_t stages, std::uint64_t pipeline, std::uint8_t kind) {
  if (record == nullptr) return;
  VisitRecord(record, [&](auto& r) { RecordBind(r, stages, pipeline, kind); });
}

// Returns 0 both for an empty slot and for a slot that holds pipeline 0, as after a D3D11 clear.
// `out` tells them apart, since it is written only when the slot is filled. The const_cast serves
// VisitRecord; the record is only read.
std::uint64_t GetBoundPipeline(const CommandListState* record, std::uint32_t stage, BoundPipelineSlot* out) {
  if (record == nullptr) return 0;
  std::uint64_t found = 0;
  VisitRecord(const_cast<CommandListState*>(record), [&](auto& r) {
    using R = std::decay_t<decltype(r)>;
    const int slot = QuerySlot<R>(stage);
    if (slot < 0 || ((r.tail.bound_pipeline_mask >> slot) & 1) == 0) return;
    if (out != nullptr) *out = r.tail.bound_pipelines[slot];
    found = r.tail.bound_pipelines[slot].pipeline;
  });
  return found;
}

namespace {
template <class R>
constexpr BoundSlotsOfApi BoundSlotsOf(std::uint32_t api) {
  // ViewBoundPipelines reaches the slots and the mask by byte offset and not by member, so the two
  // asserts pin the layout it counts on: slots at the start of the tail, the mask right behind
  // them.
  static_assert(offsetof(typename R::tail_type, bound_pipelines) == 0);
  static_assert(offsetof(typename R::tail_type, bound_pipeline_mask) == R::tail_type::kSlots * sizeof(BoundPipelineSlot));
  return {api, static_cast<std::uint32_t>(offsetof(R, tail)), static_cast<std::uint32_t>(R::tail_type::kSlots),
          kQuerySlots<R>.slot};
}
constexpr std::array<BoundSlotsOfApi, 64> MakeBoundSlots() {
  std::array<BoundSlotsOfApi, 64> t{};
  // The index is (api >> 12) & 63, so 0x10000 gives 0x10. Another value such as 0xB100 would land
  // on 0xB too, which is why the reader also compares the stored api.
  t[0x9] = BoundSlotsOf<D3D9Record>(0x9000);
  t[0xA] = BoundSlotsOf<D3D10Record>(0xA000);
  t[0xB] = BoundSlotsOf<D3D11Record>(0xB000);
  t[0xC] = BoundSlotsOf<D3D12Record>(0xC000);
  t[0x10] = BoundSlotsOf<OpenGLRecord>(0x10000);
  t[0x20] = BoundSlotsOf<VulkanRecord>(0x20000);
  return t;
}
}  // namespace

// Built at compile time, so the inline reader can use it before any runtime initialiser has run.
// The header's extern declaration gives the constant external linkage.
constexpr std::array<BoundSlotsOfApi, 64> kBoundSlotsOfApi = MakeBoundSlots();

}  // namespace talvex::utils::state
