/*
 * Clones an array of pipeline subobjects into separately allocated blocks and releases such clones
 * again. RuleOf is consulted on both paths: CopyEntry uses it to choose how an entry's data is
 * duplicated, and DestroySubobjects uses it to work out which nested blocks exist. An entry's type
 * and count must therefore stay unchanged between cloning and destroying. Wherever an allocation
 * can throw, each pointer in the clone is either null or owns its block, so the error path can run
 * the ordinary destroy.
 */
#include "utils/pipeline/subobjects.h"

#include <cstring>
#include <new>

#include "base/heap.h"

namespace talvex::utils::pipeline {

namespace {

using reshade::api::pipeline_subobject;
using reshade::api::pipeline_subobject_type;
using reshade::api::shader_desc;

enum class CopyKind { none, shader, input_layout, elements };

struct CopyRule {
  CopyKind kind;
  std::size_t element_size;  // for `elements`
};

// Maps the numeric subobject type to the layout of its data. Type 7 with count 3 copies three
// input_element structs, and type 28 with count 2 copies 32 bytes. A type moved to another kind
// changes copying and freeing together.
CopyRule RuleOf(pipeline_subobject_type type) {
  const auto t = static_cast<std::uint32_t>(type);
  if ((t >= 1 && t <= 6) || (t >= 20 && t <= 27)) return {CopyKind::shader, sizeof(shader_desc)};
  switch (t) {
    case 7:
      return {CopyKind::input_layout, sizeof(reshade::api::input_element)};
    case 9:
      return {CopyKind::elements, sizeof(reshade::api::blend_desc)};
    case 10:
      return {CopyKind::elements, sizeof(reshade::api::rasterizer_desc)};
    case 11:
      return {CopyKind::elements, sizeof(reshade::api::depth_stencil_desc)};
    case 28:
    case 29:
      return {CopyKind::elements, 16};
    default:
      break;
  }
  if (t == 8 || (t >= 12 && t <= 19) || (t >= 30 && t <= 33)) return {CopyKind::elements, 4};
  return {CopyKind::none, 0};
}

void* Allocate(std::size_t bytes) {
  void* block = base::TryHeapAllocate(bytes);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* CopyBytes(const void* source, std::size_t bytes) {
  void* block = Allocate(bytes);
  std::memcpy(block, source, bytes);
  return block;
}

// Empty text becomes null, just like absent text. Otherwise the terminator is copied too, so
// "main" takes 5 bytes.
const char* CopyText(const char* text) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  return static_cast<const char*>(CopyBytes(text, std::strlen(text) + 1));
}

// The copy's own description. Each pointer is set as soon as its block exists, so that a
// failure part-way leaves only blocks that DestroySubobjects finds.
void CopyShader(const shader_desc& source, shader_desc& copy) {
  // The block arrives uninitialised. Clearing it first means a throw in any copy below leaves null
  // pointers, not garbage that would be released.
  copy = {};
  copy.specialization_constant_count = source.specialization_constant_count;
  copy.entry_point = CopyText(source.entry_point);
  // The size is set only together with the code, so a copy without code reports size 0.
  if (source.code != nullptr && source.code_size != 0) {
    copy.code = CopyBytes(source.code, static_cast<std::size_t>(source.code_size));
    copy.code_size = source.code_size;
  }
  // The count was carried over above even if one of the arrays is null, so readers must test each
  // pointer before walking it.
  const std::size_t constants = source.specialization_constant_count;
  if (constants != 0) {
    if (source.specialization_constant_ids != nullptr)
      copy.specialization_constant_ids =
          static_cast<const std::uint32_t*>(CopyBytes(source.specialization_constant_ids, constants * 4));
    if (source.specialization_constant_values != nullptr)
      copy.specialization_constant_values =
          static_cast<const std::uint32_t*>(CopyBytes(source.specialization_constant_values, constants * 4));
  }
}

void CopyEntry(const pipeline_subobject& source, pipeline_subobject& copy) {
  // The entry was added as a plain copy and still holds the application's pointer. Unless it is
  // nulled before anything can throw, the cleanup would free the application's memory.
  copy.data = nullptr;
  if (source.data == nullptr) return;
  const CopyRule rule = RuleOf(source.type);
  switch (rule.kind) {
    case CopyKind::none:
      return;
    case CopyKind::shader: {
      auto* desc = static_cast<shader_desc*>(Allocate(sizeof(shader_desc)));
      copy.data = desc;
      CopyShader(*static_cast<const shader_desc*>(source.data), *desc);
      return;
    }
    case CopyKind::input_layout: {
      if (source.count == 0) return;
      auto* elements = static_cast<reshade::api::input_element*>(
          CopyBytes(source.data, std::size_t{source.count} * rule.element_size));
      // The semantics still point into the application's description until copied.
      for (std::uint32_t i = 0; i < source.count; ++i) elements[i].semantic = nullptr;
      // Published before the texts are copied, so a throw in the loop below still leaves the array
      // reachable, with null for each semantic not yet copied.
      copy.data = elements;
      const auto* from = static_cast<const reshade::api::input_element*>(source.data);
      for (std::uint32_t i = 0; i < source.count; ++i) elements[i].semantic = CopyText(from[i].semantic);
      return;
    }
    case CopyKind::elements:
      if (source.count == 0) return;
      copy.data = CopyBytes(source.data, std::size_t{source.count} * rule.element_size);
      return;
  }
}

}  // namespace

base::Vector<pipeline_subobject> CloneSubobjects(const pipeline_subobject* subobjects, std::uint32_t count) {
  base::Vector<pipeline_subobject> copy;
  if (subobjects == nullptr || count == 0) return copy;
  copy.reserve(count);
  try {
    for (std::uint32_t i = 0; i < count; ++i) {
      // The entry joins the array before its data is copied, so a half-built one is counted in
      // size(). If the third of five fails, the handler destroys three entries.
      pipeline_subobject& entry = copy.emplace_back(subobjects[i]);
      CopyEntry(subobjects[i], entry);
    }
  } catch (...) {
    DestroySubobjects(copy.data(), copy.size());
    throw;
  }
  return copy;
}

void DestroySubobjects(pipeline_subobject* subobjects, std::uint64_t count) noexcept {
  if (subobjects == nullptr) return;
  for (std::uint64_t i = 0; i < count; ++i) {
    pipeline_subobject& entry = subobjects[i];
    if (entry.data == nullptr) continue;
    const CopyRule rule = RuleOf(entry.type);
    if (rule.kind == CopyKind::none) {
      // A copy never holds data for these; whatever is there is not ours to free.
      entry.data = nullptr;
      continue;
    }
    if (rule.kind == CopyKind::shader) {
      // Nested blocks go first, because their pointers live inside the block that is released
      // last.
      auto* desc = static_cast<shader_desc*>(entry.data);
      base::HeapRelease(const_cast<char*>(desc->entry_point));
      base::HeapRelease(const_cast<void*>(desc->code));
      base::HeapRelease(const_cast<std::uint32_t*>(desc->specialization_constant_ids));
      base::HeapRelease(const_cast<std::uint32_t*>(desc->specialization_constant_values));
    } else if (rule.kind == CopyKind::input_layout) {
      auto* elements = static_cast<reshade::api::input_element*>(entry.data);
      for (std::uint32_t e = 0; e < entry.count; ++e) base::HeapRelease(const_cast<char*>(elements[e].semantic));
    }
    base::HeapRelease(entry.data);
    entry.data = nullptr;
  }
}

}  // namespace talvex::utils::pipeline
