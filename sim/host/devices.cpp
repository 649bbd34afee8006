/*
 * Plays the graphics host and its devices for an add-on: objects are numbered handles with records
 * in maps, and calls on them are checked, traced and passed to a renderer if one is attached. For
 * a game's creation, Devices raises the create event, makes the object inside a GameCall so that
 * it is not taken for the add-on's, then raises the init event. Destruction raises its event while
 * the object still exists. A device's mutex guards its records; the registry's mutex guards who
 * owns what. DestroyDevice takes children before the device and reports what was left behind.
 */
#include "sim/host/devices.h"
#include "sim/host/trace_text.h"
#include "sim/host/words.h"
#include "sim/host/crc32.h"
#include "frame/log_text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <set>
#include <sstream>

namespace talvex::sim {

// The handles that shared resources were created with, for the whole process: opening one
// that no creation gave out is an error. A handle goes with the resource it was made for.
class SharedHandles {
 public:
  // Called when create_resource makes a new shared resource. Opening one passes a handle that is
  // already here, so it adds nothing.
  static void Add(void* handle) {
    std::lock_guard lock(mutex());
    handles().insert(handle);
  }
  static bool Known(void* handle) {
    std::lock_guard lock(mutex());
    return handles().count(handle) != 0;
  }
  // create_resource makes the shared handle by casting the resource's number to a pointer, so the
  // number alone finds it again. For a resource that was not shared, the erase does nothing.
  static void Remove(uint64_t resource) {
    std::lock_guard lock(mutex());
    handles().erase(reinterpret_cast<void*>(static_cast<uintptr_t>(resource)));
  }
  static void Clear() {
    std::lock_guard lock(mutex());
    handles().clear();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // The set and its mutex live inside functions so that they are built on first use, whatever
  // order the program's static objects start in.
  static std::set<void*>& handles() {
    static std::set<void*> h;
    return h;
  }
};

using namespace reshade::api;
using reshade::addon_event;

namespace {

// Buffers larger than this keep no bytes (mapping them fails), so a bad size cannot
// exhaust the test's memory.
constexpr uint64_t kMaxBufferBytes = 64ull << 20;
// Shader code kept per pipeline subobject.
constexpr uint64_t kMaxShaderBytes = 16ull << 20;

// One counter serves the whole process, so a sampler and a resource do not share a number, nor do
// two devices. It starts above zero because a zero handle means no object.
std::atomic<uint64_t> next_handle{0x100};
// A plain switch that publishes no other data, so relaxed loads and stores are enough.
std::atomic<bool> tracing{false};
// A depth per thread, not a flag: game calls can nest, and an add-on calling from another thread
// at the same moment is still seen as the add-on.
thread_local int game_calls = 0;

// Leak and error lines gathered as objects go away, held until TakeReport collects them.
struct Report {
  std::mutex mutex;
  std::vector<std::string> lines;
};
Report& TheReport() {
  static Report r;
  return r;
}
// The text is built by the caller before the lock is taken, so the lock covers no more than the
// append.
void AddReport(std::string line) {
  std::lock_guard lock(TheReport().mutex);
  TheReport().lines.push_back(std::move(line));
}

// The two kinds of name have different keys because Names::Apply meets them in different forms:
// handles are parsed to a number, while an address is looked up by the digits as they stand in the
// line.
struct NameTable {
  std::mutex mutex;
  std::map<uint64_t, std::string> names;
  std::map<std::string, std::string> addresses;  // decimal text of an address to its name
};
NameTable& TheNames() {
  static NameTable t;
  return t;
}

// The name an object prints under: its own, or its native handle.
template <class T>
std::string ObjectName(const T* object) {
  // The fallback uses the 16-digit form that Names::Apply looks for, so an object without a name
  // of its own can still get one when the line is printed.
  return object->name().empty() ? Hex(object->get_native(), 16) : object->name();
}

// Leaks of private data on a host object that is going away.
template <class T>
void CheckPrivateData(const T* object) {
  // Called after the object's destroy event, so a handler has had its chance to take its data
  // back. It reads the object, so it has to run before the owner lets go of it.
  if (tracing.load(std::memory_order_relaxed) && object->PrivateDataCount() != 0)
    AddReport("leak\t" + ObjectName(object) + "\tprivate data\t" + std::to_string(object->PrivateDataCount()) +
              (object->PrivateDataCount() == 1 ? " key" : " keys"));
}

// Sixteen digits for handles of every type, since Names::Apply replaces that form alone; a shorter
// number would stay in the line as it is.
template <class H>
std::string HandleText(H h) {
  return Hex(h.handle, 16);
}

// An enum goes through its underlying type, so it prints as its number. A one-byte value prints as
// a number too, since std::to_string widens it, where a stream would print a character.
template <class E>
std::string Num(E v) {
  if constexpr (std::is_enum_v<E>)
    return std::to_string(static_cast<std::underlying_type_t<E>>(v));
  else
    return std::to_string(v);
}

template <class E>
std::string Mask(E v) {
  return Hex(static_cast<uint64_t>(v));
}

// A stream prints a float in its short form: 1 gives "1" and 0.5 gives "0.5", where std::to_string
// would give "1.000000" and "0.500000".
std::string Float(float v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// "[a, b, c]" of `count` items printed by `print`, or "null".
template <class T, class F>
std::string List(const T* items, uint32_t count, F print) {
  // A null array and an empty one stay apart in the trace: null with a count of 3 prints "null",
  // and a valid pointer with a count of 0 prints "[]".
  if (items == nullptr) return "null";
  std::string s = "[";
  for (uint32_t i = 0; i < count; ++i) {
    if (i != 0) s += ", ";
    s += print(items[i]);
  }
  return s + "]";
}

std::string Rect(const rect& r) {
  return "{" + Num(r.left) + ", " + Num(r.top) + ", " + Num(r.right) + ", " + Num(r.bottom) + "}";
}

std::string Box(const subresource_box* b) {
  if (b == nullptr) return "null";
  return "{" + Num(b->left) + ", " + Num(b->top) + ", " + Num(b->front) + ", " + Num(b->right) + ", " +
         Num(b->bottom) + ", " + Num(b->back) + "}";
}

// Bytes of one descriptor of `type` in a descriptor_table_update.
size_t DescriptorSize(descriptor_type type) {
  // The sizes are the strides ReadDescriptor steps by, so a type put in the wrong case would
  // misread each descriptor after the first. The default is one 64-bit handle.
  switch (type) {
    case descriptor_type::sampler_with_resource_view:
      return sizeof(sampler_with_resource_view);
    case descriptor_type::constant_buffer:
    case descriptor_type::shader_storage_buffer:
      return sizeof(buffer_range);
    default:
      return sizeof(uint64_t);
  }
}

// Copies one descriptor out of the caller's array into up to three 64-bit words; words the type
// does not use stay zero. Index 2 of an array of buffer ranges starts at 2 * sizeof(buffer_range),
// not at two handles.
Descriptor ReadDescriptor(descriptor_type type, const void* descriptors, uint32_t index) {
  Descriptor d{type, {0, 0, 0}};
  size_t size = DescriptorSize(type);
  std::memcpy(d.value.data(), static_cast<const uint8_t*>(descriptors) + index * size, size);
  return d;
}

std::string DescriptorText(const Descriptor& d) {
  // One word for a plain handle, two for a sampler with its view, three for a buffer range. Braces
  // are added only when there is more than one.
  size_t words = DescriptorSize(d.type) / sizeof(uint64_t);
  std::string s = words > 1 ? "{" : "";
  for (size_t i = 0; i < words; ++i) {
    if (i != 0) s += ", ";
    // Buffer ranges hold a handle, then an offset and a size.
    s += (d.type == descriptor_type::constant_buffer || d.type == descriptor_type::shader_storage_buffer) &&
                 i > 0
             ? Num(d.value[i])
             : Hex(d.value[i], 16);
  }
  return words > 1 ? s + "}" : s;
}

// Reads the descriptors through the caller's pointer, so the text has to be made while the call is
// still running. A null pointer ends the text early instead of being read.
std::string UpdateText(const descriptor_table_update& u) {
  std::string s = "{" + HandleText(u.table) + ", " + Num(u.binding) + ", " + Num(u.array_offset) + ", " +
                  Num(u.count) + ", " + Num(u.type) + ", ";
  if (u.descriptors == nullptr) return s + "null}";
  s += "[";
  for (uint32_t i = 0; i < u.count; ++i) {
    if (i != 0) s += ", ";
    s += DescriptorText(ReadDescriptor(u.type, u.descriptors, i));
  }
  return s + "]}";
}

std::string CopyText(const descriptor_table_copy& c) {
  return "{" + HandleText(c.source_table) + ", " + Num(c.source_binding) + ", " + Num(c.source_array_offset) + ", " +
         HandleText(c.dest_table) + ", " + Num(c.dest_binding) + ", " + Num(c.dest_array_offset) + ", " +
         Num(c.count) + "}";
}

// Tests the host's enum by number. Values 1 to 6 are the stages PipelineText has short names for,
// from vs to cs; 20 to 27 print under the enum's own text. CopySubobject reads a subobject
// accepted here as a shader_desc.
bool IsShader(pipeline_subobject_type t) {
  auto v = static_cast<uint32_t>(t);
  return (v >= 1 && v <= 6) || (v >= 20 && v <= 27);
}

// Subobjects whose elements are 4-byte values (formats, topology, counts, flags).
bool IsFourByte(pipeline_subobject_type t) {
  auto v = static_cast<uint32_t>(t);
  return v == 8 || (v >= 12 && v <= 19) || (v >= 30 && v <= 33);
}

// Copies what the subobject points to, since the caller's memory need not outlive the call. The
// type and count are recorded even when there is no data, and a type that matches no branch below
// keeps just those two.
SubobjectRecord CopySubobject(const pipeline_subobject& s) {
  SubobjectRecord r{s.type, s.count, {}, {}};
  if (s.data == nullptr || s.count == 0) return r;
  auto bytes = [&](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    r.data.assign(b, b + n);
  };
  if (IsShader(s.type)) {
    const auto* shader = static_cast<const shader_desc*>(s.data);
    // Code above the limit is left out rather than cut short, so its CRC is not that of a part;
    // PipelineText then prints "none" for it.
    if (shader->code != nullptr && shader->code_size <= kMaxShaderBytes)
      bytes(shader->code, shader->code_size);
    if (shader->entry_point != nullptr) r.entry_point = shader->entry_point;
  } else if (IsFourByte(s.type)) {
    // Widened before the multiplication: a count of 0x40000000 times 4 is 2^32, which would wrap
    // to 0 in 32 bits.
    bytes(s.data, size_t{s.count} * 4);
  } else if (s.type == pipeline_subobject_type::blend_state) {
    bytes(s.data, sizeof(blend_desc));
  } else if (s.type == pipeline_subobject_type::rasterizer_state) {
    bytes(s.data, sizeof(rasterizer_desc));
  } else if (s.type == pipeline_subobject_type::depth_stencil_state) {
    bytes(s.data, sizeof(depth_stencil_desc));
  }
  return r;
}

// Makes a layout record that holds no pointers to the caller's ranges. They are copied to a list
// beside the parameters, and the pointer in the copied parameter is cleared so that nobody can
// follow it later.
PipelineLayoutRecord CopyLayout(uint32_t count, const pipeline_layout_param* params) {
  PipelineLayoutRecord r;
  for (uint32_t i = 0; i < count; ++i) {
    pipeline_layout_param p = params[i];
    std::vector<descriptor_range> ranges;
    switch (p.type) {
      case pipeline_layout_param_type::descriptor_table:
      case pipeline_layout_param_type::push_descriptors_with_ranges:
        if (p.descriptor_table.ranges != nullptr)
          ranges.assign(p.descriptor_table.ranges, p.descriptor_table.ranges + p.descriptor_table.count);
        // The count in the parameter stays as it was; code that reads the record must take its
        // ranges from `ranges`, not from here.
        p.descriptor_table.ranges = nullptr;
        break;
      case pipeline_layout_param_type::descriptor_table_with_static_samplers:
      case pipeline_layout_param_type::push_descriptors_with_static_samplers:
        // The null test sits in the loop condition, so a missing array gives an empty list
        // whatever the count says.
        for (uint32_t k = 0; p.descriptor_table_with_static_samplers.ranges != nullptr &&
                             k < p.descriptor_table_with_static_samplers.count;
             ++k) {
          const auto& s = p.descriptor_table_with_static_samplers.ranges[k];
          // These ranges are a longer struct, so they are copied field by field into the plain
          // one. Their static samplers are not kept.
          ranges.push_back({s.binding, s.dx_register_index, s.dx_register_space, s.count, s.visibility,
                            s.array_size, s.type});
        }
        p.descriptor_table_with_static_samplers.ranges = nullptr;
        break;
      default:
        break;
    }
    r.params.push_back(p);
    // Pushed for constants and single push descriptors too, as an empty list, so that entry i of
    // both vectors belongs to parameter i.
    r.ranges.push_back(std::move(ranges));
  }
  return r;
}

template <class Map, class H>
auto Find(Map& map, H h) {
  return map.find(h.handle);
}

std::string Bool(bool v) {
  return v ? "true" : "false";
}

}  // namespace

// Parts at their usual value are left out to keep trace lines short: a stride of 0, no flags, and
// a heap that is gpu_only or unknown. A buffer of 256 bytes starts as "buffer size=256" and goes
// on with its usage.
std::string ResourceDescText(const resource_desc& d) {
  std::string s;
  switch (d.type) {
    case resource_type::buffer:
      s = "buffer size=" + Num(d.buffer.size);
      if (d.buffer.stride != 0) s += " stride=" + Num(d.buffer.stride);
      break;
    case resource_type::unknown:
      // Returns at once, without a usage. This is also what get_resource_desc traces for a handle
      // it does not know, if a zeroed description has the unknown type.
      return "unknown";
    default:
      s = (d.type == resource_type::texture_1d   ? "texture1d"
           : d.type == resource_type::texture_3d ? "texture3d"
           : d.type == resource_type::surface    ? "surface"
                                                 : "texture2d");
      s += " width=" + Num(d.texture.width) + " height=" + Num(d.texture.height) +
           " format=" + words::FormatText(d.texture.format) + " levels=" + Num(d.texture.levels) +
           " layers=" + Num(d.texture.depth_or_layers) + " samples=" + Num(d.texture.samples);
      break;
  }
  s += " usage=" + words::UsageText(d.usage);
  if (d.flags != resource_flags::none) s += " flags=" + Mask(d.flags);
  if (d.heap != memory_heap::gpu_only && d.heap != memory_heap::unknown) s += " heap=" + Num(d.heap);
  return s;
}

// A view of the whole texture prints just its type and format. Otherwise ranges print as
// first+count: level 2 alone of all layers gives " levels=2+1 layers=0+all".
std::string ViewDescText(const resource_view_desc& d) {
  std::ostringstream s;
  s << d.type << " format=" << words::FormatText(d.format);
  if (d.type == resource_view_type::buffer)
    s << " offset=" << d.buffer.offset << " size=" << (d.buffer.size == UINT64_MAX ? "all" : Num(d.buffer.size));
  else if (d.texture.first_level != 0 || d.texture.level_count != UINT32_MAX || d.texture.first_layer != 0 ||
           d.texture.layer_count != UINT32_MAX)
    s << " levels=" << d.texture.first_level << "+"
      << (d.texture.level_count == UINT32_MAX ? "all" : Num(d.texture.level_count)) << " layers="
      << d.texture.first_layer << "+"
      << (d.texture.layer_count == UINT32_MAX ? "all" : Num(d.texture.layer_count));
  return s.str();
}

namespace {
// "BINDING" when the binding and the register agree, else "BINDING/REGISTER".
std::string Slot(uint32_t binding, uint32_t reg) {
  // Binding 3 at register 3 gives "3"; binding 3 at register 0 gives "3/0".
  return binding == reg ? Num(binding) : Num(binding) + "/" + Num(reg);
}
// Four parts joined by colons: type, slot, register space and count, with "all" for a range that
// has no fixed count.
std::string RangeText(const descriptor_range& r) {
  return words::DescriptorTypeText(r.type) + ":" + Slot(r.binding, r.dx_register_index) + ":" +
         Num(r.dx_register_space) + ":" + (r.count == UINT32_MAX ? std::string("all") : Num(r.count));
}
}  // namespace

// The ranges come as a separate argument because CopyLayout cleared the pointers inside the
// parameter. The two kinds with a single inline value, constants and one push descriptor, return
// from the switch; the four with ranges set `kind` and share the code after it.
std::string LayoutParamText(const pipeline_layout_param& p, const std::vector<descriptor_range>& ranges) {
  std::string kind;
  switch (p.type) {
    case pipeline_layout_param_type::push_constants: {
      const constant_range& c = p.push_constants;
      std::string s = "constants:" + words::ShaderStagesText(c.visibility) + ":" +
                      Slot(c.binding, c.dx_register_index) + ":" + Num(c.dx_register_space) + ":" + Num(c.count);
      // The offset is added only when there is one, so a parameter without it ends in its count,
      // as in ":4", and one with an offset of 16 ends in ":4@16".
      return c.offset != 0 ? s + "@" + Num(c.offset) : s;
    }
    case pipeline_layout_param_type::push_descriptors:
      return "push:" + words::ShaderStagesText(p.push_descriptors.visibility) + ":" + RangeText(p.push_descriptors);
    case pipeline_layout_param_type::descriptor_table:
      kind = "table";
      break;
    case pipeline_layout_param_type::push_descriptors_with_ranges:
      kind = "pushranges";
      break;
    case pipeline_layout_param_type::descriptor_table_with_static_samplers:
      kind = "tablesamplers";
      break;
    case pipeline_layout_param_type::push_descriptors_with_static_samplers:
      kind = "pushsamplers";
      break;
    default:
      return "param" + Num(p.type);
  }
  // The first range's visibility is printed for the whole parameter. With no ranges there is none
  // to read, so the text is the kind and a zero, such as "table:0".
  std::string s = kind + ":" + (ranges.empty() ? std::string("0") : words::ShaderStagesText(ranges[0].visibility));
  if (ranges.empty()) return s;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // A colon leads in the first range and a plus joins the later ones, which keeps them apart
    // from the colons inside each range.
    s += i == 0 ? ':' : '+';
    s += RangeText(ranges[i]);
  }
  return s;
}

std::string LayoutText(const PipelineLayoutRecord& layout) {
  std::string s;
  for (size_t i = 0; i < layout.params.size(); ++i) {
    if (i != 0) s += " ";
    // A record whose range list is shorter than its parameters prints the rest as having no
    // ranges, instead of reading past the end.
    s += LayoutParamText(layout.params[i], i < layout.ranges.size() ? layout.ranges[i] : std::vector<descriptor_range>{});
  }
  return s.empty() ? "none" : s;
}

// The entry for index 0 is null and is not reached, because IsShader refuses a type of 0. The
// order of the others has to follow the host's enum, since the type's number is the index.
std::string PipelineText(const PipelineRecord& p) {
  static const char* const kShort[] = {nullptr, "vs", "hs", "ds", "gs", "ps", "cs"};
  std::ostringstream s;
  s << "layout=" << HandleText(p.layout);
  for (const SubobjectRecord& o : p.subobjects) {
    const auto t = static_cast<uint32_t>(o.type);
    if (IsShader(o.type)) {
      if (t < std::size(kShort))
        s << " " << kShort[t];
      else
        s << " " << o.type;
      // A checksum in eight digits stands for the code, so a line stays short and equal code gives
      // equal text from run to run.
      s << "=" << (o.data.empty() ? std::string("none") : Hex(Crc32(o.data), 8));
    } else if (o.type == pipeline_subobject_type::render_target_formats) {
      s << " rt=";
      // Formats were stored as raw bytes, four for each target. The bound drops an incomplete last
      // group, and the copy avoids reading a 32-bit value through a byte pointer.
      for (size_t i = 0; i + 4 <= o.data.size(); i += 4) {
        uint32_t f;
        std::memcpy(&f, o.data.data() + i, 4);
        s << (i != 0 ? "," : "") << words::FormatText(static_cast<format>(f));
      }
    } else {
      s << " " << o.type;
    }
  }
  return s.str();
}

// ---- names ----

void Names::Set(uint64_t handle, std::string name) {
  // A second name for the same handle replaces the first, which also covers a handle that
  // AddonMade has already named.
  std::lock_guard lock(TheNames().mutex);
  TheNames().names[handle] = std::move(name);
}

void Names::SetAddress(const void* address, std::string name) {
  std::lock_guard lock(TheNames().mutex);
  // Stored as decimal text because that is how Apply finds an address in a line; it then needs no
  // number parsing to look it up.
  TheNames().addresses[std::to_string(reinterpret_cast<uintptr_t>(address))] = std::move(name);
}

std::string Names::Get(uint64_t handle) {
  std::lock_guard lock(TheNames().mutex);
  auto it = TheNames().names.find(handle);
  return it == TheNames().names.end() ? std::string() : it->second;
}

// Goes through the line once, from left to right. At each position it takes a whole handle, a
// whole run of decimal digits, or one plain character. Inserted names are not scanned again, so a
// name with digits in it is not itself replaced.
std::string Names::Apply(const std::string& line) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  std::string out;
  out.reserve(line.size());
  std::lock_guard lock(TheNames().mutex);
  size_t i = 0;
  while (i < line.size()) {
    // A handle is "0x" and 16 digits, 18 characters in all. A letter, digit or underscore just
    // before it means that this is the tail of some longer word, which is left alone.
    bool handle = line[i] == '0' && i + 18 <= line.size() && line[i + 1] == 'x' &&
                  (i == 0 || !(std::isalnum(static_cast<unsigned char>(line[i - 1])) || line[i - 1] == '_'));
    for (size_t k = 2; handle && k < 18; ++k) handle = hex(line[i + k]);
    // With a seventeenth hex digit or an underscore behind it, the match would be the front of
    // something longer, so it is refused.
    if (handle && i + 18 < line.size() && (hex(line[i + 18]) || line[i + 18] == '_')) handle = false;
    if (!handle && std::isdigit(static_cast<unsigned char>(line[i])) &&
        (i == 0 || !(std::isalnum(static_cast<unsigned char>(line[i - 1])) || line[i - 1] == '_'))) {
      size_t end = i;
      while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
      // A run glued to a letter is copied but not looked up. In "0x1f" the run is "0" and ends at
      // the x, so it cannot match an address.
      const bool bounded = end == line.size() || !(std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_');
      auto it = bounded ? TheNames().addresses.find(line.substr(i, end - i)) : TheNames().addresses.end();
      if (it != TheNames().addresses.end()) {
        out += it->second;
      } else {
        out.append(line, i, end - i);
      }
      // Jumps past the run even when nothing matched, so that its later digits are not tried as
      // numbers of their own.
      i = end;
      continue;
    }
    if (!handle) {
      out.push_back(line[i++]);
      continue;
    }
    // The 16 digits were checked above, so the conversion cannot stop early or overflow 64 bits.
    // Zero is tested before the names, so a null handle prints as 0 whatever was named.
    uint64_t value = std::strtoull(line.substr(i + 2, 16).c_str(), nullptr, 16);
    auto it = TheNames().names.find(value);
    if (value == 0)
      out += "0";
    else if (it != TheNames().names.end())
      out += it->second;
    else
      out.append(line, i, 18);
    i += 18;
  }
  return out;
}

void Names::Clear() {
  std::lock_guard lock(TheNames().mutex);
  TheNames().names.clear();
  TheNames().addresses.clear();
}

Devices::GameCall::GameCall() {
  // Used as a guard object around the game's own calls into a device. Dev then traces nothing and
  // AddonMade records nothing on this thread. It has to end before an init event is raised, or the
  // add-on's calls in the handler would be hidden too.
  ++game_calls;
}
Devices::GameCall::~GameCall() {
  --game_calls;
}
bool Devices::InGameCall() {
  return game_calls > 0;
}

void Devices::SetTracing(bool on) {
  tracing.store(on, std::memory_order_relaxed);
}
bool Devices::Tracing() {
  return tracing.load(std::memory_order_relaxed);
}

// The swap empties the report under the lock, so a line is handed out once and lines added
// meanwhile wait for the next call.
std::vector<std::string> Devices::TakeReport() {
  std::lock_guard lock(TheReport().mutex);
  std::vector<std::string> out;
  out.swap(TheReport().lines);
  return out;
}

// ---- device ----

void DeviceFailures::ClearAll() {
  // A new switch has to be added to this list as well, or it stays armed when a test clears the
  // rest.
  for (FailSwitch* s : {&create_resource, &create_resource_empty, &create_resource_view, &create_sampler, &create_pipeline,
                        &create_pipeline_layout, &allocate_descriptor_tables, &map_buffer_region})
    s->Clear();
}

// The heap's handle is taken from the common counter here, before CreateDevice takes the native
// one, so changing that order shifts the numbers that follow.
Device::Device(device_api api, uint32_t api_version)
    : api_(api), api_version_(api_version), heap_(Devices::NextHandle()) {}

// Const so that checks in const methods can note an error. The list only grows; Errors copies it,
// and DestroyDevice reports it when tracing is on.
void Device::Error(std::string text) const {
  errors_.push_back(std::move(text));
}

// Compares a push with what the layout declared and notes an error, without stopping the call:
// push_constants goes on to record and render it. A null layout is not checked.
void Device::CheckPushConstants(pipeline_layout layout, uint32_t param, uint32_t first, uint32_t count) const {
  if (layout.handle == 0) return;
  std::lock_guard lock(mutex_);
  auto it = layouts_.find(layout.handle);
  if (it == layouts_.end()) return;  // a layout of another device or none: not this check's
  const std::string at = "push_constants(" + HandleText(layout) + ", " + Num(param) + ", " + Num(first) + ", " +
                         Num(count) + "): ";
  if (param >= it->second.params.size() || it->second.params[param].type != pipeline_layout_param_type::push_constants) {
    Error(at + "not a push-constants parameter");
    return;
  }
  const uint64_t declared = it->second.params[param].push_constants.count;
  // Added in 64 bits, so that a large `first` cannot wrap round to a small sum. With 4 values
  // declared, first 2 and count 2 just fit, while first 2 and count 3 reach 5 and give an error.
  if (uint64_t{first} + count > declared) Error(at + "beyond the " + Num(declared) + " values declared");
}

// Writes one trace line for a call the add-on made on the device. Calls under a GameCall are
// skipped, so the trace shows the add-on's work and not the simulated game's.
void Device::Dev(const std::string& call, const std::string& result) const {
  if (!Devices::Tracing() || Devices::InGameCall()) return;
  Host::Get().AddTrace("dev\t" + ObjectName(this) + "\t" + call + "\t" + result);
}

// Remembers an object as the add-on's, to be reported as a leak if it is still there when the
// device goes. Objects made under a GameCall are skipped. Callers hold the device's mutex, which
// guards both the map and the counter.
void Device::AddonMade(uint64_t handle, const char* kind) {
  if (Devices::InGameCall() || handle == 0) return;
  addon_objects_[handle] = kind;
  // The counter is shared by all kinds of object on the device. On a device named "dev", a sampler
  // followed by a view become "dev~1" and "dev~2".
  if (!name().empty()) Names::Set(handle, name() + "~" + std::to_string(++addon_count_));
}

void Device::AddonGone(uint64_t handle) {
  addon_objects_.erase(handle);
}

template <class Map>
void Device::Forget(uint64_t handle, Map* records) {
  std::lock_guard lock(mutex_);
  AddonGone(handle);
  records->erase(handle);
}

std::map<uint64_t, std::string> Device::AddonObjects() const {
  std::lock_guard lock(mutex_);
  return addon_objects_;
}

bool Device::check_capability(device_caps capability) const {
  bool supported;
  {
    std::lock_guard lock(mutex_);
    auto it = capabilities_.find(static_cast<uint32_t>(capability));
    // A capability that nobody set counts as supported; tests name the ones to go without.
    supported = it == capabilities_.end() || it->second;
  }
  Dev("check_capability(" + Num(capability) + ")", Bool(supported));
  return supported;
}

bool Device::check_format_support(format format, resource_usage usage) const {
  bool supported;
  {
    std::lock_guard lock(mutex_);
    auto it = unsupported_usage_.find(static_cast<uint32_t>(format));
    // Any overlap refuses the request. If 0x8 is unsupported, a question about 0xC gets false even
    // though 0x4 alone would be granted. Formats without an entry support everything.
    supported = it == unsupported_usage_.end() || (it->second & static_cast<uint32_t>(usage)) == 0;
  }
  Dev("check_format_support(" + words::FormatText(format) + ", " + words::UsageText(usage) + ")", Bool(supported));
  return supported;
}

void Device::set_capability(device_caps capability, bool supported) {
  std::lock_guard lock(mutex_);
  capabilities_[static_cast<uint32_t>(capability)] = supported;
}

void Device::set_unsupported_usage(format format, resource_usage usage) {
  std::lock_guard lock(mutex_);
  // Replaces the earlier mask for the format instead of adding to it, so usages to be refused
  // together have to come in one call.
  unsupported_usage_[static_cast<uint32_t>(format)] = static_cast<uint32_t>(usage);
}

// Follows the same steps as the other creations: a null output fails, the output is cleared, an
// armed failure is taken, the record is made under the lock, and the renderer is asked last. If it
// refuses, the record and the handle are taken back.
bool Device::create_sampler(const sampler_desc& desc, sampler* out_sampler) {
  const std::string call = "create_sampler(" + Num(desc.filter) + ")";
  if (out_sampler == nullptr) {
    Dev(call, "false");
    return false;
  }
  *out_sampler = {0};
  // Asked after the null test, so a call that fails for its arguments does not use up a failure
  // armed for a later one.
  if (failures_.create_sampler.Hit()) {
    Dev(call, "false");
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    out_sampler->handle = Devices::NextHandle();
    samplers_[out_sampler->handle] = desc;
    AddonMade(out_sampler->handle, "sampler");
  }
  // The lock is released by now, so a slow creation in the renderer does not hold up other threads
  // on the device.
  if (renderer_ != nullptr && !renderer_->CreateSampler(out_sampler->handle, desc)) {
    Forget(out_sampler->handle, &samplers_);
    *out_sampler = {0};
    Dev(call, "false");
    return false;
  }
  Dev(call, HandleText(*out_sampler));
  return true;
}

void Device::destroy_sampler(sampler sampler) {
  Dev("destroy_sampler(" + HandleText(sampler) + ")", "void");
  // Destroying a null handle is allowed. It shows in the trace but gives no error.
  if (sampler.handle == 0) return;
  if (renderer_ != nullptr) renderer_->Destroy(sampler.handle);
  std::lock_guard lock(mutex_);
  AddonGone(sampler.handle);
  // The erase doubles as the check: nothing removed means a handle that was not made here or was
  // destroyed before.
  if (samplers_.erase(sampler.handle) == 0) Error("destroy_sampler(" + HandleText(sampler) + "): unknown");
}

// Makes a resource or opens a shared one. The gate, the failure switches and the shared-handle
// check all come before a handle is drawn, so a call stopped by them leaves no record and uses up
// no number.
bool Device::create_resource(const resource_desc& desc, const subresource_data* initial_data,
                             resource_usage initial_state, resource* out_resource, void** shared_handle) {
  const std::string call = "create_resource(" + ResourceDescText(desc) + ", " +
                           (initial_data != nullptr ? "data" : "null") + ", " + words::UsageText(initial_state) +
                           (shared_handle != nullptr ? ", shared" : "") + ")";
  if (out_resource == nullptr) {
    Dev(call, "false");
    return false;
  }
  *out_resource = {0};
  // Runs for the add-on's calls only and with no lock held, so the gate may wait for another
  // thread or use the device itself. It comes before the switches, so a failure it arms applies to
  // this very call.
  if (create_resource_gate_ && !Devices::InGameCall()) create_resource_gate_();
  if (failures_.create_resource.Hit()) {
    Dev(call, "false");
    return false;
  }
  // Reports success with a null handle, to test callers that look at the result but not at the
  // handle.
  if (failures_.create_resource_empty.Hit()) {
    if (shared_handle != nullptr) *shared_handle = nullptr;
    Dev(call, "true, nothing made");
    return true;
  }
  // Opening a shared resource takes a handle that a creation gave out.
  if (shared_handle != nullptr && *shared_handle != nullptr && !SharedHandles::Known(*shared_handle)) {
    // A handle that goes unrecognised here was not given out by a creation, or its resource has
    // since been destroyed.
    Error("create_resource: unknown shared handle " + HandleText(resource{reinterpret_cast<uintptr_t>(*shared_handle)}));
    Dev(call, "false");
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    uint64_t h = Devices::NextHandle();
    // Indexing the map makes the record in place, and the reference stays valid while other
    // entries are added.
    ResourceRecord& r = resources_[h];
    r.desc = desc;
    r.initial_state = initial_state;
    r.initial_data = initial_data != nullptr && initial_data->data != nullptr;
    // Counts the entries that carry data. The array has to hold one entry per subresource: 3
    // levels and 2 layers mean that 6 entries are read.
    if (initial_data != nullptr)
      for (uint32_t i = 0, n = SubresourceCount(desc); i < n; ++i) r.data_entries += initial_data[i].data != nullptr;
    // The pointer's content tells the two uses apart: null asks for a new shared resource, and a
    // handle opens an existing one, whose handle is then left as it was.
    if (shared_handle != nullptr) {
      r.shared = true;
      // A new shared resource gets a handle that another device could open.
      if (*shared_handle == nullptr) {
        *shared_handle = reinterpret_cast<void*>(static_cast<uintptr_t>(h));
        SharedHandles::Add(*shared_handle);
      }
    }
    // Bytes are kept for buffers of up to kMaxBufferBytes that came with data. Other buffers get
    // their memory, zero-filled, when they are first mapped.
    if (desc.type == resource_type::buffer && r.initial_data && desc.buffer.size <= kMaxBufferBytes) {
      const auto* b = static_cast<const uint8_t*>(initial_data->data);
      memory_[h].assign(b, b + desc.buffer.size);
    }
    out_resource->handle = h;
    // State tracking begins at the state the creation asked for, so the first barrier has
    // something to be checked against.
    states_.Add(h, initial_state);
    AddonMade(h, "resource");
  }
  if (renderer_ != nullptr && !renderer_->CreateResource(out_resource->handle, desc, initial_data, initial_state)) {
    Forget(out_resource->handle, &resources_);
    *out_resource = {0};
    Dev(call, "false");
    return false;
  }
  Dev(call, HandleText(*out_resource));
  return true;
}

// Removes the resource along with what hangs on it: its shared handle, its tracked state and its
// bytes. The renderer is told after the checks, so it is not asked to destroy something the device
// refuses to.
void Device::destroy_resource(resource resource) {
  Dev("destroy_resource(" + HandleText(resource) + ")", "void");
  if (resource.handle == 0) return;
  SharedHandles::Remove(resource.handle);
  std::lock_guard lock(mutex_);
  auto it = Find(resources_, resource);
  // Back buffers belong to their swap chain and go through RemoveBackBuffer, so destroying one
  // here is an error and leaves it in place.
  if (it == resources_.end() || it->second.back_buffer) {
    Error("destroy_resource(" + HandleText(resource) +
          "): " + (it == resources_.end() ? "unknown" : "back buffer"));
    return;
  }
  AddonGone(resource.handle);
  resources_.erase(it);
  states_.Remove(resource.handle);
  memory_.erase(resource.handle);
  if (renderer_ != nullptr) renderer_->Destroy(resource.handle);
}

resource_desc Device::get_resource_desc(resource resource) const {
  resource_desc desc{};
  {
    std::lock_guard lock(mutex_);
    auto it = Find(resources_, resource);
    // A handle that is not known gives a zeroed description and no error.
    if (it != resources_.end()) desc = it->second.desc;
  }
  Dev("get_resource_desc(" + HandleText(resource) + ")", ResourceDescText(desc));
  return desc;
}

// Makes a view of a resource the device knows. With an unknown one the output stays null and an
// error is noted, and a null handle then stands for failure through the rest of the method.
bool Device::create_resource_view(resource resource, resource_usage usage_type,
                                  const resource_view_desc& desc, resource_view* out_view) {
  const std::string call = "create_resource_view(" + HandleText(resource) + ", " + words::UsageText(usage_type) +
                           ", " + ViewDescText(desc) + ")";
  if (out_view == nullptr) {
    Dev(call, "false");
    return false;
  }
  *out_view = {0};
  if (failures_.create_resource_view.Hit()) {
    Dev(call, "false");
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    if (Find(resources_, resource) == resources_.end()) {
      Error("create_resource_view(" + HandleText(resource) + "): unknown resource");
    } else {
      out_view->handle = Devices::NextHandle();
      views_[out_view->handle] = {resource, usage_type, desc};
      shown_.erase(out_view->handle);
      AddonMade(out_view->handle, "view");
    }
  }
  // The handle test skips the renderer when no record was made above.
  if (renderer_ != nullptr && out_view->handle != 0 &&
      !renderer_->CreateView(out_view->handle, resource, usage_type, desc)) {
    Forget(out_view->handle, &views_);
    *out_view = {0};
  }
  Dev(call, out_view->handle != 0 ? HandleText(*out_view) : "false");
  return out_view->handle != 0;
}

void Device::destroy_resource_view(resource_view view) {
  Dev("destroy_resource_view(" + HandleText(view) + ")", "void");
  if (view.handle == 0) return;
  if (renderer_ != nullptr) renderer_->Destroy(view.handle);
  std::lock_guard lock(mutex_);
  AddonGone(view.handle);
  shown_.erase(view.handle);
  if (views_.erase(view.handle) == 0) Error("destroy_resource_view(" + HandleText(view) + "): unknown");
}

// Models a native descriptor copy that goes past the host's own interface. The destination's
// record keeps the resource it was made with; what it now displays is kept apart in `shown_`.
void Device::NativeCopyDescriptors(uint32_t count, uint64_t dest, uint64_t source, bool rtv) {
  Dev("native CopyDescriptorsSimple(" + Num(count) + ", " + HandleText(resource_view{dest}) + ", " +
          HandleText(resource_view{source}) + ", " + (rtv ? "rtv" : "cbv_srv_uav") + ")",
      "void");
  if (count == 0) return;
  {
    std::lock_guard lock(mutex_);
    auto from = views_.find(source);
    if (from == views_.end() || views_.count(dest) == 0) {
      Error("CopyDescriptorsSimple(" + HandleText(resource_view{dest}) + ", " + HandleText(resource_view{source}) +
            "): unknown view");
      return;
    }
    // Follows an earlier copy. If A's resource was copied to B, then copying B to C makes C show
    // A's resource, not the one B was made with.
    auto shown = shown_.find(source);
    shown_[dest] = shown != shown_.end() ? shown->second : from->second.resource.handle;
  }
  // A device that renders draws through the copied descriptor too.
  if (renderer_ != nullptr) renderer_->CopyView(dest, source, rtv);
}

// Gives what a draw through this view would reach: the copied resource if there is one, else the
// view's own. get_resource_from_view ignores copies and answers with the resource the view was
// created for. This one writes no trace.
resource Device::ShownResource(resource_view view) const {
  std::lock_guard lock(mutex_);
  if (auto it = shown_.find(view.handle); it != shown_.end()) return {it->second};
  auto it = views_.find(view.handle);
  return it != views_.end() ? it->second.resource : resource{0};
}

resource Device::get_resource_from_view(resource_view view) const {
  resource r{0};
  {
    std::lock_guard lock(mutex_);
    auto it = Find(views_, view);
    if (it != views_.end()) r = it->second.resource;
  }
  Dev("get_resource_from_view(" + HandleText(view) + ")", HandleText(r));
  return r;
}

resource_view_desc Device::get_resource_view_desc(resource_view view) const {
  resource_view_desc desc{};
  {
    std::lock_guard lock(mutex_);
    auto it = Find(views_, view);
    if (it != views_.end()) desc = it->second.desc;
  }
  Dev("get_resource_view_desc(" + HandleText(view) + ")", ViewDescText(desc));
  return desc;
}

// The address is the buffer's handle shifted left by 24 bits plus the view's offset: handle 0x101
// at offset 16 gives 0x101000010. Neighbouring handles are therefore 16 MiB apart. Views of other
// types, and unknown views, give 0.
uint64_t Device::get_resource_view_gpu_address(resource_view view) const {
  uint64_t address = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = Find(views_, view);
    // Each buffer sits at an address of its own, derived from its handle.
    if (it != views_.end() && it->second.desc.type == resource_view_type::buffer)
      address = (it->second.resource.handle << 24) + it->second.desc.buffer.offset;
  }
  Dev("get_resource_view_gpu_address(" + HandleText(view) + ")", Hex(address));
  return address;
}

// Hands out a pointer into the bytes the device keeps for the buffer. The result and the output
// agree: on failure the pointer is null, on success the mapping is counted and has to be undone by
// one unmap.
bool Device::map_buffer_region(resource resource, uint64_t offset, uint64_t size, map_access access,
                               void** out_data) {
  const std::string call = "map_buffer_region(" + HandleText(resource) + ", " + Num(offset) + ", " +
                           (size == UINT64_MAX ? std::string("all") : Num(size)) + ", " + Num(access) + ")";
  bool mapped = false;
  if (out_data != nullptr) {
    *out_data = nullptr;
    if (!failures_.map_buffer_region.Hit()) {
      std::lock_guard lock(mutex_);
      auto it = Find(resources_, resource);
      if (it == resources_.end() || it->second.desc.type != resource_type::buffer) {
        Error("map_buffer_region(" + HandleText(resource) + "): not a buffer");
      } else {
        uint64_t total = it->second.desc.buffer.size;
        // UINT64_MAX means up to the end: offset 64 in a buffer of 256 bytes gives 192. An offset
        // past the end becomes size 0 here and is refused by the next test.
        if (size == UINT64_MAX) size = offset <= total ? total - offset : 0;
        // The offset is tested before it is subtracted, so the subtraction cannot wrap. Adding
        // offset and size instead could overflow for a very large size.
        if (total > kMaxBufferBytes || offset > total || size > total - offset) {
          Error("map_buffer_region(" + HandleText(resource) + "): outside the buffer");
        } else {
          std::vector<uint8_t>& bytes = memory_[resource.handle];
          // Resized only when the length differs, so a second map of the same buffer leaves
          // pointers from the first one valid and the bytes as written. New memory is filled with
          // zeros.
          if (bytes.size() != total) bytes.resize(total);
          // A count, so that overlapping maps work. DestroyDevice reports a buffer whose count is
          // not back at zero.
          ++it->second.mapped;
          *out_data = bytes.data() + offset;
          mapped = true;
        }
      }
    }
  }
  Dev(call, Bool(mapped));
  return mapped;
}

void Device::unmap_buffer_region(resource resource) {
  Dev("unmap_buffer_region(" + HandleText(resource) + ")", "void");
  std::lock_guard lock(mutex_);
  auto it = Find(resources_, resource);
  if (it == resources_.end() || it->second.mapped == 0) {
    Error("unmap_buffer_region(" + HandleText(resource) + "): not mapped");
    return;
  }
  --it->second.mapped;
  // The renderer gets the whole buffer, not just the mapped part, and it gets it at this moment:
  // writes through the pointer do not reach it before the unmap.
  if (renderer_ != nullptr) renderer_->BufferWritten(resource.handle, memory_[resource.handle]);
}

// The record is a deep copy of the subobjects, while the renderer is given the caller's originals.
// The trace text comes last because it needs the final result.
bool Device::create_pipeline(pipeline_layout layout, uint32_t subobject_count,
                             const pipeline_subobject* subobjects, pipeline* out_pipeline) {
  if (create_pipeline_gate_ && !Devices::InGameCall()) create_pipeline_gate_();
  bool made = false;
  PipelineRecord r{layout, {}};
  if (out_pipeline != nullptr) {
    *out_pipeline = {0};
    // A null array is accepted only with a count of zero. The switch is asked first, so an armed
    // failure is used up even by a call that would have failed for this reason.
    if (!failures_.create_pipeline.Hit() && (subobject_count == 0 || subobjects != nullptr)) {
      for (uint32_t i = 0; i < subobject_count; ++i) r.subobjects.push_back(CopySubobject(subobjects[i]));
      std::lock_guard lock(mutex_);
      out_pipeline->handle = Devices::NextHandle();
      pipelines_[out_pipeline->handle] = r;
      AddonMade(out_pipeline->handle, "pipeline");
      made = true;
    }
  }
  if (made && renderer_ != nullptr &&
      !renderer_->CreatePipeline(out_pipeline->handle, layout, subobject_count, subobjects)) {
    Forget(out_pipeline->handle, &pipelines_);
    *out_pipeline = {0};
    made = false;
  }
  // Dev makes the same test, but it is repeated here because the text needs a checksum over all
  // the shader code, which an untraced call should not pay for.
  if (Devices::Tracing() && !Devices::InGameCall()) {
    // A failed call may have stopped before the copies were made, or after. The list is emptied
    // and filled again, so the trace names the subobjects once in either case.
    if (!made) {
      r.subobjects.clear();
      for (uint32_t i = 0; subobjects != nullptr && i < subobject_count; ++i)
        r.subobjects.push_back(CopySubobject(subobjects[i]));
    }
    Dev("create_pipeline(" + PipelineText(r) + ")", made ? HandleText(*out_pipeline) : "false");
  }
  return made;
}

void Device::destroy_pipeline(pipeline pipeline) {
  Dev("destroy_pipeline(" + HandleText(pipeline) + ")", "void");
  if (pipeline.handle == 0) return;
  if (renderer_ != nullptr) renderer_->Destroy(pipeline.handle);
  std::lock_guard lock(mutex_);
  AddonGone(pipeline.handle);
  if (pipelines_.erase(pipeline.handle) == 0)
    Error("destroy_pipeline(" + HandleText(pipeline) + "): unknown");
}

// The layout is copied before the failure switch is asked, so the trace can describe a layout that
// was refused. A null array with a count above zero is not read; it fails and prints as "none".
bool Device::create_pipeline_layout(uint32_t param_count, const pipeline_layout_param* params,
                                    pipeline_layout* out_layout) {
  bool made = false;
  PipelineLayoutRecord r;
  if (param_count == 0 || params != nullptr) r = CopyLayout(param_count, params);
  if (out_layout != nullptr) {
    *out_layout = {0};
    if (!failures_.create_pipeline_layout.Hit() && (param_count == 0 || params != nullptr)) {
      std::lock_guard lock(mutex_);
      out_layout->handle = Devices::NextHandle();
      layouts_[out_layout->handle] = r;
      AddonMade(out_layout->handle, "layout");
      made = true;
    }
  }
  if (made && renderer_ != nullptr && !renderer_->CreateLayout(out_layout->handle, param_count, params)) {
    Forget(out_layout->handle, &layouts_);
    *out_layout = {0};
    made = false;
  }
  Dev("create_pipeline_layout(" + LayoutText(r) + ")", made ? HandleText(*out_layout) : "false");
  return made;
}

void Device::destroy_pipeline_layout(pipeline_layout layout) {
  Dev("destroy_pipeline_layout(" + HandleText(layout) + ")", "void");
  if (layout.handle == 0) return;
  if (renderer_ != nullptr) renderer_->Destroy(layout.handle);
  std::lock_guard lock(mutex_);
  AddonGone(layout.handle);
  if (layouts_.erase(layout.handle) == 0)
    Error("destroy_pipeline_layout(" + HandleText(layout) + "): unknown");
}

// Makes all of the tables or none. The outputs are cleared first, so after a failure no entry of
// the caller's array holds a leftover value.
bool Device::allocate_descriptor_tables(uint32_t count, pipeline_layout layout, uint32_t layout_param,
                                        descriptor_table* out_tables) {
  const std::string call =
      "allocate_descriptor_tables(" + Num(count) + ", " + HandleText(layout) + ", " + Num(layout_param) + ")";
  bool made = false;
  if (out_tables != nullptr) {
    for (uint32_t i = 0; i < count; ++i) out_tables[i] = {0};
    if (!failures_.allocate_descriptor_tables.Hit()) {
      std::lock_guard lock(mutex_);
      auto it = Find(layouts_, layout);
      if (it == layouts_.end() || layout_param >= it->second.params.size()) {
        Error("allocate_descriptor_tables(" + HandleText(layout) + ", " + Num(layout_param) +
              "): no such parameter");
      } else {
        for (uint32_t i = 0; i < count; ++i) {
          out_tables[i].handle = Devices::NextHandle();
          tables_[out_tables[i].handle] = {layout, layout_param, next_heap_offset_, {}};
          // A table's place in the simulated heap is fixed here, and get_descriptor_heap_offset
          // adds to it. Offsets of two tables stay apart as long as binding plus array element is
          // below 1024.
          next_heap_offset_ += 1024;  // room for every binding of one table
          AddonMade(out_tables[i].handle, "descriptor table");
        }
        made = true;
      }
    }
  }
  for (uint32_t i = 0; made && renderer_ != nullptr && i < count; ++i)
    if (!renderer_->AllocateTable(out_tables[i].handle, layout, layout_param)) {
      // If the renderer refuses table 2 of 4, tables 0 and 1 are destroyed in it, and all four
      // records go. The refused one was not made there, so it is not destroyed. Clearing `made`
      // then ends the outer loop.
      for (uint32_t k = 0; k < count; ++k) {
        if (k < i) renderer_->Destroy(out_tables[k].handle);
        Forget(out_tables[k].handle, &tables_);
        out_tables[k] = {0};
      }
      made = false;
    }
  Dev(call, made ? List(out_tables, count, HandleText<descriptor_table>) : "false");
  return made;
}

// Null entries in the array are skipped, and an unknown one gives an error without stopping the
// others.
void Device::free_descriptor_tables(uint32_t count, const descriptor_table* tables) {
  Dev("free_descriptor_tables(" + Num(count) + ", " + List(tables, count, HandleText<descriptor_table>) + ")",
      "void");
  if (tables == nullptr) return;
  for (uint32_t i = 0; renderer_ != nullptr && i < count; ++i)
    if (tables[i].handle != 0) renderer_->Destroy(tables[i].handle);
  std::lock_guard lock(mutex_);
  for (uint32_t i = 0; i < count; ++i) {
    AddonGone(tables[i].handle);
    if (tables[i].handle != 0 && tables_.erase(tables[i].handle) == 0)
      Error("free_descriptor_tables(" + HandleText(tables[i]) + "): unknown");
  }
}

void Device::get_descriptor_heap_offset(descriptor_table table, uint32_t binding, uint32_t array_offset,
                                        descriptor_heap* out_heap, uint32_t* out_offset) const {
  descriptor_heap heap{0};
  uint32_t offset = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = Find(tables_, table);
    if (it != tables_.end()) {
      heap = {heap_};
      // For a table that starts at 2048, binding 3 and array element 2 give 2053. An unknown table
      // gives a null heap and offset 0.
      offset = it->second.heap_offset + binding + array_offset;
    }
  }
  if (out_heap != nullptr) *out_heap = heap;
  if (out_offset != nullptr) *out_offset = offset;
  Dev("get_descriptor_heap_offset(" + HandleText(table) + ", " + Num(binding) + ", " + Num(array_offset) + ")",
      HandleText(heap) + " " + Num(offset));
}

void Device::update_descriptor_tables(uint32_t count, const descriptor_table_update* updates) {
  // Written by the add-on every frame: its text is made only when it is traced.
  if (Devices::Tracing() && !Devices::InGameCall())
    Dev("update_descriptor_tables(" + Num(count) + ", " + List(updates, count, UpdateText) + ")", "void");
  if (updates == nullptr) return;
  std::lock_guard lock(mutex_);
  for (uint32_t i = 0; i < count; ++i) {
    const descriptor_table_update& u = updates[i];
    auto it = Find(tables_, u.table);
    // A bad entry is noted and passed over; the remaining updates in the call still apply.
    if (it == tables_.end() || u.descriptors == nullptr) {
      Error("update_descriptor_tables(" + HandleText(u.table) + "): unknown table or no descriptors");
      continue;
    }
    for (uint32_t k = 0; k < u.count; ++k)
      it->second.descriptors[{u.binding, u.array_offset + k}] = ReadDescriptor(u.type, u.descriptors, k);
  }
  // Unlike the creations, this runs with the device's mutex still held, so the records and the
  // renderer change together as seen by other threads.
  if (renderer_ != nullptr) renderer_->UpdateTables(count, updates);
}

// Copies array elements between tables in three steps: read the source, empty the destination
// range, write. Both tables may be the same one.
void Device::copy_descriptor_tables(uint32_t count, const descriptor_table_copy* copies) {
  Dev("copy_descriptor_tables(" + Num(count) + ", " + List(copies, count, CopyText) + ")", "void");
  if (copies == nullptr) return;
  std::lock_guard lock(mutex_);
  for (uint32_t i = 0; i < count; ++i) {
    const descriptor_table_copy& c = copies[i];
    auto source = Find(tables_, c.source_table);
    auto dest = Find(tables_, c.dest_table);
    if (source == tables_.end() || dest == tables_.end()) {
      Error("copy_descriptor_tables(" + HandleText(c.source_table) + ", " + HandleText(c.dest_table) +
            "): unknown table");
      continue;
    }
    // Read first, so that a copy within one table may overlap.
    std::vector<std::pair<uint32_t, Descriptor>> moved;
    for (uint32_t k = 0; k < c.count; ++k) {
      auto d = source->second.descriptors.find({c.source_binding, c.source_array_offset + k});
      if (d != source->second.descriptors.end()) moved.emplace_back(k, d->second);
    }
    // Clearing first makes an unset source element leave an unset destination. Otherwise the old
    // descriptor would stay and seem to have been copied.
    for (uint32_t k = 0; k < c.count; ++k) dest->second.descriptors.erase({c.dest_binding, c.dest_array_offset + k});
    // Copying elements 0 to 2 onto 1 to 3 of the same table gives the three original values, since
    // they were set aside before this loop writes.
    for (const auto& [k, d] : moved) dest->second.descriptors[{c.dest_binding, c.dest_array_offset + k}] = d;
  }
}

// These getters return copies, so a caller can walk the result without the lock while other
// threads, or its own calls, change the device.
std::map<uint64_t, ResourceRecord> Device::Resources() const {
  std::lock_guard lock(mutex_);
  return resources_;
}
std::map<uint64_t, ViewRecord> Device::Views() const {
  std::lock_guard lock(mutex_);
  return views_;
}
std::map<uint64_t, sampler_desc> Device::Samplers() const {
  std::lock_guard lock(mutex_);
  return samplers_;
}
std::map<uint64_t, PipelineRecord> Device::Pipelines() const {
  std::lock_guard lock(mutex_);
  return pipelines_;
}
std::map<uint64_t, PipelineLayoutRecord> Device::PipelineLayouts() const {
  std::lock_guard lock(mutex_);
  return layouts_;
}
std::map<uint64_t, DescriptorTableRecord> Device::DescriptorTables() const {
  std::lock_guard lock(mutex_);
  return tables_;
}

// Empty for a buffer that has no bytes yet: one made without data and not mapped since, or one
// above the size limit.
std::vector<uint8_t> Device::BufferData(resource buffer) const {
  std::lock_guard lock(mutex_);
  auto it = Find(memory_, buffer);
  return it == memory_.end() ? std::vector<uint8_t>{} : it->second;
}

std::vector<std::string> Device::Errors() const {
  std::lock_guard lock(mutex_);
  return errors_;
}

// Makes a resource owned by a swap chain. It is flagged so that destroy_resource refuses it, and
// AddonMade is not called, so it is not reported as a leak of the add-on's.
resource Device::AddBackBuffer(const resource_desc& desc) {
  std::lock_guard lock(mutex_);
  uint64_t h = Devices::NextHandle();
  ResourceRecord& r = resources_[h];
  r.desc = desc;
  r.initial_state = resource_usage::present;
  r.back_buffer = true;
  states_.Add(h, resource_usage::present);
  // A committed texture of the format the swap chain's handlers left; no window behind it.
  if (renderer_ != nullptr) renderer_->CreateResource(h, desc, nullptr, resource_usage::present);
  return {h};
}

// The counterpart of AddBackBuffer. It checks nothing and is quiet about an unknown handle.
void Device::RemoveBackBuffer(resource resource) {
  if (renderer_ != nullptr) renderer_->Destroy(resource.handle);
  std::lock_guard lock(mutex_);
  resources_.erase(resource.handle);
  states_.Remove(resource.handle);
}

void Device::TrackBarrier(uint32_t count, const resource* resources, const resource_usage* from,
                          const resource_usage* to) {
  // State tracking is for Direct3D 12 devices without a renderer; CheckDraw and CheckPresent make
  // the same test. A list can therefore call all three without looking at the device's kind.
  if (api_ != device_api::d3d12 || renderer_ != nullptr) return;
  std::lock_guard lock(mutex_);
  states_.Barrier(count, resources, from, to, &errors_);
}

// Checks what a draw would touch: each target has to be in the render-target state and each view
// in a bound table has to be readable. Errors go to the device's list, and the draw goes on.
void Device::CheckDraw(const std::vector<uint64_t>& targets, const std::vector<uint64_t>& tables) {
  if (api_ != device_api::d3d12 || renderer_ != nullptr) return;
  std::lock_guard lock(mutex_);
  // The same lookup as ShownResource, written out because the lock is already held here. Null or
  // destroyed views give 0 and are skipped.
  auto shown = [&](uint64_t view) -> uint64_t {
    if (auto it = shown_.find(view); it != shown_.end()) return it->second;
    auto it = views_.find(view);
    return it != views_.end() ? it->second.resource.handle : 0;
  };
  for (uint64_t view : targets)
    if (uint64_t r = shown(view); r != 0) states_.Need("draw", r, resource_usage::render_target, &errors_);
  for (uint64_t table : tables) {
    auto t = tables_.find(table);
    // A table freed since it was bound has no descriptors left to check.
    if (t == tables_.end()) continue;
    for (const auto& [at, d] : t->second.descriptors) {
      uint64_t view = 0;
      if (d.type == descriptor_type::texture_shader_resource_view ||
          d.type == descriptor_type::buffer_shader_resource_view)
        view = d.value[0];
      else if (d.type == descriptor_type::sampler_with_resource_view)
        view = d.value[1];
      if (uint64_t r = shown(view); r != 0) states_.NeedRead("draw", r, &errors_);
    }
  }
}

void Device::CheckPresent(resource back_buffer) {
  if (api_ != device_api::d3d12 || renderer_ != nullptr) return;
  std::lock_guard lock(mutex_);
  states_.NeedPresent(back_buffer.handle, &errors_);
}

// ---- command lists ----

std::vector<std::string> CommandList::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void CommandList::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// The stride lets one loop read plain views and views that sit inside larger render-pass
// descriptions: entry i is i * stride bytes after the first. With a count of 0 the pointer is not
// read and the targets are just cleared.
void CommandList::SetTargets(uint32_t count, const resource_view* views, size_t stride) {
  std::lock_guard lock(mutex_);
  targets_.clear();
  for (uint32_t i = 0; i < count; ++i)
    targets_.push_back(reinterpret_cast<const resource_view*>(reinterpret_cast<const char*>(views) + i * stride)->handle);
}

// Present uses this on the immediate list, so that targets and tables bound in one frame are not
// checked against draws of the next.
void CommandList::ResetBindings() {
  std::lock_guard lock(mutex_);
  targets_.clear();
  graphics_tables_.clear();
}

// Copies the bindings under the list's lock and releases it before calling the device, which takes
// its own. The two locks are thus not held together here.
void CommandList::CheckDraw() {
  if (device_->get_api() != device_api::d3d12) return;
  std::vector<uint64_t> targets, tables;
  {
    std::lock_guard lock(mutex_);
    targets = targets_;
    for (const auto& [param, table] : graphics_tables_) tables.push_back(table);
  }
  device_->CheckDraw(targets, tables);
}

// Looked up on each call, so a renderer set after the list was made is found. Null means that
// there is nothing to draw with, and callers then skip that step.
ListRenderer* CommandList::Render() {
  return device_->renderer() != nullptr ? device_->renderer()->List(this) : nullptr;
}

// Puts the call in the global trace and in the list's own history. The trace marks whether the
// game or the add-on made it, going by the thread's GameCall depth.
void CommandList::Record(std::string call) {
  if (!Recording()) return;
  if (Devices::Tracing())
    Host::Get().AddTrace("cmd\t" + ObjectName(this) + "\t" + (Devices::InGameCall() ? "game" : "addon") + "\t" +
                         call);
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

namespace {
// "name(a, b, c)" from the argument texts.
std::string Call(const char* name, std::initializer_list<std::string> args) {
  // The arguments arrive as finished strings, so their cost is paid before this runs; that is why
  // the methods below test Recording first.
  std::string s = std::string(name) + "(";
  bool first = true;
  for (const std::string& a : args) {
    if (!first) s += ", ";
    s += a;
    first = false;
  }
  return s + ")";
}
}  // namespace

void CommandList::barrier(uint32_t count, const resource* resources, const resource_usage* old_states,
                          const resource_usage* new_states) {
  // The methods below start the same way: a list that is not recording returns before a text is
  // made, and it also skips the checks, the native side and the renderer.
  if (!Recording()) return;
  Record(Call("barrier", {Num(count), List(resources, count, HandleText<resource>),
                          List(old_states, count, Mask<resource_usage>),
                          List(new_states, count, Mask<resource_usage>)}));
  // States follow the order in which calls are recorded, across the lists of one device, and not
  // the order of submission.
  device_->TrackBarrier(count, resources, old_states, new_states);
  if (ListRenderer* r = Render()) r->barrier(count, resources, old_states, new_states);
}

void CommandList::begin_render_pass(uint32_t count, const render_pass_render_target_desc* rts,
                                    const render_pass_depth_stencil_desc* ds) {
  if (!Recording()) return;
  auto rt = [](const render_pass_render_target_desc& d) {
    return "{" + HandleText(d.view) + ", " + Num(d.load_op) + ", " + Num(d.store_op) + ", " +
           List(d.clear_color, 4, Float) + "}";
  };
  std::string depth = ds == nullptr ? "null"
                                    : "{" + HandleText(ds->view) + ", " + Num(ds->depth_load_op) + ", " +
                                          Num(ds->depth_store_op) + ", " + Num(ds->stencil_load_op) + ", " +
                                          Num(ds->stencil_store_op) + ", " + Float(ds->clear_depth) + ", " +
                                          Num(ds->clear_stencil) + "}";
  Record(Call("begin_render_pass", {Num(count), List(rts, count, rt), depth}));
  // The views are one field of each description, so the stride is the whole description. Taking
  // the size does not read through the pointer, so it works for a null array, which counts as no
  // targets.
  SetTargets(rts != nullptr ? count : 0, rts != nullptr ? &rts->view : nullptr, sizeof(*rts));
  if (ListRenderer* r = Render()) r->begin_render_pass(count, rts, ds);
}

void CommandList::end_render_pass() {
  if (!Recording()) return;
  Record("end_render_pass()");
  // With the pass over, the list has no targets, and a later draw without a new bind has none to
  // check.
  SetTargets(0, nullptr, 0);
  if (ListRenderer* r = Render()) r->end_render_pass();
}

void CommandList::bind_render_targets_and_depth_stencil(uint32_t count, const resource_view* rtvs,
                                                        resource_view dsv) {
  if (!Recording()) return;
  Record(Call("bind_render_targets_and_depth_stencil",
              {Num(count), List(rtvs, count, HandleText<resource_view>), HandleText(dsv)}));
  SetTargets(rtvs != nullptr ? count : 0, rtvs, sizeof(*rtvs));
  if (ListRenderer* r = Render()) r->bind_render_targets_and_depth_stencil(count, rtvs, dsv);
}

void CommandList::bind_pipeline(pipeline_stage stages, pipeline pipeline) {
  if (!Recording()) return;
  Record(Call("bind_pipeline", {Mask(stages), HandleText(pipeline)}));
  if (ListRenderer* r = Render()) r->bind_pipeline(stages, pipeline);
}

void CommandList::bind_pipeline_states(uint32_t count, const dynamic_state* states, const uint32_t* values) {
  if (!Recording()) return;
  Record(Call("bind_pipeline_states",
              {Num(count), List(states, count, Num<dynamic_state>), List(values, count, Num<uint32_t>)}));
  if (ListRenderer* r = Render()) r->bind_pipeline_states(count, states, values);
}

void CommandList::bind_viewports(uint32_t first, uint32_t count, const viewport* viewports) {
  if (!Recording()) return;
  auto vp = [](const viewport& v) {
    return "{" + Float(v.x) + ", " + Float(v.y) + ", " + Float(v.width) + ", " + Float(v.height) + ", " +
           Float(v.min_depth) + ", " + Float(v.max_depth) + "}";
  };
  Record(Call("bind_viewports", {Num(first), Num(count), List(viewports, count, vp)}));
  // Passed on to the native side too, like index buffers, vertex buffers and push descriptors, so
  // that code reading the native list can see what was bound.
  NativeBindViewports(get_native(), first, count, viewports);
  if (ListRenderer* r = Render()) r->bind_viewports(first, count, viewports);
}

void CommandList::bind_scissor_rects(uint32_t first, uint32_t count, const rect* rects) {
  if (!Recording()) return;
  Record(Call("bind_scissor_rects", {Num(first), Num(count), List(rects, count, Rect)}));
  if (ListRenderer* r = Render()) r->bind_scissor_rects(first, count, rects);
}

void CommandList::push_constants(shader_stage stages, pipeline_layout layout, uint32_t layout_param,
                                 uint32_t first, uint32_t count, const void* values) {
  if (!Recording()) return;
  // Done before the call is recorded. The range is checked against the layout, but the values are
  // still recorded and rendered when it does not fit.
  device_->CheckPushConstants(layout, layout_param, first, count);
  // The values as 32-bit words in hex, whatever they hold.
  Record(Call("push_constants",
              {Mask(stages), HandleText(layout), Num(layout_param), Num(first), Num(count),
               List(static_cast<const uint32_t*>(values), count, [](uint32_t v) { return Hex(v, 8); })}));
  if (ListRenderer* r = Render()) r->push_constants(stages, layout, layout_param, first, count, values);
}

void CommandList::push_descriptors(shader_stage stages, pipeline_layout layout, uint32_t layout_param,
                                   const descriptor_table_update& update) {
  if (!Recording()) return;
  Record(Call("push_descriptors", {Mask(stages), HandleText(layout), Num(layout_param), UpdateText(update)}));
  NativePushDescriptors(get_native(), stages, layout_param, update);
  if (ListRenderer* r = Render()) r->push_descriptors(stages, layout, layout_param, update);
}

void CommandList::bind_descriptor_tables(shader_stage stages, pipeline_layout layout, uint32_t first,
                                         uint32_t count, const descriptor_table* tables) {
  if (!Recording()) return;
  Record(Call("bind_descriptor_tables", {Mask(stages), HandleText(layout), Num(first), Num(count),
                                         List(tables, count, HandleText<descriptor_table>)}));
  // Only tables bound for a graphics stage are remembered, since they are used to check draws.
  // They are kept by parameter index: binding parameter 1 again replaces its table and leaves
  // parameter 0 alone.
  if (tables != nullptr && (static_cast<uint32_t>(stages) & static_cast<uint32_t>(shader_stage::all_graphics)) != 0) {
    std::lock_guard lock(mutex_);
    for (uint32_t i = 0; i < count; ++i) graphics_tables_[first + i] = tables[i].handle;
  }
  // On Direct3D 9 the samplers inside the tables are also set on the native list, one per slot.
  // The records are copied first, so the device's lock is not held during the native calls.
  if (tables != nullptr && device_->get_api() == device_api::d3d9 && get_native() != 0) {
    const auto records = device_->DescriptorTables();
    const auto samplers = device_->Samplers();
    for (uint32_t i = 0; i < count; ++i) {
      auto t = records.find(tables[i].handle);
      if (t == records.end()) continue;
      for (const auto& [at, d] : t->second.descriptors) {
        if (d.type != descriptor_type::sampler && d.type != descriptor_type::sampler_with_resource_view) continue;
        // The sampler is the first word in both accepted types. Its slot is binding plus array
        // element, so binding 2, element 1 goes to slot 3. A sampler destroyed since then is
        // skipped.
        if (auto s = samplers.find(d.value[0]); s != samplers.end())
          NativeBindSampler(get_native(), at.first + at.second, s->second);
      }
    }
  }
  if (ListRenderer* r = Render()) r->bind_descriptor_tables(stages, layout, first, count, tables);
}

void CommandList::bind_index_buffer(resource buffer, uint64_t offset, uint32_t index_size) {
  if (!Recording()) return;
  Record(Call("bind_index_buffer", {HandleText(buffer), Num(offset), Num(index_size)}));
  NativeBindIndexBuffer(get_native(), buffer, offset, index_size);
  if (ListRenderer* r = Render()) r->bind_index_buffer(buffer, offset, index_size);
}

void CommandList::bind_vertex_buffers(uint32_t first, uint32_t count, const resource* buffers,
                                      const uint64_t* offsets, const uint32_t* strides) {
  if (!Recording()) return;
  Record(Call("bind_vertex_buffers",
              {Num(first), Num(count), List(buffers, count, HandleText<resource>),
               List(offsets, count, Num<uint64_t>), List(strides, count, Num<uint32_t>)}));
  NativeBindVertexBuffers(get_native(), first, count, buffers, offsets, strides);
  if (ListRenderer* r = Render()) r->bind_vertex_buffers(first, count, buffers, offsets, strides);
}

void CommandList::draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex,
                       uint32_t first_instance) {
  if (!Recording()) return;
  Record(Call("draw", {Num(vertex_count), Num(instance_count), Num(first_vertex), Num(first_instance)}));
  // After the record, so that the draw is in the list's history even when the check finds
  // something wrong with it.
  CheckDraw();
  if (ListRenderer* r = Render()) r->draw(vertex_count, instance_count, first_vertex, first_instance);
}

void CommandList::draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index,
                               int32_t vertex_offset, uint32_t first_instance) {
  if (!Recording()) return;
  Record(Call("draw_indexed", {Num(index_count), Num(instance_count), Num(first_index), Num(vertex_offset),
                               Num(first_instance)}));
  CheckDraw();
  if (ListRenderer* r = Render()) r->draw_indexed(index_count, instance_count, first_index, vertex_offset, first_instance);
}

void CommandList::dispatch(uint32_t x, uint32_t y, uint32_t z) {
  if (!Recording()) return;
  // No CheckDraw here: a dispatch writes no render targets, and the tables that the list remembers
  // are those of the graphics stages.
  Record(Call("dispatch", {Num(x), Num(y), Num(z)}));
  if (ListRenderer* r = Render()) r->dispatch(x, y, z);
}

void CommandList::dispatch_mesh(uint32_t x, uint32_t y, uint32_t z) {
  if (!Recording()) return;
  Record(Call("dispatch_mesh", {Num(x), Num(y), Num(z)}));
  if (ListRenderer* r = Render()) r->dispatch_mesh(x, y, z);
}

void CommandList::draw_or_dispatch_indirect(indirect_command type, resource buffer, uint64_t offset,
                                            uint32_t draw_count, uint32_t stride) {
  if (!Recording()) return;
  Record(Call("draw_or_dispatch_indirect",
              {Num(type), HandleText(buffer), Num(offset), Num(draw_count), Num(stride)}));
  if (ListRenderer* r = Render()) r->draw_or_dispatch_indirect(type, buffer, offset, draw_count, stride);
}

void CommandList::copy_resource(resource source, resource dest) {
  if (!Recording()) return;
  Record(Call("copy_resource", {HandleText(source), HandleText(dest)}));
  if (ListRenderer* r = Render()) r->copy_resource(source, dest);
}

void CommandList::copy_buffer_region(resource source, uint64_t source_offset, resource dest,
                                     uint64_t dest_offset, uint64_t size) {
  if (!Recording()) return;
  Record(Call("copy_buffer_region",
              {HandleText(source), Num(source_offset), HandleText(dest), Num(dest_offset), Num(size)}));
  if (ListRenderer* r = Render()) r->copy_buffer_region(source, source_offset, dest, dest_offset, size);
}

void CommandList::copy_buffer_to_texture(resource source, uint64_t source_offset, uint32_t row_length,
                                         uint32_t slice_height, resource dest, uint32_t dest_subresource,
                                         const subresource_box* dest_box) {
  if (!Recording()) return;
  Record(Call("copy_buffer_to_texture",
              {HandleText(source), Num(source_offset), Num(row_length), Num(slice_height), HandleText(dest),
               Num(dest_subresource), Box(dest_box)}));
  if (ListRenderer* r = Render()) r->copy_buffer_to_texture(source, source_offset, row_length, slice_height, dest, dest_subresource, dest_box);
}

void CommandList::copy_texture_region(resource source, uint32_t source_subresource,
                                      const subresource_box* source_box, resource dest,
                                      uint32_t dest_subresource, const subresource_box* dest_box,
                                      filter_mode filter) {
  if (!Recording()) return;
  Record(Call("copy_texture_region", {HandleText(source), Num(source_subresource), Box(source_box),
                                      HandleText(dest), Num(dest_subresource), Box(dest_box), Num(filter)}));
  if (ListRenderer* r = Render()) r->copy_texture_region(source, source_subresource, source_box, dest, dest_subresource, dest_box, filter);
}

void CommandList::copy_texture_to_buffer(resource source, uint32_t source_subresource,
                                         const subresource_box* source_box, resource dest,
                                         uint64_t dest_offset, uint32_t row_length, uint32_t slice_height) {
  if (!Recording()) return;
  Record(Call("copy_texture_to_buffer",
              {HandleText(source), Num(source_subresource), Box(source_box), HandleText(dest),
               Num(dest_offset), Num(row_length), Num(slice_height)}));
  if (ListRenderer* r = Render()) r->copy_texture_to_buffer(source, source_subresource, source_box, dest, dest_offset, row_length, slice_height);
}

void CommandList::resolve_texture_region(resource source, uint32_t source_subresource,
                                         const rect* source_rect, resource dest, uint32_t dest_subresource,
                                         int32_t dest_x, int32_t dest_y, int32_t dest_z, format format) {
  if (!Recording()) return;
  // A null rectangle is printed as "null" before it could be read. The renderer gets the pointer
  // as it came.
  Record(
      Call("resolve_texture_region",
           {HandleText(source), Num(source_subresource), source_rect == nullptr ? "null" : Rect(*source_rect),
            HandleText(dest), Num(dest_subresource), Num(dest_x), Num(dest_y), Num(dest_z), Num(format)}));
  if (ListRenderer* r = Render()) r->resolve_texture_region(source, source_subresource, source_rect, dest, dest_subresource, dest_x, dest_y, dest_z, format);
}

void CommandList::clear_render_target_view(resource_view rtv, const float color[4], uint32_t rect_count,
                                           const rect* rects) {
  if (!Recording()) return;
  // The colour has four parts by the interface's rule, so its count is fixed, while the rectangles
  // follow the caller's count and may be null.
  Record(Call("clear_render_target_view",
              {HandleText(rtv), List(color, 4, Float), Num(rect_count), List(rects, rect_count, Rect)}));
  if (ListRenderer* r = Render()) r->clear_render_target_view(rtv, color, rect_count, rects);
}

void CommandList::clear_unordered_access_view_uint(resource_view uav, const uint32_t values[4],
                                                   uint32_t rect_count, const rect* rects) {
  if (!Recording()) return;
  Record(Call("clear_unordered_access_view_uint", {HandleText(uav), List(values, 4, Num<uint32_t>),
                                                   Num(rect_count), List(rects, rect_count, Rect)}));
  if (ListRenderer* r = Render()) r->clear_unordered_access_view_uint(uav, values, rect_count, rects);
}

void CommandList::clear_unordered_access_view_float(resource_view uav, const float values[4],
                                                    uint32_t rect_count, const rect* rects) {
  if (!Recording()) return;
  Record(Call("clear_unordered_access_view_float",
              {HandleText(uav), List(values, 4, Float), Num(rect_count), List(rects, rect_count, Rect)}));
  if (ListRenderer* r = Render()) r->clear_unordered_access_view_float(uav, values, rect_count, rects);
}

void CommandQueue::flush_immediate_command_list() const {
  // The text only when recorded: a list that records nothing allocates nothing.
  if (immediate_.Recording()) immediate_.Record("flush_immediate_command_list()");
  // Done whether or not the list records, so work already held by the renderer is handed over in
  // either case.
  if (DeviceRenderer* r = device_->renderer()) r->Submit(&immediate_);
}

// ---- swap chains ----

resource Swapchain::get_back_buffer(uint32_t index) {
  // An index past the end gives a null resource. This also covers a swap chain whose buffers have
  // been dropped.
  return index < back_buffers_.size() ? back_buffers_[index] : resource{0};
}

uint32_t Swapchain::get_back_buffer_count() const {
  return static_cast<uint32_t>(back_buffers_.size());
}

uint32_t Swapchain::get_current_back_buffer_index() const {
  return current_;
}

// ---- the game's side ----

namespace {

// What the game made, owned here. Children go before their device.
struct DeviceEntry {
  // C++ destroys members in reverse order of declaration, so runtimes go first and the device
  // last. Moving `device` below the others would destroy it while its children still point to it.
  std::unique_ptr<Device> device;
  std::vector<std::unique_ptr<CommandList>> lists;
  std::vector<std::unique_ptr<CommandQueue>> queues;
  std::vector<std::unique_ptr<Swapchain>> swapchains;
  std::vector<std::unique_ptr<EffectRuntime>> runtimes;
};

// Owns the devices, and through their entries all that was made on them. Entry takes no lock, so
// callers hold the mutex for as long as they use the pointer it returns.
struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<DeviceEntry>> devices;

  DeviceEntry* Entry(const Device* device) {
    for (auto& e : devices)
      if (e->device.get() == device) return e.get();
    return nullptr;
  }
};

Registry& Objects() {
  static Registry* registry = new Registry();  // outlives every module's static destructors
  return *registry;
}

// Takes `object` out of `owners` (it is destroyed when the result goes).
template <class T>
std::unique_ptr<T> Take(std::vector<std::unique_ptr<T>>& owners, const T* object) {
  // Gives null when the object is not in the list, so taking the same one twice does not destroy
  // it twice.
  auto it = std::find_if(owners.begin(), owners.end(), [&](const auto& p) { return p.get() == object; });
  if (it == owners.end()) return nullptr;
  std::unique_ptr<T> taken = std::move(*it);
  owners.erase(it);
  return taken;
}

// Hands a new child to its device's entry and returns a plain pointer to it. If the device is not
// registered, the result is null and the object is destroyed on return, so callers raise no init
// event for it.
template <class T>
T* Adopt(Device* device, std::unique_ptr<T> object, std::vector<std::unique_ptr<T>> DeviceEntry::*member) {
  std::lock_guard lock(Objects().mutex);
  DeviceEntry* e = Objects().Entry(device);
  if (e == nullptr) return nullptr;
  T* raw = object.get();
  (e->*member).push_back(std::move(object));
  return raw;
}

// The owner travels out in the result, so the object's destructor runs in the caller, after this
// function has released the registry's lock.
template <class T>
std::unique_ptr<T> Release(Device* device, const T* object,
                           std::vector<std::unique_ptr<T>> DeviceEntry::*member) {
  std::lock_guard lock(Objects().mutex);
  DeviceEntry* e = Objects().Entry(device);
  return e == nullptr ? nullptr : Take(e->*member, object);
}

// A count of 0 still makes one buffer, and a description without a type is taken as a 2D texture.
// The corrected values are used for the buffers and not written back to the swap chain's
// description.
void MakeBackBuffers(Swapchain* swapchain, std::vector<resource>* buffers, const swapchain_desc& desc) {
  resource_desc bb = desc.back_buffer;
  if (bb.type == resource_type::unknown) bb.type = resource_type::texture_2d;
  uint32_t count = desc.back_buffer_count == 0 ? 1 : desc.back_buffer_count;
  for (uint32_t i = 0; i < count; ++i) buffers->push_back(swapchain->device()->AddBackBuffer(bb));
}

void DropBackBuffers(Swapchain* swapchain, std::vector<resource>* buffers) {
  for (resource r : *buffers) swapchain->device()->RemoveBackBuffer(r);
  buffers->clear();
}

}  // namespace

uint64_t Devices::NextHandle() {
  // Relaxed is enough, as the one thing asked of the counter is that no two calls get the same
  // number.
  return next_handle.fetch_add(1, std::memory_order_relaxed);
}

// Makes a device in the order handlers rely on: the create event may change the version, then the
// device gets its capabilities, native object and renderer, and init_device comes when all of that
// can be queried.
Device* Devices::CreateDevice(device_api api, uint32_t api_version, bool render,
                              const std::vector<device_caps>& without, uint64_t native) {
  uint32_t version = api_version != 0 ? api_version : static_cast<uint32_t>(api);
  uint32_t requested = version;
  // A handler's version counts only if the dispatch returns true. Otherwise the value is put back,
  // since a handler may have written to it and still declined.
  if (!Host::Get().Dispatch<addon_event::create_device>(api, requested)) requested = version;
  auto entry = std::make_unique<DeviceEntry>();
  entry->device = std::make_unique<Device>(api, requested);
  Device* device = entry->device.get();
  device->set_native(NextHandle());
  for (device_caps cap : without) device->set_capability(cap, false);
  // The handle above is still taken, so that the handles after it stay the same.
  // Direct3D 12 and 9 devices have native stand-ins (on Linux; the Windows host has none).
  if (api == device_api::d3d12 || api == device_api::d3d9) device->set_native(NewNativeDevice(device, api));
  // A native object given by the caller wins over the ones chosen above.
  if (native != 0) device->set_native(native);
  if (render) {
    std::string why;
    std::unique_ptr<DeviceRenderer> renderer = Renderers::Make(device, &why);
    // A device whose renderer cannot be made is still returned, without one; the reason is noted
    // as an error.
    if (renderer == nullptr)
      Renderers::Error(device, "render: " + why);
    else
      device->set_renderer(std::move(renderer));
  }
  {
    // Registered before the init event, because a handler that makes children on the new device
    // needs Adopt to find its entry.
    std::lock_guard lock(Objects().mutex);
    Objects().devices.push_back(std::move(entry));
  }
  Host::Get().Dispatch<addon_event::init_device>(static_cast<reshade::api::device*>(device));
  return device;
}

void Devices::DestroyDevice(Device* device) {
  // A device is destroyed once, however often its destruction is reached again from inside
  // its own events (a native released by a destroy handler).
  static std::mutex destroying_mutex;
  static std::set<Device*> destroying;
  {
    std::lock_guard lock(destroying_mutex);
    // The insert fails if the device is already in the set, and the nested call then returns
    // without doing anything.
    if (!destroying.insert(device).second) return;
  }
  // Takes the device out of the set on each way out, including the early return for an unknown
  // device. If it stayed, a later device at the same address could not be destroyed.
  struct Done {
    Device* device;
    ~Done() {
      std::lock_guard lock(destroying_mutex);
      destroying.erase(device);
    }
  } done{device};
  // The pointers are copied out first because the destroy functions below take the registry's lock
  // themselves and erase from the very vectors being walked.
  std::vector<EffectRuntime*> runtimes;
  std::vector<Swapchain*> swapchains;
  std::vector<CommandQueue*> queues;
  std::vector<CommandList*> lists;
  {
    std::lock_guard lock(Objects().mutex);
    DeviceEntry* e = Objects().Entry(device);
    if (e == nullptr) return;
    for (auto& p : e->runtimes) runtimes.push_back(p.get());
    for (auto& p : e->swapchains) swapchains.push_back(p.get());
    for (auto& p : e->queues) queues.push_back(p.get());
    for (auto& p : e->lists) lists.push_back(p.get());
  }
  // Newest first within each kind.
  for (auto it = runtimes.rbegin(); it != runtimes.rend(); ++it) DestroyEffectRuntime(*it);
  for (auto it = swapchains.rbegin(); it != swapchains.rend(); ++it) DestroySwapchain(*it);
  for (auto it = queues.rbegin(); it != queues.rend(); ++it) DestroyCommandQueue(*it);
  for (auto it = lists.rbegin(); it != lists.rend(); ++it) DestroyCommandList(*it);
  // Raised after the children are gone and while the device still works, so handlers can free what
  // they made on it.
  Host::Get().Dispatch<addon_event::destroy_device>(static_cast<reshade::api::device*>(device));
  if (device->get_api() == device_api::d3d12) ReleaseNativeDevice(device->get_native());
  // Looked at after the event, so what the handlers have just freed is not counted as a leak.
  if (Tracing()) {
    CheckPrivateData(device);
    for (const auto& [handle, kind] : device->AddonObjects()) AddReport("leak\t" + Hex(handle, 16) + "\t" + kind);
    for (const std::string& e : device->Errors()) AddReport("error\t" + ObjectName(device) + "\t" + e);
    for (const auto& [handle, r] : device->Resources())
      if (r.mapped != 0)
        AddReport("error\t" + ObjectName(device) + "\tmap_buffer_region(" + Hex(handle, 16) + "): not unmapped");
  }
  // Declared before the lock, so it is destroyed after the lock is released. The device's
  // destructor therefore runs without the registry's mutex held.
  std::unique_ptr<DeviceEntry> gone;
  std::lock_guard lock(Objects().mutex);
  auto& all = Objects().devices;
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& e) { return e->device.get() == device; });
  if (it != all.end()) {
    gone = std::move(*it);
    all.erase(it);
  }
}

// The list is fully set up, native object included, before it is adopted and the event is raised.
// A null device, or one that is not registered, gives null and no event.
CommandList* Devices::CreateCommandList(Device* device) {
  if (device == nullptr) return nullptr;
  auto list = std::make_unique<CommandList>(device);
  list->set_native(NextHandle());
  // Direct3D 9 to 12 lists are the native interface's, when the process models it, or have none:
  // the handle above is still taken so the handles after it stay the same.
  if (device->get_api() == device_api::d3d12 || device->get_api() == device_api::d3d11 ||
      device->get_api() == device_api::d3d9 || device->get_api() == device_api::d3d10)
    list->set_native(NewNativeCommandList(list.get(), device->get_api()));
  CommandList* raw = Adopt(device, std::move(list), &DeviceEntry::lists);
  if (raw != nullptr) Host::Get().Dispatch<addon_event::init_command_list>(static_cast<command_list*>(raw));
  return raw;
}

// The event comes first, while the list is intact. Then the renderer drops what it holds for it,
// leaks are checked, the native object is released, and the list itself goes last.
void Devices::DestroyCommandList(CommandList* cmd_list) {
  if (cmd_list == nullptr) return;
  Host::Get().Dispatch<addon_event::destroy_command_list>(static_cast<command_list*>(cmd_list));
  if (DeviceRenderer* r = cmd_list->device()->renderer()) r->ListGone(cmd_list);
  CheckPrivateData(cmd_list);
  // The release returns the objects that still had references, with their counts. An empty name is
  // taken to mean the list itself.
  for (const auto& [object, refs] : ReleaseNativeCommandList(cmd_list->get_native()))
    if (Tracing()) AddReport("leak\t" + (object.empty() ? ObjectName(cmd_list) : object) + "\trefs " + std::to_string(refs));
  Release(cmd_list->device(), cmd_list, &DeviceEntry::lists);
}

CommandQueue* Devices::CreateCommandQueue(Device* device) {
  if (device == nullptr) return nullptr;
  auto queue = std::make_unique<CommandQueue>(device);
  queue->set_native(NextHandle());
  // The immediate list has its queue's native value to begin with. For the interfaces tested below
  // it then gets a native list of its own.
  queue->immediate()->set_native(queue->get_native());
  // The immediate list of a Direct3D 9 to 12 queue reads natives as any list does.
  const device_api api = device->get_api();
  if (api == device_api::d3d9 || api == device_api::d3d10 || api == device_api::d3d11 || api == device_api::d3d12)
    queue->immediate()->set_native(NewNativeCommandList(queue->immediate(), api));
  CommandQueue* raw = Adopt(device, std::move(queue), &DeviceEntry::queues);
  // The one init event raised here is for the immediate list, which add-ons see as an ordinary
  // command list.
  if (raw != nullptr)
    Host::Get().Dispatch<addon_event::init_command_list>(static_cast<command_list*>(raw->immediate()));
  return raw;
}

// Mirrors the creation: the event names the immediate list, and private data is checked on both it
// and the queue.
void Devices::DestroyCommandQueue(CommandQueue* queue) {
  if (queue == nullptr) return;
  Host::Get().Dispatch<addon_event::destroy_command_list>(static_cast<command_list*>(queue->immediate()));
  if (DeviceRenderer* r = queue->device()->renderer()) r->ListGone(queue->immediate());
  CheckPrivateData(queue);
  CheckPrivateData(queue->immediate());
  // An equal value means that the list never got a native object of its own, so there is nothing
  // to release.
  if (queue->immediate()->get_native() != queue->get_native())
    for (const auto& [object, refs] : ReleaseNativeCommandList(queue->immediate()->get_native()))
      if (Tracing())
        AddReport("leak\t" + (object.empty() ? ObjectName(queue->immediate()) : object) + "\trefs " +
                  std::to_string(refs));
  Release(queue->device(), queue, &DeviceEntry::queues);
}

// A description that passes DxgiRefusal as it stands: a flip mode with two buffers and one sample.
// The texture fields are filled in order: width, height, layers, levels, format and samples.
swapchain_desc Devices::DefaultSwapchainDesc(uint32_t width, uint32_t height, format format) {
  swapchain_desc desc{};
  desc.back_buffer.type = resource_type::texture_2d;
  desc.back_buffer.texture = {width, height, 1, 1, format, 1};
  desc.back_buffer.heap = memory_heap::gpu_only;
  desc.back_buffer.usage =
      resource_usage::render_target | resource_usage::copy_source | resource_usage::copy_dest;
  desc.back_buffer_count = 2;
  desc.present_mode = static_cast<uint32_t>(present_mode::flip_discard);
  desc.present_flags = 0;
  desc.fullscreen_state = false;
  desc.fullscreen_refresh_rate = 0;
  desc.sync_interval = UINT32_MAX;
  return desc;
}

namespace {

// What DXGI refuses in a swap-chain description; empty when it takes it.
std::string DxgiRefusal(const swapchain_desc& d) {
  // The limits below hinge on this: flip modes need at least two buffers and no multisampling, and
  // tearing is allowed with them alone.
  const bool flip = d.present_mode == static_cast<uint32_t>(present_mode::flip_sequential) ||
                    d.present_mode == static_cast<uint32_t>(present_mode::flip_discard);
  if (flip && d.back_buffer.texture.samples > 1)
    return "flip present mode " + std::to_string(d.present_mode) + " with " +
           std::to_string(d.back_buffer.texture.samples) + " samples";
  if (flip && d.back_buffer_count < 2)
    return "flip present mode " + std::to_string(d.present_mode) + " with " + std::to_string(d.back_buffer_count) +
           (d.back_buffer_count == 1 ? " buffer" : " buffers");
  // Refused for the older present modes, because DXGI permits tearing only with a flip mode.
  if (!flip && (d.present_flags & static_cast<uint32_t>(present_flags::allow_tearing)) != 0)
    return "ALLOW_TEARING with present mode " + std::to_string(d.present_mode);
  return {};
}

// The create_swapchain event. The description lives on the heap in exactly the host's size,
// so that a write past the 72 bytes of an older host is one that ASan sees. True when a
// handler changed it (into `desc`); `space` gets a newer host's colour space field.
bool DispatchCreateSwapchain(device_api api, swapchain_desc* desc, void* hwnd,
                             std::optional<color_space>* space) {
  // A newer host hands over a longer struct whose first part is the old description. The handler
  // is passed that first part by reference and can reach the colour space behind it.
  if (Host::Get().newer_host()) {
    auto sized = std::make_unique<swapchain_desc_with_color_space>();
    sized->base = *desc;
    sized->color_space = color_space::unknown;
    const bool took = Host::Get().Dispatch<addon_event::create_swapchain>(api, sized->base, hwnd);
    // Changes made by a handler that did not accept are dropped, so the caller's description stays
    // as it was.
    if (took) *desc = sized->base;
    *space = took ? sized->color_space : color_space::unknown;
    return took;
  }
  auto sized = std::make_unique<swapchain_desc>(*desc);
  const bool took = Host::Get().Dispatch<addon_event::create_swapchain>(api, *sized, hwnd);
  if (took) *desc = *sized;
  // Empty, not `unknown`: an older host has no such field at all, and the two cases stay apart in
  // the swap chain's record.
  space->reset();
  return took;
}

}  // namespace

// Builds the swap chain from the description the handlers left, not from the game's. The init
// event comes when the buffers and the native object are in place and the chain is registered.
Swapchain* Devices::CreateSwapchain(Device* device, const swapchain_desc& desc, void* hwnd) {
  if (device == nullptr) return nullptr;
  swapchain_desc used = desc;
  std::optional<color_space> space;
  DispatchCreateSwapchain(device->get_api(), &used, hwnd, &space);
  const device_api api = device->get_api();
  if (api == device_api::d3d10 || api == device_api::d3d11 || api == device_api::d3d12) {
    // Checked after the event, so a description that a handler made invalid is refused just as the
    // game's own would be. The game then gets null and no init event follows.
    if (const std::string refusal = DxgiRefusal(used); !refusal.empty()) {
      if (Tracing()) Host::Get().AddTrace("error\t" + ObjectName(device) + "\tcreate_swapchain: " + refusal);
      return nullptr;
    }
  }
  auto owned = std::make_unique<Swapchain>(device, hwnd);
  Swapchain* s = owned.get();
  s->desc_ = used;
  s->desc_color_space_ = space;
  s->fullscreen_ = used.fullscreen_state;
  MakeBackBuffers(s, &s->back_buffers_, used);
  s->set_native(NewNativeSwapchain(device->get_api(), hwnd));
  if (Adopt(device, std::move(owned), &DeviceEntry::swapchains) == nullptr) return nullptr;
  // False says that this is a new swap chain; ResizeSwapchain raises the same event with true.
  Host::Get().Dispatch<addon_event::init_swapchain>(static_cast<swapchain*>(s), false);
  return s;
}

// A resize is a destroy and a create of the buffers with the swap chain kept. Handlers get the
// destroy event while the old buffers still exist, may change the new description, and get the
// init event when the new buffers do.
void Devices::ResizeSwapchain(Swapchain* s, uint32_t width, uint32_t height, format format,
                              uint32_t buffer_count) {
  if (s == nullptr) return;
  Host::Get().Dispatch<addon_event::destroy_swapchain>(static_cast<swapchain*>(s), true);
  DropBackBuffers(s, &s->back_buffers_);
  swapchain_desc desc = s->desc_;
  desc.back_buffer.texture.width = width;
  desc.back_buffer.texture.height = height;
  // An unknown format or a count of 0 keeps the present value. Width and height have no such rule
  // here and are used as given.
  if (format != reshade::api::format::unknown) desc.back_buffer.texture.format = format;
  if (buffer_count != 0) desc.back_buffer_count = buffer_count;
  DispatchCreateSwapchain(s->device()->get_api(), &desc, s->hwnd_, &s->desc_color_space_);
  s->desc_ = desc;
  // The new buffers start again at the first one; an old index could lie past the end of a smaller
  // set.
  s->current_ = 0;
  MakeBackBuffers(s, &s->back_buffers_, desc);
  Host::Get().Dispatch<addon_event::init_swapchain>(static_cast<swapchain*>(s), true);
}

namespace {
// A native value of 0 finds nothing. Otherwise swap chains that have no native object would match
// it.
Swapchain* FindSwapchainOfNative(uint64_t native) {
  if (native == 0) return nullptr;
  std::lock_guard lock(Objects().mutex);
  for (auto& e : Objects().devices)
    for (auto& s : e->swapchains)
      if (s->get_native() == native) return s.get();
  return nullptr;
}
}  // namespace

Swapchain* Devices::SwapchainOfNative(uint64_t native) { return FindSwapchainOfNative(native); }

// Leaves the output untouched when no swap chain has this native object.
bool Devices::NativeSwapchainDesc(uint64_t native, swapchain_desc* desc) {
  Swapchain* s = SwapchainOfNative(native);
  if (s == nullptr) return false;
  *desc = s->desc_;
  return true;
}

// The resize as seen from the native interface. No events are raised here, unlike in
// ResizeSwapchain, and 0 for width, height or count keeps the present value. The flags are
// replaced in every case.
bool Devices::NativeResizeBuffers(uint64_t native, uint32_t count, uint32_t width, uint32_t height, format format,
                                  uint32_t flags) {
  Swapchain* s = SwapchainOfNative(native);
  if (s == nullptr) return false;
  DropBackBuffers(s, &s->back_buffers_);
  swapchain_desc& desc = s->desc_;
  if (width != 0) desc.back_buffer.texture.width = width;
  if (height != 0) desc.back_buffer.texture.height = height;
  if (format != reshade::api::format::unknown) desc.back_buffer.texture.format = format;
  if (count != 0) desc.back_buffer_count = count;
  desc.present_flags = flags;
  s->current_ = 0;
  MakeBackBuffers(s, &s->back_buffers_, desc);
  return true;
}

// Takes down the runtimes on this swap chain first, since they point to it, and then the chain,
// with its destroy event raised while the buffers still exist.
void Devices::DestroySwapchain(Swapchain* s) {
  if (s == nullptr) return;
  std::vector<EffectRuntime*> runtimes;
  {
    // Collected under the lock and destroyed outside it, because DestroyEffectRuntime takes the
    // same lock to remove its entry.
    std::lock_guard lock(Objects().mutex);
    if (DeviceEntry* e = Objects().Entry(s->device()))
      for (auto& r : e->runtimes)
        if (r->swapchain() == s) runtimes.push_back(r.get());
  }
  for (auto it = runtimes.rbegin(); it != runtimes.rend(); ++it) DestroyEffectRuntime(*it);
  Host::Get().Dispatch<addon_event::destroy_swapchain>(static_cast<swapchain*>(s), false);
  CheckPrivateData(s);
  DropBackBuffers(s, &s->back_buffers_);
  // The name is taken before the native object is released, as an unnamed swap chain prints as its
  // native value.
  const std::string name = ObjectName(s);
  if (const long kept = ReleaseNativeSwapchain(s->get_native()); kept > 0 && Tracing())
    AddReport("leak\t" + name + "\tnative references +" + std::to_string(kept));
  // From here on a lookup by the old native value no longer finds this swap chain.
  s->set_native(0);
  Release(s->device(), s, &DeviceEntry::swapchains);
}

namespace {
// Set by the program before a script runs, so presents read it without a lock.
std::function<void(Swapchain*)>& ThePresentWatch() {
  static std::function<void(Swapchain*)> watch;
  return watch;
}
}  // namespace

void Devices::WatchPresents(std::function<void(Swapchain*)> watch) {
  ThePresentWatch() = std::move(watch);
}

// One frame's end, in order: the game's lists are submitted, handlers run, what they recorded on
// the queue's immediate list is submitted, the back buffer's state is checked, the watcher sees
// the frame, and the index moves on.
void Devices::Present(CommandQueue* queue, Swapchain* s) {
  if (s == nullptr) return;
  DeviceRenderer* renderer = s->device()->renderer();
  if (renderer != nullptr) {
    // The pointers are copied so that the registry's lock is not held while the renderer works.
    std::vector<CommandList*> lists;
    {
      std::lock_guard lock(Objects().mutex);
      if (DeviceEntry* e = Objects().Entry(s->device()))
        for (auto& l : e->lists) lists.push_back(l.get());
    }
    for (CommandList* l : lists) renderer->Submit(l);
  }
  Host::Get().Dispatch<addon_event::present>(
      static_cast<command_queue*>(queue), static_cast<swapchain*>(s), static_cast<const rect*>(nullptr),
      static_cast<const rect*>(nullptr), 0u, static_cast<const rect*>(nullptr));
  // After the event, because handlers draw on the immediate list during it. Submitting earlier
  // would leave their work out of this frame.
  if (renderer != nullptr && queue != nullptr) renderer->Submit(queue->immediate());
  // Handlers may move the back buffer to another state as long as they have moved it back by now.
  if (s->current_ < s->back_buffers_.size()) s->device()->CheckPresent(s->back_buffers_[s->current_]);
  if (queue != nullptr) queue->immediate()->ResetBindings();
  if (const auto& watch = ThePresentWatch(); watch) watch(s);
  // Moved last, so handlers, the state check and the watcher see the index of the frame being
  // presented. With two buffers it goes 0, 1, 0; with none the division is avoided.
  if (!s->back_buffers_.empty())
    s->current_ = (s->current_ + 1) % static_cast<uint32_t>(s->back_buffers_.size());
}

// A handler that returns true blocks the change: the state stays as it was and the game is told
// that it failed.
bool Devices::SetFullscreenState(Swapchain* s, bool fullscreen, void* hmonitor) {
  if (s == nullptr) return false;
  if (Host::Get().Dispatch<addon_event::set_fullscreen_state>(static_cast<swapchain*>(s), fullscreen,
                                                              hmonitor))
    return false;
  s->fullscreen_ = fullscreen;
  return true;
}

// The runtime shares the native object of its swap chain, so the two print alike until the runtime
// has its own name.
EffectRuntime* Devices::CreateEffectRuntime(Swapchain* s) {
  if (s == nullptr) return nullptr;
  auto runtime = std::make_unique<EffectRuntime>(s);
  runtime->set_native(s->get_native());
  EffectRuntime* raw = Adopt(s->device(), std::move(runtime), &DeviceEntry::runtimes);
  if (raw != nullptr)
    Host::Get().Dispatch<addon_event::init_effect_runtime>(static_cast<effect_runtime*>(raw));
  return raw;
}

void Devices::DestroyEffectRuntime(EffectRuntime* runtime) {
  if (runtime == nullptr) return;
  Host::Get().Dispatch<addon_event::destroy_effect_runtime>(static_cast<effect_runtime*>(runtime));
  CheckPrivateData(runtime);
  Release(runtime->swapchain()->device(), runtime, &DeviceEntry::runtimes);
}

// Handlers are given copies to change, so the game's description and data stay as they were. The
// copies replace the originals only when the event returns true, and the init event describes what
// was really used.
resource Devices::CreateResource(Device* device, const resource_desc& desc,
                                 const subresource_data* initial_data, resource_usage initial_state) {
  if (device == nullptr) return {0};
  resource_desc changed_desc = desc;
  // The handlers get the whole array, writable: one entry per subresource.
  std::vector<subresource_data> changed_data;
  // Sized from the game's description, before a handler can change it, since that is how many
  // entries the game supplied.
  if (initial_data != nullptr) changed_data.assign(initial_data, initial_data + SubresourceCount(desc));
  const resource_desc* use_desc = &desc;
  const subresource_data* use_data = initial_data;
  if (Host::Get().Dispatch<addon_event::create_resource>(
          static_cast<reshade::api::device*>(device), changed_desc,
          initial_data != nullptr ? changed_data.data() : nullptr, initial_state)) {
    use_desc = &changed_desc;
    if (initial_data != nullptr) use_data = changed_data.data();
  }
  resource r{0};
  {
    // The guard covers the device call alone. It has ended by the init event, so resources a
    // handler makes there are traced and counted as the add-on's.
    GameCall game;
    // A failed creation returns without an init event, so handlers do not see a resource that does
    // not exist.
    if (!device->create_resource(*use_desc, use_data, initial_state, &r)) return {0};
  }
  Host::Get().Dispatch<addon_event::init_resource>(static_cast<reshade::api::device*>(device), *use_desc,
                                                   use_data, initial_state, r);
  return r;
}

void Devices::DestroyResource(Device* device, resource resource) {
  if (device == nullptr) return;
  // The event comes before the removal, so a handler can still query the resource it is losing.
  Host::Get().Dispatch<addon_event::destroy_resource>(static_cast<reshade::api::device*>(device), resource);
  GameCall game;
  device->destroy_resource(resource);
}

resource_view Devices::CreateResourceView(Device* device, resource resource, resource_usage usage,
                                          const resource_view_desc& desc) {
  if (device == nullptr) return {0};
  resource_view_desc changed = desc;
  // Refers to the changed copy or to the game's own description. Both outlive the function's uses
  // of it, so no third copy is needed.
  const resource_view_desc& used = Host::Get().Dispatch<addon_event::create_resource_view>(
                                       static_cast<reshade::api::device*>(device), resource, usage, changed)
                                       ? changed
                                       : desc;
  resource_view v{0};
  {
    GameCall game;
    if (!device->create_resource_view(resource, usage, used, &v)) return {0};
  }
  Host::Get().Dispatch<addon_event::init_resource_view>(static_cast<reshade::api::device*>(device), resource,
                                                        usage, used, v);
  return v;
}

void Devices::DestroyResourceView(Device* device, resource_view view) {
  if (device == nullptr) return;
  // Raised outside the GameCall that follows, so device calls a handler makes here count as the
  // add-on's.
  Host::Get().Dispatch<addon_event::destroy_resource_view>(static_cast<reshade::api::device*>(device), view);
  GameCall game;
  device->destroy_resource_view(view);
}

pipeline Devices::CreatePipeline(Device* device, pipeline_layout layout, uint32_t count,
                                 const pipeline_subobject* subobjects) {
  if (device == nullptr) return {0};
  // A null array gives an empty copy whatever the count is, so null is not read here. The copy
  // holds the subobject structs; the data they point to is still the game's.
  std::vector<pipeline_subobject> changed(subobjects, subobjects + (subobjects != nullptr ? count : 0));
  const pipeline_subobject* used = subobjects;
  if (Host::Get().Dispatch<addon_event::create_pipeline>(static_cast<reshade::api::device*>(device), layout,
                                                         count, changed.data()))
    used = changed.data();
  pipeline p{0};
  {
    GameCall game;
    if (!device->create_pipeline(layout, count, used, &p)) return {0};
  }
  // Passes the subobjects that were used, so a handler that changed them in the create event sees
  // its own version here.
  Host::Get().Dispatch<addon_event::init_pipeline>(static_cast<reshade::api::device*>(device), layout, count,
                                                   used, p);
  return p;
}

void Devices::DestroyPipeline(Device* device, pipeline pipeline) {
  if (device == nullptr) return;
  Host::Get().Dispatch<addon_event::destroy_pipeline>(static_cast<reshade::api::device*>(device), pipeline);
  GameCall game;
  device->destroy_pipeline(pipeline);
}

pipeline_layout Devices::CreatePipelineLayout(Device* device, uint32_t count,
                                              const pipeline_layout_param* params) {
  if (device == nullptr) return {0};
  std::vector<pipeline_layout_param> copy(params, params + (params != nullptr ? count : 0));
  // The count and the pointer are both variables for the event to change, so a handler can add
  // parameters by pointing to an array of its own. That array has to last until the init event is
  // done.
  uint32_t changed_count = count;
  pipeline_layout_param* changed_params = copy.data();
  uint32_t used_count = count;
  const pipeline_layout_param* used = params;
  if (Host::Get().Dispatch<addon_event::create_pipeline_layout>(static_cast<reshade::api::device*>(device),
                                                                changed_count, changed_params)) {
    used_count = changed_count;
    used = changed_params;
  }
  pipeline_layout l{0};
  {
    GameCall game;
    if (!device->create_pipeline_layout(used_count, used, &l)) return {0};
  }
  Host::Get().Dispatch<addon_event::init_pipeline_layout>(static_cast<reshade::api::device*>(device),
                                                          used_count, used, l);
  return l;
}

void Devices::DestroyPipelineLayout(Device* device, pipeline_layout layout) {
  if (device == nullptr) return;
  // As with the other objects, the handlers hear of it while the layout still exists, and then the
  // device removes it.
  Host::Get().Dispatch<addon_event::destroy_pipeline_layout>(static_cast<reshade::api::device*>(device),
                                                             layout);
  GameCall game;
  device->destroy_pipeline_layout(layout);
}

// A handler that returns true takes the update over: the device's tables stay unchanged and the
// result is false.
bool Devices::UpdateDescriptorTables(Device* device, uint32_t count, const descriptor_table_update* updates) {
  if (device == nullptr) return false;
  if (Host::Get().Dispatch<addon_event::update_descriptor_tables>(static_cast<reshade::api::device*>(device),
                                                                  count, updates))
    return false;
  GameCall game;
  device->update_descriptor_tables(count, updates);
  return true;
}

bool Devices::CopyDescriptorTables(Device* device, uint32_t count, const descriptor_table_copy* copies) {
  if (device == nullptr) return false;
  // The same rule for copies: true from a handler means that nothing is copied here.
  if (Host::Get().Dispatch<addon_event::copy_descriptor_tables>(static_cast<reshade::api::device*>(device), count,
                                                                copies))
    return false;
  GameCall game;
  device->copy_descriptor_tables(count, copies);
  return true;
}

// The number of entries in an array of initial data: levels times layers. A buffer has one, and
// the depth of a 3D texture does not multiply, since each level is a single subresource.
uint32_t SubresourceCount(const resource_desc& desc) {
  if (desc.type == resource_type::buffer || desc.type == resource_type::unknown) return 1;
  uint32_t levels = desc.texture.levels;
  if (levels == 0) {
    // Zero levels stands for the full chain, counted by halving the larger side: 256 by 64 gives
    // 256, 128, and so on down to 1, which is 9 levels. With 6 layers that makes 54 subresources.
    uint32_t size = std::max(desc.texture.width, desc.texture.height);
    for (levels = 1; size > 1; size >>= 1) ++levels;
  }
  const uint32_t layers = desc.type == resource_type::texture_3d ? 1u : std::max<uint32_t>(1, desc.texture.depth_or_layers);
  return levels * layers;
}

void EffectRuntime::set_color_space(reshade::api::color_space value) {
  // The value is stored in either case; tracing just decides whether a line is written.
  color_space_ = value;
  // A runtime shares its swap chain's native object; until it has a name of its own it
  // prints as its address, which the script names once the runtime is made.
  const std::string who = name().empty() ? Hex(reinterpret_cast<uintptr_t>(this), 16) : name();
  if (Devices::Tracing()) Host::Get().AddTrace("space\t" + who + "\t" + words::ColorSpaceText(value));
}

// Called with a native swap chain and DXGI's own number, and used for the trace alone: nothing is
// stored. The line has the same form as the one from EffectRuntime::set_color_space.
void Devices::NativeColorSpaceSet(uint64_t native, uint32_t dxgi_color_space) {
  if (!Tracing() || native == 0) return;
  std::string name;
  {
    // The name is copied under the lock and the trace is written after it is released. A native
    // value that no swap chain has gives no line.
    std::lock_guard lock(Objects().mutex);
    for (auto& e : Objects().devices)
      for (auto& s : e->swapchains)
        if (s->get_native() == native) name = ObjectName(s.get());
  }
  if (name.empty()) return;
  // DXGI's numbers of the colour spaces the host names; others print as numbers.
  std::string text;
  switch (dxgi_color_space) {
    case 0:
      text = words::ColorSpaceText(color_space::srgb_nonlinear);
      break;
    case 1:
      text = words::ColorSpaceText(color_space::extended_srgb_linear);
      break;
    case 12:
      text = words::ColorSpaceText(color_space::hdr10_st2084);
      break;
    case 17:
      text = words::ColorSpaceText(color_space::hdr10_hlg);
      break;
    default:
      text = "dxgi " + std::to_string(dxgi_color_space);
  }
  Host::Get().AddTrace("space\t" + name + "\t" + text);
}

// The list is a snapshot. The pointers are not owned by the caller and end with their devices.
std::vector<Device*> Devices::All() {
  std::lock_guard lock(Objects().mutex);
  std::vector<Device*> out;
  for (auto& e : Objects().devices) out.push_back(e->device.get());
  return out;
}

// The order of event and bind depends on the interface. Outside Vulkan the bind is made first and
// the handlers hear of it afterwards. On Vulkan they hear first, and the bind then uses the array
// as they left it.
void Devices::IssueRenderTargetBind(CommandList* cmd_list, uint32_t count, const resource_view* rtvs,
                                    resource_view dsv) {
  command_list* list = cmd_list;
  if (cmd_list->device()->get_api() != device_api::vulkan) {
    {
      GameCall game;
      cmd_list->bind_render_targets_and_depth_stencil(count, rtvs, dsv);
    }
    Host::Get().Dispatch<addon_event::bind_render_targets_and_depth_stencil>(list, count, rtvs, dsv);
    return;
  }
  // The host's own copy: handlers may write to it, never to the game's array.
  resource_view few[8];
  std::vector<resource_view> many;
  const resource_view* bound = rtvs;
  // Up to eight views are copied on the stack, so a usual bind needs no heap allocation; longer
  // arrays go to the vector. A null array stays null.
  if (rtvs != nullptr && count <= 8) {
    std::copy(rtvs, rtvs + count, few);
    bound = few;
  } else if (rtvs != nullptr) {
    many.assign(rtvs, rtvs + count);
    bound = many.data();
  }
  Host::Get().Dispatch<addon_event::bind_render_targets_and_depth_stencil>(list, count, bound, dsv);
  // Begun after the event, so that binds made by the handlers are recorded as the add-on's and
  // this one as the game's.
  GameCall game;
  cmd_list->bind_render_targets_and_depth_stencil(count, bound, dsv);
}

// Throws everything away between runs without raising events or reporting leaks, unlike
// DestroyDevice.
void Devices::Reset() {
  SharedHandles::Clear();
  std::vector<std::unique_ptr<DeviceEntry>> gone;
  {
    std::lock_guard lock(Objects().mutex);
    // The entries are moved out under the lock and destroyed outside it, so destructors that reach
    // the registry do not wait for a lock this thread holds.
    gone.swap(Objects().devices);
  }
  // Children first: their destructors may still look at the device.
  for (auto& e : gone) {
    e->runtimes.clear();
    e->swapchains.clear();
    e->queues.clear();
    e->lists.clear();
  }
  // Starting over at 0x100 makes the next run give out the same numbers. The names have to go with
  // them, or an old name would show up on a new object that reuses the number.
  next_handle.store(0x100, std::memory_order_relaxed);
  Names::Clear();
  // Called for its side effect: the lines collected so far are dropped, so they do not appear in
  // the next run's report.
  TakeReport();
  SetTracing(false);
}

}  // namespace talvex::sim
