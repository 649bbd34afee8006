/*
 * Runs the simulated device's calls on a real Direct3D 12 runtime, vkd3d, so that draws leave
 * pixels that can be read back. Renderer maps API handles to runtime objects and descriptor slots;
 * each List records one command list, checks resource states through Need, and opens itself on its
 * first command. Submit closes a list and Execute waits for it, so nothing is in flight between
 * calls. Direct3D 11 uses the same runtime: binds are kept as register slots, and PushSlots turns
 * them into fresh tables before each draw or dispatch. MakeRenderer is the way in.
 */
#include "sim/render/d3d_renderer.h"

// vkd3d's headers: aggregate returns through an out-pointer as the ABI has them, and the
// interface ids defined in this file.
#define WIDL_EXPLICIT_AGGREGATE_RETURNS
#define NOMINMAX
#define INITGUID
#include <vkd3d_utils.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dxbc/dxbc.h"
#include "sim/host/render_hook.h"
#include "sim/host/texels.h"
#include "sim/host/trace_text.h"
#include "sim/render/d3d_traps.h"

namespace talvex::sim::render {

namespace {

namespace api = reshade::api;
using api::resource_usage;

// Owns one reference to a runtime object and releases it when it goes out of scope. It can be
// moved but not copied, so two owners cannot release the same reference.
template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p(o.p) { o.p = nullptr; }
  // The swap leaves the old pointer in `o`, whose destructor releases it. Assigning a new object
  // over a held one therefore drops the old one without an extra Release here.
  Com& operator=(Com&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Com() {
    if (p != nullptr) p->Release();
  }
  T* operator->() const { return p; }
  // For creation calls that write a pointer. Use it on an empty Com: the call overwrites p, and a
  // pointer already held there would lose its Release.
  void** Out() { return reinterpret_cast<void**>(&p); }
};

std::string Handle(uint64_t h) {
  return Hex(h, 16);
}

// One switch for the whole process, read each time CreatePipeline takes in a shader. Relaxed order
// is enough because no other data is published through it; pipelines that already exist keep the
// code they were made with.
std::atomic<bool> rewrite_mov_swizzles{true};
bool RewriteMovSwizzles() {
  return rewrite_mov_swizzles.load(std::memory_order_relaxed);
}

// Direct3D 12's state for a usage (several bits: their union).
D3D12_RESOURCE_STATES State(resource_usage u) {
  const auto v = static_cast<uint32_t>(u);
  // These usages are compared whole, before their bits are looked at, and all become the common
  // state, whose value is 0. Callers that test for state bits therefore need a separate case for
  // 0.
  if (u == resource_usage::present || u == resource_usage::undefined || u == resource_usage::general)
    return D3D12_RESOURCE_STATE_COMMON;
  uint32_t s = 0;
  if (v & 0x1) s |= D3D12_RESOURCE_STATE_VERTEX_AND_CONSTANT_BUFFER;
  if (v & 0x8000) s |= D3D12_RESOURCE_STATE_VERTEX_AND_CONSTANT_BUFFER;
  if (v & 0x2) s |= D3D12_RESOURCE_STATE_INDEX_BUFFER;
  if (v & 0x4) s |= D3D12_RESOURCE_STATE_RENDER_TARGET;
  if (v & 0x8) s |= D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  // Depth write wins over depth read because the runtime does not allow the write state together
  // with another one. A usage of 0x30, which has both bits, becomes depth write alone.
  if (v & 0x10) s |= D3D12_RESOURCE_STATE_DEPTH_WRITE;
  else if (v & 0x20) s |= D3D12_RESOURCE_STATE_DEPTH_READ;
  if (v & 0x40) s |= D3D12_RESOURCE_STATE_PIXEL_SHADER_RESOURCE;
  if (v & 0x80) s |= D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE;
  if (v & 0x100) s |= D3D12_RESOURCE_STATE_STREAM_OUT;
  if (v & 0x200) s |= D3D12_RESOURCE_STATE_INDIRECT_ARGUMENT;
  if (v & 0x400) s |= D3D12_RESOURCE_STATE_COPY_DEST;
  if (v & 0x800) s |= D3D12_RESOURCE_STATE_COPY_SOURCE;
  if (v & 0x1000) s |= D3D12_RESOURCE_STATE_RESOLVE_DEST;
  if (v & 0x2000) s |= D3D12_RESOURCE_STATE_RESOLVE_SOURCE;
  return static_cast<D3D12_RESOURCE_STATES>(s);
}

// Direct3D 12 can name one stage or all of them for a root parameter. A mask of several stages
// matches no case here and becomes visible to all, which is wider than asked but lets each named
// stage read it.
D3D12_SHADER_VISIBILITY Visibility(api::shader_stage s) {
  switch (s) {
    case api::shader_stage::vertex:
      return D3D12_SHADER_VISIBILITY_VERTEX;
    case api::shader_stage::hull:
      return D3D12_SHADER_VISIBILITY_HULL;
    case api::shader_stage::domain:
      return D3D12_SHADER_VISIBILITY_DOMAIN;
    case api::shader_stage::geometry:
      return D3D12_SHADER_VISIBILITY_GEOMETRY;
    case api::shader_stage::pixel:
      return D3D12_SHADER_VISIBILITY_PIXEL;
    default:
      return D3D12_SHADER_VISIBILITY_ALL;
  }
}

// Reduces the API's descriptor types to the four range types of a root signature. Whatever is not
// listed counts as a shader-resource view, combined sampler and view descriptors included, so
// those are laid out as views.
D3D12_DESCRIPTOR_RANGE_TYPE RangeType(api::descriptor_type t) {
  switch (t) {
    case api::descriptor_type::sampler:
      return D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER;
    case api::descriptor_type::texture_unordered_access_view:
    case api::descriptor_type::buffer_unordered_access_view:
    case api::descriptor_type::shader_storage_buffer:
      return D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
    case api::descriptor_type::constant_buffer:
      return D3D12_DESCRIPTOR_RANGE_TYPE_CBV;
    default:
      return D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
  }
}

D3D12_SAMPLER_DESC SamplerDesc(const api::sampler_desc& d) {
  D3D12_SAMPLER_DESC s{};
  s.Filter = static_cast<D3D12_FILTER>(d.filter);
  auto address = [](api::texture_address_mode m) {
    const auto v = static_cast<uint32_t>(m);
    // Direct3D 12 numbers its address modes 1 to 5; anything else, such as 0, becomes 3, which is
    // clamp. The runtime would otherwise get a mode it has no meaning for.
    return static_cast<D3D12_TEXTURE_ADDRESS_MODE>(v >= 1 && v <= 5 ? v : 3);
  };
  s.AddressU = address(d.address_u);
  s.AddressV = address(d.address_v);
  s.AddressW = address(d.address_w);
  s.MipLODBias = d.mip_lod_bias;
  // Direct3D 12 takes 1 to 16 here, so a description that leaves anisotropy at 0 gets 1 and one
  // that asks for 32 gets 16.
  s.MaxAnisotropy = std::clamp(static_cast<UINT>(d.max_anisotropy), 1u, 16u);
  // The API counts its compare operations from 0 and Direct3D 12 from 1, so 0 becomes 1, which is
  // "never" in both.
  s.ComparisonFunc = static_cast<D3D12_COMPARISON_FUNC>(static_cast<uint32_t>(d.compare_op) + 1);
  std::memcpy(s.BorderColor, d.border_color, sizeof(s.BorderColor));
  s.MinLOD = d.min_lod;
  s.MaxLOD = d.max_lod;
  return s;
}

// Descriptor slots of one heap handed out first-fit; freed runs are reused.
class Slots {
 public:
  explicit Slots(uint32_t size) : size_(size) {}
  // UINT32_MAX when full.
  uint32_t Take(uint32_t count) {
    // The lowest free run that is large enough is used and its rest goes back under a new start.
    // With a free run of 8 slots at 10, Take(3) returns 10 and leaves 5 slots at 13.
    for (auto it = free_.begin(); it != free_.end(); ++it)
      if (it->second >= count) {
        const uint32_t start = it->first, left = it->second - count;
        free_.erase(it);
        if (left != 0) free_[start + count] = left;
        return start;
      }
    // next_ stays at or below size_, so the subtraction cannot wrap, while next_ + count could for
    // a large count. Slots from next_ on have not been handed out yet.
    if (count > size_ - next_) return UINT32_MAX;
    next_ += count;
    return next_ - count;
  }
  void Give(uint32_t start, uint32_t count) {
    // A table without descriptors has a start that may also be the start of another run, so giving
    // back zero slots must not write over that run's entry. UINT32_MAX is what a failed Take
    // returned.
    if (count != 0 && start != UINT32_MAX) free_[start] = count;
  }

 private:
  uint32_t size_;
  uint32_t next_ = 0;
  std::map<uint32_t, uint32_t> free_;
};

// A descriptor heap with its start addresses and the size of one slot, which the device decides.
// Slot i is at start + i * step. The gpu address is set for shader-visible heaps alone, as the
// others have none.
struct Heap {
  Com<ID3D12DescriptorHeap> heap;
  D3D12_CPU_DESCRIPTOR_HANDLE cpu{};
  D3D12_GPU_DESCRIPTOR_HANDLE gpu{};
  UINT step = 0;
  D3D12_CPU_DESCRIPTOR_HANDLE Cpu(uint32_t i) const { return {cpu.ptr + size_t(i) * step}; }
  D3D12_GPU_DESCRIPTOR_HANDLE Gpu(uint32_t i) const { return {gpu.ptr + uint64_t(i) * step}; }
};

// Holds two states on purpose. `state` is what the caller's barriers have declared and is what
// error lines are checked against; `actual` is the state the runtime has been moved to and is what
// transitions start from. A recorded transition changes `actual` at once, so a list has to be
// submitted before Read or BufferWritten touches the same resource.
struct Resource {
  Com<ID3D12Resource> r;
  api::resource_desc desc{};
  resource_usage state = resource_usage::undefined;  // as recorded so far
  D3D12_RESOURCE_STATES actual = D3D12_RESOURCE_STATE_COMMON;  // the runtime's, in recording order
  // Upload and readback heaps have one fixed state for life in Direct3D 12, so Need and Transition
  // leave such resources alone.
  bool cpu_heap = false;
};

enum class ViewKind { rtv, dsv, srv, uav };

// What a view handle stands for: its resource by handle, not by pointer, and a slot in the CPU
// heap that goes with its kind. rtv slots count in rtv_, dsv slots in dsv_, srv and uav slots in
// views_cpu_, so kind must be checked before slot is used.
struct View {
  uint64_t resource = 0;
  ViewKind kind = ViewKind::srv;
  api::format format = api::format::unknown;
  uint32_t slot = 0;
  // How a target view was made, to make it again where a descriptor copy puts it.
  D3D12_RENDER_TARGET_VIEW_DESC rtv{};
  D3D12_DEPTH_STENCIL_VIEW_DESC dsv{};
};

// A layout parameter as the root signature has it.
struct Param {
  api::pipeline_layout_param_type type{};
  int root = -1;  // root parameter index; -1: none (static samplers only)
  bool samplers = false;
  bool push = false;
  uint32_t size = 0;  // descriptors of a table
  std::vector<api::descriptor_range> ranges;
  api::constant_range constants{};
};

struct Layout {
  Com<ID3D12RootSignature> root;
  std::vector<Param> params;
};

// A run of `size` slots in a shader-visible heap, from `start`, and a copy of the ranges it was
// made for. `held` mirrors what was written there, since descriptors cannot be read back;
// NeedTableViews uses it on Direct3D 12 as well, to find the resources a draw reads.
struct Table {
  uint64_t layout = 0;
  uint32_t param = 0;
  bool samplers = false;
  uint32_t start = 0;
  uint32_t size = 0;
  std::vector<api::descriptor_range> ranges;
  // What each slot holds, for Direct3D 11's binds.
  std::map<uint32_t, std::pair<api::descriptor_type, std::array<uint64_t, 3>>> held;
};

// The registers a Direct3D 11 pipeline's shaders declare.
struct Registers {
  std::set<uint32_t> t, s, b, u;
};

// A pipeline with what later calls need to know about it. `targets` is compared with the bound
// views before a draw, `topology` is set at bind time because the pipeline state holds its class
// alone, and `fallback` marks a pipeline whose shaders were replaced by the magenta ones.
struct Pipeline {
  Com<ID3D12PipelineState> pso;
  Com<ID3D12RootSignature> own_root;  // Direct3D 11: made from the declared registers
  uint64_t layout = 0;
  bool compute = false;
  bool fallback = false;
  std::vector<api::format> targets;
  D3D_PRIMITIVE_TOPOLOGY topology = D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
  Registers registers;
};

constexpr uint32_t kViewHeap = 1u << 16;      // shader-visible views: tables, then rings
constexpr uint32_t kViewRing = 1u << 14;      // of those, pushed descriptors and draw tables
constexpr uint32_t kSamplerHeap = 2048;       // shader-visible samplers
constexpr uint32_t kSamplerRing = 1024;
constexpr uint32_t kUnboundedSlots = 64;      // a table's share of an unbounded range
constexpr uint32_t kConstantRing = 1u << 20;  // bytes of pushed Direct3D 11 constants

class Renderer;

// Records one command list of the simulated device. Calls that name an unknown handle mostly leave
// an error line and record nothing. The members remember what is bound, for three uses: the checks
// before a draw, Direct3D 11's state across submits, and Direct3D 11's register slots.
class List final : public ListRenderer {
 public:
  List(Renderer* owner, CommandList* list) : owner_(owner), list_(list) {}
  reshade::api::device* get_device() override;

  void barrier(uint32_t count, const api::resource* resources, const resource_usage* old_states,
               const resource_usage* new_states) override;
  using ListRenderer::barrier;
  void begin_render_pass(uint32_t count, const api::render_pass_render_target_desc* rts,
                         const api::render_pass_depth_stencil_desc* ds) override;
  // begin_render_pass becomes plain binds and clears, so there is no pass open in the runtime that
  // would have to be ended.
  void end_render_pass() override {}
  void bind_render_targets_and_depth_stencil(uint32_t count, const api::resource_view* rtvs,
                                             api::resource_view dsv) override;
  void bind_pipeline(api::pipeline_stage stages, api::pipeline pipeline) override;
  void bind_pipeline_states(uint32_t count, const api::dynamic_state* states, const uint32_t* values) override;
  void bind_viewports(uint32_t first, uint32_t count, const api::viewport* viewports) override;
  void bind_scissor_rects(uint32_t first, uint32_t count, const api::rect* rects) override;
  void push_constants(api::shader_stage stages, api::pipeline_layout layout, uint32_t layout_param, uint32_t first,
                      uint32_t count, const void* values) override;
  void push_descriptors(api::shader_stage stages, api::pipeline_layout layout, uint32_t layout_param,
                        const api::descriptor_table_update& update) override;
  void bind_descriptor_tables(api::shader_stage stages, api::pipeline_layout layout, uint32_t first, uint32_t count,
                              const api::descriptor_table* tables) override;
  void bind_index_buffer(api::resource buffer, uint64_t offset, uint32_t index_size) override;
  void bind_vertex_buffers(uint32_t first, uint32_t count, const api::resource* buffers, const uint64_t* offsets,
                           const uint32_t* strides) override;
  void draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
            uint32_t first_instance) override;
  void draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index, int32_t vertex_offset,
                    uint32_t first_instance) override;
  void dispatch(uint32_t x, uint32_t y, uint32_t z) override;
  // Mesh dispatches and indirect draws are reported and leave nothing in the list; the commands
  // around them are still recorded.
  void dispatch_mesh(uint32_t, uint32_t, uint32_t) override { Error("dispatch_mesh: not drawn"); }
  void draw_or_dispatch_indirect(api::indirect_command, api::resource, uint64_t, uint32_t, uint32_t) override {
    Error("draw_or_dispatch_indirect: not drawn");
  }
  void copy_resource(api::resource source, api::resource dest) override;
  void copy_buffer_region(api::resource source, uint64_t source_offset, api::resource dest, uint64_t dest_offset,
                          uint64_t size) override;
  void copy_buffer_to_texture(api::resource source, uint64_t source_offset, uint32_t row_length,
                              uint32_t slice_height, api::resource dest, uint32_t dest_subresource,
                              const api::subresource_box* dest_box) override;
  void copy_texture_region(api::resource source, uint32_t source_subresource, const api::subresource_box* source_box,
                           api::resource dest, uint32_t dest_subresource, const api::subresource_box* dest_box,
                           api::filter_mode filter) override;
  void copy_texture_to_buffer(api::resource source, uint32_t source_subresource,
                              const api::subresource_box* source_box, api::resource dest, uint64_t dest_offset,
                              uint32_t row_length, uint32_t slice_height) override;
  void resolve_texture_region(api::resource source, uint32_t source_subresource, const api::rect* source_rect,
                              api::resource dest, uint32_t dest_subresource, int32_t dest_x, int32_t dest_y,
                              int32_t dest_z, api::format format) override;
  void clear_render_target_view(api::resource_view rtv, const float color[4], uint32_t rect_count,
                                const api::rect* rects) override;
  void clear_unordered_access_view_uint(api::resource_view uav, const uint32_t values[4], uint32_t rect_count,
                                        const api::rect* rects) override;
  void clear_unordered_access_view_float(api::resource_view uav, const float values[4], uint32_t rect_count,
                                         const api::rect* rects) override;

 private:
  template <class T, class Clear>
  void ClearUav(const char* name, api::resource_view uav, const T* values, uint32_t rect_count,
                const api::rect* rects, Clear clear);

 public:
  // Runs what was recorded and waits; the next command opens the list again.
  void Submit();

 private:
  friend class Renderer;
  ID3D12GraphicsCommandList* Open();
  void Error(const std::string& text) const;
  // Direct3D 12: an error line when `resource` is not in `needed`. Direct3D 11: the barrier.
  void Need(const char* call, uint64_t resource, resource_usage needed);
  // Direct3D 12: an error line for each resource that a shader-resource view in a bound table
  // reads and that is in no shader-resource state the table's stages read in.
  void NeedTableViews(const char* call, bool compute);
  void Transition(uint64_t resource, resource_usage to);
  bool Graphics(ID3D12RootSignature* root);
  bool Compute(ID3D12RootSignature* root);
  // Before a draw or dispatch: checks, then Direct3D 11's tables.
  bool Prepare(const char* call, bool compute);
  void PushSlots(bool compute);
  // Direct3D 11: one slot filled from a descriptor.
  void Slot(uint32_t reg, api::descriptor_type type, const uint64_t v[3]);

  Renderer* owner_;
  CommandList* list_;
  Com<ID3D12CommandAllocator> allocator_;
  Com<ID3D12GraphicsCommandList> cmd_;
  // True between the first command after a submit and the next submit. While it is false the
  // runtime's list is closed and would refuse commands, so recording goes through Open.
  bool open_ = false;
  // The root signatures last set on the open list, kept to avoid setting them again, which would
  // drop the bound tables. They are borrowed: a layout, a pipeline or the renderer owns them.
  ID3D12RootSignature* graphics_root_ = nullptr;
  ID3D12RootSignature* compute_root_ = nullptr;
  uint64_t pipeline_ = 0;
  uint64_t compute_pipeline_ = 0;
  std::vector<uint64_t> targets_;
  uint64_t depth_ = 0;
  std::vector<D3D12_VIEWPORT> viewports_;
  std::vector<D3D12_RECT> scissors_;
  // Direct3D 12: the table bound at each root parameter, until the root signature changes.
  std::map<UINT, uint64_t> graphics_tables_, compute_tables_;
  // Pushed descriptors per (layout, parameter): what each slot holds.
  std::map<std::pair<uint64_t, uint32_t>, std::map<uint32_t, api::descriptor_table_update>> pushed_;
  std::map<std::pair<uint64_t, uint32_t>, std::vector<std::array<uint64_t, 3>>> pushed_values_;
  // Direct3D 11's slots: register to view, sampler or constant buffer (GPU address, size).
  std::map<uint32_t, uint64_t> slot_t_, slot_s_, slot_u_;
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> slot_b_;
};

// Owns the runtime's device, queue, heaps and every object made for a handle. Work of its own,
// such as uploads and read-backs, goes through own_list_; the simulated lists have a List each.
// d3d11_ is fixed at construction and decides how layouts, pipelines and binds are carried out.
class Renderer final : public DeviceRenderer {
 public:
  explicit Renderer(const Context& context) : ctx_(context), d3d11_(context.api == api::device_api::d3d11) {}
  ~Renderer() override {
    // The lists go first because each holds a plain pointer back to this renderer and runtime
    // objects made from its device.
    lists_.clear();
    if (event_ != nullptr) vkd3d_destroy_event(event_);
  }
  bool Init(std::string* error);

  bool CreateSampler(uint64_t handle, const api::sampler_desc& desc) override;
  bool CreateResource(uint64_t handle, const api::resource_desc& desc, const api::subresource_data* initial_data,
                      resource_usage initial_state) override;
  bool CreateView(uint64_t handle, api::resource resource, resource_usage usage,
                  const api::resource_view_desc& desc) override;
  bool CreatePipeline(uint64_t handle, api::pipeline_layout layout, uint32_t count,
                      const api::pipeline_subobject* subobjects) override;
  bool CreateLayout(uint64_t handle, uint32_t count, const api::pipeline_layout_param* params) override;
  bool AllocateTable(uint64_t handle, api::pipeline_layout layout, uint32_t param) override;
  void UpdateTables(uint32_t count, const api::descriptor_table_update* updates) override;
  void CopyView(uint64_t dest, uint64_t source, bool rtv) override;
  void Destroy(uint64_t handle) override;
  void BufferWritten(uint64_t handle, const std::vector<uint8_t>& bytes) override;
  ListRenderer* List(CommandList* list) override;
  void ListGone(CommandList* list) override { lists_.erase(list); }
  void Submit(CommandList* list) override {
    auto it = lists_.find(list);
    // A list on which nothing was recorded through this renderer has no entry, and then there is
    // nothing to run.
    if (it != lists_.end()) it->second->Submit();
  }
  bool IsFallback(uint64_t pipeline) const override {
    auto it = pipelines_.find(pipeline);
    return it != pipelines_.end() && it->second.fallback;
  }
  bool Read(uint64_t resource, uint32_t x, uint32_t y, uint32_t width, uint32_t height, std::vector<Texel>* out,
            std::string* error) override;

  void Error(const std::string& text) const { Renderers::Error(ctx_.device, text); }

 private:
  friend class render::List;
  // Runs `record` on the renderer's own list and waits.
  bool Now(const std::function<void(ID3D12GraphicsCommandList*)>& record);
  void Execute(ID3D12GraphicsCommandList* list);
  bool MakeHeap(D3D12_DESCRIPTOR_HEAP_TYPE type, uint32_t count, bool visible, Heap* out);
  void NullDescriptor(api::descriptor_type type, D3D12_CPU_DESCRIPTOR_HANDLE at);
  // Writes one descriptor into shader-visible slot `slot` of the view or sampler heap.
  void WriteDescriptor(bool samplers, uint32_t slot, api::descriptor_type type, const uint64_t value[3]);
  uint32_t Ring(bool samplers, uint32_t count);
  // Direct3D 11: a buffer of pushed constants; its GPU address.
  uint64_t PushConstants(const void* values, uint32_t bytes);
  bool MakeRoot(const std::vector<D3D12_ROOT_PARAMETER>& params, const std::vector<D3D12_STATIC_SAMPLER_DESC>& samplers,
                Com<ID3D12RootSignature>* out, std::string* why);
  // The pointer goes to a map node, so it stays valid while other resources are added and ends
  // when this handle is destroyed. Null means the handle is no resource of this renderer.
  Resource* Res(uint64_t h) {
    auto it = resources_.find(h);
    return it == resources_.end() ? nullptr : &it->second;
  }
  const View* FindView(uint64_t h) const {
    auto it = views_.find(h);
    return it == views_.end() ? nullptr : &it->second;
  }

  const Context ctx_;
  const bool d3d11_;
  // Declared before everything made from it: members are destroyed in reverse order, so the device
  // is released last.
  Com<ID3D12Device> device_;
  Com<ID3D12CommandQueue> queue_;
  Com<ID3D12Fence> fence_;
  Com<ID3D12CommandAllocator> own_allocator_;
  Com<ID3D12GraphicsCommandList> own_list_;
  HANDLE event_ = nullptr;
  uint64_t fence_value_ = 0;
  // Views and samplers are made in the CPU heaps and copied into the shader-visible ones when a
  // table needs them. Direct3D 12 does not allow a shader-visible heap as the source of a copy, so
  // the CPU slot is the master of each descriptor.
  Heap rtv_, dsv_, views_cpu_, samplers_cpu_, views_gpu_, samplers_gpu_;
  // These sizes have to equal the counts given to MakeHeap in Init. A larger number here would
  // hand out slots past the end of the heap.
  Slots rtv_slots_{1024}, dsv_slots_{256}, view_slots_{8192}, sampler_slots_{1024};
  // Tables get the front of each shader-visible heap and the rings the back. Of 65536 view slots,
  // 0 to 49151 are for tables and 49152 to 65535 for the ring; of 2048 samplers each side has
  // 1024.
  Slots table_slots_{kViewHeap - kViewRing}, sampler_table_slots_{kSamplerHeap - kSamplerRing};
  uint32_t view_ring_ = 0, sampler_ring_ = 0;
  Com<ID3D12Resource> constants_;  // upload ring of Direct3D 11's pushed constants
  uint8_t* constants_map_ = nullptr;
  uint64_t constants_next_ = 0;
  Com<ID3D12RootSignature> empty_root_;
  std::map<uint64_t, Resource> resources_;
  std::map<uint64_t, View> views_;
  std::map<uint64_t, uint32_t> samplers_;
  std::map<uint64_t, Layout> layouts_;
  std::map<uint64_t, Table> tables_;
  std::map<uint64_t, Pipeline> pipelines_;
  std::map<CommandList*, std::unique_ptr<render::List>> lists_;
};

// ---- device ----

bool Renderer::MakeHeap(D3D12_DESCRIPTOR_HEAP_TYPE type, uint32_t count, bool visible, Heap* out) {
  D3D12_DESCRIPTOR_HEAP_DESC desc{};
  desc.Type = type;
  desc.NumDescriptors = count;
  desc.Flags = visible ? D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE : D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
  if (FAILED(device_->CreateDescriptorHeap(&desc, IID_ID3D12DescriptorHeap, out->heap.Out()))) return false;
  out->cpu = out->heap->GetCPUDescriptorHandleForHeapStart();
  if (visible) out->gpu = out->heap->GetGPUDescriptorHandleForHeapStart();
  out->step = device_->GetDescriptorHandleIncrementSize(type);
  return true;
}

// Makes everything that lives as long as the renderer. The device comes first because all else is
// made from it, and heaps come before any view or table. The first failure ends it with one line
// in `error`, and MakeRenderer then drops the renderer; what was made so far is released by its
// members.
bool Renderer::Init(std::string* error) {
  auto fail = [&](const char* what) {
    *error = what;
    return false;
  };
  if (FAILED(D3D12CreateDevice(nullptr, D3D_FEATURE_LEVEL_11_0, IID_ID3D12Device, device_.Out())))
    return fail("no Direct3D 12 device (vkd3d on a Vulkan driver)");
  D3D12_COMMAND_QUEUE_DESC queue_desc{};
  queue_desc.Type = D3D12_COMMAND_LIST_TYPE_DIRECT;
  if (FAILED(device_->CreateCommandQueue(&queue_desc, IID_ID3D12CommandQueue, queue_.Out())) ||
      FAILED(device_->CreateFence(0, D3D12_FENCE_FLAG_NONE, IID_ID3D12Fence, fence_.Out())) ||
      FAILED(device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                             own_allocator_.Out())) ||
      FAILED(device_->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, own_allocator_.p, nullptr,
                                        IID_ID3D12GraphicsCommandList, own_list_.Out())))
    return fail("device objects cannot be made");
  // A new command list starts out open, but Now begins with Reset, which needs a closed one.
  own_list_->Close();
  event_ = vkd3d_create_event();
  if (!MakeHeap(D3D12_DESCRIPTOR_HEAP_TYPE_RTV, 1024, false, &rtv_) ||
      !MakeHeap(D3D12_DESCRIPTOR_HEAP_TYPE_DSV, 256, false, &dsv_) ||
      !MakeHeap(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, 8192, false, &views_cpu_) ||
      !MakeHeap(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, 1024, false, &samplers_cpu_) ||
      !MakeHeap(D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kViewHeap, true, &views_gpu_) ||
      !MakeHeap(D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, kSamplerHeap, true, &samplers_gpu_))
    return fail("descriptor heaps cannot be made");
  std::string why;
  // For pipelines without a layout: the runtime wants a root signature in every pipeline made
  // here, even when the shaders read nothing.
  if (!MakeRoot({}, {}, &empty_root_, &why)) return fail("empty root signature cannot be made");
  // Direct3D 11 has no root constants, so pushed constants need memory. One upload buffer is made
  // for them and stays mapped for the renderer's life; PushConstants writes into it directly.
  if (d3d11_) {
    D3D12_HEAP_PROPERTIES upload{};
    upload.Type = D3D12_HEAP_TYPE_UPLOAD;
    D3D12_RESOURCE_DESC desc{};
    desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    desc.Width = kConstantRing;
    desc.Height = desc.DepthOrArraySize = desc.MipLevels = 1;
    desc.SampleDesc.Count = 1;
    desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    void* mapped = nullptr;
    if (FAILED(device_->CreateCommittedResource(&upload, D3D12_HEAP_FLAG_NONE, &desc,
                                                D3D12_RESOURCE_STATE_GENERIC_READ, nullptr, IID_ID3D12Resource,
                                                constants_.Out())) ||
        FAILED(constants_->Map(0, nullptr, &mapped)))
      return fail("constant buffer ring cannot be made");
    constants_map_ = static_cast<uint8_t*>(mapped);
  }
  return true;
}

// Runs a closed list and returns when the device has finished it. Callers depend on that wait:
// staging buffers can be locals, allocators can be reset at once, and ring slots used by submitted
// lists can be written again.
void Renderer::Execute(ID3D12GraphicsCommandList* list) {
  ID3D12CommandList* lists[] = {list};
  queue_->ExecuteCommandLists(1, lists);
  // Waited for without a time-out: a software device on a loaded machine can be slow.
  queue_->Signal(fence_.p, ++fence_value_);
  fence_->SetEventOnCompletion(fence_value_, event_);
  vkd3d_wait_event(event_, VKD3D_INFINITE);
}

// `record` is called once, before this returns, so it may capture the caller's locals by
// reference. The allocator can be reset without a check because Execute waited for its last use.
// If the list will not close, nothing is run and the result is false.
bool Renderer::Now(const std::function<void(ID3D12GraphicsCommandList*)>& record) {
  own_allocator_->Reset();
  own_list_->Reset(own_allocator_.p, nullptr);
  record(own_list_.p);
  if (FAILED(own_list_->Close())) return false;
  Execute(own_list_.p);
  return true;
}

// Serialises and creates a root signature. The ranges that `params` point to must still be alive
// during the call. On failure `why` gets the serialiser's own message if it gave one, and callers
// put it into their error line.
bool Renderer::MakeRoot(const std::vector<D3D12_ROOT_PARAMETER>& params,
                        const std::vector<D3D12_STATIC_SAMPLER_DESC>& samplers, Com<ID3D12RootSignature>* out,
                        std::string* why) {
  D3D12_ROOT_SIGNATURE_DESC desc{};
  desc.NumParameters = UINT(params.size());
  desc.pParameters = params.data();
  desc.NumStaticSamplers = UINT(samplers.size());
  desc.pStaticSamplers = samplers.data();
  // Without this flag the runtime refuses a pipeline that has an input layout. It does no harm to
  // those without one, so all root signatures get it.
  desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
  Com<ID3DBlob> blob, error;
  if (FAILED(D3D12SerializeRootSignature(&desc, D3D_ROOT_SIGNATURE_VERSION_1_0, &blob.p, &error.p))) {
    *why = error.p != nullptr ? std::string(static_cast<const char*>(error->GetBufferPointer()),
                                            error->GetBufferSize())
                              : "cannot be serialised";
    return false;
  }
  if (FAILED(device_->CreateRootSignature(0, blob->GetBufferPointer(), blob->GetBufferSize(),
                                          IID_ID3D12RootSignature, out->Out()))) {
    *why = "refused";
    return false;
  }
  return true;
}

bool Renderer::CreateSampler(uint64_t handle, const api::sampler_desc& desc) {
  // The sampler lives in the CPU heap and has no runtime object to keep; samplers_ records its
  // slot, from which WriteDescriptor copies it into tables. A full heap gives an error line and no
  // entry.
  const uint32_t slot = sampler_slots_.Take(1);
  if (slot == UINT32_MAX) {
    Error("create_sampler: no room in the sampler heap");
    return false;
  }
  const D3D12_SAMPLER_DESC s = SamplerDesc(desc);
  device_->CreateSampler(&s, samplers_cpu_.Cpu(slot));
  samplers_[handle] = slot;
  return true;
}

// Creates the runtime's resource and, when initial data is given, fills it before returning. The
// entry goes into the map at the very end, so a refused resource leaves no handle behind. `desc`
// is kept as the caller gave it, without the rounding applied to the runtime's description.
bool Renderer::CreateResource(uint64_t handle, const api::resource_desc& desc,
                              const api::subresource_data* initial_data, resource_usage initial_state) {
  D3D12_HEAP_PROPERTIES heap{};
  heap.Type = desc.heap == api::memory_heap::cpu_to_gpu   ? D3D12_HEAP_TYPE_UPLOAD
              : desc.heap == api::memory_heap::gpu_to_cpu ? D3D12_HEAP_TYPE_READBACK
                                                          : D3D12_HEAP_TYPE_DEFAULT;
  D3D12_RESOURCE_DESC d{};
  const auto usage = static_cast<uint32_t>(desc.usage);
  if (desc.type == api::resource_type::buffer) {
    d.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    // Direct3D 12 refuses a buffer of size 0, so such a buffer gets one byte. Its recorded size
    // stays 0.
    d.Width = std::max<uint64_t>(desc.buffer.size, 1);
    d.Height = d.DepthOrArraySize = d.MipLevels = 1;
    d.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    // Constant buffers are read 256 bytes at a time.
    if (usage & static_cast<uint32_t>(resource_usage::constant_buffer)) d.Width = (d.Width + 255) & ~uint64_t(255);
  } else {
    d.Dimension = desc.type == api::resource_type::texture_1d   ? D3D12_RESOURCE_DIMENSION_TEXTURE1D
                  : desc.type == api::resource_type::texture_3d ? D3D12_RESOURCE_DIMENSION_TEXTURE3D
                                                                : D3D12_RESOURCE_DIMENSION_TEXTURE2D;
    d.Width = desc.texture.width;
    d.Height = desc.texture.height;
    d.DepthOrArraySize = std::max<uint16_t>(desc.texture.depth_or_layers, 1);
    d.MipLevels = desc.texture.levels;
    d.Format = static_cast<DXGI_FORMAT>(desc.texture.format);
    d.SampleDesc.Count = std::max<uint16_t>(desc.texture.samples, 1);
    if (usage & static_cast<uint32_t>(resource_usage::render_target)) d.Flags |= D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    if (usage & static_cast<uint32_t>(resource_usage::depth_stencil)) d.Flags |= D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL;
  }
  d.SampleDesc.Count = std::max<UINT>(d.SampleDesc.Count, 1);
  if (usage & static_cast<uint32_t>(resource_usage::unordered_access))
    d.Flags |= D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  Resource r;
  r.desc = desc;
  r.state = initial_state;
  r.cpu_heap = heap.Type != D3D12_HEAP_TYPE_DEFAULT;
  // Upload heaps must be created in the generic-read state and readback heaps in the
  // copy-destination state; the caller's initial state counts for default heaps alone.
  r.actual = heap.Type == D3D12_HEAP_TYPE_UPLOAD     ? D3D12_RESOURCE_STATE_GENERIC_READ
             : heap.Type == D3D12_HEAP_TYPE_READBACK ? D3D12_RESOURCE_STATE_COPY_DEST
                                                     : State(initial_state);
  const bool upload = initial_data != nullptr && initial_data->data != nullptr;
  // A default-heap resource with data starts as a copy destination, so the upload needs no barrier
  // in front; it is moved to its proper state after the copy. Without data it starts there
  // directly.
  const D3D12_RESOURCE_STATES first = upload && !r.cpu_heap ? D3D12_RESOURCE_STATE_COPY_DEST : r.actual;
  if (FAILED(device_->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &d, first, nullptr, IID_ID3D12Resource,
                                              r.r.Out()))) {
    Error("create_resource: refused by the runtime");
    return false;
  }
  if (upload) {
    // Every subresource's initial data, through one upload buffer.
    const D3D12_RESOURCE_DESC made = r.r->GetDesc();
    // Read from the made resource, because a level count of 0 asks the runtime for the full mip
    // chain and the real number is known afterwards. 4 levels of 6 layers are 24 subresources; a
    // 3D texture counts its levels alone, since depth is part of each.
    const UINT count = desc.type == api::resource_type::buffer
                           ? 1
                           : made.MipLevels * (d.Dimension == D3D12_RESOURCE_DIMENSION_TEXTURE3D ? 1 : made.DepthOrArraySize);
    std::vector<D3D12_PLACED_SUBRESOURCE_FOOTPRINT> layouts(count);
    std::vector<UINT> rows(count);
    std::vector<uint64_t> row_bytes(count);
    UINT64 total = 0;
    // The device decides where each subresource lies in the upload buffer. Its row pitch is a
    // multiple of 256 while row_bytes is what a row really holds: 100 texels of 4 bytes are 400
    // bytes in a pitch of 512.
    device_->GetCopyableFootprints(&made, 0, count, 0, layouts.data(), rows.data(), reinterpret_cast<UINT64*>(row_bytes.data()), &total);
    D3D12_HEAP_PROPERTIES up{};
    up.Type = D3D12_HEAP_TYPE_UPLOAD;
    D3D12_RESOURCE_DESC bd{};
    bd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
    bd.Width = std::max<UINT64>(total, 1);
    bd.Height = bd.DepthOrArraySize = bd.MipLevels = 1;
    bd.SampleDesc.Count = 1;
    bd.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
    Com<ID3D12Resource> staging;
    void* mapped = nullptr;
    // A CPU-visible buffer can be written in place, so it needs neither the staging buffer nor a
    // barrier.
    if (r.cpu_heap) {
      if (SUCCEEDED(r.r->Map(0, nullptr, &mapped))) {
        std::memcpy(mapped, initial_data->data, desc.buffer.size);
        r.r->Unmap(0, nullptr);
      }
    } else if (SUCCEEDED(device_->CreateCommittedResource(&up, D3D12_HEAP_FLAG_NONE, &bd,
                                                          D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                                          IID_ID3D12Resource, staging.Out())) &&
               SUCCEEDED(staging->Map(0, nullptr, &mapped))) {
      auto* out = static_cast<uint8_t*>(mapped);
      for (UINT i = 0; i < count; ++i) {
        const api::subresource_data& s = initial_data[i];
        if (s.data == nullptr) continue;
        const UINT depth = layouts[i].Footprint.Depth;
        // Rows are copied one at a time because the caller's pitches and the buffer's differ. With
        // 4 rows per slice, slice 1 row 2 lands at row 6 of the footprint, and comes from one
        // slice_pitch plus two row_pitch into the caller's data.
        for (UINT z = 0; z < depth; ++z)
          for (UINT y = 0; y < rows[i]; ++y)
            std::memcpy(out + layouts[i].Offset + (uint64_t(z) * rows[i] + y) * layouts[i].Footprint.RowPitch,
                        static_cast<const uint8_t*>(s.data) + uint64_t(z) * s.slice_pitch + uint64_t(y) * s.row_pitch,
                        desc.type == api::resource_type::buffer ? desc.buffer.size : row_bytes[i]);
      }
      staging->Unmap(0, nullptr);
      ID3D12Resource* dst = r.r.p;
      Now([&](ID3D12GraphicsCommandList* list) {
        if (desc.type == api::resource_type::buffer) {
          list->CopyBufferRegion(dst, 0, staging.p, 0, desc.buffer.size);
        } else {
          for (UINT i = 0; i < count; ++i) {
            D3D12_TEXTURE_COPY_LOCATION to{}, from{};
            to.pResource = dst;
            to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
            to.SubresourceIndex = i;
            from.pResource = staging.p;
            from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
            from.PlacedFootprint = layouts[i];
            list->CopyTextureRegion(&to, 0, 0, 0, &from, nullptr);
          }
        }
        // Direct3D 12 rejects a transition whose two states are equal, so a resource that is to
        // stay a copy destination gets none.
        if (r.actual != D3D12_RESOURCE_STATE_COPY_DEST) {
          D3D12_RESOURCE_BARRIER b{};
          b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
          b.Transition.pResource = dst;
          b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
          b.Transition.StateBefore = D3D12_RESOURCE_STATE_COPY_DEST;
          b.Transition.StateAfter = r.actual;
          list->ResourceBarrier(1, &b);
        }
      });
    }
  }
  resources_[handle] = std::move(r);
  return true;
}

// Makes a descriptor in the CPU heap for the view's kind and records how it was made. `usage`
// decides the kind and `desc.type` the dimension. An unknown resource fails without an error line;
// a full heap leaves slot at UINT32_MAX, which is reported after the switch.
bool Renderer::CreateView(uint64_t handle, api::resource resource, resource_usage usage,
                          const api::resource_view_desc& desc) {
  Resource* r = Res(resource.handle);
  if (r == nullptr) return false;
  const auto u = static_cast<uint32_t>(usage);
  View v;
  v.resource = resource.handle;
  v.format = desc.format;
  // The first match wins, in the order render target, depth-stencil, unordered access; what
  // remains is a shader resource. A usage of 0xC, render target and unordered access, makes a
  // render target view.
  v.kind = (u & 0x4)    ? ViewKind::rtv
           : (u & 0x30) ? ViewKind::dsv
           : (u & 0x8)  ? ViewKind::uav
                        : ViewKind::srv;
  const DXGI_FORMAT format = static_cast<DXGI_FORMAT>(desc.format);
  const uint32_t levels = desc.texture.level_count == UINT32_MAX ? UINT(-1) : desc.texture.level_count;
  const uint32_t layers = desc.texture.layer_count == UINT32_MAX ? UINT(-1) : desc.texture.layer_count;
  const bool array = desc.type == api::resource_view_type::texture_2d_array;
  const bool ms = desc.type == api::resource_view_type::texture_2d_multisample;
  // A size of UINT64_MAX means up to the end of the buffer. For a buffer of 1024 bytes with stride
  // 16 and a view from offset 256, 768 bytes remain, so the view has 48 elements and starts at
  // element 16.
  const uint64_t elements_of = [&] {
    const uint32_t stride = r->desc.buffer.stride != 0 ? r->desc.buffer.stride
                            : TexelBytes(desc.format) != 0  ? TexelBytes(desc.format)
                                                       : 4;
    const uint64_t size = desc.buffer.size == UINT64_MAX ? r->desc.buffer.size - desc.buffer.offset : desc.buffer.size;
    return size / stride;
  }();
  // The buffer's own stride comes first, then the size of one texel of the view's format, then 4,
  // so the divisions below have a divisor other than 0.
  const uint32_t stride = r->desc.buffer.stride != 0 ? r->desc.buffer.stride : TexelBytes(desc.format) != 0 ? TexelBytes(desc.format) : 4;
  switch (v.kind) {
    case ViewKind::rtv: {
      v.slot = rtv_slots_.Take(1);
      if (v.slot == UINT32_MAX) break;
      D3D12_RENDER_TARGET_VIEW_DESC d{};
      d.Format = format;
      if (ms) {
        d.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2DMS;
      } else if (array) {
        d.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2DARRAY;
        // "All layers" is turned into a real count: a texture of 6 layers viewed from layer 2
        // gives 4. The final 0 is the plane.
        d.Texture2DArray = {desc.texture.first_level, desc.texture.first_layer,
                            layers == UINT(-1) ? UINT(r->desc.texture.depth_or_layers - desc.texture.first_layer) : layers, 0};
      } else {
        d.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2D;
        d.Texture2D.MipSlice = desc.texture.first_level;
      }
      device_->CreateRenderTargetView(r->r.p, &d, rtv_.Cpu(v.slot));
      // Kept so that CopyView can make the same view again in another slot.
      v.rtv = d;
      break;
    }
    case ViewKind::dsv: {
      v.slot = dsv_slots_.Take(1);
      if (v.slot == UINT32_MAX) break;
      D3D12_DEPTH_STENCIL_VIEW_DESC d{};
      d.Format = format;
      d.ViewDimension = ms ? D3D12_DSV_DIMENSION_TEXTURE2DMS : D3D12_DSV_DIMENSION_TEXTURE2D;
      d.Texture2D.MipSlice = desc.texture.first_level;
      device_->CreateDepthStencilView(r->r.p, &d, dsv_.Cpu(v.slot));
      v.dsv = d;
      break;
    }
    case ViewKind::srv: {
      v.slot = view_slots_.Take(1);
      if (v.slot == UINT32_MAX) break;
      D3D12_SHADER_RESOURCE_VIEW_DESC d{};
      d.Format = format;
      d.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
      if (desc.type == api::resource_view_type::buffer) {
        d.ViewDimension = D3D12_SRV_DIMENSION_BUFFER;
        d.Buffer.FirstElement = desc.buffer.offset / stride;
        d.Buffer.NumElements = UINT(elements_of);
        // No format means a structured buffer, which needs its stride in the view. With a format
        // the stride must stay 0, as the format gives the element size.
        if (format == DXGI_FORMAT_UNKNOWN) d.Buffer.StructureByteStride = stride;
      } else if (ms) {
        d.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DMS;
      } else if (array) {
        d.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DARRAY;
        d.Texture2DArray.MostDetailedMip = desc.texture.first_level;
        d.Texture2DArray.MipLevels = levels;
        d.Texture2DArray.FirstArraySlice = desc.texture.first_layer;
        d.Texture2DArray.ArraySize =
            layers == UINT(-1) ? UINT(r->desc.texture.depth_or_layers - desc.texture.first_layer) : layers;
      } else {
        d.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
        d.Texture2D.MostDetailedMip = desc.texture.first_level;
        d.Texture2D.MipLevels = levels;
      }
      device_->CreateShaderResourceView(r->r.p, &d, views_cpu_.Cpu(v.slot));
      break;
    }
    case ViewKind::uav: {
      v.slot = view_slots_.Take(1);
      if (v.slot == UINT32_MAX) break;
      D3D12_UNORDERED_ACCESS_VIEW_DESC d{};
      d.Format = format;
      if (desc.type == api::resource_view_type::buffer) {
        d.ViewDimension = D3D12_UAV_DIMENSION_BUFFER;
        d.Buffer.FirstElement = desc.buffer.offset / stride;
        d.Buffer.NumElements = UINT(elements_of);
        if (format == DXGI_FORMAT_UNKNOWN) d.Buffer.StructureByteStride = stride;
      } else {
        d.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
        d.Texture2D.MipSlice = desc.texture.first_level;
      }
      device_->CreateUnorderedAccessView(r->r.p, nullptr, &d, views_cpu_.Cpu(v.slot));
      break;
    }
  }
  // Reached by the breaks above when Take had no slot. No descriptor was made then, and no entry
  // is added.
  if (v.slot == UINT32_MAX) {
    Error("create_resource_view: no room in the descriptor heap");
    return false;
  }
  views_[handle] = v;
  return true;
}

// Translates a pipeline layout into Params and, on Direct3D 12, into a root signature. Each
// parameter becomes at most one root parameter; static samplers go into the signature itself.
// Param::root keeps the index because parameters without one make the two numberings drift apart:
// if parameter 0 has static samplers alone, parameter 1 is root parameter 0.
bool Renderer::CreateLayout(uint64_t handle, uint32_t count, const api::pipeline_layout_param* params) {
  Layout layout;
  std::vector<D3D12_ROOT_PARAMETER> root;
  std::vector<D3D12_STATIC_SAMPLER_DESC> statics;
  std::vector<std::vector<D3D12_DESCRIPTOR_RANGE>> ranges;  // kept for the root parameters
  ranges.reserve(count);
  for (uint32_t i = 0; params != nullptr && i < count; ++i) {
    const api::pipeline_layout_param& p = params[i];
    Param info;
    info.type = p.type;
    std::vector<api::descriptor_range> list;
    const api::descriptor_range_with_static_samplers* with_samplers = nullptr;
    switch (p.type) {
      case api::pipeline_layout_param_type::push_constants:
        info.constants = p.push_constants;
        break;
      case api::pipeline_layout_param_type::push_descriptors:
        list.push_back(p.push_descriptors);
        info.push = true;
        break;
      case api::pipeline_layout_param_type::descriptor_table:
      // Both types have their ranges in the same place of the union and differ in how they are
      // filled later, which `push` records.
      case api::pipeline_layout_param_type::push_descriptors_with_ranges:
        if (p.descriptor_table.ranges != nullptr)
          list.assign(p.descriptor_table.ranges, p.descriptor_table.ranges + p.descriptor_table.count);
        info.push = p.type == api::pipeline_layout_param_type::push_descriptors_with_ranges;
        break;
      case api::pipeline_layout_param_type::descriptor_table_with_static_samplers:
      case api::pipeline_layout_param_type::push_descriptors_with_static_samplers:
        with_samplers = p.descriptor_table_with_static_samplers.ranges;
        for (uint32_t k = 0; with_samplers != nullptr && k < p.descriptor_table_with_static_samplers.count; ++k) {
          const auto& s = with_samplers[k];
          // A sampler range that brings its samplers along takes no slot in a table. Its samplers
          // go into `statics`, one register each from dx_register_index on, and the `continue`
          // keeps the range out of the table's list.
          if (s.type == api::descriptor_type::sampler && s.static_samplers != nullptr) {
            for (uint32_t n = 0; n < s.count && n < 16; ++n) {
              const D3D12_SAMPLER_DESC sd = SamplerDesc(s.static_samplers[n]);
              D3D12_STATIC_SAMPLER_DESC st{};
              st.Filter = sd.Filter;
              st.AddressU = sd.AddressU;
              st.AddressV = sd.AddressV;
              st.AddressW = sd.AddressW;
              st.MipLODBias = sd.MipLODBias;
              st.MaxAnisotropy = sd.MaxAnisotropy;
              st.ComparisonFunc = sd.ComparisonFunc;
              st.MinLOD = sd.MinLOD;
              st.MaxLOD = sd.MaxLOD;
              st.ShaderRegister = s.dx_register_index + n;
              st.RegisterSpace = s.dx_register_space;
              st.ShaderVisibility = Visibility(s.visibility);
              statics.push_back(st);
            }
            continue;
          }
          list.push_back({s.binding, s.dx_register_index, s.dx_register_space, s.count, s.visibility, s.array_size,
                          s.type});
        }
        info.push = p.type == api::pipeline_layout_param_type::push_descriptors_with_static_samplers;
        break;
      default:
        Error("create_pipeline_layout: parameter " + std::to_string(i) + " of an unknown type");
        return false;
    }
    info.ranges = list;
    if (p.type == api::pipeline_layout_param_type::push_constants) {
      // On Direct3D 11 the parameter keeps root = -1, and push_constants uses its register instead
      // of a root index.
      if (!d3d11_) {
        D3D12_ROOT_PARAMETER rp{};
        rp.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
        rp.Constants = {p.push_constants.dx_register_index, p.push_constants.dx_register_space, p.push_constants.count};
        rp.ShaderVisibility = Visibility(p.push_constants.visibility);
        info.root = int(root.size());
        root.push_back(rp);
      }
    } else if (!list.empty()) {
      // Samplers live in a heap of their own in Direct3D 12, so one table cannot hold both. The
      // first range decides which heap the table is for, and a later range of the other sort makes
      // the layout fail.
      info.samplers = list[0].type == api::descriptor_type::sampler;
      std::vector<D3D12_DESCRIPTOR_RANGE> rs;
      for (const api::descriptor_range& r : list) {
        if ((r.type == api::descriptor_type::sampler) != info.samplers) {
          Error("create_pipeline_layout: parameter " + std::to_string(i) + " mixes samplers and views");
          return false;
        }
        D3D12_DESCRIPTOR_RANGE d{};
        d.RangeType = RangeType(r.type);
        d.NumDescriptors = r.count;
        d.BaseShaderRegister = r.dx_register_index;
        d.RegisterSpace = r.dx_register_space;
        // The binding is also the slot offset inside the table, which is why writes elsewhere can
        // use table start + binding without looking at the ranges.
        d.OffsetInDescriptorsFromTableStart = r.binding;
        rs.push_back(d);
        // The table reaches to the end of its furthest range, gaps included. Ranges of 4 at
        // binding 0 and an unbounded one at binding 8 need 8 + 64 = 72 slots.
        info.size = std::max(info.size, r.binding + (r.count == UINT32_MAX ? kUnboundedSlots : r.count));
      }
      if (!d3d11_) {
        ranges.push_back(std::move(rs));
        D3D12_ROOT_PARAMETER rp{};
        rp.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
        // Points into the inner vector's storage, which stays put when that vector is moved;
        // `ranges` has to outlive the MakeRoot call below.
        rp.DescriptorTable = {UINT(ranges.back().size()), ranges.back().data()};
        // A root parameter has one visibility, so the first range's counts for the whole table.
        rp.ShaderVisibility = Visibility(list[0].visibility);
        info.root = int(root.size());
        root.push_back(rp);
      }
    }
    layout.params.push_back(std::move(info));
  }
  // Direct3D 11's pipelines have root signatures of their own, from their shaders.
  if (!d3d11_) {
    std::string why;
    if (!MakeRoot(root, statics, &layout.root, &why)) {
      Error("create_pipeline_layout: root signature " + why);
      return false;
    }
  }
  layouts_[handle] = std::move(layout);
  return true;
}

// Fills a slot with a descriptor that stands for nothing, so that a shader may read it: Direct3D
// 12 defines reads through null views as 0. The view types still need a format and a dimension, as
// the runtime has no resource to take them from.
void Renderer::NullDescriptor(api::descriptor_type type, D3D12_CPU_DESCRIPTOR_HANDLE at) {
  switch (RangeType(type)) {
    // Samplers have no null form in Direct3D 12, so an empty slot gets a plain valid one: point
    // filter, clamped, all mip levels.
    case D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER: {
      D3D12_SAMPLER_DESC s{};
      s.Filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
      s.AddressU = s.AddressV = s.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
      s.MaxAnisotropy = 1;
      s.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
      s.MaxLOD = 1000.0f;
      device_->CreateSampler(&s, at);
      break;
    }
    case D3D12_DESCRIPTOR_RANGE_TYPE_UAV: {
      D3D12_UNORDERED_ACCESS_VIEW_DESC d{};
      d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
      d.ViewDimension = D3D12_UAV_DIMENSION_TEXTURE2D;
      device_->CreateUnorderedAccessView(nullptr, nullptr, &d, at);
      break;
    }
    case D3D12_DESCRIPTOR_RANGE_TYPE_CBV: {
      // A constant buffer view whose address and size are both 0 is the null view.
      D3D12_CONSTANT_BUFFER_VIEW_DESC d{};
      device_->CreateConstantBufferView(&d, at);
      break;
    }
    default: {
      D3D12_SHADER_RESOURCE_VIEW_DESC d{};
      d.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
      d.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
      d.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
      d.Texture2D.MipLevels = kNullViewLevels;
      device_->CreateShaderResourceView(nullptr, &d, at);
      break;
    }
  }
}

// Takes a run of slots for one layout parameter and fills it with null descriptors. An unknown
// layout or a parameter past its end fails without an error line; a full heap gives one.
bool Renderer::AllocateTable(uint64_t handle, api::pipeline_layout layout, uint32_t param) {
  auto it = layouts_.find(layout.handle);
  if (it == layouts_.end() || param >= it->second.params.size()) return false;
  const Param& p = it->second.params[param];
  Table t;
  t.layout = layout.handle;
  t.param = param;
  t.samplers = p.samplers;
  t.ranges = p.ranges;
  t.size = p.size;
  t.start = (p.samplers ? sampler_table_slots_ : table_slots_).Take(t.size);
  if (t.start == UINT32_MAX) {
    Error("allocate_descriptor_tables: no room in the shader-visible heap");
    return false;
  }
  const Heap& heap = p.samplers ? samplers_gpu_ : views_gpu_;
  // Freed slots are used again and still hold their old descriptors, so each slot that a range
  // covers is overwritten. Slots in gaps between ranges are not reachable through the root
  // signature and are left.
  for (const api::descriptor_range& r : p.ranges)
    for (uint32_t k = 0; k < (r.count == UINT32_MAX ? kUnboundedSlots : r.count); ++k)
      NullDescriptor(r.type, heap.Cpu(t.start + r.binding + k));
  tables_[handle] = std::move(t);
  return true;
}

// The single place where a handle becomes a shader-visible descriptor, used by table updates,
// pushed descriptors and Direct3D 11's slots. value[0] is the sampler, buffer or view; buffers add
// offset and size. A handle that is not known gives a null descriptor without an error line.
void Renderer::WriteDescriptor(bool samplers, uint32_t slot, api::descriptor_type type, const uint64_t value[3]) {
  const Heap& heap = samplers ? samplers_gpu_ : views_gpu_;
  const D3D12_CPU_DESCRIPTOR_HANDLE at = heap.Cpu(slot);
  if (samplers) {
    const uint64_t s = value[0];
    auto it = samplers_.find(s);
    if (it == samplers_.end())
      NullDescriptor(api::descriptor_type::sampler, at);
    else
      device_->CopyDescriptorsSimple(1, at, samplers_cpu_.Cpu(it->second), D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
    return;
  }
  if (type == api::descriptor_type::constant_buffer) {
    Resource* r = Res(value[0]);
    if (r == nullptr) return NullDescriptor(type, at);
    // 0 or UINT64_MAX means the rest of the buffer: 1024 bytes bound from offset 256 leave 768.
    const uint64_t size = value[2] == UINT64_MAX || value[2] == 0 ? r->desc.buffer.size - value[1] : value[2];
    D3D12_CONSTANT_BUFFER_VIEW_DESC d{};
    d.BufferLocation = r->r->GetGPUVirtualAddress() + value[1];
    // Direct3D 12 takes constant buffer views in multiples of 256 bytes, so 100 becomes 256.
    // CreateResource rounded the buffer itself up as well.
    d.SizeInBytes = UINT((size + 255) & ~uint64_t(255));
    device_->CreateConstantBufferView(&d, at);
    return;
  }
  // A combined descriptor holds the sampler first and the view second; the view is what goes into
  // a view heap.
  const uint64_t view = type == api::descriptor_type::sampler_with_resource_view ? value[1] : value[0];
  const View* v = FindView(view);
  // The slot of a render target or depth view counts in another heap, and used here it would copy
  // some unrelated descriptor.
  if (v == nullptr || (v->kind != ViewKind::srv && v->kind != ViewKind::uav)) return NullDescriptor(type, at);
  device_->CopyDescriptorsSimple(1, at, views_cpu_.Cpu(v->slot), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
}

// Writes descriptors straight into the tables' heap slots and mirrors them in `held`. Updates for
// unknown tables or without data are passed over. The descriptor itself is copied, so a view
// changed later by CopyView does not change tables written before.
void Renderer::UpdateTables(uint32_t count, const api::descriptor_table_update* updates) {
  for (uint32_t i = 0; i < count; ++i) {
    const api::descriptor_table_update& u = updates[i];
    auto it = tables_.find(u.table.handle);
    if (it == tables_.end() || u.descriptors == nullptr) continue;
    const Table& t = it->second;
    for (uint32_t k = 0; k < u.count; ++k) {
      const uint32_t at = u.binding + u.array_offset + k;
      // Checked for each descriptor, since slots past the end belong to another table. Later ones
      // of the same update would lie further out still, so the update ends here while the next one
      // goes on.
      if (at >= t.size) {
        Error("update_descriptor_tables(" + Handle(u.table.handle) + "): binding " + std::to_string(at) +
              " outside the table");
        break;
      }
      uint64_t value[3] = {0, 0, 0};
      // How many 64-bit words one descriptor takes in the caller's array: sampler and view 2, a
      // buffer with offset and size 3, otherwise one handle. The third constant buffer, k = 2,
      // thus starts at word 6 and 24 bytes are copied.
      const size_t words = u.type == api::descriptor_type::sampler_with_resource_view ? 2
                           : (u.type == api::descriptor_type::constant_buffer ||
                              u.type == api::descriptor_type::shader_storage_buffer)
                               ? 3
                               : 1;
      std::memcpy(value, static_cast<const uint64_t*>(u.descriptors) + k * words, words * 8);
      WriteDescriptor(t.samplers, t.start + at, u.type, value);
      it->second.held[at] = {u.type, {value[0], value[1], value[2]}};
    }
  }
}

// Makes dest describe what source describes, as the native copy of one descriptor does. Both must
// be in the same kind of heap and in the one the call names. The recorded View is copied as well,
// so later checks and binds through dest see source's resource and format.
void Renderer::CopyView(uint64_t dest, uint64_t source, bool rtv) {
  auto to = views_.find(dest);
  auto from = views_.find(source);
  if (to == views_.end() || from == views_.end()) return;  // the device has said so already
  // Shader-resource and unordered-access views share a heap, so a copy between those two is
  // allowed and changes the kind of dest.
  const auto heap = [](ViewKind k) {
    return k == ViewKind::rtv   ? D3D12_DESCRIPTOR_HEAP_TYPE_RTV
           : k == ViewKind::dsv ? D3D12_DESCRIPTOR_HEAP_TYPE_DSV
                                : D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  };
  const D3D12_DESCRIPTOR_HEAP_TYPE type = heap(from->second.kind);
  if (heap(to->second.kind) != type) {
    Error("CopyDescriptorsSimple: " + Handle(source) + " and " + Handle(dest) + " are in different descriptor heaps");
    return;
  }
  // The native call tells the render-target heap from the others only.
  if (rtv != (type == D3D12_DESCRIPTOR_HEAP_TYPE_RTV)) {
    Error("CopyDescriptorsSimple: " + Handle(source) + " is not in the " + (rtv ? "rtv" : "cbv_srv_uav") +
          " heap the call names");
    return;
  }
  Resource* r = Res(from->second.resource);
  if (r == nullptr) return;
  // vkd3d 1.2 copies no render-target or depth-stencil descriptor: those are made again in
  // dest's slot from how source's was made.
  const uint32_t slot = to->second.slot;
  if (type == D3D12_DESCRIPTOR_HEAP_TYPE_RTV)
    device_->CreateRenderTargetView(r->r.p, &from->second.rtv, rtv_.Cpu(slot));
  else if (type == D3D12_DESCRIPTOR_HEAP_TYPE_DSV)
    device_->CreateDepthStencilView(r->r.p, &from->second.dsv, dsv_.Cpu(slot));
  else
    device_->CopyDescriptorsSimple(1, views_cpu_.Cpu(slot), views_cpu_.Cpu(from->second.slot), type);
  // The slot stays dest's own; what it describes is now source's.
  to->second = from->second;
  to->second.slot = slot;
}

// Looks for the handle among views, samplers and tables first, because those have heap slots to
// give back; the remaining kinds just drop their runtime objects. Views of a destroyed resource
// keep their entry and slot until they are destroyed themselves, and Res then finds nothing for
// them.
void Renderer::Destroy(uint64_t handle) {
  if (auto it = views_.find(handle); it != views_.end()) {
    (it->second.kind == ViewKind::rtv   ? rtv_slots_
     : it->second.kind == ViewKind::dsv ? dsv_slots_
                                        : view_slots_)
        .Give(it->second.slot, 1);
    views_.erase(it);
  } else if (auto s = samplers_.find(handle); s != samplers_.end()) {
    sampler_slots_.Give(s->second, 1);
    samplers_.erase(s);
  } else if (auto t = tables_.find(handle); t != tables_.end()) {
    (t->second.samplers ? sampler_table_slots_ : table_slots_).Give(t->second.start, t->second.size);
    tables_.erase(t);
  } else {
    resources_.erase(handle);
    pipelines_.erase(handle);
    layouts_.erase(handle);
  }
}

// Brings a buffer's contents up to date at once, outside any recorded list. Bytes beyond the
// buffer's size are dropped, and fewer bytes than that leave its tail as it was.
void Renderer::BufferWritten(uint64_t handle, const std::vector<uint8_t>& bytes) {
  Resource* r = Res(handle);
  if (r == nullptr || bytes.empty()) return;
  if (r->cpu_heap) {
    void* mapped = nullptr;
    if (SUCCEEDED(r->r->Map(0, nullptr, &mapped))) {
      std::memcpy(mapped, bytes.data(), std::min<size_t>(bytes.size(), r->desc.buffer.size));
      r->r->Unmap(0, nullptr);
    }
    return;
  }
  api::subresource_data data{bytes.data(), 0, 0};
  // A default-heap buffer: written through a copy, as a driver would.
  D3D12_HEAP_PROPERTIES up{};
  up.Type = D3D12_HEAP_TYPE_UPLOAD;
  // The staging buffer takes over the target's description, so it is as large as the target and
  // the copy fits.
  D3D12_RESOURCE_DESC bd = r->r->GetDesc();
  Com<ID3D12Resource> staging;
  void* mapped = nullptr;
  if (FAILED(device_->CreateCommittedResource(&up, D3D12_HEAP_FLAG_NONE, &bd, D3D12_RESOURCE_STATE_GENERIC_READ,
                                              nullptr, IID_ID3D12Resource, staging.Out())) ||
      FAILED(staging->Map(0, nullptr, &mapped)))
    return;
  std::memcpy(mapped, data.data, std::min<size_t>(bytes.size(), r->desc.buffer.size));
  staging->Unmap(0, nullptr);
  Now([&](ID3D12GraphicsCommandList* list) {
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.pResource = r->r.p;
    b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    b.Transition.StateBefore = r->actual;
    b.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_DEST;
    // The copy needs the copy-destination state; the barrier is left out when the buffer is there
    // already, as a transition between equal states is not allowed.
    if (r->actual != D3D12_RESOURCE_STATE_COPY_DEST) list->ResourceBarrier(1, &b);
    list->CopyBufferRegion(r->r.p, 0, staging.p, 0, std::min<uint64_t>(bytes.size(), r->desc.buffer.size));
    // Swapped to go back the way it came. The buffer ends in the state it started in, which is why
    // r->actual is not touched here.
    std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
    if (r->actual != D3D12_RESOURCE_STATE_COPY_DEST) list->ResourceBarrier(1, &b);
  });
}

// The t, s, b and u registers a shader declares (space 0: shader model 5.0 has no other).
void Declared(std::span<const uint8_t> code, Registers* out) {
  // Code that cannot be inspected adds no registers, and the pipeline's root signature is then
  // made from what its other shaders declare.
  auto info = dxbc::Inspect(code, nullptr);
  if (!info) return;
  // Adds each register from lower to upper, but at most 128 per binding, so an unbounded array
  // from register 4 adds 4 to 131 and does not run on to the end of the number range.
  auto add = [](const std::vector<dxbc::Binding>& bindings, std::set<uint32_t>* regs) {
    for (const auto& b : bindings)
      for (uint32_t r = b.lower; r <= b.upper && r < b.lower + 128; ++r) regs->insert(r);
  };
  add(info->textures, &out->t);
  add(info->samplers, &out->s);
  add(info->constant_buffers, &out->b);
}

// Builds a graphics or compute pipeline from its subobjects in three steps: defaults and
// subobjects into `g` and `c`, the magenta shaders if any code is unreadable, then the root
// signature. `g` and `c` point into local vectors and strings, all of which must live until the
// runtime has made the pipeline.
bool Renderer::CreatePipeline(uint64_t handle, api::pipeline_layout layout, uint32_t count,
                              const api::pipeline_subobject* subobjects) {
  Pipeline p;
  p.layout = layout.handle;
  auto li = layouts_.find(layout.handle);
  if (layout.handle != 0 && li == layouts_.end()) {
    Error("create_pipeline: unknown layout " + Handle(layout.handle));
    return false;
  }
  D3D12_GRAPHICS_PIPELINE_STATE_DESC g{};
  D3D12_COMPUTE_PIPELINE_STATE_DESC c{};
  // What is set here stands when the caller gives no subobject for it. A zeroed description would
  // write no colour channels, cover no samples and have no valid fill, cull or depth function.
  for (uint32_t i = 0; i < 8; ++i) g.BlendState.RenderTarget[i].RenderTargetWriteMask = 0xf;
  g.SampleMask = 0xffffffff;
  g.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  g.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  g.RasterizerState.DepthClipEnable = TRUE;
  g.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_LESS;
  g.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  g.SampleDesc.Count = 1;
  // The bytecode descriptions point into these copies. An inner vector keeps its storage when the
  // outer one grows, so earlier pointers stay good.
  std::vector<std::vector<uint8_t>> code;  // the rewritten copies
  code.reserve(8);
  std::vector<D3D12_INPUT_ELEMENT_DESC> inputs;
  std::vector<std::string> semantics;
  bool stand_in = false;
  // Takes in one shader stage; a stage without code is left empty. A single shader that
  // IsStandInCode recognises marks the whole pipeline for the fallback. Registers are read from
  // the bytes as given, before the rewrite, and all stages add to one set.
  auto shader = [&](const api::pipeline_subobject& s, D3D12_SHADER_BYTECODE* out) {
    const auto* d = static_cast<const api::shader_desc*>(s.data);
    if (d == nullptr || d->code == nullptr || d->code_size == 0) return;
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(d->code), d->code_size);
    if (IsStandInCode(bytes)) stand_in = true;
    if (d3d11_) Declared(bytes, &p.registers);
    code.push_back(RewriteMovSwizzles() ? SpellOutMovSwizzles(bytes)
                                        : std::vector<uint8_t>(bytes.begin(), bytes.end()));
    *out = {code.back().data(), code.back().size()};
  };
  // Reads the i-th 32-bit value of a subobject's data, for those that are plain numbers or enums.
  auto four = [](const api::pipeline_subobject& s, uint32_t i) {
    return static_cast<const uint32_t*>(s.data)[i];
  };
  for (uint32_t i = 0; subobjects != nullptr && i < count; ++i) {
    const api::pipeline_subobject& s = subobjects[i];
    if (s.data == nullptr || s.count == 0) continue;
    using T = api::pipeline_subobject_type;
    switch (s.type) {
      case T::vertex_shader:
        shader(s, &g.VS);
        break;
      case T::hull_shader:
        shader(s, &g.HS);
        break;
      case T::domain_shader:
        shader(s, &g.DS);
        break;
      case T::geometry_shader:
        shader(s, &g.GS);
        break;
      case T::pixel_shader:
        shader(s, &g.PS);
        break;
      case T::compute_shader:
        shader(s, &c.CS);
        // One compute shader makes this a compute pipeline, and `g` is then not used unless the
        // fallback takes over.
        p.compute = true;
        break;
      case T::input_layout: {
        const auto* e = static_cast<const api::input_element*>(s.data);
        semantics.reserve(s.count);
        for (uint32_t k = 0; k < s.count; ++k) {
          semantics.emplace_back(e[k].semantic != nullptr ? e[k].semantic : "");
          D3D12_INPUT_ELEMENT_DESC d{};
          d.SemanticIndex = e[k].semantic_index;
          d.Format = static_cast<DXGI_FORMAT>(e[k].format);
          d.InputSlot = e[k].buffer_binding;
          d.AlignedByteOffset = e[k].offset;
          // A step rate of 0 means the element advances per vertex; any other value makes it per
          // instance, advancing after that many instances.
          d.InputSlotClass = e[k].instance_step_rate != 0 ? D3D12_INPUT_CLASSIFICATION_PER_INSTANCE_DATA
                                                          : D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA;
          d.InstanceDataStepRate = e[k].instance_step_rate;
          inputs.push_back(d);
        }
        // Set after all names are in place: a short string keeps its text inside the string
        // object, so a pointer taken while the vector could still grow might be left dangling.
        for (size_t k = 0; k < inputs.size(); ++k) inputs[k].SemanticName = semantics[k].c_str();
        break;
      }
      case T::blend_state: {
        // Indexed by the API's blend factor. Constant colour and constant alpha share one entry,
        // as Direct3D 12 has a single blend factor for both, so 10 and 12 give the same result. A
        // value past the table becomes "one".
        static const D3D12_BLEND kBlend[] = {D3D12_BLEND_ZERO, D3D12_BLEND_ONE, D3D12_BLEND_SRC_COLOR,
                                             D3D12_BLEND_INV_SRC_COLOR, D3D12_BLEND_DEST_COLOR,
                                             D3D12_BLEND_INV_DEST_COLOR, D3D12_BLEND_SRC_ALPHA,
                                             D3D12_BLEND_INV_SRC_ALPHA, D3D12_BLEND_DEST_ALPHA,
                                             D3D12_BLEND_INV_DEST_ALPHA, D3D12_BLEND_BLEND_FACTOR,
                                             D3D12_BLEND_INV_BLEND_FACTOR, D3D12_BLEND_BLEND_FACTOR,
                                             D3D12_BLEND_INV_BLEND_FACTOR, D3D12_BLEND_SRC_ALPHA_SAT,
                                             D3D12_BLEND_SRC1_COLOR, D3D12_BLEND_INV_SRC1_COLOR,
                                             D3D12_BLEND_SRC1_ALPHA, D3D12_BLEND_INV_SRC1_ALPHA};
        auto blend = [&](api::blend_factor f) {
          const auto v = static_cast<uint32_t>(f);
          return v < std::size(kBlend) ? kBlend[v] : D3D12_BLEND_ONE;
        };
        // The API counts from 0 and Direct3D 12 from 1: 0 becomes 1, add, and 4 becomes 5, max.
        // Larger values are held at max.
        auto op = [](api::blend_op o) { return static_cast<D3D12_BLEND_OP>(std::min(uint32_t(o), 4u) + 1); };
        const auto* b = static_cast<const api::blend_desc*>(s.data);
        g.BlendState.AlphaToCoverageEnable = b->alpha_to_coverage_enable;
        // Without this the runtime would use target 0's blend settings for all targets and ignore
        // the other seven.
        g.BlendState.IndependentBlendEnable = TRUE;
        for (int k = 0; k < 8; ++k) {
          D3D12_RENDER_TARGET_BLEND_DESC& rt = g.BlendState.RenderTarget[k];
          rt.BlendEnable = b->blend_enable[k];
          rt.SrcBlend = blend(b->source_color_blend_factor[k]);
          rt.DestBlend = blend(b->dest_color_blend_factor[k]);
          rt.BlendOp = op(b->color_blend_op[k]);
          rt.SrcBlendAlpha = blend(b->source_alpha_blend_factor[k]);
          rt.DestBlendAlpha = blend(b->dest_alpha_blend_factor[k]);
          rt.BlendOpAlpha = op(b->alpha_blend_op[k]);
          rt.LogicOp = D3D12_LOGIC_OP_NOOP;
          rt.RenderTargetWriteMask = b->render_target_write_mask[k];
        }
        break;
      }
      case T::rasterizer_state: {
        const auto* r = static_cast<const api::rasterizer_desc*>(s.data);
        g.RasterizerState.FillMode = r->fill_mode == api::fill_mode::wireframe ? D3D12_FILL_MODE_WIREFRAME
                                                                               : D3D12_FILL_MODE_SOLID;
        // 0, 1 and 2 become 1, 2 and 3: none, front and back. Larger values count as back.
        g.RasterizerState.CullMode = static_cast<D3D12_CULL_MODE>(std::min(uint32_t(r->cull_mode), 2u) + 1);
        g.RasterizerState.FrontCounterClockwise = r->front_counter_clockwise;
        g.RasterizerState.DepthBias = INT(r->depth_bias);
        g.RasterizerState.DepthBiasClamp = r->depth_bias_clamp;
        g.RasterizerState.SlopeScaledDepthBias = r->slope_scaled_depth_bias;
        g.RasterizerState.DepthClipEnable = r->depth_clip_enable;
        g.RasterizerState.MultisampleEnable = r->multisample_enable;
        g.RasterizerState.AntialiasedLineEnable = r->antialiased_line_enable;
        break;
      }
      case T::depth_stencil_state: {
        const auto* d = static_cast<const api::depth_stencil_desc*>(s.data);
        // Both enums start at 0 in the API and at 1 in Direct3D 12, so a zeroed description gives
        // compare "never" and stencil "keep", not an invalid 0.
        auto cmp = [](api::compare_op o) { return static_cast<D3D12_COMPARISON_FUNC>(uint32_t(o) + 1); };
        auto sop = [](api::stencil_op o) { return static_cast<D3D12_STENCIL_OP>(uint32_t(o) + 1); };
        D3D12_DEPTH_STENCIL_DESC& ds = g.DepthStencilState;
        ds.DepthEnable = d->depth_enable;
        ds.DepthWriteMask = d->depth_write_mask ? D3D12_DEPTH_WRITE_MASK_ALL : D3D12_DEPTH_WRITE_MASK_ZERO;
        ds.DepthFunc = cmp(d->depth_func);
        ds.StencilEnable = d->stencil_enable;
        // This Direct3D 12 description has one pair of stencil masks for both faces, and it is
        // filled from the front face.
        ds.StencilReadMask = d->front_stencil_read_mask;
        ds.StencilWriteMask = d->front_stencil_write_mask;
        ds.FrontFace = {sop(d->front_stencil_fail_op), sop(d->front_stencil_depth_fail_op),
                        sop(d->front_stencil_pass_op), cmp(d->front_stencil_func)};
        ds.BackFace = {sop(d->back_stencil_fail_op), sop(d->back_stencil_depth_fail_op), sop(d->back_stencil_pass_op),
                       cmp(d->back_stencil_func)};
        break;
      }
      case T::primitive_topology: {
        const uint32_t t = four(s, 0);
        p.topology = static_cast<D3D_PRIMITIVE_TOPOLOGY>(t);
        // The pipeline needs the class alone; the exact topology is set when it is bound. 2 and 3
        // are line list and strip, 10 and 11 the same with adjacency, 33 and up are patches by
        // control points, and the rest are triangles.
        g.PrimitiveTopologyType = t == 1             ? D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT
                                  : t == 2 || t == 3 || t == 10 || t == 11 ? D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE
                                  : t >= 33                                 ? D3D12_PRIMITIVE_TOPOLOGY_TYPE_PATCH
                                                                            : D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
        break;
      }
      case T::depth_stencil_format:
        g.DSVFormat = static_cast<DXGI_FORMAT>(four(s, 0));
        break;
      case T::render_target_formats:
        g.NumRenderTargets = std::min(s.count, 8u);
        for (uint32_t k = 0; k < g.NumRenderTargets; ++k) {
          g.RTVFormats[k] = static_cast<DXGI_FORMAT>(four(s, k));
          // Also kept in the Pipeline, so that Prepare can compare it with the formats of the
          // bound views at each draw.
          p.targets.push_back(static_cast<api::format>(four(s, k)));
        }
        break;
      case T::sample_mask:
        g.SampleMask = four(s, 0);
        break;
      case T::sample_count:
        g.SampleDesc.Count = std::max(four(s, 0), 1u);
        break;
      default:
        // Viewport counts, dynamic states, flags and the like need nothing from the runtime.
        break;
    }
  }
  g.InputLayout = {inputs.data(), UINT(inputs.size())};
  std::vector<uint8_t> fallback_vs, fallback_ps;
  if (stand_in) {
    // Code the runtime cannot read: a full-screen magenta triangle, so that a draw the add-on
    // should have replaced shows.
    p.fallback = true;
    // The fallback is a graphics pipeline whatever the caller asked for. It reads no resources and
    // no vertex data, so registers, input layout and the remaining stages are emptied; the pixel
    // shader is made for as many targets as the pipeline has.
    p.compute = false;
    p.registers = {};
    fallback_vs = FallbackVertexShader();
    fallback_ps = FallbackPixelShader(g.NumRenderTargets);
    g.VS = {fallback_vs.data(), fallback_vs.size()};
    g.PS = {fallback_ps.data(), fallback_ps.size()};
    g.HS = g.DS = g.GS = {};
    g.InputLayout = {};
    g.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
    p.topology = D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
  }
  ID3D12RootSignature* root = li != layouts_.end() ? li->second.root.p : nullptr;
  if (d3d11_ && !p.fallback) {
    // The registers the shaders declare, each kind in a table of its own; constant buffers
    // only where declared (a range over undeclared ones crashes lavapipe now and then).
    std::vector<std::vector<D3D12_DESCRIPTOR_RANGE>> ranges;
    std::vector<D3D12_ROOT_PARAMETER> params;
    // Gives each declared register the next slot of a dense table. Registers 0, 3 and 7 become
    // slots 0, 1 and 2, so three slots are used and not eight. PushSlots fills them in the same
    // order.
    auto table = [&](const std::set<uint32_t>& regs, D3D12_DESCRIPTOR_RANGE_TYPE type) {
      std::vector<D3D12_DESCRIPTOR_RANGE> rs;
      uint32_t offset = 0;
      for (uint32_t reg : regs) {
        D3D12_DESCRIPTOR_RANGE r{};
        r.RangeType = type;
        r.NumDescriptors = 1;
        r.BaseShaderRegister = reg;
        r.OffsetInDescriptorsFromTableStart = offset++;
        rs.push_back(r);
      }
      ranges.push_back(std::move(rs));
    };
    ranges.reserve(3);
    // This order, views, constant buffers, samplers, is the order in which PushSlots numbers its
    // root parameters. Changing one without the other would put tables at the wrong parameter.
    table(p.registers.t, D3D12_DESCRIPTOR_RANGE_TYPE_SRV);
    table(p.registers.b, D3D12_DESCRIPTOR_RANGE_TYPE_CBV);
    table(p.registers.s, D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER);
    for (const auto& rs : ranges) {
      D3D12_ROOT_PARAMETER rp{};
      rp.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
      rp.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
      rp.DescriptorTable = {UINT(rs.size()), rs.empty() ? nullptr : rs.data()};
      params.push_back(rp);
    }
    // Tables with no ranges are not allowed; the draw sets the others in the same order.
    std::vector<D3D12_ROOT_PARAMETER> used;
    // Leaving out empty tables moves the later ones down: a shader with samplers and no views or
    // constants has its samplers at root parameter 0.
    for (const auto& rp : params)
      if (rp.DescriptorTable.NumDescriptorRanges != 0) used.push_back(rp);
    std::string why;
    if (!MakeRoot(used, {}, &p.own_root, &why)) {
      Error("create_pipeline: root signature " + why);
      return false;
    }
    root = p.own_root.p;
  }
  // For a pipeline without a layout, and for the Direct3D 11 fallback, whose layout has no root
  // signature.
  if (root == nullptr) root = empty_root_.p;
  HRESULT hr;
  if (p.compute) {
    c.pRootSignature = root;
    hr = device_->CreateComputePipelineState(&c, IID_ID3D12PipelineState, p.pso.Out());
  } else {
    g.pRootSignature = root;
    hr = device_->CreateGraphicsPipelineState(&g, IID_ID3D12PipelineState, p.pso.Out());
  }
  if (FAILED(hr)) {
    Error("create_pipeline: refused by the runtime");
    return false;
  }
  // Reached when the runtime accepted the pipeline. The shader copies and names die with this
  // call, as the runtime keeps what it needs in the pipeline state.
  pipelines_[handle] = std::move(p);
  return true;
}

// Gives the recorder of a command list, made the first time the list is asked for. The pointer
// stays the same until ListGone, as the map holds it through a unique_ptr. Null when the runtime
// cannot make a list or allocator.
ListRenderer* Renderer::List(CommandList* list) {
  auto it = lists_.find(list);
  if (it != lists_.end()) return it->second.get();
  auto made = std::make_unique<render::List>(this, list);
  if (FAILED(device_->CreateCommandAllocator(D3D12_COMMAND_LIST_TYPE_DIRECT, IID_ID3D12CommandAllocator,
                                             made->allocator_.Out())) ||
      FAILED(device_->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, made->allocator_.p, nullptr,
                                        IID_ID3D12GraphicsCommandList, made->cmd_.Out())))
    return nullptr;
  // Closed right away so that the list starts out as it is after a submit; Open resets it when the
  // first command comes.
  made->cmd_->Close();
  return (lists_[list] = std::move(made)).get();
}

// Hands out consecutive slots from the back part of a shader-visible heap, for tables used by one
// bind. A run is not split over the end: with 16380 of 16384 slots used, a request for 10 starts
// again at slot 49152. A request larger than the ring gives UINT32_MAX.
uint32_t Renderer::Ring(bool samplers, uint32_t count) {
  uint32_t& next = samplers ? sampler_ring_ : view_ring_;
  const uint32_t size = samplers ? kSamplerRing : kViewRing;
  const uint32_t base = samplers ? kSamplerHeap - kSamplerRing : kViewHeap - kViewRing;
  if (count > size) return UINT32_MAX;
  if (next + count > size) next = 0;
  next += count;
  return base + next - count;
}

uint64_t Renderer::PushConstants(const void* values, uint32_t bytes) {
  // Constant buffer views must start at a multiple of 256, so each push takes whole blocks: 20
  // bytes use 256. The ring has room for 4096 such blocks before it starts again at its beginning.
  const uint64_t size = (uint64_t(bytes) + 255) & ~uint64_t(255);
  if (constants_next_ + size > kConstantRing) constants_next_ = 0;
  std::memcpy(constants_map_ + constants_next_, values, bytes);
  const uint64_t at = constants_->GetGPUVirtualAddress() + constants_next_;
  constants_next_ += size;
  return at;
}

// Copies a rectangle of the texture's first subresource into a readback buffer and decodes it, row
// by row from the top, into width * height texels. Each failure sets `error` and leaves `out`
// untouched. The resource is returned to the state it was in.
bool Renderer::Read(uint64_t resource, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                    std::vector<Texel>* out, std::string* error) {
  Resource* r = Res(resource);
  if (r == nullptr || r->desc.type == api::resource_type::buffer) {
    *error = "not a texture of this device";
    return false;
  }
  const DXGI_FORMAT format = static_cast<DXGI_FORMAT>(r->desc.texture.format);
  const uint32_t texel = TexelBytes(r->desc.texture.format);
  // A texel size of 0 means that the format cannot be decoded, block-compressed ones for example,
  // so it is refused before any size is worked out from it.
  if (texel == 0) {
    *error = "cannot read " + ctx_.format_text(r->desc.texture.format);
    return false;
  }
  // Written as subtractions from the texture's size, because x + width could wrap in 32 bits and
  // pass. The two tests on x and y come first, so the subtractions cannot wrap either.
  if (width == 0 || height == 0 || x >= r->desc.texture.width || y >= r->desc.texture.height ||
      width > r->desc.texture.width - x || height > r->desc.texture.height - y) {
    *error = "outside the texture";
    return false;
  }
  if (r->desc.texture.samples > 1) {
    *error = "cannot read a multisampled texture";
    return false;
  }
  // Direct3D 12 wants rows in a buffer at multiples of 256 bytes: 100 texels of 4 bytes are 400
  // and get a pitch of 512. The decode loop steps by this pitch, not by the row's own size.
  const uint32_t pitch = (width * texel + 255) & ~255u;
  D3D12_HEAP_PROPERTIES rb{};
  rb.Type = D3D12_HEAP_TYPE_READBACK;
  D3D12_RESOURCE_DESC bd{};
  bd.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  bd.Width = uint64_t(pitch) * height;
  bd.Height = bd.DepthOrArraySize = bd.MipLevels = 1;
  bd.SampleDesc.Count = 1;
  bd.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  Com<ID3D12Resource> readback;
  if (FAILED(device_->CreateCommittedResource(&rb, D3D12_HEAP_FLAG_NONE, &bd, D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                              IID_ID3D12Resource, readback.Out()))) {
    *error = "no readback buffer";
    return false;
  }
  Now([&](ID3D12GraphicsCommandList* list) {
    D3D12_RESOURCE_BARRIER b{};
    b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
    b.Transition.pResource = r->r.p;
    b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
    b.Transition.StateBefore = r->actual;
    b.Transition.StateAfter = D3D12_RESOURCE_STATE_COPY_SOURCE;
    if (r->actual != D3D12_RESOURCE_STATE_COPY_SOURCE) list->ResourceBarrier(1, &b);
    D3D12_TEXTURE_COPY_LOCATION to{}, from{};
    to.pResource = readback.p;
    to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
    to.PlacedFootprint.Footprint = {format, width, height, 1, pitch};
    from.pResource = r->r.p;
    from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
    // Front 0 and back 1 take a single slice; right and bottom are exclusive.
    const D3D12_BOX box{x, y, 0, x + width, y + height, 1};
    list->CopyTextureRegion(&to, 0, 0, 0, &from, &box);
    std::swap(b.Transition.StateBefore, b.Transition.StateAfter);
    if (r->actual != D3D12_RESOURCE_STATE_COPY_SOURCE) list->ResourceBarrier(1, &b);
  });
  void* mapped = nullptr;
  if (FAILED(readback->Map(0, nullptr, &mapped))) {
    *error = "readback map";
    return false;
  }
  // Cleared here and not by the caller, so one vector can be used for read after read without
  // growing.
  out->clear();
  for (uint32_t row = 0; row < height; ++row)
    for (uint32_t col = 0; col < width; ++col)
      out->push_back(Decode(r->desc.texture.format, static_cast<const uint8_t*>(mapped) + uint64_t(row) * pitch + col * texel));
  readback->Unmap(0, nullptr);
  return true;
}

// ---- command lists ----

reshade::api::device* List::get_device() {
  return owner_->ctx_.api_device;
}

void List::Error(const std::string& text) const {
  owner_->Error(text);
}

// Gives the runtime's list, ready for commands. The first call after a submit resets it and puts
// back what a fresh list needs; later calls just return it. A Direct3D 11 context gets its
// viewports, pipeline and targets again, while a Direct3D 12 list forgets what was bound and
// pushed.
ID3D12GraphicsCommandList* List::Open() {
  if (!open_) {
    allocator_->Reset();
    cmd_->Reset(allocator_.p, nullptr);
    // A reset list has no descriptor heaps, and tables can be set only after these. One heap of
    // each kind is used throughout, so they are not switched while recording.
    ID3D12DescriptorHeap* heaps[] = {owner_->views_gpu_.heap.p, owner_->samplers_gpu_.heap.p};
    cmd_->SetDescriptorHeaps(2, heaps);
    // The reset dropped the root signatures in the runtime too. Keeping the old pointers would
    // make Graphics and Compute believe they are still set.
    graphics_root_ = compute_root_ = nullptr;
    graphics_tables_.clear();
    compute_tables_.clear();
    // Set before the state is restored, because bind_pipeline and the target bind below call Open
    // themselves and would start over without end.
    open_ = true;
    // A Direct3D 12 list starts with no state; a Direct3D 11 context keeps its state.
    if (owner_->d3d11_) {
      if (!viewports_.empty()) cmd_->RSSetViewports(UINT(viewports_.size()), viewports_.data());
      if (!scissors_.empty()) cmd_->RSSetScissorRects(UINT(scissors_.size()), scissors_.data());
      if (pipeline_ != 0) bind_pipeline(api::pipeline_stage::all_graphics, {pipeline_});
      if (!targets_.empty() || depth_ != 0) {
        // Copied first, since the bind clears targets_ before it reads the views it is given.
        std::vector<api::resource_view> rtvs;
        for (uint64_t t : targets_) rtvs.push_back({t});
        bind_render_targets_and_depth_stencil(UINT(rtvs.size()), rtvs.data(), {depth_});
      }
    } else {
      pipeline_ = compute_pipeline_ = 0;
      targets_.clear();
      depth_ = 0;
      viewports_.clear();
      scissors_.clear();
      pushed_.clear();
      pushed_values_.clear();
    }
  }
  return cmd_.p;
}

void List::Submit() {
  if (!open_) return;
  // Cleared before the close is tried, so a refused list starts afresh with its next command and
  // does not stay half recorded.
  open_ = false;
  if (FAILED(cmd_->Close())) {
    Error("submit: the runtime refused the command list");
    return;
  }
  owner_->Execute(cmd_.p);
}

// Records the barrier that moves a resource from its actual state to the one for `to`, and notes
// the new state at once. Later transitions build on that, even from other lists, so lists are
// expected to be submitted in the order they were recorded.
void List::Transition(uint64_t resource, resource_usage to) {
  Resource* r = owner_->Res(resource);
  if (r == nullptr || r->cpu_heap) return;
  const D3D12_RESOURCE_STATES next = State(to);
  if (next == r->actual) {
    // No change of state is needed, but unordered writes before this point must be finished before
    // later ones start, which is what this barrier asks for. For other equal states there is
    // nothing to record.
    if (next == D3D12_RESOURCE_STATE_UNORDERED_ACCESS) {
      D3D12_RESOURCE_BARRIER b{};
      b.Type = D3D12_RESOURCE_BARRIER_TYPE_UAV;
      b.UAV.pResource = r->r.p;
      Open()->ResourceBarrier(1, &b);
    }
    return;
  }
  D3D12_RESOURCE_BARRIER b{};
  b.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
  b.Transition.pResource = r->r.p;
  b.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
  b.Transition.StateBefore = r->actual;
  b.Transition.StateAfter = next;
  Open()->ResourceBarrier(1, &b);
  r->actual = next;
}

// Called before each use of a resource in a command. On Direct3D 12 it just compares and reports,
// since barriers are the caller's duty, and the command is recorded anyway. A state with more bits
// than needed passes: vertex plus index buffer is fine for an index buffer.
void List::Need(const char* call, uint64_t resource, resource_usage needed) {
  Resource* r = owner_->Res(resource);
  if (r == nullptr || r->cpu_heap) return;
  if (owner_->d3d11_) {
    // Direct3D 11 leaves transitions to the driver: here, the renderer.
    if ((State(needed) & r->actual) != State(needed) || State(needed) == 0) Transition(resource, needed);
    r->state = needed;
    return;
  }
  if ((State(r->state) & State(needed)) != State(needed) || (State(needed) == 0 && State(r->state) != 0))
    Error(std::string(call) + ": " + Handle(resource) + " is " + owner_->ctx_.usage_text(r->state) + ", not " +
          owner_->ctx_.usage_text(needed));
}

// Covers what Need cannot see at the call itself: resources read through bound tables. It goes
// from the table to its held descriptors, from each one to its view and range, and compares the
// resource's declared state with the stages the range is visible to.
void List::NeedTableViews(const char* call, bool compute) {
  constexpr auto pixel = static_cast<uint32_t>(resource_usage::shader_resource_pixel);
  constexpr auto non_pixel = static_cast<uint32_t>(resource_usage::shader_resource_non_pixel);
  std::set<uint64_t> checked;  // one line per resource and draw
  for (const auto& [root, handle] : compute ? compute_tables_ : graphics_tables_) {
    auto ti = owner_->tables_.find(handle);
    // Sampler tables have no resources to check, and a table destroyed after it was bound can no
    // longer be looked up.
    if (ti == owner_->tables_.end() || ti->second.samplers) continue;
    const Table& t = ti->second;
    for (const auto& [at, held] : t.held) {
      const uint64_t view =
          held.first == api::descriptor_type::sampler_with_resource_view ? held.second[1] : held.second[0];
      const View* v = owner_->FindView(view);
      if (v == nullptr || v->kind != ViewKind::srv) continue;
      const api::descriptor_range* range = nullptr;
      // The subtraction is used because binding + count could wrap for very large counts; `at` is
      // known to be no smaller than the binding by then.
      for (const api::descriptor_range& r : t.ranges)
        if (at >= r.binding && (r.count == UINT32_MAX || at - r.binding < r.count)) range = &r;
      if (range == nullptr) continue;
      // A pixel shader reads in one state, the other stages in the other; a table seen by
      // both may be read in either.
      uint32_t allowed = non_pixel;
      if (!compute) {
        const auto stages = static_cast<uint32_t>(range->visibility);
        constexpr uint32_t other = static_cast<uint32_t>(api::shader_stage::all_graphics) &
                                   ~static_cast<uint32_t>(api::shader_stage::pixel);
        allowed = ((stages & static_cast<uint32_t>(api::shader_stage::pixel)) ? pixel : 0) |
                  ((stages & other) ? non_pixel : 0);
        // The range is visible to no graphics stage, so this draw cannot read it.
        if (allowed == 0) continue;
      }
      Resource* r = owner_->Res(v->resource);
      if (r == nullptr || r->cpu_heap || !checked.insert(v->resource).second) continue;
      // The common state is promoted to a shader-resource state by the read itself.
      const D3D12_RESOURCE_STATES state = State(r->state);
      if (state == D3D12_RESOURCE_STATE_COMMON || (state & State(static_cast<resource_usage>(allowed))) != 0)
        continue;
      Error(std::string(call) + ": " + Handle(v->resource) + " is " + owner_->ctx_.usage_text(r->state) +
            ", not " + owner_->ctx_.usage_text(static_cast<resource_usage>(allowed)));
    }
  }
}

// Notes a Direct3D 11 bind in the register maps; nothing is recorded. PushSlots reads the maps at
// the next draw or dispatch, so binds for registers the pipeline does not declare cost nothing.
void List::Slot(uint32_t reg, api::descriptor_type type, const uint64_t v[3]) {
  switch (type) {
    case api::descriptor_type::sampler:
      slot_s_[reg] = v[0];
      break;
    // A combined descriptor fills the sampler and the texture register of the same number.
    case api::descriptor_type::sampler_with_resource_view:
      slot_s_[reg] = v[0];
      slot_t_[reg] = v[1];
      break;
    case api::descriptor_type::constant_buffer: {
      Resource* r = owner_->Res(v[0]);
      // The address is worked out at bind time. Size 0 or UINT64_MAX means the rest of the buffer,
      // and an unknown buffer empties the register, which later becomes a null view.
      if (r != nullptr)
        slot_b_[reg] = {r->r->GetGPUVirtualAddress() + v[1],
                        v[2] == UINT64_MAX || v[2] == 0 ? r->desc.buffer.size - v[1] : v[2]};
      else
        slot_b_.erase(reg);
      break;
    }
    case api::descriptor_type::texture_unordered_access_view:
    case api::descriptor_type::buffer_unordered_access_view:
      slot_u_[reg] = v[0];
      break;
    default:
      slot_t_[reg] = v[0];
      break;
  }
}

void List::barrier(uint32_t count, const api::resource* resources, const resource_usage* old_states,
                   const resource_usage* new_states) {
  if (resources == nullptr || old_states == nullptr || new_states == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    Resource* r = owner_->Res(resources[i].handle);
    if (r == nullptr) {
      Error("barrier: " + Handle(resources[i].handle) + " is not a resource of this device");
      continue;
    }
    if (owner_->d3d11_) continue;  // the renderer makes Direct3D 11's transitions itself
    // States are compared, not usages: two usages with the same Direct3D 12 state, such as present
    // and general, count as equal and give no error.
    if (State(r->state) != State(old_states[i]))
      Error("barrier: " + Handle(resources[i].handle) + " is " + owner_->ctx_.usage_text(r->state) + ", not " +
            owner_->ctx_.usage_text(old_states[i]));
    // Taken over even after an error, so that one wrong barrier gives one line and not a further
    // one for each later use.
    r->state = new_states[i];
    // The runtime gets the transition from where the resource really is.
    Transition(resources[i].handle, new_states[i]);
  }
}

void List::bind_render_targets_and_depth_stencil(uint32_t count, const api::resource_view* rtvs,
                                                 api::resource_view dsv) {
  // Has to come before targets_ is changed: opening a list clears targets_ on Direct3D 12 and
  // binds the old ones again on Direct3D 11, and either would spoil the new set.
  ID3D12GraphicsCommandList* cmd = Open();
  std::vector<D3D12_CPU_DESCRIPTOR_HANDLE> handles;
  targets_.clear();
  for (uint32_t i = 0; rtvs != nullptr && i < count && i < 8; ++i) {
    const View* v = owner_->FindView(rtvs[i].handle);
    if (v == nullptr || v->kind != ViewKind::rtv) {
      Error("bind_render_targets_and_depth_stencil: " + Handle(rtvs[i].handle) + " is not a render target view");
      // One bad view unbinds all targets, as leaving it out would shift the later ones to wrong
      // indices.
      targets_.clear();
      handles.clear();
      break;
    }
    targets_.push_back(rtvs[i].handle);
    handles.push_back(owner_->rtv_.Cpu(v->slot));
  }
  depth_ = 0;
  D3D12_CPU_DESCRIPTOR_HANDLE ds{};
  // A depth handle that is no depth view leaves depth_ at 0, and the draw then runs without depth.
  // Others rely on this: a depth_ other than 0 was a valid depth view when it was bound.
  if (dsv.handle != 0) {
    const View* v = owner_->FindView(dsv.handle);
    if (v != nullptr && v->kind == ViewKind::dsv) {
      depth_ = dsv.handle;
      ds = owner_->dsv_.Cpu(v->slot);
    }
  }
  // FALSE says that the handles are a list of separate descriptors; the slots of the views need
  // not be next to each other in the heap.
  cmd->OMSetRenderTargets(UINT(handles.size()), handles.empty() ? nullptr : handles.data(), FALSE,
                          depth_ != 0 ? &ds : nullptr);
}

void List::begin_render_pass(uint32_t count, const api::render_pass_render_target_desc* rts,
                             const api::render_pass_depth_stencil_desc* ds) {
  // vkd3d 1.2 has no render passes: bind the targets, then clear those that ask for it.
  std::vector<api::resource_view> views;
  for (uint32_t i = 0; rts != nullptr && i < count; ++i) views.push_back(rts[i].view);
  bind_render_targets_and_depth_stencil(UINT(views.size()), views.data(), ds != nullptr ? ds->view : api::resource_view{0});
  for (uint32_t i = 0; rts != nullptr && i < count; ++i)
    if (rts[i].load_op == api::render_pass_load_op::clear) clear_render_target_view(rts[i].view, rts[i].clear_color, 0, nullptr);
  // depth_ was just set by the bind above and is other than 0 only for a valid depth view, so
  // FindView below finds it.
  if (ds != nullptr && depth_ != 0 &&
      (ds->depth_load_op == api::render_pass_load_op::clear || ds->stencil_load_op == api::render_pass_load_op::clear)) {
    const View* v = owner_->FindView(depth_);
    Need("begin_render_pass", v->resource, resource_usage::depth_stencil_write);
    // Depth and stencil are cleared apart, so a pass that loads one and clears the other keeps the
    // loaded one.
    D3D12_CLEAR_FLAGS flags{};
    if (ds->depth_load_op == api::render_pass_load_op::clear) flags |= D3D12_CLEAR_FLAG_DEPTH;
    if (ds->stencil_load_op == api::render_pass_load_op::clear) flags |= D3D12_CLEAR_FLAG_STENCIL;
    Open()->ClearDepthStencilView(owner_->dsv_.Cpu(v->slot), flags, ds->clear_depth, ds->clear_stencil, 0, nullptr);
  }
}

// Sets the root signature if it is another one than before. Callers have called Open already, so
// graphics_root_ speaks about the current list. False means that there is no signature to set.
bool List::Graphics(ID3D12RootSignature* root) {
  if (root == nullptr) return false;
  if (root != graphics_root_) {
    Open()->SetGraphicsRootSignature(root);
    graphics_root_ = root;
    graphics_tables_.clear();  // a new root signature leaves no argument bound
  }
  return true;
}

bool List::Compute(ID3D12RootSignature* root) {
  if (root == nullptr) return false;
  if (root != compute_root_) {
    Open()->SetComputeRootSignature(root);
    compute_root_ = root;
    // As for graphics: the tables bound under the old signature are gone, and NeedTableViews must
    // not check them any more.
    compute_tables_.clear();
  }
  return true;
}

void List::bind_pipeline(api::pipeline_stage, api::pipeline pipeline) {
  auto it = owner_->pipelines_.find(pipeline.handle);
  if (it == owner_->pipelines_.end()) {
    // Handle 0 is taken as an unbind and passes without an error line; what was bound before stays
    // in use.
    if (pipeline.handle != 0) Error("bind_pipeline: " + Handle(pipeline.handle) + " is not a pipeline of this device");
    return;
  }
  ID3D12GraphicsCommandList* cmd = Open();
  const Pipeline& p = it->second;
  cmd->SetPipelineState(p.pso.p);
  // A Direct3D 11 pipeline has its own root signature; a Direct3D 12 one uses its layout's, or the
  // empty one when it has no layout. It has to be the signature that the pipeline was created
  // with.
  ID3D12RootSignature* root = p.own_root.p;
  if (root == nullptr) {
    auto li = owner_->layouts_.find(p.layout);
    root = li != owner_->layouts_.end() ? li->second.root.p : owner_->empty_root_.p;
  }
  // Graphics and compute are tracked apart, as a list can have one of each bound and a dispatch
  // must not lose the pipeline of the draws around it.
  if (p.compute) {
    compute_pipeline_ = pipeline.handle;
    Compute(root);
  } else {
    pipeline_ = pipeline.handle;
    Graphics(root);
    cmd->IASetPrimitiveTopology(p.topology);
  }
}

void List::bind_pipeline_states(uint32_t count, const api::dynamic_state* states, const uint32_t* values) {
  ID3D12GraphicsCommandList* cmd = Open();
  for (uint32_t i = 0; states != nullptr && values != nullptr && i < count; ++i) {
    if (states[i] == api::dynamic_state::primitive_topology) {
      cmd->IASetPrimitiveTopology(static_cast<D3D_PRIMITIVE_TOPOLOGY>(values[i]));
    } else if (states[i] == api::dynamic_state::blend_constant) {
      // The constant is packed with red in the lowest byte: 0xff000080 is red 128 / 255 = 0.502,
      // green and blue 0, alpha 1.
      const float f[4] = {(values[i] & 0xff) / 255.0f, ((values[i] >> 8) & 0xff) / 255.0f,
                          ((values[i] >> 16) & 0xff) / 255.0f, (values[i] >> 24) / 255.0f};
      cmd->OMSetBlendFactor(f);
    } else if (states[i] == api::dynamic_state::front_stencil_reference_value) {
      cmd->OMSetStencilRef(values[i]);
    }
  }
}

void List::bind_viewports(uint32_t first, uint32_t count, const api::viewport* viewports) {
  if (viewports == nullptr || first + count > 16) return;
  // The runtime's call has no first index and replaces the whole set, so a full copy is kept and
  // merged into: one viewport at index 1 after one at index 0 makes a set of two.
  if (viewports_.size() < first + count) viewports_.resize(first + count);
  for (uint32_t i = 0; i < count; ++i)
    viewports_[first + i] = {viewports[i].x,      viewports[i].y,         viewports[i].width,
                             viewports[i].height, viewports[i].min_depth, viewports[i].max_depth};
  Open()->RSSetViewports(UINT(viewports_.size()), viewports_.data());
}

void List::bind_scissor_rects(uint32_t first, uint32_t count, const api::rect* rects) {
  // Direct3D 12 has 16 scissor rectangles, as it has viewports; a range that goes beyond them is
  // ignored as a whole.
  if (rects == nullptr || first + count > 16) return;
  if (scissors_.size() < first + count) scissors_.resize(first + count);
  for (uint32_t i = 0; i < count; ++i)
    scissors_[first + i] = {rects[i].left, rects[i].top, rects[i].right, rects[i].bottom};
  Open()->RSSetScissorRects(UINT(scissors_.size()), scissors_.data());
}

void List::push_constants(api::shader_stage stages, api::pipeline_layout layout, uint32_t layout_param,
                          uint32_t first, uint32_t count, const void* values) {
  auto li = owner_->layouts_.find(layout.handle);
  if (li == owner_->layouts_.end() || layout_param >= li->second.params.size() || values == nullptr) {
    Error("push_constants: no such layout parameter");
    return;
  }
  const Param& p = li->second.params[layout_param];
  if (p.type != api::pipeline_layout_param_type::push_constants) {
    Error("push_constants: parameter " + std::to_string(layout_param) + " holds no constants");
    return;
  }
  if (owner_->d3d11_) {
    // A buffer of the pushed size at the parameter's register.
    const uint64_t at = owner_->PushConstants(values, count * 4);
    // Direct3D 11 sees pushed constants as an ordinary constant buffer at this register. Five
    // values are 20 bytes; the view that PushSlots makes of them is rounded up to 256.
    slot_b_[p.constants.dx_register_index] = {at, uint64_t(count) * 4};
    return;
  }
  // Compute when each given stage is a compute stage. An empty mask, or one that mixes compute
  // with graphics stages, goes to the graphics side.
  const bool compute = (stages & api::shader_stage::all_compute) == stages && stages != api::shader_stage{};
  ID3D12GraphicsCommandList* cmd = Open();
  if (compute) {
    Compute(li->second.root.p);
    cmd->SetComputeRoot32BitConstants(UINT(p.root), count, values, first);
  } else {
    Graphics(li->second.root.p);
    cmd->SetGraphicsRoot32BitConstants(UINT(p.root), count, values, first);
  }
}

// Binds descriptors without a table of the caller's own. On Direct3D 11 they go into the register
// slots. On Direct3D 12 a whole table for the parameter is written into the ring and bound,
// because an earlier draw in the list may still read the previous one.
void List::push_descriptors(api::shader_stage stages, api::pipeline_layout layout, uint32_t layout_param,
                            const api::descriptor_table_update& update) {
  auto li = owner_->layouts_.find(layout.handle);
  if (li == owner_->layouts_.end() || layout_param >= li->second.params.size() || update.descriptors == nullptr) {
    Error("push_descriptors: no such layout parameter");
    return;
  }
  const Param& p = li->second.params[layout_param];
  const size_t words = update.type == api::descriptor_type::sampler_with_resource_view ? 2
                       : (update.type == api::descriptor_type::constant_buffer ||
                          update.type == api::descriptor_type::shader_storage_buffer)
                           ? 3
                           : 1;
  if (owner_->d3d11_) {
    // Slots at the range's registers.
    const uint32_t base = p.ranges.empty() ? 0 : p.ranges[0].dx_register_index;
    for (uint32_t k = 0; k < update.count; ++k) {
      uint64_t v[3] = {0, 0, 0};
      std::memcpy(v, static_cast<const uint64_t*>(update.descriptors) + k * words, words * 8);
      Slot(base + update.binding + update.array_offset + k, update.type, v);
    }
    return;
  }
  if (p.root < 0 || p.size == 0) {
    Error("push_descriptors: parameter " + std::to_string(layout_param) + " holds no descriptors");
    return;
  }
  // A fresh table from the ring each time, holding every descriptor pushed so far.
  auto& held = pushed_values_[{layout.handle, layout_param}];
  if (held.size() < p.size) held.resize(p.size, {0, 0, 0});
  for (uint32_t k = 0; k < update.count; ++k) {
    const uint32_t at = update.binding + update.array_offset + k;
    if (at >= p.size) break;
    held[at] = {0, 0, 0};
    std::memcpy(held[at].data(), static_cast<const uint64_t*>(update.descriptors) + k * words, words * 8);
  }
  const uint32_t start = owner_->Ring(p.samplers, p.size);
  if (start == UINT32_MAX) return;
  for (const api::descriptor_range& r : p.ranges)
    for (uint32_t k = 0; k < (r.count == UINT32_MAX ? kUnboundedSlots : r.count); ++k) {
      const uint32_t at = r.binding + k;
      // Slots without a handle get a null descriptor, because the ring slot may still hold one
      // from an earlier table.
      if (at < held.size() && held[at][0] + held[at][1] != 0)
        owner_->WriteDescriptor(p.samplers, start + at, r.type, held[at].data());
      else
        owner_->NullDescriptor(r.type, (p.samplers ? owner_->samplers_gpu_ : owner_->views_gpu_).Cpu(start + at));
    }
  const D3D12_GPU_DESCRIPTOR_HANDLE gpu = (p.samplers ? owner_->samplers_gpu_ : owner_->views_gpu_).Gpu(start);
  ID3D12GraphicsCommandList* cmd = Open();
  // The ring table takes the parameter's place; a table bound there before is no longer read.
  if ((stages & api::shader_stage::all_compute) == stages && stages != api::shader_stage{}) {
    Compute(li->second.root.p);
    cmd->SetComputeRootDescriptorTable(UINT(p.root), gpu);
    compute_tables_.erase(UINT(p.root));
  } else {
    Graphics(li->second.root.p);
    cmd->SetGraphicsRootDescriptorTable(UINT(p.root), gpu);
    graphics_tables_.erase(UINT(p.root));
  }
}

// Binds tables to consecutive layout parameters from `first` on. On Direct3D 12 each is one root
// table; on Direct3D 11 the table's contents are copied into the register slots. A table that does
// not fit is reported and passed over, and the others are still bound.
void List::bind_descriptor_tables(api::shader_stage stages, api::pipeline_layout layout, uint32_t first,
                                  uint32_t count, const api::descriptor_table* tables) {
  auto li = owner_->layouts_.find(layout.handle);
  if (li == owner_->layouts_.end() || tables == nullptr) {
    Error("bind_descriptor_tables: " + Handle(layout.handle) + " is not a layout of this device");
    return;
  }
  const bool compute = (stages & api::shader_stage::all_compute) == stages && stages != api::shader_stage{};
  ID3D12GraphicsCommandList* cmd = Open();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t param = first + i;
    auto ti = owner_->tables_.find(tables[i].handle);
    if (param >= li->second.params.size() || ti == owner_->tables_.end()) {
      Error("bind_descriptor_tables: " + Handle(tables[i].handle) + " does not fit parameter " + std::to_string(param));
      continue;
    }
    const Table& t = ti->second;
    const Param& p = li->second.params[param];
    if (owner_->d3d11_) {
      // The table's descriptors fill the slots at their ranges' registers.
      for (const api::descriptor_range& r : p.ranges)
        for (uint32_t k = 0; k < (r.count == UINT32_MAX ? kUnboundedSlots : r.count); ++k) {
          // Copied at bind time, so a later update of the table shows on Direct3D 11 after the
          // next bind. Slots that were never written leave their register as it was.
          auto d = t.held.find(r.binding + k);
          if (d != t.held.end()) Slot(r.dx_register_index + k, d->second.first, d->second.second.data());
        }
      continue;
    }
    // The size and slot offsets of a table come from the parameter it was allocated for, so under
    // another one the root signature would read the wrong slots.
    if (t.layout != layout.handle || t.param != param || p.root < 0) {
      Error("bind_descriptor_tables: " + Handle(tables[i].handle) + " was not made for parameter " +
            std::to_string(param) + " of " + Handle(layout.handle));
      continue;
    }
    const D3D12_GPU_DESCRIPTOR_HANDLE gpu = (t.samplers ? owner_->samplers_gpu_ : owner_->views_gpu_).Gpu(t.start);
    if (compute) {
      Compute(li->second.root.p);
      cmd->SetComputeRootDescriptorTable(UINT(p.root), gpu);
      // Remembered so that NeedTableViews can check the table's resources at the next dispatch;
      // graphics tables are kept in the same way for draws.
      compute_tables_[UINT(p.root)] = tables[i].handle;
    } else {
      Graphics(li->second.root.p);
      cmd->SetGraphicsRootDescriptorTable(UINT(p.root), gpu);
      graphics_tables_[UINT(p.root)] = tables[i].handle;
    }
  }
}

void List::bind_index_buffer(api::resource buffer, uint64_t offset, uint32_t index_size) {
  Resource* r = owner_->Res(buffer.handle);
  ID3D12GraphicsCommandList* cmd = Open();
  if (r == nullptr) {
    cmd->IASetIndexBuffer(nullptr);
    return;
  }
  Need("bind_index_buffer", buffer.handle, resource_usage::index_buffer);
  // The view runs from the offset to the end of the buffer. An index size of 2 means 16-bit
  // indices, anything else 32-bit.
  const D3D12_INDEX_BUFFER_VIEW v{r->r->GetGPUVirtualAddress() + offset, UINT(r->desc.buffer.size - offset),
                                  index_size == 2 ? DXGI_FORMAT_R16_UINT : DXGI_FORMAT_R32_UINT};
  cmd->IASetIndexBuffer(&v);
}

void List::bind_vertex_buffers(uint32_t first, uint32_t count, const api::resource* buffers, const uint64_t* offsets,
                               const uint32_t* strides) {
  std::vector<D3D12_VERTEX_BUFFER_VIEW> views;
  for (uint32_t i = 0; buffers != nullptr && i < count; ++i) {
    Resource* r = owner_->Res(buffers[i].handle);
    const uint64_t offset = offsets != nullptr ? offsets[i] : 0;
    if (r == nullptr) {
      // An empty view keeps the place, so that the buffers after it stay at their own slots.
      views.push_back({0, 0, 0});
      continue;
    }
    Need("bind_vertex_buffers", buffers[i].handle, resource_usage::vertex_buffer);
    views.push_back({r->r->GetGPUVirtualAddress() + offset, UINT(r->desc.buffer.size - offset),
                     strides != nullptr ? strides[i] : 0});
  }
  Open()->IASetVertexBuffers(first, UINT(views.size()), views.data());
}

// Ties the register slots to the root signature that CreatePipeline made from the declared
// registers. Fresh ring tables are written each time, since a bind may have changed since the last
// draw and that draw may not have run yet.
void List::PushSlots(bool compute) {
  // Direct3D 11: the slots the pipeline's shaders declare, copied into fresh tables.
  auto it = owner_->pipelines_.find(compute ? compute_pipeline_ : pipeline_);
  // The fallback pipeline has no root signature of its own and reads nothing, so no table is set
  // for it.
  if (it == owner_->pipelines_.end() || it->second.own_root.p == nullptr) return;
  const Registers& regs = it->second.registers;
  ID3D12GraphicsCommandList* cmd = Open();
  UINT root = 0;
  // root counts the tables that are really set. Empty register sets are skipped below just as they
  // were left out of the signature, so the numbers agree.
  auto set = [&](D3D12_GPU_DESCRIPTOR_HANDLE gpu) {
    if (compute)
      cmd->SetComputeRootDescriptorTable(root++, gpu);
    else
      cmd->SetGraphicsRootDescriptorTable(root++, gpu);
  };
  if (!regs.t.empty()) {
    const uint32_t start = owner_->Ring(false, UINT(regs.t.size()));
    uint32_t k = 0;
    for (uint32_t reg : regs.t) {
      auto s = slot_t_.find(reg);
      // An unbound register passes 0, for which WriteDescriptor finds no view and writes a null
      // descriptor.
      const uint64_t v[3] = {s != slot_t_.end() ? s->second : 0, 0, 0};
      // Direct3D 11 has no barriers of its own, so this is where a texture drawn to earlier is
      // moved to a state in which shaders can read it.
      if (s != slot_t_.end())
        if (const View* view = owner_->FindView(s->second)) Need("draw", view->resource, resource_usage::shader_resource);
      owner_->WriteDescriptor(false, start + k++, api::descriptor_type::texture_shader_resource_view, v);
    }
    set(owner_->views_gpu_.Gpu(start));
  }
  if (!regs.b.empty()) {
    const uint32_t start = owner_->Ring(false, UINT(regs.b.size()));
    uint32_t k = 0;
    for (uint32_t reg : regs.b) {
      auto s = slot_b_.find(reg);
      const D3D12_CPU_DESCRIPTOR_HANDLE at = owner_->views_gpu_.Cpu(start + k++);
      if (s == slot_b_.end()) {
        owner_->NullDescriptor(api::descriptor_type::constant_buffer, at);
      } else {
        // The slot already holds a GPU address, so the view is made directly; its size is rounded
        // up to the 256 bytes that Direct3D 12 asks for.
        D3D12_CONSTANT_BUFFER_VIEW_DESC d{s->second.first, UINT((s->second.second + 255) & ~uint64_t(255))};
        owner_->device_->CreateConstantBufferView(&d, at);
      }
    }
    set(owner_->views_gpu_.Gpu(start));
  }
  if (!regs.s.empty()) {
    const uint32_t start = owner_->Ring(true, UINT(regs.s.size()));
    uint32_t k = 0;
    for (uint32_t reg : regs.s) {
      auto s = slot_s_.find(reg);
      const uint64_t v[3] = {s != slot_s_.end() ? s->second : 0, 0, 0};
      owner_->WriteDescriptor(true, start + k++, api::descriptor_type::sampler, v);
    }
    set(owner_->samplers_gpu_.Gpu(start));
  }
}

// Runs before each draw and dispatch. Having no pipeline is the one case that stops the command;
// wrong states and target mismatches are reported and the command is still recorded. It may record
// barriers and table binds itself, so it has to be called before the draw.
bool List::Prepare(const char* call, bool compute) {
  const uint64_t bound = compute ? compute_pipeline_ : pipeline_;
  auto it = owner_->pipelines_.find(bound);
  if (it == owner_->pipelines_.end()) {
    Error(std::string(call) + ": no pipeline bound");
    return false;
  }
  if (!compute) {
    const Pipeline& p = it->second;
    // Compares each bound target with what the pipeline was made to write, in count and in format.
    // The runtime itself may accept a mismatch and leave wrong pixels, so the lines name the
    // target index, the pipeline and the view.
    for (size_t i = 0; i < targets_.size(); ++i) {
      const View* v = owner_->FindView(targets_[i]);
      if (v == nullptr) continue;
      Need(call, v->resource, resource_usage::render_target);
      if (i >= p.targets.size())
        Error(std::string(call) + ": " + Handle(bound) + " writes no target " + std::to_string(i) + ", " +
              Handle(targets_[i]) + " is bound there");
      else if (p.targets[i] != v->format)
        Error(std::string(call) + ": " + Handle(bound) + " writes " + owner_->ctx_.format_text(p.targets[i]) + " to target " +
              std::to_string(i) + ", " + Handle(targets_[i]) + " is " + owner_->ctx_.format_text(v->format));
    }
    // The other direction: targets that the pipeline writes and for which nothing is bound. A
    // pipeline with three targets and one bound view gives two lines, for 1 and 2.
    for (size_t i = targets_.size(); i < p.targets.size(); ++i)
      Error(std::string(call) + ": " + Handle(bound) + " writes " + owner_->ctx_.format_text(p.targets[i]) + " to target " +
            std::to_string(i) + ", none is bound");
    if (depth_ != 0)
      if (const View* v = owner_->FindView(depth_)) Need(call, v->resource, resource_usage::depth_stencil_write);
  }
  if (owner_->d3d11_)
    PushSlots(compute);
  else
    NeedTableViews(call, compute);
  return true;
}

void List::draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex, uint32_t first_instance) {
  // Prepare comes first because its barriers and tables must stand in the list before the draw
  // they are for.
  if (Prepare("draw", false)) Open()->DrawInstanced(vertex_count, instance_count, first_vertex, first_instance);
}

void List::draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index, int32_t vertex_offset,
                        uint32_t first_instance) {
  if (Prepare("draw_indexed", false))
    Open()->DrawIndexedInstanced(index_count, instance_count, first_index, vertex_offset, first_instance);
}

void List::dispatch(uint32_t x, uint32_t y, uint32_t z) {
  if (Prepare("dispatch", true)) Open()->Dispatch(x, y, z);
}

void List::copy_resource(api::resource source, api::resource dest) {
  Resource* s = owner_->Res(source.handle);
  Resource* d = owner_->Res(dest.handle);
  if (s == nullptr || d == nullptr) {
    Error("copy_resource: not resources of this device");
    return;
  }
  // Both states are dealt with before the copy is recorded; on Direct3D 11 these calls record the
  // transitions that the copy depends on.
  Need("copy_resource", source.handle, resource_usage::copy_source);
  Need("copy_resource", dest.handle, resource_usage::copy_dest);
  Open()->CopyResource(d->r.p, s->r.p);
}

void List::copy_buffer_region(api::resource source, uint64_t source_offset, api::resource dest, uint64_t dest_offset,
                              uint64_t size) {
  Resource* s = owner_->Res(source.handle);
  Resource* d = owner_->Res(dest.handle);
  if (s == nullptr || d == nullptr) {
    Error("copy_buffer_region: not resources of this device");
    return;
  }
  Need("copy_buffer_region", source.handle, resource_usage::copy_source);
  Need("copy_buffer_region", dest.handle, resource_usage::copy_dest);
  // UINT64_MAX means up to the end of the source: a buffer of 1000 bytes copied from offset 200
  // gives 800.
  if (size == UINT64_MAX) size = s->desc.buffer.size - source_offset;
  Open()->CopyBufferRegion(d->r.p, dest_offset, s->r.p, source_offset, size);
}

namespace {
// Right, bottom and back are exclusive in both structures, so the numbers carry over unchanged.
D3D12_BOX ToBox(const api::subresource_box& b) {
  return {UINT(b.left), UINT(b.top), UINT(b.front), UINT(b.right), UINT(b.bottom), UINT(b.back)};
}
}  // namespace

void List::copy_buffer_to_texture(api::resource source, uint64_t source_offset, uint32_t row_length,
                                  uint32_t slice_height, api::resource dest, uint32_t dest_subresource,
                                  const api::subresource_box* dest_box) {
  Resource* s = owner_->Res(source.handle);
  Resource* d = owner_->Res(dest.handle);
  if (s == nullptr || d == nullptr) {
    Error("copy_buffer_to_texture: not resources of this device");
    return;
  }
  Need("copy_buffer_to_texture", source.handle, resource_usage::copy_source);
  Need("copy_buffer_to_texture", dest.handle, resource_usage::copy_dest);
  const DXGI_FORMAT f = static_cast<DXGI_FORMAT>(d->desc.texture.format);
  const UINT width = dest_box != nullptr ? UINT(dest_box->right - dest_box->left) : d->desc.texture.width;
  const UINT height = dest_box != nullptr ? UINT(dest_box->bottom - dest_box->top) : d->desc.texture.height;
  D3D12_TEXTURE_COPY_LOCATION to{}, from{};
  to.pResource = d->r.p;
  to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  to.SubresourceIndex = dest_subresource;
  from.pResource = s->r.p;
  from.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  from.PlacedFootprint.Offset = source_offset;
  // row_length counts texels, and 0 means rows packed to the width: 64 texels of 4 bytes give a
  // pitch of 256. The max keeps the pitch above 0 for a format whose texel size is not known.
  from.PlacedFootprint.Footprint = {f, width, height, 1,
                                    (row_length != 0 ? row_length : width) * std::max(TexelBytes(static_cast<api::format>(f)), 1u)};
  (void)slice_height;
  // The position comes from the box's left and top corner; its extent is already in the
  // footprint's width and height, so the whole footprint is copied.
  Open()->CopyTextureRegion(&to, dest_box != nullptr ? UINT(dest_box->left) : 0,
                            dest_box != nullptr ? UINT(dest_box->top) : 0, 0, &from, nullptr);
}

void List::copy_texture_region(api::resource source, uint32_t source_subresource, const api::subresource_box* source_box,
                               api::resource dest, uint32_t dest_subresource, const api::subresource_box* dest_box,
                               api::filter_mode) {
  Resource* s = owner_->Res(source.handle);
  Resource* d = owner_->Res(dest.handle);
  if (s == nullptr || d == nullptr) {
    Error("copy_texture_region: not resources of this device");
    return;
  }
  Need("copy_texture_region", source.handle, resource_usage::copy_source);
  Need("copy_texture_region", dest.handle, resource_usage::copy_dest);
  D3D12_TEXTURE_COPY_LOCATION to{}, from{};
  to.pResource = d->r.p;
  to.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  to.SubresourceIndex = dest_subresource;
  from.pResource = s->r.p;
  from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  from.SubresourceIndex = source_subresource;
  D3D12_BOX box{};
  if (source_box != nullptr) box = ToBox(*source_box);
  // The source box gives the extent, and without one the whole subresource is copied. Of the
  // destination box the near corner alone is used, as this copy does not scale; the filter
  // therefore plays no part.
  Open()->CopyTextureRegion(&to, dest_box != nullptr ? UINT(dest_box->left) : 0,
                            dest_box != nullptr ? UINT(dest_box->top) : 0, dest_box != nullptr ? UINT(dest_box->front) : 0,
                            &from, source_box != nullptr ? &box : nullptr);
}

void List::copy_texture_to_buffer(api::resource source, uint32_t source_subresource,
                                  const api::subresource_box* source_box, api::resource dest, uint64_t dest_offset,
                                  uint32_t row_length, uint32_t) {
  Resource* s = owner_->Res(source.handle);
  Resource* d = owner_->Res(dest.handle);
  if (s == nullptr || d == nullptr) {
    Error("copy_texture_to_buffer: not resources of this device");
    return;
  }
  Need("copy_texture_to_buffer", source.handle, resource_usage::copy_source);
  Need("copy_texture_to_buffer", dest.handle, resource_usage::copy_dest);
  const DXGI_FORMAT f = static_cast<DXGI_FORMAT>(s->desc.texture.format);
  const UINT width = source_box != nullptr ? UINT(source_box->right - source_box->left) : s->desc.texture.width;
  const UINT height = source_box != nullptr ? UINT(source_box->bottom - source_box->top) : s->desc.texture.height;
  D3D12_TEXTURE_COPY_LOCATION to{}, from{};
  to.pResource = d->r.p;
  to.Type = D3D12_TEXTURE_COPY_TYPE_PLACED_FOOTPRINT;
  to.PlacedFootprint.Offset = dest_offset;
  // The buffer side is described as an image whose rows are row_length texels apart, or the copied
  // width when that is 0. A box 64 texels wide of a 4-byte format is written with a pitch of 256.
  to.PlacedFootprint.Footprint = {f, width, height, 1, (row_length != 0 ? row_length : width) * std::max(TexelBytes(static_cast<api::format>(f)), 1u)};
  from.pResource = s->r.p;
  from.Type = D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX;
  from.SubresourceIndex = source_subresource;
  D3D12_BOX box{};
  if (source_box != nullptr) box = ToBox(*source_box);
  Open()->CopyTextureRegion(&to, 0, 0, 0, &from, source_box != nullptr ? &box : nullptr);
}

void List::resolve_texture_region(api::resource source, uint32_t source_subresource, const api::rect*,
                                  api::resource dest, uint32_t dest_subresource, int32_t, int32_t, int32_t,
                                  api::format format) {
  Resource* s = owner_->Res(source.handle);
  Resource* d = owner_->Res(dest.handle);
  if (s == nullptr || d == nullptr) {
    Error("resolve_texture_region: not resources of this device");
    return;
  }
  Need("resolve_texture_region", source.handle, resource_usage::resolve_source);
  Need("resolve_texture_region", dest.handle, resource_usage::resolve_dest);
  // Resolves a whole subresource into another. The format is the caller's, because the textures
  // may be typeless and the runtime needs to know how to average their samples.
  Open()->ResolveSubresource(d->r.p, dest_subresource, s->r.p, source_subresource, static_cast<DXGI_FORMAT>(format));
}

void List::clear_render_target_view(api::resource_view rtv, const float color[4], uint32_t rect_count,
                                    const api::rect* rects) {
  const View* v = owner_->FindView(rtv.handle);
  if (v == nullptr || v->kind != ViewKind::rtv || color == nullptr) {
    Error("clear_render_target_view: " + Handle(rtv.handle) + " is not a render target view");
    return;
  }
  Need("clear_render_target_view", v->resource, resource_usage::render_target);
  std::vector<D3D12_RECT> rs;
  for (uint32_t i = 0; rects != nullptr && i < rect_count; ++i)
    rs.push_back({rects[i].left, rects[i].top, rects[i].right, rects[i].bottom});
  // No rectangles means the whole view, and the runtime is given a null pointer for that. The
  // clear works through the CPU descriptor alone, so no shader-visible slot is needed.
  Open()->ClearRenderTargetView(owner_->rtv_.Cpu(v->slot), color, UINT(rs.size()), rs.empty() ? nullptr : rs.data());
}

// Both UAV clears: the view checked, its descriptor copied to the shader-visible heap the
// runtime wants it in, then `clear(gpu, cpu, resource, rects, count)`.
template <class T, class Clear>
void List::ClearUav(const char* name, api::resource_view uav, const T* values, uint32_t rect_count,
                    const api::rect* rects, Clear clear) {
  const View* v = owner_->FindView(uav.handle);
  // Looked up through the view, as the clear needs the resource itself besides its two
  // descriptors. A view whose resource is gone is reported like a wrong handle.
  Resource* r = v != nullptr ? owner_->Res(v->resource) : nullptr;
  if (v == nullptr || v->kind != ViewKind::uav || r == nullptr || values == nullptr) {
    Error(std::string(name) + ": " + Handle(uav.handle) + " is not an unordered access view");
    return;
  }
  Need(name, v->resource, resource_usage::unordered_access);
  // A single ring slot is enough, because the descriptor has to last until the list has run and no
  // longer.
  const uint32_t slot = owner_->Ring(false, 1);
  owner_->device_->CopyDescriptorsSimple(1, owner_->views_gpu_.Cpu(slot), owner_->views_cpu_.Cpu(v->slot),
                                         D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  std::vector<D3D12_RECT> rs;
  for (uint32_t i = 0; rects != nullptr && i < rect_count; ++i)
    rs.push_back({rects[i].left, rects[i].top, rects[i].right, rects[i].bottom});
  // The runtime wants the same view twice: a GPU handle in the bound shader-visible heap and a CPU
  // handle in a heap that is not shader-visible. The second is the view's own slot, from which the
  // first was copied.
  clear(owner_->views_gpu_.Gpu(slot), owner_->views_cpu_.Cpu(v->slot), r->r.p, UINT(rs.size()),
        rs.empty() ? nullptr : rs.data());
}

void List::clear_unordered_access_view_uint(api::resource_view uav, const uint32_t values[4], uint32_t rect_count,
                                            const api::rect* rects) {
  // The two clears differ in the runtime call and the type of the values; everything before it is
  // shared. `values` is captured from this call, which lasts until the clear has been recorded.
  ClearUav("clear_unordered_access_view_uint", uav, values, rect_count, rects,
           [&](auto gpu, auto cpu, auto* resource, UINT n, const D3D12_RECT* rs) {
             Open()->ClearUnorderedAccessViewUint(gpu, cpu, resource, values, n, rs);
           });
}

void List::clear_unordered_access_view_float(api::resource_view uav, const float values[4], uint32_t rect_count,
                                             const api::rect* rects) {
  ClearUav("clear_unordered_access_view_float", uav, values, rect_count, rects,
           [&](auto gpu, auto cpu, auto* resource, UINT n, const D3D12_RECT* rs) {
             Open()->ClearUnorderedAccessViewFloat(gpu, cpu, resource, values, n, rs);
           });
}

}  // namespace

// Gives a ready renderer, or null with the reason in `error`. A renderer whose Init failed is
// destroyed here, so callers do not see one that is half made.
std::unique_ptr<DeviceRenderer> MakeRenderer(const Context& context, std::string* error) {
  auto r = std::make_unique<Renderer>(context);
  if (!r->Init(error)) return nullptr;
  return r;
}

// Counts for shaders taken in after this call, on all renderers of the process; to compare both
// settings, the pipelines have to be created again.
void SetMovSwizzleRewrite(bool on) {
  rewrite_mov_swizzles.store(on, std::memory_order_relaxed);
}

}  // namespace talvex::sim::render
