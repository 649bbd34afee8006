// The pipeline half of the fixture's tracking: a function in each of PipelineUtil's six
// lists, each logging one level-4 line, so that scripts and tests see which ran, in what
// order, and with what record. The create hook swaps one pixel shader's code; the init hook
// makes a replacement pipeline for another, which the provider offers at bind and the
// destroy hook destroys again.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "frame/crc32.h"
#include "frame/log.h"
#include "tracking.h"
#include "utils/pipeline/pipeline.h"

namespace talvex::framework_fixture {

namespace {

namespace pipeline = utils::pipeline;
using reshade::api::pipeline_stage;
using reshade::api::pipeline_subobject;
using reshade::api::pipeline_subobject_type;
using reshade::api::shader_desc;

// The pixel shader whose code the create hook replaces, and the code it gets.
constexpr std::uint32_t kSwappedShader = 0xd00df00d;
constexpr char kReplacementCode[] = "ps-replacement";
// The shader whose pipeline the init hook builds a replacement for.
constexpr std::uint32_t kReplacedShader = 0x0000beef;
constexpr std::uint32_t kPixelStage = 0x80;

std::string Hex(std::uint64_t value, int digits = 0) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

template <class Body>
void Guarded(const char* name, Body body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    try {
      Log(LogLevel::error) << "fixture::" << name << "(" << e.what() << ")";
    } catch (...) {
    }
  } catch (...) {
  }
}

// The swapped descriptions, valid until the pipeline's init event on the same thread.
thread_local shader_desc swapped[8];

bool OnCreate(reshade::api::device*, reshade::api::pipeline_layout, std::uint32_t count,
              pipeline_subobject* subobjects) {
  bool changed = false;
  Guarded("OnCreate", [&] {
    std::uint32_t used = 0;
    for (std::uint32_t i = 0; subobjects != nullptr && i < count && used < 8; ++i) {
      if (subobjects[i].type != pipeline_subobject_type::pixel_shader || subobjects[i].data == nullptr) continue;
      const auto* desc = static_cast<const shader_desc*>(subobjects[i].data);
      if (desc->code == nullptr || desc->code_size == 0) continue;
      if (ComputeCrc32(desc->code, static_cast<std::size_t>(desc->code_size)) != kSwappedShader) continue;
      shader_desc& copy = swapped[used++];
      copy = *desc;
      copy.code = kReplacementCode;
      copy.code_size = sizeof(kReplacementCode) - 1;
      subobjects[i].data = &copy;
      changed = true;
    }
    Log(LogLevel::debug) << "fixture::OnCreate(subobjects=" << count << ", changed=" << (changed ? 1 : 0) << ")";
  });
  return changed;
}

void OnInit(pipeline::PipelineData* record, std::uint32_t count, const pipeline_subobject* subobjects) {
  Guarded("OnInit", [&] {
    std::string shaders;
    bool wants_replacement = false;
    for (const pipeline::ShaderEntry& e : record->shaders) {
      if (!shaders.empty()) shaders += ",";
      shaders += std::to_string(e.subobject_index) + ":" + Hex(e.hash, 8) + ":" + Hex(e.stage);
      wants_replacement = wants_replacement || e.hash == kReplacedShader;
    }
    std::string replaced;
    for (std::uint32_t i : record->replaced_at_create) {
      if (!replaced.empty()) replaced += ",";
      replaced += std::to_string(i);
    }
    Log(LogLevel::debug) << "fixture::OnInit(kind=" << static_cast<int>(record->kind) << ", shaders=" << shaders
                         << ", replaced=" << replaced << ", generation=" << record->generation << ")";
    // Another copy of the fixture may have made it already.
    if (wants_replacement && record->details.replacement.handle == 0 && record->device != nullptr) {
      reshade::api::pipeline made{0};
      if (record->device->create_pipeline(record->layout, count, subobjects, &made) && made.handle != 0) {
        record->details.replacement = made;
        record->details.replaced_stages = kPixelStage;
        record->details.resolved = 1;
      }
    }
  });
}

pipeline::OptionalPipeline Provide(reshade::api::command_list*, pipeline_stage stages,
                                   reshade::api::pipeline pipeline, pipeline::PipelineKind kind,
                                   pipeline::PipelineData* record) {
  pipeline::OptionalPipeline answer;
  answer.present = 1;
  Guarded("Provide", [&] {
    Log(LogLevel::debug) << "fixture::Provide(stages=" << Hex(static_cast<std::uint32_t>(stages))
                         << ", kind=" << static_cast<int>(kind) << ", record=" << (record != nullptr ? 1 : 0) << ")";
    auto choose = [&](const pipeline::PipelineData& r) {
      if ((static_cast<std::uint32_t>(stages) & r.details.replaced_stages) != 0)
        answer.pipeline = r.details.replacement;
    };
    if (record != nullptr)
      choose(*record);
    else
      pipeline::GetPipelineData(pipeline, choose);
  });
  return answer;
}

void OnBind(reshade::api::command_list*, pipeline_stage stages, reshade::api::pipeline, pipeline::PipelineKind kind) {
  Guarded("OnBind", [&] {
    Log(LogLevel::debug) << "fixture::OnBind(stages=" << Hex(static_cast<std::uint32_t>(stages))
                         << ", kind=" << static_cast<int>(kind) << ")";
  });
}

void OnDestroy(pipeline::PipelineData* copy) {
  Guarded("OnDestroy", [&] {
    const bool has_replacement = copy->details.replacement.handle != 0;
    Log(LogLevel::debug) << "fixture::OnDestroy(kind=" << static_cast<int>(copy->kind)
                         << ", shaders=" << copy->shaders.size() << ", replacement=" << (has_replacement ? 1 : 0)
                         << ")";
    if (has_replacement && copy->device != nullptr) copy->device->destroy_pipeline(copy->details.replacement);
    copy->details.replacement = {0};
  });
}

void OnPipelinesChanged() {
  Guarded("OnPipelinesChanged", [] { Log(LogLevel::debug) << "fixture::OnPipelinesChanged()"; });
}

}  // namespace

void AttachPipelineTracking(DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) pipeline::EnableHashShaders();
  pipeline::Attach(reason);
}

void ListPipelineFunctions(bool add) {
  pipeline::SubscribeCreatePipeline(&OnCreate, add);
  pipeline::SubscribeInitPipeline(&OnInit, add);
  pipeline::SubscribeBindProvider(&Provide, add);
  pipeline::SubscribeBindPipeline(&OnBind, add);
  pipeline::SubscribeDestroyPipeline(&OnDestroy, add);
  pipeline::SubscribePipelinesChanged(&OnPipelinesChanged, add);
}

}  // namespace talvex::framework_fixture
