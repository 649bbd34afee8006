/*
 * Keeps a record per pipeline layout handle in the shared sharded table, created by the init
 * handler and erased by the destroy handler. Init builds the whole copy in a ParamCopy before it
 * takes the shard's lock, then swaps it in. The copied parameters point into the record's own
 * range and sampler vectors, so those vectors must stay together and must not be resized on their
 * own. Lookups hand out the record's address, while updates run a callback under the exclusive
 * lock. Nothing is recorded until Attach has joined the store.
 */
#include "utils/pipeline_layout/pipeline_layout.h"

#include <exception>

#include "frame/cross_addon.h"
#include "frame/log.h"
#include "frame/log_text.h"

namespace talvex::utils::pipeline_layout {

namespace {

using reshade::addon_event;
using reshade::api::descriptor_range;
using reshade::api::descriptor_range_with_static_samplers;
using reshade::api::pipeline_layout;
using reshade::api::pipeline_layout_param;
using reshade::api::pipeline_layout_param_type;
using reshade::api::sampler_desc;
namespace cross_addon = utils::cross_addon;

cross_addon::SharedStore<Payload> store(cross_addon::kPipelineLayoutStore);

// A range's static samplers are copied unless it has none or is unbounded.
constexpr std::uint32_t kUnbounded = 0xFFFFFFFF;

// The copied parameters of one layout, built apart from the table so that a failed copy
// leaves the record as it was.
struct ParamCopy {
  // The four vectors have one slot per parameter and share its index. A slot stays empty where the
  // parameter's type does not use it.
  base::Vector<pipeline_layout_param> params;
  base::Vector<base::Vector<descriptor_range>> ranges;
  base::Vector<base::Vector<sampler_desc>> static_samplers;
  base::Vector<base::Vector<descriptor_range_with_static_samplers>> ranges_with_static_samplers;

  // All four must be swapped together, since params holds addresses inside the others. It relies
  // on swap exchanging storage, which leaves those addresses valid. The record's previous contents
  // end up in this object and are freed with it.
  void SwapInto(PipelineLayoutData& data) noexcept {
    data.params.swap(params);
    data.ranges.swap(ranges);
    data.static_samplers.swap(static_samplers);
    data.ranges_with_static_samplers.swap(ranges_with_static_samplers);
  }
};

// Packs the samplers of all ranges of one parameter into a single vector. With counts 2, unbounded
// and 3, each with samplers given, the total is 5: the first range points at sampler 0, the second
// gets null and the third points at sampler 2.
void CopyStaticSamplers(pipeline_layout_param& param, std::size_t i, ParamCopy& out) {
  auto& table = param.descriptor_table_with_static_samplers;
  base::Vector<descriptor_range_with_static_samplers>& ranges = out.ranges_with_static_samplers[i];
  base::Vector<sampler_desc>& samplers = out.static_samplers[i];
  // The copied ranges still point at the application's samplers, which the fill loop below reads
  // before those pointers are replaced.
  ranges.assign(table.ranges, table.ranges + table.count);
  auto contributes = [](const descriptor_range_with_static_samplers& r) {
    return r.static_samplers != nullptr && r.count != kUnbounded;
  };
  std::uint64_t total = 0;  // 64 bits: many ranges of large counts pass 32
  for (const auto& r : ranges)
    if (contributes(r)) total += r.count;
  // Matters where size_t has 32 bits, as the cast below would otherwise cut the total short. The
  // init handler catches the throw and the table stays untouched.
  if (total > SIZE_MAX) throw std::bad_array_new_length();
  samplers.reserve(static_cast<std::size_t>(total));
  for (const auto& r : ranges)
    if (contributes(r)) {
      for (std::uint32_t k = 0; k < r.count; ++k) samplers.push_back(r.static_samplers[k]);
    }
  // The storage is placed for good now: point each range at its first sampler.
  std::size_t first = 0;
  for (auto& r : ranges) {
    // Tested before the pointer is overwritten, so the same ranges qualify in the same order as in
    // the fill loop and the offsets match.
    if (contributes(r)) {
      r.static_samplers = samplers.data() + first;
      first += r.count;
    } else {
      // The range keeps its count, so readers must check this pointer, not the count, before
      // reading samplers.
      r.static_samplers = nullptr;
    }
  }
  table.ranges = ranges.data();
}

void CopyParams(std::uint32_t count, const pipeline_layout_param* params, ParamCopy& out) {
  // A null array counts as no parameters, whatever count was announced; the layout still gets a
  // record, with empty vectors.
  if (params == nullptr) count = 0;
  out.params.assign(params, params + count);
  out.ranges.resize(count);
  out.static_samplers.resize(count);
  out.ranges_with_static_samplers.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    pipeline_layout_param& p = out.params[i];
    switch (p.type) {
      case pipeline_layout_param_type::descriptor_table:
      case pipeline_layout_param_type::push_descriptors_with_ranges:
        // With count 0 the ranges pointer is left as it came, so readers must go by the count and
        // not by the pointer.
        if (p.descriptor_table.count == 0) break;
        if (p.descriptor_table.ranges == nullptr) {
          // Ranges announced but not given: the copy holds none rather than a count
          // that its readers would walk into nothing.
          p.descriptor_table.count = 0;
          break;
        }
        out.ranges[i].assign(p.descriptor_table.ranges, p.descriptor_table.ranges + p.descriptor_table.count);
        p.descriptor_table.ranges = out.ranges[i].data();
        break;
      case pipeline_layout_param_type::descriptor_table_with_static_samplers:
      case pipeline_layout_param_type::push_descriptors_with_static_samplers:
        if (p.descriptor_table_with_static_samplers.count == 0) break;
        if (p.descriptor_table_with_static_samplers.ranges == nullptr) {
          p.descriptor_table_with_static_samplers.count = 0;
          break;
        }
        CopyStaticSamplers(p, i, out);
        break;
      default:
        // push_constants and push_descriptors carry their range inline; unknown types are
        // kept as they came.
        break;
    }
  }
}

void LogNotFound(const char* function, pipeline_layout layout) {
  Log(LogLevel::error) << "utils::pipeline_layout::" << function << "(Pipeline layout not found: "
                       << PrintHandle(layout.handle) << ")";
}

}  // namespace

LayoutTable* Table() {
  Payload* payload = store.payload();
  return payload == nullptr ? nullptr : &payload->layouts;
}

void OnInitPipelineLayout(reshade::api::device* device, std::uint32_t param_count,
                          const pipeline_layout_param* params, pipeline_layout layout) {
  (void)device;
  if (layout.handle == 0) return;
  LayoutTable* table = Table();
  if (table == nullptr) return;
  try {
    ParamCopy copy;
    CopyParams(param_count, params, copy);
    const std::uint64_t key = layout.handle;
    // Lookup and insertion share one exclusive lock, so two inits of the same handle cannot both
    // find it absent and insert.
    table->WithShardExclusive(key, [&](LayoutTable::Table& shard) {
      if (PipelineLayoutData* existing = shard.find(key)) {
        // A second init of a live handle: new parameters, the injection result kept.
        copy.SwapInto(*existing);
        return;
      }
      PipelineLayoutData fresh;
      fresh.layout = layout;
      copy.SwapInto(fresh);
      shard.EmplaceHashed(key, LayoutTable::HashOf(key), std::move(fresh));
    });
    // The replaced copy, if any, is freed here, after the lock.
  } catch (const std::exception& e) {
    Log(LogLevel::error) << "utils::pipeline_layout::OnInitPipelineLayout(" << e.what() << ")";
  } catch (...) {
    Log(LogLevel::error) << "utils::pipeline_layout::OnInitPipelineLayout(unknown exception)";
  }
}

void OnDestroyPipelineLayout(reshade::api::device* device, pipeline_layout layout) {
  (void)device;
  if (layout.handle == 0) return;
  LayoutTable* table = Table();
  // A handle without a record is passed over silently, unlike in the lookups below, which log it.
  if (table == nullptr || !table->contains(layout.handle)) return;
  table->erase(layout.handle);
}

// A second init of the handle keeps this address but replaces the vectors inside, so pointers
// taken from them must not be kept across it.
PipelineLayoutData* GetPipelineLayout(pipeline_layout layout) {
  LayoutTable* table = Table();
  PipelineLayoutData* data = table == nullptr ? nullptr : table->find(layout.handle);
  if (data == nullptr) LogNotFound("GetPipelineLayout", layout);
  return data;
}

// The result says only whether a record was found and the callback ran; the callback has no way to
// report failure through it.
bool UpdatePipelineLayoutData(pipeline_layout layout, UpdateFunction update, void* context) {
  LayoutTable* table = Table();
  if (table != nullptr && table->modify_if(layout.handle, [&](PipelineLayoutData& data) { update(data, context); }))
    return true;
  LogNotFound("UpdatePipelineLayoutData", layout);
  return false;
}

void Attach(DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) {
    // Joining comes before subscribing, so that the handlers find a table. The subscriptions are
    // made whatever Join returns; its result decides only the log line.
    if (store.Join()) Log(LogLevel::info) << "PipelineLayoutUtil attached.";
    store.Subscribe<addon_event::init_pipeline_layout>(&OnInitPipelineLayout, true);
    store.Subscribe<addon_event::destroy_pipeline_layout>(&OnDestroyPipelineLayout, true);
  } else if (reason == DLL_PROCESS_DETACH) {
    // This list must name the same handlers as the subscriptions above, so a handler added there
    // has to be added here too.
    store.Leave({
        cross_addon::HandlerOf<addon_event::init_pipeline_layout>(&OnInitPipelineLayout),
        cross_addon::HandlerOf<addon_event::destroy_pipeline_layout>(&OnDestroyPipelineLayout),
    });
  }
}

}  // namespace talvex::utils::pipeline_layout
