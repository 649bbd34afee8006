/*
 * Runs a text script against the simulated host in two phases. Parse splits each line into a
 * Command and lets State::Checker try its words, numbers and names, keeping parsed layout
 * parameters, texels and shader bytes in State on the way. Run then walks the same commands, turns
 * names into live objects and calls Devices, the platform hooks or the ImGui recorder, writing
 * trace lines as it goes. Run dereferences results that the checker has already tried, so it needs
 * a Parse that returned true. Finish destroys what the script left alive.
 */
#include "sim/host/script.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "sim/host/crc32.h"
#include "sim/host/devices.h"
#include "sim/process/natives.h"
#include "sim/host/imgui_recorder.h"
#include "sim/host/render_hook.h"
#include "sim/host/texels.h"
#include "sim/host/trace_text.h"
#include "sim/host/words.h"

namespace talvex::sim {

using namespace reshade::api;
using reshade::addon_event;

namespace {

// The checker's Declared and the runner's Live share these kinds, so a relation such as "a back
// buffer belongs to its swap chain" is tested the same way in both phases. Windows and monitors
// are declared names only; Run does not keep them among its live objects.
enum class Kind {
  device,
  queue,
  cmdlist,
  swapchain,
  back_buffer,
  runtime,
  resource,
  view,
  sampler,
  layout,
  pipeline,
  table,
  window,
  monitor
};

// The words go into the checker's messages, as in "x is a view, not a resource or back buffer".
const char* KindText(Kind k) {
  switch (k) {
    case Kind::device:
      return "device";
    case Kind::queue:
      return "queue";
    case Kind::cmdlist:
      return "command list";
    case Kind::swapchain:
      return "swap chain";
    case Kind::back_buffer:
      return "back buffer";
    case Kind::runtime:
      return "runtime";
    case Kind::resource:
      return "resource";
    case Kind::view:
      return "view";
    case Kind::sampler:
      return "sampler";
    case Kind::layout:
      return "layout";
    case Kind::pipeline:
      return "pipeline";
    case Kind::table:
      return "descriptor table";
    case Kind::window:
      return "window";
    case Kind::monitor:
      return "monitor";
  }
  return "object";
}

// One script line after splitting. The checker and Run both index args without testing the size
// again, so the word counts of ArityOf must hold before either sees a command.
struct Command {
  int line = 0;
  std::string text;   // the line without its comment
  std::string shown;  // for "imgui ignored"
  std::string op;
  std::vector<std::string> args;              // positional words
  std::map<std::string, std::string> options;  // KEY=VALUE words
  std::string rest;                           // click: the words after the command, joined
};

// One parsed layout parameter, with storage for its ranges.
struct Param {
  pipeline_layout_param param{};
  // For a table, the pointer inside param stays unset until Run aims it at the ranges of its own
  // copy. A pointer stored here earlier would still show the old vector after a Param is copied.
  std::vector<descriptor_range> ranges;
};

// A name as the checker sees it.
struct Declared {
  Kind kind = Kind::device;
  std::string device;  // the device it belongs to (itself for a device)
  std::string owner;   // swap chain of a back buffer or runtime; layout of a table
  // A resize needs the old count to drop exactly the names NAME.0 to NAME.(count - 1) before it
  // declares the new ones.
  int buffers = 0;     // swap chain: its back buffers
  bool compute = false;
  bool render = false;  // a device that draws; the objects of one
};

Declared Decl(Kind kind, std::string device, std::string owner = "") {
  Declared d;
  d.kind = kind;
  d.device = std::move(device);
  d.owner = std::move(owner);
  return d;
}

// A live object as the runner sees it.
struct Live {
  // Objects with a host class of their own are reached through object and keep handle 0; the kinds
  // known by handle leave object null. A handle of 0 on the latter means that creation failed, and
  // Destroy then skips them.
  Kind kind = Kind::device;
  Device* device = nullptr;
  void* object = nullptr;  // the host object of devices, queues, lists, swap chains, runtimes
  uint64_t handle = 0;     // the handle of resources, views, samplers, layouts, pipelines, tables
  // What it names depends on the kind: the window of a swap chain, the swap chain of a back buffer
  // or runtime, the layout of a table.
  std::string owner;
  // Set for a pipeline with cs=, and read by bind to choose the stages when the line gives none.
  bool compute = false;
  int order = 0;  // creation order
};

Live Obj(Kind kind, Device* device, void* object = nullptr) {
  Live l;
  l.kind = kind;
  l.device = device;
  l.object = object;
  return l;
}

// Blanks of any length separate words and none comes out empty. Callers replace ':' or ',' by a
// blank first and split the result, so an empty field between two separators vanishes and shows up
// as a wrong field count.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream s(line);
  std::string w;
  while (s >> w) words.push_back(w);
  return words;
}

// The items of a comma-separated list; empty items are dropped.
std::vector<std::string> Commas(const std::string& text) {
  std::vector<std::string> items;
  // The loop condition allows at to equal the size, where the search finds nothing and an empty
  // item is dropped. For "a,,b" the items start at 0, 2 and 3; the middle one is empty, so the
  // result is a and b.
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find(',', at), text.size());
    if (end > at) items.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return items;
}

// The characters ':', '+', ',' and '=' are left out because the commands use them as separators:
// buffer:256:64 can then be cut without ambiguity. The dot is allowed. The cast keeps isalnum
// defined for bytes above 127, which may be negative as char.
bool IsName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

// Parses KIND:STAGES:... into one parameter, where KIND is constants, push or table. On failure it
// returns nullopt and puts the whole message in *why, which must not be null. The stages are read
// once and given to each range of the parameter.
std::optional<Param> ParseParam(const std::string& text, std::string* why) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    // Unlike Split, this cut keeps empty pieces, so "a::b" has three parts and the position of a
    // field stays fixed. There is always at least one part, which makes parts[0] valid before the
    // size is tested.
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Numbers parse as 64-bit values and are refused above UINT32_MAX, because the descriptor fields
  // are 32 bits wide and the cast would otherwise drop the upper bits.
  auto number = [&](const std::string& w, uint32_t* out) {
    auto n = words::Number(w);
    if (!n || *n > UINT32_MAX) {
      *why = "bad number: " + w;
      return false;
    }
    *out = static_cast<uint32_t>(*n);
    return true;
  };
  Param p;
  const std::string& kind = parts[0];
  if (parts.size() < 2) {
    *why = "bad layout parameter: " + text;
    return std::nullopt;
  }
  auto stages = words::ShaderStages(parts[1]);
  if (!stages) {
    *why = "unknown shader stages: " + parts[1];
    return std::nullopt;
  }
  if (kind == "constants") {
    if (parts.size() != 5) {
      *why = "constants takes STAGES:BINDING:SPACE:COUNT: " + text;
      return std::nullopt;
    }
    constant_range& c = p.param.push_constants;
    p.param.type = pipeline_layout_param_type::push_constants;
    c.visibility = *stages;
    if (!number(parts[2], &c.binding) || !number(parts[3], &c.dx_register_space) || !number(parts[4], &c.count))
      return std::nullopt;
    // The script has one number for both: the register index is taken to be the binding. The
    // ranges of push and table parameters follow the same rule.
    c.dx_register_index = c.binding;
    return p;
  }
  // TYPE:BINDING:SPACE:COUNT, then more ranges after '+' (tables only).
  std::string ranges = text.substr(kind.size() + parts[1].size() + 2 > text.size() ? text.size()
                                                                                     : kind.size() + parts[1].size() + 2);
  // What is left after KIND and STAGES is cut at each '+'. From table:STAGES:T:0:0:4+T:1:0:2 the
  // pieces are T:0:0:4 and T:1:0:2. The last piece has no '+' after it, which ends the loop after
  // it has been stored.
  std::vector<std::string> each;
  start = 0;
  for (;;) {
    size_t plus = ranges.find('+', start);
    each.push_back(ranges.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  if (kind != "table" && kind != "push") {
    *why = "unknown layout parameter: " + text;
    return std::nullopt;
  }
  if (kind == "push" && each.size() != 1) {
    *why = "push takes one range: " + text;
    return std::nullopt;
  }
  for (const std::string& r : each) {
    // Split drops empty fields, so T::0:4 yields three fields and fails the count of four below
    // instead of being read with its numbers shifted.
    std::vector<std::string> f = Split([&] {
      std::string t = r;
      std::replace(t.begin(), t.end(), ':', ' ');
      return t;
    }());
    if (f.size() != 4) {
      *why = "a range is TYPE:BINDING:SPACE:COUNT: " + r;
      return std::nullopt;
    }
    descriptor_range d{};
    auto type = words::DescriptorType(f[0]);
    if (!type) {
      *why = "unknown descriptor type: " + f[0];
      return std::nullopt;
    }
    d.type = *type;
    d.visibility = *stages;
    d.array_size = 1;
    if (!number(f[1], &d.binding) || !number(f[2], &d.dx_register_space) || !number(f[3], &d.count))
      return std::nullopt;
    d.dx_register_index = d.binding;
    p.ranges.push_back(d);
  }
  if (kind == "push") {
    p.param.type = pipeline_layout_param_type::push_descriptors;
    // Pushed descriptors hold their one range by value inside the parameter, so the vector is not
    // needed any more and is emptied. Only a table keeps its ranges there.
    p.param.push_descriptors = p.ranges[0];
    p.ranges.clear();
  } else {
    p.param.type = pipeline_layout_param_type::descriptor_table;
  }
  return p;
}

// The TYPE word of drawindirect: an indirect_command name, or its number.
std::optional<indirect_command> IndirectType(const std::string& text) {
  // Names are tried before numbers. A number needs only to fit 32 bits, so a script can also send
  // a command type that has no name here.
  static const std::map<std::string, indirect_command> names = {
      {"unknown", indirect_command::unknown},        {"draw", indirect_command::draw},
      {"draw_indexed", indirect_command::draw_indexed}, {"dispatch", indirect_command::dispatch},
      {"dispatch_mesh", indirect_command::dispatch_mesh}, {"dispatch_rays", indirect_command::dispatch_rays}};
  if (auto it = names.find(text); it != names.end()) return it->second;
  if (auto n = words::Number(text); n && *n <= UINT32_MAX) return static_cast<indirect_command>(*n);
  return std::nullopt;
}

// N comma-separated 32-bit integers, negative ones too.
template <size_t N>
std::optional<std::array<int32_t, N>> SignedList(const std::string& text) {
  // Empty text gives nullopt for two or more items, since the first comma is missing. Run relies
  // on this: an absent rect= or box option is passed in as empty text and comes back as "not
  // given".
  std::array<int32_t, N> r{};
  size_t at = 0;
  for (size_t i = 0; i < N; ++i) {
    // Each item but the last must end at a comma; the last one takes the rest of the text.
    const size_t end = i + 1 < N ? text.find(',', at) : text.size();
    if (end == std::string::npos) return std::nullopt;
    std::string part = text.substr(at, end - at);
    // The sign is taken off first and the digits are read as an unsigned number. "-5,7" gives -5
    // from the digits 5 with the sign set, then 7.
    const bool negative = !part.empty() && part[0] == '-';
    if (negative) part.erase(0, 1);
    auto n = words::Number(part);
    if (part.empty() || !n || *n > (negative ? 0x80000000ull : 0x7fffffffull)) return std::nullopt;
    // The negation happens in 64 bits: -2147483648 is allowed, but its digits alone, 2147483648,
    // do not fit an int32_t.
    r[i] = static_cast<int32_t>(negative ? -static_cast<int64_t>(*n) : static_cast<int64_t>(*n));
    at = end + 1;
  }
  return r;
}

// rect=LEFT,TOP,RIGHT,BOTTOM.
std::optional<std::array<int32_t, 4>> WindowRect(const std::string& text) { return SignedList<4>(text); }

// box=LEFT,TOP,FRONT,RIGHT,BOTTOM,BACK.
std::optional<subresource_box> BoxOption(const std::string& text) {
  // The six numbers fill the box in the order written. Absent text ends as nullopt, which the copy
  // commands of Run turn into a null box pointer.
  const auto v = SignedList<6>(text);
  if (!v) return std::nullopt;
  return subresource_box{(*v)[0], (*v)[1], (*v)[2], (*v)[3], (*v)[4], (*v)[5]};
}

// The options each command takes.
const std::map<std::string, std::set<std::string>>& OptionsOf() {
  // A command missing from this table takes no options, so any KEY=VALUE word on its line is an
  // error. The exceptions are set, click and states, whose words with '=' Parse keeps as
  // positional ones. An option that Check or Run reads must be listed here, or scripts cannot give
  // it.
  static const std::map<std::string, std::set<std::string>> options = {
      {"device", {"version", "feature_level", "context1", "fail", "without"}},
      {"display", {"peak"}},
      {"window", {"class", "style", "exstyle", "rect", "width", "height", "client"}},
      {"swapchain",
       {"width", "height", "format", "buffers", "present_mode", "flags", "samples", "fullscreen", "window"}},
      {"resource", {"size", "usage", "width", "height", "format", "levels", "layers", "samples", "flags", "data"}},
      {"view", {"format"}},
      {"pipeline", {"layout", "vs", "ps", "cs", "raygen", "rt"}},
      {"vbuffer", {"first"}},
      {"bind", {"stages"}},
      {"targets", {"dsv"}},
      {"beginpass", {"dsv"}},
      {"resize", {"format", "buffers"}},
      {"resolve", {"format"}},
      {"copyregion", {"srcsub", "srcbox", "dstsub", "dstbox", "filter"}},
      {"copybt", {"offset", "row", "slice", "sub", "box"}},
      {"copytb", {"offset", "row", "slice", "sub", "box"}},
      {"monitor", {"rect"}},
  };
  return options;
}

// Positional word counts: at least, at most (-1: any number).
const std::map<std::string, std::pair<int, int>>& ArityOf() {
  // This is also the list of known commands: Parse refuses an operation that has no entry. The
  // counts leave out the command word and the options. A new command needs an entry here, a branch
  // in Check for its words and one in Run, which silently passes over an operation it has no
  // branch for.
  static const std::map<std::string, std::pair<int, int>> arity = {
      {"device", {2, 3}},     {"window", {1, 1}},     {"queue", {2, 2}},      {"cmdlist", {2, 2}},   {"display", {0, 1}},
      {"swapchain", {2, 2}},  {"runtime", {2, 2}},    {"resource", {3, 3}},  {"view", {4, 4}},
      {"sampler", {2, 2}},    {"layout", {2, -1}},    {"pipeline", {2, 2}},  {"tables", {4, -1}},
      {"write", {3, 3}},      {"destroy", {1, 1}},    {"bind", {2, 2}},      {"targets", {1, -1}},
      {"bindtables", {4, -1}}, {"push", {6, -1}},     {"viewport", {5, 5}},  {"vbuffer", {2, -1}},
      {"ibuffer", {2, 2}},    {"draw", {2, 5}},       {"drawindexed", {2, 6}}, {"dispatch", {4, 4}},
      {"clear", {6, 6}},      {"copy", {3, 3}},       {"resolve", {3, 3}},   {"barrier", {4, 4}},
      {"beginpass", {1, -1}}, {"endpass", {1, 1}},    {"present", {2, 2}},   {"resize", {3, 3}},
      {"fullscreen", {2, 2}}, {"overlay", {0, 0}},    {"set", {1, 1}},       {"click", {1, -1}},
      {"preset", {1, 1}},     {"scissors", {2, -1}},  {"read", {3, 5}},
      // Command-list state: viewports from FIRST, a reset, and the state lines that the
      // framework fixture answers.
      {"viewports", {2, -1}}, {"reset", {1, 1}},      {"states", {2, -1}},   {"pushdesc", {7, -1}},
      {"capture", {2, 2}},    {"apply", {2, 2}},     {"bound", {2, 2}},
      // Indirect and mesh commands.
      {"drawindirect", {6, 6}}, {"dispatchmesh", {4, 4}},
      // Region and buffer-texture copies.
      {"copyregion", {3, 3}}, {"copybt", {3, 3}},  {"copytb", {3, 3}},
      // The simulated windows and the module's unload.
      {"monitor", {1, 1}},    {"foreground", {1, 1}}, {"minimize", {1, 1}},  {"restore", {1, 1}},
      {"message", {4, 4}},    {"subclass", {1, 1}},   {"unload", {0, 0}},   {"closewindow", {1, 1}},
  };
  return arity;
}

}  // namespace

// The first members are filled by Parse and read by Run; those under the run-time mark change
// while commands execute and are not reset by a second Run.
struct Script::State {
  bool render_all = false;  // every Direct3D 12 and 11 device draws
  std::vector<Command> commands;
  // The key is the line number that the Command carries too, which is how Run finds the texels
  // that belong to its resource line.
  std::map<int, std::vector<uint8_t>> data;  // line to a resource's initial texels
  // Two pipelines with the same word share one copy of the bytes. Run hands out pointers into
  // these vectors, so the entries must not change while a pipeline is being created.
  std::map<std::string, std::vector<uint8_t>> code;  // CODE word to bytes
  std::map<int, Param> params;                       // (line * 64 + index) to a parsed parameter

  // Run time.
  std::map<std::string, Live> live;
  // Window names lead to their handles here and not through live. Destroy looks at this difference
  // to tell a window from a host object.
  std::map<std::string, uint64_t> windows;
  std::vector<uint64_t> closed_windows;  // handles a new window takes first, oldest first
  // Only a counter: it makes the handle of the next monitor.
  int monitors = 0;
  std::set<std::string> failed;  // swap chains that were not made, and what hangs on them
  int order = 0;
  EffectRuntime* runtime = nullptr;  // the newest effect runtime, for overlay frames
  int overlay_frames = 0;
  // The recorder keeps its errors until it is reset, so this count marks how many were traced
  // already and lets each overlay frame add only the new ones.
  size_t imgui_errors_seen = 0;

  // ---- checking ----
  struct Checker {
    // Follows a script without running it: names holds what would exist at the current line, so a
    // use before creation or after destroy is reported with its line number.
    State* state;
    std::string dir;
    std::map<std::string, Declared> names;
    std::vector<std::string>* errors;
    bool ok = true;
    int line = 0;

    // Returns void so that Check can write "return Fail(...)" and stop at a line's first error.
    // The flag ok is not set back, so one bad line fails the whole Parse while the later lines are
    // still checked.
    void Fail(const std::string& text) {
      errors->push_back("script\t" + std::to_string(line) + "\t" + text);
      ok = false;
    }
    // Finds a name and tests its kind, reporting the error itself and returning nullptr, so a
    // caller only has to stop. The pointer stays valid until that name is erased, because map
    // nodes do not move when others come or go.
    const Declared* Need(const std::string& name, std::initializer_list<Kind> kinds) {
      // "0" is the null handle wherever an object to bind, copy or describe is named.
      static const Declared kNull = Decl(Kind::resource, "");
      // The null handle is refused where one of these five kinds is acceptable, since Run needs a
      // real object there to call. Commands that accept "0" here but cannot work with it test for
      // it themselves, as write, clear and resolve do.
      if (name == "0" && std::none_of(kinds.begin(), kinds.end(), [](Kind k) {
            return k == Kind::device || k == Kind::queue || k == Kind::cmdlist || k == Kind::swapchain ||
                   k == Kind::runtime;
          }))
        return &kNull;
      auto it = names.find(name);
      if (it == names.end()) {
        Fail("undefined name: " + name);
        return nullptr;
      }
      if (std::find(kinds.begin(), kinds.end(), it->second.kind) == kinds.end()) {
        std::string want;
        for (Kind k : kinds) want += (want.empty() ? "" : " or ") + std::string(KindText(k));
        Fail(name + " is a " + KindText(it->second.kind) + ", not a " + want);
        return nullptr;
      }
      return &it->second;
    }
    // A name must be free when it is made. Forget removes names on destroy, so a script may
    // destroy an object and use its name again afterwards.
    bool Define(const std::string& name, Declared d) {
      if (!IsName(name)) {
        Fail("bad name: " + name);
        return false;
      }
      if (names.count(name) != 0) {
        Fail("name made twice: " + name);
        return false;
      }
      names[name] = std::move(d);
      return true;
    }
    // Reports the failure itself. The default limit suits values that Run reads with U32; callers
    // pass a wider or narrower one where the target field differs.
    std::optional<uint64_t> Num(const std::string& text, uint64_t max = UINT32_MAX) {
      auto n = words::Number(text);
      if (!n || *n > max) {
        Fail("bad number: " + text);
        return std::nullopt;
      }
      return n;
    }
    // Removes a name and the names that go with it: for a device whatever was made on it, for a
    // swap chain its back buffers and runtimes. Views of those back buffers stay declared. The
    // entry is copied first because the loop erases from the map it lives in.
    void Forget(const std::string& name) {
      const Declared d = names.at(name);
      for (auto it = names.begin(); it != names.end();) {
        // A device lists itself as its own device, so the name test keeps it out of the children;
        // it is erased on its own after the loop.
        const bool child = (d.kind == Kind::device && it->second.device == name && it->first != name) ||
                           (d.kind == Kind::swapchain && it->second.owner == name &&
                            (it->second.kind == Kind::back_buffer || it->second.kind == Kind::runtime));
        it = child ? names.erase(it) : std::next(it);
      }
      names.erase(name);
    }
    // Turns a CODE word into bytes and keeps them under that word. A word seen before returns at
    // once, so a file named by several pipelines is read only the first time.
    bool Code(const std::string& word) {
      if (state->code.count(word) != 0) return true;
      if (word.rfind("crc:", 0) == 0) {
        auto n = words::Number(word.substr(4));
        // "crc:0x" alone has six characters, so a length of seven asks for at least one digit
        // after the prefix.
        if (!n || *n > UINT32_MAX || word.size() < 7 || word.compare(4, 2, "0x") != 0) {
          Fail("bad CRC-32: " + word);
          return false;
        }
        state->code[word] = StandInCode(static_cast<uint32_t>(*n));
        return true;
      }
      if (word.rfind("text:", 0) == 0 && word.size() > 5) {
        state->code[word] = std::vector<uint8_t>(word.begin() + 5, word.end());
        return true;
      }
      if (word.rfind("file:", 0) == 0 && word.size() > 5) {
        // A relative name is found beside the script, else from the working folder.
        std::string path = word.substr(5);
        if (path[0] != '/' && !dir.empty() && std::ifstream(dir + "/" + path).good()) path = dir + "/" + path;
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes;
        if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // An empty file is refused like an unreadable one: a pipeline stage must have bytes to
        // point at.
        if (!in.is_open() || in.bad() || bytes.empty()) {
          Fail("cannot read " + word.substr(5));
          return false;
        }
        state->code[word] = std::move(bytes);
        return true;
      }
      Fail("shader code is crc:0xHHHHHHHH, file:PATH or text:WORD: " + word);
      return false;
    }
    // Wherever a command list is expected a queue will do as well, because Run then records into
    // the immediate list of that queue.
    const Declared* List(const std::string& name) { return Need(name, {Kind::cmdlist, Kind::queue}); }
    bool Resource(const std::string& name) { return Need(name, {Kind::resource, Kind::back_buffer}) != nullptr; }
    bool Format(const std::string& text) {
      if (words::Format(text)) return true;
      Fail("unknown format: " + text);
      return false;
    }
    bool Usage(const std::string& text) {
      if (words::Usage(text)) return true;
      Fail("unknown usage: " + text);
      return false;
    }
    bool ShaderStages(const std::string& text) {
      if (words::ShaderStages(text)) return true;
      Fail("unknown shader stages: " + text);
      return false;
    }
    // Checks the words from index from to the end, so the callers pass the position of the first
    // number after the names.
    bool Floats(const std::vector<std::string>& ws, size_t from) {
      for (size_t i = from; i < ws.size(); ++i)
        if (!words::Float(ws[i])) {
          Fail("bad number: " + ws[i]);
          return false;
        }
      return true;
    }

    // data=F,F,F,F;… (texels by rows, repeated to fill the resource) or data=file:PATH (its
    // bytes), into the bytes of every subresource, packed.
    bool Data(const Command& c, const std::string& text) {
      // The fallbacks repeat the defaults that Run uses for a resource line. If the two differed,
      // the bytes prepared here would not match the size of the texture that Run creates.
      auto get = [&](const char* key, const std::string& fallback) {
        auto it = c.options.find(key);
        return it == c.options.end() ? fallback : it->second;
      };
      const bool buffer = c.args[2] == "buffer";
      // A buffer is filled as a row of 32-bit floats. For a texture the format is dereferenced
      // without a test, so Check must have accepted format= before it calls Data.
      const format f = buffer ? format::r32_float : *words::Format(get("format", "r8g8b8a8_unorm"));
      const uint32_t texel = TexelBytes(f);
      if (texel == 0) {
        Fail("data= cannot fill " + words::FormatText(f));
        return false;
      }
      uint64_t total = 0;
      if (buffer) {
        total = words::Number(get("size", "0")).value_or(0);
      } else {
        // Adds up the mip levels, halving each side down to 1. A 4 by 2 texture with three levels
        // has 8 + 2 + 1 = 11 texels per layer, and at 4 bytes each that makes 44 bytes per layer.
        uint64_t w = words::Number(get("width", "1")).value_or(1), h = words::Number(get("height", "1")).value_or(1);
        const uint64_t levels = std::max<uint64_t>(1, words::Number(get("levels", "1")).value_or(1));
        const uint64_t layers = std::max<uint64_t>(1, words::Number(get("layers", "1")).value_or(1));
        for (uint64_t l = 0; l < levels; ++l, w = std::max<uint64_t>(1, w / 2), h = std::max<uint64_t>(1, h / 2))
          total += w * h * texel * layers;
      }
      // The limit is tested before anything is allocated; 64u << 20 is 67108864 bytes.
      if (total == 0 || total > (64u << 20)) {
        Fail("data= needs a resource of 1 byte to 64 MiB");
        return false;
      }
      std::vector<uint8_t> pattern;
      if (text.rfind("file:", 0) == 0) {
        std::string path = text.substr(5);
        if (!path.empty() && path[0] != '/' && !dir.empty() && std::ifstream(dir + "/" + path).good())
          path = dir + "/" + path;
        std::ifstream in(path, std::ios::binary);
        if (in) pattern.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (pattern.empty()) {
          Fail("cannot read " + text.substr(5));
          return false;
        }
      } else {
        std::string t = text;
        std::replace(t.begin(), t.end(), ';', ' ');
        for (const std::string& group : Split(t)) {
          std::string g = group;
          std::replace(g.begin(), g.end(), ',', ' ');
          // Numbers left out keep these values, so a texel written as 0.5 becomes 0.5, 0, 0, 1. In
          // a buffer only the numbers actually written are stored and the defaults play no part.
          std::array<float, 4> v{0, 0, 0, 1};
          const std::vector<std::string> fs = Split(g);
          if (fs.empty() || fs.size() > 4) {
            Fail("a texel is one to four numbers: " + group);
            return false;
          }
          for (size_t i = 0; i < fs.size(); ++i) {
            auto n = words::Float(fs[i]);
            if (!n) {
              Fail("bad number: " + fs[i]);
              return false;
            }
            v[i] = *n;
          }
          if (buffer) {
            for (size_t i = 0; i < fs.size(); ++i) {
              uint8_t b[4];
              std::memcpy(b, &v[i], 4);
              pattern.insert(pattern.end(), b, b + 4);
            }
          } else {
            // Encode turns the four floats into the texture's format, and only the texel's own
            // size is appended, so that the pattern stays packed.
            uint8_t b[16];
            Encode(f, v, b);
            pattern.insert(pattern.end(), b, b + texel);
          }
        }
        if (pattern.empty()) {
          Fail("data= needs texels");
          return false;
        }
      }
      std::vector<uint8_t>& bytes = state->data[c.line];
      // The pattern repeats straight through rows, levels and layers without starting anew at any
      // of them. An 8-byte pattern in 20 bytes is written twice in full and then with its first 4
      // bytes.
      bytes.resize(total);
      for (uint64_t i = 0; i < total; ++i) bytes[i] = pattern[i % pattern.size()];
      return true;
    }

    void Check(Command& c);
  };
};

// Tests one command whose word count and option names Parse has already accepted, which is why the
// words are indexed freely. A name is defined last, after the rest of its line has passed; a line
// that fails leaves its name undefined, and later uses of it are reported too.
void Script::State::Checker::Check(Command& c) {
  const auto& a = c.args;
  const auto& o = c.options;
  auto opt = [&](const char* key) -> const std::string* {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
  };
  const std::string& op = c.op;
  if (op == "device") {
    const auto api = words::DeviceApi(a[1]);
    if (!api) return Fail("unknown device API: " + a[1]);
    if (auto v = opt("version"); v && !Num(*v)) return;
    if (auto v = opt("feature_level"); v && !Num(*v)) return;
    if (auto v = opt("context1"); v && *v != "0" && *v != "1") return Fail("context1 takes 0 or 1");
    if (a.size() == 3 && a[2] != "render") return Fail("a device's third word is render: " + a[2]);
    if (auto v = opt("without"))
      for (const std::string& cap : Commas(*v))
        if (!words::Capability(cap)) return Fail("unknown device capability: " + cap);
    // Asking for render on another API is an error, while render_all only switches on the devices
    // that can draw and leaves the others as they are.
    const bool drawable = *api == device_api::d3d12 || *api == device_api::d3d11;
    Declared d = Decl(Kind::device, a[0]);
    d.render = a.size() == 3 || (state->render_all && drawable);
    if (d.render && !drawable) return Fail("only d3d12 and d3d11 devices render");
    if (d.render && !Renderers::Available()) return Fail("render needs the Direct3D renderer, which this build lacks");
    Define(a[0], d);
  } else if (op == "queue" || op == "cmdlist") {
    if (Need(a[1], {Kind::device})) Define(a[0], Decl(op == "queue" ? Kind::queue : Kind::cmdlist, a[1]));
  } else if (op == "display") {
    const bool sdr = a.size() == 1 && a[0] == "sdr" && o.empty();
    const bool peak = a.empty() && o.size() == 1 && opt("peak") && words::Float(*opt("peak"));
    if (!sdr && !peak) Fail("display takes peak=NITS or sdr");
  } else if (op == "window") {
    // Width and height end up as signed 32-bit rectangle edges, hence the smaller limit for the
    // two names that begin with w or h; the styles may use 64 bits.
    for (const char* k : {"style", "exstyle", "width", "height"})
      if (auto v = opt(k); v && !Num(*v, k[0] == 'w' || k[0] == 'h' ? INT32_MAX : UINT64_MAX)) return;
    if (opt("rect") && (opt("width") || opt("height"))) return Fail("a window takes rect= or width= and height=");
    if ((opt("width") == nullptr) != (opt("height") == nullptr)) return Fail("a window needs both width= and height=");
    if (auto v = opt("rect"); v && !WindowRect(*v)) return Fail("rect takes LEFT,TOP,RIGHT,BOTTOM: " + *v);
    if (auto v = opt("class"); v && v->size() > 255) return Fail("a class name has at most 255 characters");
    if (auto v = opt("client")) {
      const auto size = SignedList<2>(*v);
      if (!size || (*size)[0] < 0 || (*size)[1] < 0) return Fail("client takes WIDTH,HEIGHT: " + *v);
    }
    Define(a[0], Decl(Kind::window, ""));
  } else if (op == "closewindow") {
    if (Need(a[0], {Kind::window})) Forget(a[0]);
  } else if (op == "monitor") {
    if (!opt("rect")) return Fail("monitor needs rect=LEFT,TOP,RIGHT,BOTTOM");
    if (!WindowRect(*opt("rect"))) return Fail("rect takes LEFT,TOP,RIGHT,BOTTOM: " + *opt("rect"));
    Define(a[0], Decl(Kind::monitor, ""));
  } else if (op == "foreground") {
    if (a[0] != "none") Need(a[0], {Kind::window});
  } else if (op == "minimize" || op == "restore" || op == "subclass") {
    Need(a[0], {Kind::window});
  } else if (op == "message") {
    if (!Need(a[0], {Kind::window})) return;
    if (!words::WindowMessage(a[1])) return Fail("unknown message: " + a[1]);
    if (!Num(a[2], UINT64_MAX)) return;
    if (!Num(a[3], UINT64_MAX)) return;
  } else if (op == "unload") {
  } else if (op == "swapchain") {
    if (!Need(a[1], {Kind::device})) return;
    if (!opt("width") || !opt("height")) return Fail("swapchain needs width= and height=");
    for (const char* k : {"width", "height", "buffers", "present_mode", "flags", "samples"})
      if (auto v = opt(k); v && !Num(*v)) return;
    if (auto v = opt("fullscreen"); v && *v != "0" && *v != "1") return Fail("fullscreen takes 0 or 1");
    if (auto v = opt("format"); v && !Format(*v)) return;
    if (auto v = opt("window")) {
      // A window may be named here for the first time, and this line then declares it. Run makes
      // it in the same place, with default settings. A known name is fine if it is a window, so
      // several swap chains can share one.
      auto it = names.find(*v);
      if (it != names.end() && it->second.kind != Kind::window) return Fail(*v + " is not a window");
      if (it == names.end() && !Define(*v, Decl(Kind::window, ""))) return;
    }
    int buffers = 2;
    // buffers=0 counts as one buffer, just as Run raises it to one. The number can be dereferenced
    // because the loop above has tested it.
    if (auto v = opt("buffers")) buffers = static_cast<int>(std::max<uint64_t>(1, *words::Number(*v)));
    if (buffers > 16) return Fail("at most 16 buffers");
    Declared d = Decl(Kind::swapchain, a[1]);
    d.buffers = buffers;
    if (!Define(a[0], d)) return;
    // A swap chain called screen with two buffers also declares screen.0 and screen.1. They carry
    // its device and have it as owner, which is what Forget looks for.
    for (int i = 0; i < buffers; ++i) names[a[0] + "." + std::to_string(i)] = {Kind::back_buffer, a[1], a[0]};
  } else if (op == "runtime") {
    // The device comes from the swap chain, so destroying either of them also removes the
    // runtime's name.
    if (const Declared* s = Need(a[1], {Kind::swapchain})) Define(a[0], Decl(Kind::runtime, s->device, a[1]));
  } else if (op == "resource") {
    if (!Need(a[1], {Kind::device})) return;
    if (a[2] == "buffer") {
      if (!opt("size")) return Fail("a buffer needs size=");
      if (!Num(*opt("size"), UINT64_MAX)) return;
      for (const char* k : {"width", "height", "format", "levels", "layers", "samples"})
        if (opt(k)) return Fail(std::string("a buffer takes no ") + k + "=");
      // For a texture data=1 asks for generated bytes in each subresource. A buffer has no such
      // mode, so the bare words 0 and 1 are refused instead of being read as a number to fill it
      // with.
      if (auto v = opt("data"); v && (*v == "0" || *v == "1")) return Fail("a buffer's data= is texels or a file");
    } else if (a[2] == "texture2d") {
      if (!opt("width") || !opt("height")) return Fail("a texture needs width= and height=");
      if (opt("size")) return Fail("a texture takes no size=");
      for (const char* k : {"width", "height"})
        if (!Num(*opt(k))) return;
      // These three are stored in 16-bit fields, and a larger number would be cut by the cast in
      // Run.
      for (const char* k : {"levels", "layers", "samples"})
        if (auto v = opt(k); v && !Num(*v, UINT16_MAX)) return;
      if (auto v = opt("format"); v && !Format(*v)) return;
    } else {
      return Fail("a resource is buffer or texture2d: " + a[2]);
    }
    if (auto v = opt("usage"); v && !Usage(*v)) return;
    if (auto v = opt("flags"); v && !Num(*v)) return;
    // data=1 gives every subresource bytes of its own; anything else but 0 is texels or a file.
    if (auto v = opt("data"); v && *v != "0" && *v != "1" && !Data(c, *v)) return;
    Define(a[0], Decl(Kind::resource, a[1]));
  } else if (op == "view") {
    if (!Need(a[1], {Kind::device}) || !Resource(a[2])) return;
    if (a[3] != "rtv" && a[3] != "srv" && a[3] != "uav" && a[3] != "dsv")
      return Fail("a view is rtv, srv, uav or dsv: " + a[3]);
    if (auto v = opt("format"); v && !Format(*v)) return;
    Define(a[0], Decl(Kind::view, a[1]));
  } else if (op == "sampler") {
    if (Need(a[1], {Kind::device})) Define(a[0], Decl(Kind::sampler, a[1]));
  } else if (op == "layout") {
    if (!Need(a[1], {Kind::device})) return;
    for (size_t i = 2; i < a.size(); ++i) {
      std::string why;
      auto p = ParseParam(a[i], &why);
      if (!p) return Fail(why);
      state->params[c.line * 64 + static_cast<int>(i - 2)] = std::move(*p);
    }
    if (a.size() - 2 > 64) return Fail("at most 64 layout parameters");
    Define(a[0], Decl(Kind::layout, a[1]));
  } else if (op == "pipeline") {
    if (!Need(a[1], {Kind::device})) return;
    if (auto v = opt("layout"); v && !Need(*v, {Kind::layout})) return;
    for (const char* k : {"vs", "ps", "cs", "raygen"})
      if (auto v = opt(k); v && !Code(*v)) return;
    if (auto v = opt("rt")) {
      std::string t = *v;
      std::replace(t.begin(), t.end(), ',', ' ');
      for (const std::string& f : Split(t))
        if (!Format(f)) return;
    }
    Declared d = Decl(Kind::pipeline, a[1]);
    // Mirrors the flag that Run sets on its live pipeline.
    d.compute = opt("cs") != nullptr;
    Define(a[0], d);
  } else if (op == "tables") {
    // The last three words are the device, the layout and the parameter index, and everything
    // before them is a table name. At least four words are required, so n is 1 or more.
    const size_t n = a.size() - 3;
    if (!Need(a[n], {Kind::device}) || !Need(a[n + 1], {Kind::layout}) || !Num(a[n + 2])) return;
    for (size_t i = 0; i < n; ++i) Define(a[i], Decl(Kind::table, a[n], a[n + 1]));
  } else if (op == "write") {
    // Tested before Need, which would accept "0" as a null handle although there is no table to
    // write into.
    if (a[0] == "0") return Fail("write needs a table, not 0");
    if (!Need(a[0], {Kind::table}) || !Num(a[1])) return;
    Need(a[2], {Kind::view, Kind::sampler, Kind::resource, Kind::back_buffer});
  } else if (op == "destroy") {
    const Declared* d = Need(a[0], {Kind::device, Kind::queue, Kind::cmdlist, Kind::swapchain, Kind::runtime,
                                    Kind::resource, Kind::view, Kind::sampler, Kind::layout, Kind::pipeline,
                                    Kind::table, Kind::window});
    if (d != nullptr) Forget(a[0]);
  } else if (op == "bind") {
    if (!List(a[0]) || !Need(a[1], {Kind::pipeline})) return;
    if (auto v = opt("stages"); v && !words::PipelineStages(*v)) Fail("unknown pipeline stages: " + *v);
  } else if (op == "targets" || op == "beginpass") {
    if (!List(a[0])) return;
    for (size_t i = 1; i < a.size(); ++i)
      if (!Need(a[i], {Kind::view})) return;
    if (auto v = opt("dsv")) Need(*v, {Kind::view});
  } else if (op == "bindtables") {
    if (!List(a[0]) || !ShaderStages(a[1]) || !Need(a[2], {Kind::layout}) || !Num(a[3])) return;
    for (size_t i = 4; i < a.size(); ++i)
      if (!Need(a[i], {Kind::table})) return;
  } else if (op == "push") {
    if (!List(a[0]) || !ShaderStages(a[1]) || !Need(a[2], {Kind::layout}) || !Num(a[3]) || !Num(a[4])) return;
    Floats(a, 5);
  } else if (op == "viewport") {
    if (List(a[0])) Floats(a, 1);
  } else if (op == "vbuffer") {
    if (!List(a[0])) return;
    if (auto v = opt("first"); v && !Num(*v)) return;
    for (size_t i = 1; i < a.size(); ++i) {
      std::string t = a[i];
      std::replace(t.begin(), t.end(), ':', ' ');
      const std::vector<std::string> f = Split(t);
      // Either the resource alone or all three fields; an offset without a stride gives two fields
      // and is refused.
      if (f.size() != 1 && f.size() != 3) return Fail("a vertex buffer is RES or RES:OFFSET:STRIDE: " + a[i]);
      if (!Resource(f[0]) || (f.size() == 3 && (!Num(f[1], UINT64_MAX) || !Num(f[2])))) return;
    }
  } else if (op == "states") {
    if (!List(a[0])) return;
    for (size_t i = 1; i < a.size(); ++i) {
      const size_t eq = a[i].find('=');
      if (eq == std::string::npos) return Fail("states takes STATE=VALUE: " + a[i]);
      if (!Num(a[i].substr(0, eq)) || !Num(a[i].substr(eq + 1))) return;
    }
  } else if (op == "pushdesc") {
    if (!List(a[0]) || !ShaderStages(a[1]) || !Need(a[2], {Kind::layout}) || !Num(a[3])) return;
    const auto type = words::DescriptorType(a[4]);
    if (!type) return Fail("unknown descriptor type: " + a[4]);
    if (!Num(a[5]) || !Num(a[6])) return;
    for (size_t i = 7; i < a.size(); ++i) {
      std::string t = a[i];
      std::replace(t.begin(), t.end(), ':', ' ');
      std::replace(t.begin(), t.end(), '+', ' ');
      const std::vector<std::string> f = Split(t);
      // ':' marks a buffer range and '+' a sampler with its view, and one word cannot have both.
      // Split has replaced both characters by blanks, so the original word is searched to learn
      // which one was there.
      const bool range = a[i].find(':') != std::string::npos, pair = a[i].find('+') != std::string::npos;
      if ((range && (f.size() != 3 || pair)) || (pair && f.size() != 2) || f.empty())
        return Fail("a descriptor is VIEW, SAMPLER, SAMPLER+VIEW, BUFFER:OFFSET:SIZE or 0: " + a[i]);
      if (!Need(f[0], {Kind::view, Kind::sampler, Kind::resource, Kind::back_buffer})) return;
      if (pair && !Need(f[1], {Kind::view})) return;
      if (range && (!Num(f[1], UINT64_MAX) || !Num(f[2], UINT64_MAX))) return;
    }
  } else if (op == "ibuffer") {
    if (List(a[0])) Resource(a[1]);
  } else if (op == "draw" || op == "dispatch") {
    if (!List(a[0])) return;
    for (size_t i = 1; i < a.size(); ++i)
      if (!Num(a[i])) return;
  } else if (op == "drawindexed") {
    if (!List(a[0])) return;
    for (size_t i = 1; i < a.size(); ++i) {
      // The fourth number is a signed vertex offset.
      if (i == 4) {
        // Only the digits are tested. Keeping them within INT32_MAX lets Run read them unsigned
        // and negate them without overflow.
        std::string v = a[i][0] == '-' ? a[i].substr(1) : a[i];
        if (!Num(v, INT32_MAX)) return;
      } else if (!Num(a[i])) {
        return;
      }
    }
  } else if (op == "drawindirect") {
    if (!List(a[0])) return;
    if (!IndirectType(a[1])) return Fail("unknown indirect command: " + a[1]);
    if (!Resource(a[2]) || !Num(a[3], UINT64_MAX)) return;
    for (size_t i = 4; i < a.size(); ++i)
      if (!Num(a[i])) return;
  } else if (op == "dispatchmesh") {
    if (!List(a[0])) return;
    for (size_t i = 1; i < a.size(); ++i)
      if (!Num(a[i])) return;
  } else if (op == "clear") {
    if (a[1] == "0") return Fail("clear needs a view, not 0");
    if (List(a[0]) && Need(a[1], {Kind::view})) Floats(a, 2);
  } else if (op == "copy" || op == "resolve") {
    if (op == "resolve" && a[2] == "0") return Fail("resolve needs a destination, not 0");
    if (List(a[0]) && Resource(a[1]) && Resource(a[2]) && op == "resolve")
      if (auto v = opt("format")) Format(*v);
  } else if (op == "copyregion" || op == "copybt" || op == "copytb") {
    if (!List(a[0]) || !Resource(a[1]) || !Resource(a[2])) return;
    for (const char* k : {"srcsub", "dstsub", "filter", "row", "slice", "sub"})
      if (auto v = opt(k); v && !Num(*v)) return;
    if (auto v = opt("offset"); v && !Num(*v, UINT64_MAX)) return;
    for (const char* k : {"srcbox", "dstbox", "box"})
      if (auto v = opt(k); v && !BoxOption(*v)) return Fail(std::string(k) + " takes LEFT,TOP,FRONT,RIGHT,BOTTOM,BACK: " + *v);
  } else if (op == "barrier") {
    if (List(a[0]) && Resource(a[1]) && Usage(a[2])) Usage(a[3]);
  } else if (op == "endpass") {
    List(a[0]);
  } else if (op == "scissors") {
    if (!List(a[0]) || !Num(a[1])) return;
    for (size_t i = 2; i < a.size(); ++i) {
      std::string r = a[i];
      std::replace(r.begin(), r.end(), ':', ' ');
      const std::vector<std::string> n = Split(r);
      if (n.size() != 4) return Fail("a scissor rectangle is LEFT:TOP:RIGHT:BOTTOM: " + a[i]);
      for (const std::string& v : n)
        if (!Num(v[0] == '-' ? v.substr(1) : v, INT32_MAX)) return;
    }
  } else if (op == "read") {
    auto it = names.find(a[0]);
    if (!Resource(a[0])) return;
    // "0" passes the resource test as a null handle but is not among the names, so it is caught
    // here before the iterator is used.
    if (it == names.end()) return Fail("read needs a resource, not 0");
    // The device is looked up by the name stored with the resource. This works for back buffers
    // too, since they carry the device of their swap chain.
    auto dev = names.find(it->second.device);
    if (dev == names.end() || !dev->second.render) return Fail("read needs a resource of a device that renders");
    for (size_t i = 1; i < a.size(); ++i)
      if (!Num(a[i])) return;
    // Three to five words pass the count, but four would be a width without a height.
    if (a.size() == 4) Fail("read takes X Y, or X Y WIDTH HEIGHT");
  } else if (op == "present") {
    if (Need(a[0], {Kind::queue})) Need(a[1], {Kind::swapchain});
  } else if (op == "resize") {
    // Need hands out a const pointer, but the entry lives in the checker's own map, and a swap
    // chain is one of the kinds for which the shared null entry is not returned. Writing the new
    // buffer count through the cast is therefore well defined.
    Declared* s = const_cast<Declared*>(Need(a[0], {Kind::swapchain}));
    if (s == nullptr || !Num(a[1]) || !Num(a[2])) return;
    if (auto v = opt("format"); v && !Format(*v)) return;
    if (auto v = opt("buffers")) {
      auto n = Num(*v, 16);
      if (!n) return;
      // A count of 0 leaves the declared back buffers as they are. Otherwise the old names go
      // first: from 3 buffers to 2, NAME.0 to NAME.2 are erased and NAME.0 and NAME.1 declared
      // again.
      if (*n != 0) {
        for (int i = 0; i < s->buffers; ++i) names.erase(a[0] + "." + std::to_string(i));
        s->buffers = static_cast<int>(*n);
        for (int i = 0; i < s->buffers; ++i) names[a[0] + "." + std::to_string(i)] = {Kind::back_buffer, s->device, a[0]};
      }
    }
  } else if (op == "fullscreen") {
    if (Need(a[0], {Kind::swapchain}) && a[1] != "0" && a[1] != "1") Fail("fullscreen takes 0 or 1");
  } else if (op == "overlay") {
  } else if (op == "set") {
    const size_t eq = a[0].find('=');
    if (eq == std::string::npos || eq == 0) Fail("set takes KEY=VALUE");
  } else if (op == "viewports") {
    if (!List(a[0]) || !Num(a[1])) return;
    for (size_t i = 2; i < a.size(); ++i) {
      std::string t = a[i];
      std::replace(t.begin(), t.end(), ':', ' ');
      const std::vector<std::string> f = Split(t);
      if (f.size() != 4) return Fail("a viewport is X:Y:WIDTH:HEIGHT: " + a[i]);
      if (!Floats(f, 0)) return;
    }
  } else if (op == "reset" || op == "capture" || op == "apply") {
    // reset has no second word, so a[1] may be read only for the other two commands, where it
    // names the state to keep or to put back.
    if (List(a[0]) && op != "reset" && !IsName(a[1])) Fail("bad name: " + a[1]);
  } else if (op == "bound") {
    if (List(a[0]) && !words::PipelineStages(a[1])) Fail("unknown pipeline stages: " + a[1]);
  } else if (op == "preset") {
    if (a[0] != "off" && a[0] != "1" && a[0] != "2" && a[0] != "3") Fail("preset takes off, 1, 2 or 3");
  }
}

// State is created empty here and lives as long as the Script, so Parse, AppendOverlay, Run and
// Finish all work on the same one.
Script::Script() : state_(std::make_unique<State>()) {}

// Set this before Parse and leave it alone until Run is done. The checker uses it to decide
// whether read is allowed on a device, and Run uses it again to decide whether that device gets a
// renderer.
void Script::SetRenderAll(bool on) {
  state_->render_all = on;
}
// Defaulted at a place where State is a complete type, which deleting it requires.
Script::~Script() = default;

// Checks the whole text and adds its errors to *errors, which must not be null; dir is where
// relative shader and texel files are looked for first. A line that fails in Check is still stored
// as a command, so the commands are fit to run only when this returns true.
bool Script::Parse(const std::string& text, const std::string& dir, std::vector<std::string>* errors) {
  // Names live in this checker and last for one call, whereas the commands gather in State. A
  // second text therefore cannot refer to names that the first one declared.
  State::Checker checker{state_.get(), dir, {}, errors};
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    checker.line = number;
    // getline stops at '\n' only, so a text with Windows line ends would otherwise leave '\r' at
    // the end of its lines.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    // A '#' starts a comment wherever it stands, so no word, label or path in a script can contain
    // one. Without a '#', find returns npos and the whole line is kept.
    std::string line = raw.substr(0, raw.find('#'));
    std::vector<std::string> ws = Split(line);
    if (ws.empty()) continue;
    Command c;
    c.line = number;
    c.op = ws[0];
    {
      // The line as written, blanks squeezed.
      std::string t;
      for (const std::string& w : ws) t += (t.empty() ? "" : " ") + w;
      c.text = t;
      c.shown = t;
    }
    auto arity = ArityOf().find(c.op);
    if (arity == ArityOf().end()) {
      checker.Fail("unknown command: " + c.op);
      continue;
    }
    const auto opts = OptionsOf().find(c.op);
    bool bad = false;
    for (size_t i = 1; i < ws.size(); ++i) {
      const size_t eq = ws[i].find('=');
      // The words of set, click and states may hold '=' as part of their meaning, so they stay
      // positional. So does a word that begins with '=', which has no key.
      if (c.op == "set" || c.op == "click" || c.op == "states" || eq == std::string::npos || eq == 0) {
        c.args.push_back(ws[i]);
        continue;
      }
      const std::string key = ws[i].substr(0, eq);
      if (opts == OptionsOf().end() || opts->second.count(key) == 0) {
        checker.Fail("unknown option for " + c.op + ": " + key);
        bad = true;
        break;
      }
      // An option given twice keeps its last value.
      c.options[key] = ws[i].substr(eq + 1);
    }
    if (bad) continue;
    // A widget label may contain blanks, so the words become one argument again: "click Reset all"
    // clicks "Reset all". Runs of blanks shrink to one. This must come before the count below,
    // which allows these two commands a single word.
    if (c.op == "click" || (c.op == "set" && !c.args.empty())) {
      for (const std::string& w : c.args) c.rest += (c.rest.empty() ? "" : " ") + w;
      c.args = {c.rest};
    }
    const int n = static_cast<int>(c.args.size());
    if (n < arity->second.first || (arity->second.second >= 0 && n > arity->second.second)) {
      checker.Fail(c.op + " takes " +
                   (arity->second.first == arity->second.second
                        ? std::to_string(arity->second.first)
                        : std::to_string(arity->second.first) + (arity->second.second < 0 ? " or more" : " to " + std::to_string(arity->second.second))) +
                   " words, not " + std::to_string(n));
      continue;
    }
    checker.Check(c);
    state_->commands.push_back(std::move(c));
  }
  return checker.ok;
}

// Adds a command from outside the text, without any check, numbered one after the last. The
// operation must be one that Run knows, with an argument in the form that Check would accept, such
// as KEY=VALUE for set. The text in shown is what the trace prints if the widget never takes the
// answer.
void Script::AppendOverlay(const std::string& op, const std::string& arg, const std::string& shown) {
  Command c;
  c.line = state_->commands.empty() ? 1 : state_->commands.back().line + 1;
  c.op = op;
  c.args = {arg};
  c.text = op + " " + arg;
  c.shown = shown;
  state_->commands.push_back(std::move(c));
}

int Script::overlay_frames() const {
  return state_->overlay_frames;
}

// Counts the errors held by the shared recorder since its last reset, which may include some from
// before this script.
size_t Script::imgui_errors() const {
  return ImGuiRecorder::Get().Errors().size();
}

namespace {

void Trace(std::string line) {
  Host::Get().AddTrace(std::move(line));
}

void Made(const std::string& name, const std::string& desc) {
  if (Devices::Tracing()) Trace("made\t" + name + "\t" + desc);
}

// Text that is not a number reads as 0, which is what an absent option without a fallback amounts
// to. The limits were tested in Check, so the cast loses nothing there.
uint32_t U32(const std::string& text) {
  return static_cast<uint32_t>(words::Number(text).value_or(0));
}

float F32(const std::string& text) {
  return words::Float(text).value_or(0.0f);
}

// Reads the description from the swap chain itself and not from the script line, so the trace
// shows what was really made or resized. The colour space and the window are added only when there
// is one.
std::string SwapchainText(const Swapchain* s, const std::string& device, const std::string& window) {
  const swapchain_desc& d = s->desc();
  std::string t = device + " width=" + std::to_string(d.back_buffer.texture.width) +
                  " height=" + std::to_string(d.back_buffer.texture.height) +
                  " format=" + words::FormatText(d.back_buffer.texture.format) +
                  " buffers=" + std::to_string(s->get_back_buffer_count()) +
                  " present_mode=" + std::to_string(d.present_mode) + " flags=" + Hex(d.present_flags) +
                  " samples=" + std::to_string(d.back_buffer.texture.samples) +
                  " fullscreen=" + (d.fullscreen_state ? "1" : "0");
  if (s->desc_color_space()) t += " color_space=" + words::ColorSpaceText(*s->desc_color_space());
  return window.empty() ? t : t + " window=" + window;
}

}  // namespace

namespace {

// Destroys one live object with its events, as the game would.
void Destroy(const Live& l) {
  // Destroying a parent is one call here, and the caller removes the names of what went with it. A
  // null handle comes from a creation that failed and has nothing to destroy.
  switch (l.kind) {
    case Kind::device:
      Devices::DestroyDevice(l.device);
      break;
    case Kind::queue:
      Devices::DestroyCommandQueue(static_cast<CommandQueue*>(l.object));
      break;
    case Kind::cmdlist:
      Devices::DestroyCommandList(static_cast<CommandList*>(l.object));
      break;
    case Kind::swapchain:
      Devices::DestroySwapchain(static_cast<Swapchain*>(l.object));
      break;
    case Kind::runtime:
      Devices::DestroyEffectRuntime(static_cast<EffectRuntime*>(l.object));
      break;
    case Kind::resource:
      if (l.handle != 0) Devices::DestroyResource(l.device, {l.handle});
      break;
    case Kind::view:
      if (l.handle != 0) Devices::DestroyResourceView(l.device, {l.handle});
      break;
    case Kind::layout:
      if (l.handle != 0) Devices::DestroyPipelineLayout(l.device, {l.handle});
      break;
    case Kind::pipeline:
      if (l.handle != 0) Devices::DestroyPipeline(l.device, {l.handle});
      break;
    case Kind::sampler:
      // Samplers and tables go straight to the device's own methods, with a Devices::GameCall in
      // scope for the call, the same way Run creates them.
      if (l.handle != 0) {
        Devices::GameCall game;
        l.device->destroy_sampler({l.handle});
      }
      break;
    case Kind::table:
      if (l.handle != 0) {
        Devices::GameCall game;
        const descriptor_table table{l.handle};
        l.device->free_descriptor_tables(1, &table);
      }
      break;
    // A back buffer goes with its swap chain and is not destroyed on its own.
    default:
      break;
  }
}

}  // namespace

// Executes the commands in order, calling after_line, if set, after each one, including those that
// are passed over. Each platform hook may be empty, and its command then has no effect beyond its
// trace line. Objects stay alive at the end, so call Finish to destroy them.
void Script::Run(const ScriptPlatform& platform, const std::function<void()>& after_line) {
  State& st = *state_;
  Live null_live;  // what "0" names: no object, a null handle
  auto get = [&](const std::string& name) -> Live& {
    // The null object is made anew on each request, because callers get a reference they could
    // write through. Other names are looked up with at, which throws when the name is not live.
    if (name == "0") return null_live = Live{};
    return st.live.at(name);
  };
  auto list_of = [&](const std::string& name) -> CommandList* {
    Live& l = get(name);
    // A queue stands for its immediate command list, which is how one script command serves both
    // kinds.
    return l.kind == Kind::queue ? static_cast<CommandQueue*>(l.object)->immediate()
                                 : static_cast<CommandList*>(l.object);
  };
  auto add = [&](const std::string& name, Live l) {
    l.order = ++st.order;
    st.live[name] = l;
    // Traces can then print the script's name in place of the handle. Handle 0 is left out because
    // every failed creation and every "0" shares it.
    if (l.handle != 0) Names::Set(l.handle, name);
  };
  auto handle = [&](const std::string& name) { return get(name).handle; };
  auto name_back_buffers = [&](const std::string& name, Swapchain* s) {
    // The old entries are erased first, since after a resize there may be fewer buffers and their
    // handles may differ. Calling this for a new swap chain simply finds nothing to erase.
    for (auto it = st.live.begin(); it != st.live.end();)
      it = it->second.kind == Kind::back_buffer && it->second.owner == name ? st.live.erase(it) : std::next(it);
    for (uint32_t i = 0; i < s->get_back_buffer_count(); ++i) {
      Live b = Obj(Kind::back_buffer, s->device());
      b.handle = s->get_back_buffer(i).handle;
      b.owner = name;
      add(name + "." + std::to_string(i), b);
    }
  };
  // A window named by a `window` line, or made with the defaults where a swap chain first
  // names it; a swap chain without a window has the null window.
  auto make_window = [&](const std::string& name, const ScriptWindow& w) {
    // As Windows may, a new window gets the handle of one closed before.
    uint64_t hwnd = 0x1000 + 0x100 * (st.windows.size() + st.closed_windows.size());
    // Without a closed window the handle counts on from those handed out: 0x1000, 0x1100, 0x1200.
    // If the first of these is closed, the next new window gets 0x1000 again. Open and closed
    // handles are counted together, so a fresh one does not repeat an earlier one.
    if (!st.closed_windows.empty()) {
      hwnd = st.closed_windows.front();
      st.closed_windows.erase(st.closed_windows.begin());
    }
    st.windows[name] = hwnd;
    Names::Set(hwnd, name);
    if (platform.window) platform.window(hwnd, w);
    return hwnd;
  };
  auto window_of = [&](const std::string& name) {
    if (name.empty()) return uint64_t{0};
    auto it = st.windows.find(name);
    // A known window is returned as it is. An unknown name makes one with default settings, which
    // is the case the checker allows for window= of a swap chain.
    if (it != st.windows.end()) return it->second;
    return make_window(name, ScriptWindow{});
  };
  // Devices returns false for a call that was not carried out; the trace then shows the line
  // number and the line as written.
  auto skipped = [&](const Command& c, bool issued) {
    if (!issued && Devices::Tracing()) Trace("skip\t" + std::to_string(c.line) + "\t" + c.text);
  };
  ImGuiRecorder& recorder = ImGuiRecorder::Get();
  // Draws one overlay frame and settles the widget answer queued for it. An answer that no widget
  // took is traced as ignored and then dropped, so that it cannot act on a widget of a later
  // frame. New balance errors follow in the trace.
  auto overlay_frame = [&](const Command& c) {
    Host::Get().DrawOverlays(st.runtime);
    ++st.overlay_frames;
    if (c.op != "overlay" && recorder.HasPendingScript()) Trace("imgui\tignored\t" + c.shown);
    recorder.ClearScript();
    auto errors = recorder.Errors();
    for (; st.imgui_errors_seen < errors.size(); ++st.imgui_errors_seen)
      Trace("imgui\terror\t" + errors[st.imgui_errors_seen]);
  };

  for (const Command& c : st.commands) {
    const auto& a = c.args;
    auto opt = [&](const char* key, const std::string& fallback = "") {
      auto it = c.options.find(key);
      return it == c.options.end() ? fallback : it->second;
    };
    const std::string& op = c.op;
    // A line naming a swap chain that was not made (or its back buffers, its runtime, a view
    // of them) does nothing; what it would have made is not there either.
    if (!st.failed.empty()) {
      // Both positional words and option values are searched, since a failed name may appear as
      // dsv= as well as a plain word.
      bool dead = std::any_of(a.begin(), a.end(), [&](const std::string& w) { return st.failed.count(w) != 0; });
      for (const auto& [key, value] : c.options) dead = dead || st.failed.count(value) != 0;
      if (dead) {
        // What would hang on the missing object is marked missing too, so the effect passes along
        // a chain: swap chain, view of its back buffer, targets that bind this view.
        if (op == "runtime" || op == "view") st.failed.insert(a[0]);
        if (after_line) after_line();
        continue;
      }
    }
    if (op == "monitor") {
      // Monitor handles start at 0x20000 and go up by 0x100, away from the window handles that
      // start at 0x1000.
      const uint64_t hmonitor = 0x20000 + 0x100 * static_cast<uint64_t>(st.monitors++);
      Names::Set(hmonitor, a[0]);
      const std::array<int32_t, 4> r = *WindowRect(opt("rect"));
      if (platform.monitor) platform.monitor(hmonitor, r);
      Made(a[0], "monitor rect=" + std::to_string(r[0]) + "," + std::to_string(r[1]) + "," + std::to_string(r[2]) +
                     "," + std::to_string(r[3]));
    } else if (op == "foreground") {
      if (platform.foreground) platform.foreground(a[0] == "none" ? 0 : window_of(a[0]));
    } else if (op == "minimize" || op == "restore") {
      if (platform.minimize) platform.minimize(window_of(a[0]), op == "minimize");
    } else if (op == "message") {
      if (platform.message)
        platform.message(window_of(a[0]), *words::WindowMessage(a[1]), *words::Number(a[2]),
                         static_cast<int64_t>(*words::Number(a[3])));
    } else if (op == "subclass") {
      if (platform.subclass) platform.subclass(window_of(a[0]));
    } else if (op == "unload") {
      if (platform.unload) platform.unload();
    } else if ((op == "destroy" || op == "closewindow") && st.windows.count(a[0]) != 0 &&
               st.live.count(a[0]) == 0) {
      // Reached when the name is a window and not a live object. The hook is told while the name
      // still exists; afterwards the handle joins the closed ones, where the next new window picks
      // it up.
      const uint64_t hwnd = st.windows.at(a[0]);
      if (platform.destroy_window) platform.destroy_window(hwnd);
      st.windows.erase(a[0]);
      st.closed_windows.push_back(hwnd);
    } else if (op == "window") {
      ScriptWindow w;
      if (auto v = c.options.find("class"); v != c.options.end()) w.class_name = v->second;
      w.style = static_cast<int64_t>(words::Number(opt("style", "0xcf0000")).value_or(0));
      w.ex_style = static_cast<int64_t>(words::Number(opt("exstyle", "0")).value_or(0));
      // rect= comes first, then width and height measured from 0,0, and with neither the rectangle
      // stays at the default of ScriptWindow. The checker refuses a line that gives both forms.
      if (auto r = WindowRect(opt("rect", ""))) {
        w.rect = *r;
      } else if (!opt("width").empty()) {
        w.rect = {0, 0, static_cast<int32_t>(U32(opt("width"))), static_cast<int32_t>(U32(opt("height")))};
      }
      if (!opt("client").empty()) w.client = SignedList<2>(opt("client"));
      make_window(a[0], w);
      Made(a[0], "window class=" + w.class_name + " style=" + Hex(static_cast<uint64_t>(w.style)) +
                     " exstyle=" + Hex(static_cast<uint64_t>(w.ex_style)) + " rect=" + std::to_string(w.rect[0]) +
                     "," + std::to_string(w.rect[1]) + "," + std::to_string(w.rect[2]) + "," +
                     std::to_string(w.rect[3]) +
                     (w.client ? " client=" + std::to_string((*w.client)[0]) + "," + std::to_string((*w.client)[1])
                               : std::string()));
    } else if (op == "device") {
      const device_api api = *words::DeviceApi(a[1]);
      // SetDialogBoxMode runs inside the device's creation, before its options are set.
      if (opt("fail", "").find("SetDialogBoxMode") != std::string::npos) Natives::Get().set_dialog_box_mode.Arm();
      // Must agree with the checker's rule for a device that renders, or a read accepted there
      // would find a device without a renderer here.
      const bool render = a.size() == 3 || (st.render_all && (api == device_api::d3d12 || api == device_api::d3d11));
      std::vector<device_caps> without;
      for (const std::string& cap : Commas(opt("without"))) without.push_back(*words::Capability(cap));
      Device* d = Devices::CreateDevice(api, U32(opt("version", "0")), render, without);
      {
        NativeOptions native;
        native.feature_level = U32(opt("feature_level", "0xb000"));
        native.context1 = opt("context1", "1") != "0";
        std::string fail = opt("fail", "");
        // Cuts the list at commas and skips empty items, so fail=A,,B asks for the failures A and
        // B.
        for (std::size_t at = 0; at < fail.size();) {
          const std::size_t end = std::min(fail.find(',', at), fail.size());
          if (end > at) native.fail.insert(fail.substr(at, end - at));
          at = end + 1;
        }
        Natives::Get().SetOptions(d, std::move(native));
      }
      d->set_name(a[0]);
      if (d->get_native() != 0) Names::Set(d->get_native(), a[0]);
      // The address is taken after the cast to the API's base class. With several bases that
      // address can differ from the object's own, and add-ons see the base pointer.
      Names::SetAddress(static_cast<reshade::api::device*>(d), a[0]);
      // Lines that print the host object itself as a handle show the name too.
      Names::Set(reinterpret_cast<uintptr_t>(static_cast<reshade::api::device*>(d)), a[0]);
      add(a[0], Obj(Kind::device, d, d));
      Made(a[0], words::DeviceApiText(d->get_api()) + " version=" + Hex(d->api_version()));
    } else if (op == "queue") {
      Device* d = get(a[1]).device;
      CommandQueue* q = Devices::CreateCommandQueue(d);
      q->set_name(a[0]);
      q->immediate()->set_name(a[0]);
      Names::Set(q->get_native(), a[0]);
      // The immediate list may have no native handle or share the queue's, and it is registered
      // only when it has one of its own.
      if (const uint64_t n = q->immediate()->get_native(); n != 0 && n != q->get_native()) Names::Set(n, a[0]);
      add(a[0], Obj(Kind::queue, d, q));
      Made(a[0], a[1] + " queue");
    } else if (op == "cmdlist") {
      Device* d = get(a[1]).device;
      CommandList* l = Devices::CreateCommandList(d);
      l->set_name(a[0]);
      if (l->get_native() != 0) Names::Set(l->get_native(), a[0]);
      add(a[0], Obj(Kind::cmdlist, d, l));
      Made(a[0], a[1] + " cmdlist");
    } else if (op == "display") {
      // A peak goes in with the SDR flag false; sdr passes no peak and the flag true.
      if (platform.display) {
        if (a.empty())
          platform.display(F32(opt("peak")), false);
        else
          platform.display(std::nullopt, true);
      }
    } else if (op == "swapchain") {
      Device* d = get(a[1]).device;
      swapchain_desc desc = Devices::DefaultSwapchainDesc(
          U32(opt("width")), U32(opt("height")),
          words::Format(opt("format", "r8g8b8a8_unorm")).value_or(format::r8g8b8a8_unorm));
      desc.back_buffer_count = std::max(1u, U32(opt("buffers", "2")));
      // Without the option the value from DefaultSwapchainDesc goes through text and back, and so
      // stays as it was.
      desc.present_mode = U32(opt("present_mode", std::to_string(desc.present_mode)));
      desc.present_flags = U32(opt("flags", "0"));
      desc.back_buffer.texture.samples = static_cast<uint16_t>(U32(opt("samples", "1")));
      desc.fullscreen_state = opt("fullscreen", "0") == "1";
      const std::string window = opt("window");
      // The window must exist before the swap chain is made; window_of creates it here when this
      // is the first line to name it.
      void* hwnd = reinterpret_cast<void*>(static_cast<uintptr_t>(window_of(window)));
      Swapchain* s = Devices::CreateSwapchain(d, desc, hwnd);
      if (s == nullptr) {
        // Marks NAME.0 to NAME.15, the most back buffers the checker lets a swap chain have, so a
        // later line that names any of them is passed over.
        for (int i = 0; i < 16; ++i) st.failed.insert(a[0] + "." + std::to_string(i));
        st.failed.insert(a[0]);
        Made(a[0], "failed");
        if (after_line) after_line();
        continue;
      }
      s->set_name(a[0]);
      if (s->get_native() != 0) Names::Set(s->get_native(), a[0]);
      Names::Set(reinterpret_cast<uintptr_t>(static_cast<reshade::api::swapchain*>(s)), a[0]);
      Live l = Obj(Kind::swapchain, d, s);
      // Kept so that a later resize can print the window again.
      l.owner = window;
      add(a[0], l);
      name_back_buffers(a[0], s);
      Made(a[0], SwapchainText(s, a[1], window));
    } else if (op == "runtime") {
      Live& s = get(a[1]);
      EffectRuntime* r = Devices::CreateEffectRuntime(static_cast<Swapchain*>(s.object));
      r->set_name(a[0]);
      Names::SetAddress(static_cast<reshade::api::effect_runtime*>(r), a[0]);
      Names::Set(reinterpret_cast<uintptr_t>(r), a[0]);
      Live l = Obj(Kind::runtime, s.device, r);
      l.owner = a[1];
      add(a[0], l);
      // Overlay frames go to the runtime made last, even if an older one is still alive.
      st.runtime = r;
      Made(a[0], Names::Get(s.device->get_native()) + " runtime " + a[1]);
    } else if (op == "resource") {
      Device* d = get(a[1]).device;
      resource_desc desc{};
      desc.heap = memory_heap::gpu_only;
      if (a[2] == "buffer") {
        desc.type = resource_type::buffer;
        desc.buffer.size = words::Number(opt("size")).value_or(0);
      } else {
        desc.type = resource_type::texture_2d;
        desc.texture.width = U32(opt("width"));
        desc.texture.height = U32(opt("height"));
        desc.texture.format = words::Format(opt("format", "r8g8b8a8_unorm")).value_or(format::r8g8b8a8_unorm);
        desc.texture.levels = static_cast<uint16_t>(U32(opt("levels", "1")));
        desc.texture.depth_or_layers = static_cast<uint16_t>(U32(opt("layers", "1")));
        desc.texture.samples = static_cast<uint16_t>(U32(opt("samples", "1")));
      }
      desc.usage = words::Usage(opt("usage", "undefined")).value_or(resource_usage::undefined);
      desc.flags = static_cast<resource_flags>(U32(opt("flags", "0")));
      // data=1: every subresource gets bytes of its own size, rows packed.
      const bool with_data = opt("data", "0") == "1";
      // The entries of data point into these vectors. Growing the outer vector moves the inner
      // ones without moving their bytes, so the pointers stay valid; both must live until
      // CreateResource has returned.
      std::vector<std::vector<uint8_t>> bytes;
      std::vector<subresource_data> data;
      if (with_data) {
        const uint32_t levels = std::max<uint32_t>(1, desc.texture.levels);
        for (uint32_t layer = 0; layer < std::max<uint32_t>(1, desc.texture.depth_or_layers); ++layer)
          for (uint32_t level = 0; level < levels; ++level) {
            // The shift is capped at 31, as shifting a 32-bit value by its full width is
            // undefined. A width of 8 gives 8, 4, 2, 1 and then stays at 1.
            const uint32_t w = std::max(1u, desc.texture.width >> std::min(level, 31u));
            const uint32_t h = std::max(1u, desc.texture.height >> std::min(level, 31u));
            const uint32_t pitch = format_row_pitch(desc.texture.format, w);
            const uint32_t f = static_cast<uint32_t>(desc.texture.format);
            const bool blocks = (f >= 70 && f <= 84) || (f >= 94 && f <= 99);
            // Block formats store one row of bytes per four rows of texels, rounded up: a height
            // of 10 gives 13 / 4 = 3 rows.
            const uint32_t rows = blocks ? (h + 3) / 4 : h;
            // The fill byte is the level plus one, so level 0 holds 1s and level 1 holds 2s, and a
            // reader of the texture can tell the levels apart. It is the same in each layer.
            bytes.emplace_back(static_cast<size_t>(pitch) * rows, static_cast<uint8_t>(level + 1));
            data.push_back({bytes.back().data(), pitch, pitch * rows});
          }
      }
      // data=: every subresource's texels, packed.
      std::vector<subresource_data> initial;
      if (auto di = st.data.find(c.line); !with_data && di != st.data.end()) {
        const uint32_t texel = desc.type == resource_type::buffer ? 1 : TexelBytes(desc.texture.format);
        const uint8_t* at = di->second.data();
        uint32_t w = desc.texture.width, h = desc.texture.height;
        const uint32_t levels = desc.type == resource_type::buffer ? 1 : std::max<uint32_t>(1, desc.texture.levels);
        const uint32_t layers = desc.type == resource_type::buffer ? 1 : std::max<uint32_t>(1, desc.texture.depth_or_layers);
        // Walks all levels of a layer before the next layer, the order in which Direct3D numbers
        // subresources. Checker::Data summed the same sizes, so the cursor ends where the prepared
        // bytes end.
        for (uint32_t layer = 0; layer < layers; ++layer)
          for (uint32_t l = 0; l < levels; ++l) {
            const uint32_t lw = std::max(1u, w >> l), lh = std::max(1u, h >> l);
            initial.push_back({at, lw * texel, lw * lh * texel});
            at += desc.type == resource_type::buffer ? 0 : uint64_t(lw) * lh * texel;
          }
      }
      resource r = Devices::CreateResource(d, desc, with_data ? data.data() : initial.empty() ? nullptr : initial.data());
      Live l = Obj(Kind::resource, d);
      l.handle = r.handle;
      // A failed creation is added as well, with handle 0. Its name then acts like a null handle
      // in later lines, and Destroy passes over it.
      add(a[0], l);
      // The trace line describes the record that the device kept, not the description sent. A
      // missing record is reported as failed.
      auto records = d->Resources();
      auto it = records.find(r.handle);
      Made(a[0], it == records.end() ? "failed"
                                     : a[1] + " " + ResourceDescText(it->second.desc) +
                                           (with_data ? " data=" + std::to_string(it->second.data_entries) : ""));
    } else if (op == "view") {
      Device* d = get(a[1]).device;
      const resource res{handle(a[2])};
      // Looks up what the resource is, so that the view can follow it; a resource without a record
      // gives an empty description.
      const resource_desc rd = [&] {
        auto records = d->Resources();
        auto it = records.find(res.handle);
        return it == records.end() ? resource_desc{} : it->second.desc;
      }();
      const resource_usage usage = a[3] == "rtv"   ? resource_usage::render_target
                                   : a[3] == "srv" ? resource_usage::shader_resource
                                   : a[3] == "uav" ? resource_usage::unordered_access
                                                   : resource_usage::depth_stencil;
      resource_view_desc vd{};
      if (rd.type == resource_type::buffer) {
        vd.type = resource_view_type::buffer;
        vd.buffer = {0, UINT64_MAX};
      } else {
        // Several samples are tested before several layers, so a texture with 4 samples and 2
        // layers gets the multisample type. A single sample with 2 layers gives an array view, and
        // 1 of each a plain one.
        vd.type = rd.texture.samples > 1           ? resource_view_type::texture_2d_multisample
                  : rd.texture.depth_or_layers > 1 ? resource_view_type::texture_2d_array
                                                   : resource_view_type::texture_2d;
        vd.format = rd.texture.format;
        vd.texture = {0, UINT32_MAX, 0, UINT32_MAX};
      }
      // Overrides the resource's format, and is also the only way for a buffer view to get one.
      if (auto f = opt("format"); !f.empty()) vd.format = *words::Format(f);
      resource_view v = Devices::CreateResourceView(d, res, usage, vd);
      Live l = Obj(Kind::view, d);
      l.handle = v.handle;
      add(a[0], l);
      auto records = d->Views();
      auto it = records.find(v.handle);
      Made(a[0], it == records.end() ? "failed"
                                     : a[1] + " " + a[2] + " " + a[3] + " " + ViewDescText(it->second.desc));
    } else if (op == "sampler") {
      Device* d = get(a[1]).device;
      sampler_desc desc{};
      desc.filter = filter_mode::min_mag_mip_linear;
      desc.max_lod = 1000.0f;
      sampler s{0};
      {
        Devices::GameCall game;
        d->create_sampler(desc, &s);
      }
      Live l = Obj(Kind::sampler, d);
      l.handle = s.handle;
      add(a[0], l);
      Made(a[0], s.handle == 0 ? "failed" : a[1] + " sampler");
    } else if (op == "layout") {
      Device* d = get(a[1]).device;
      std::vector<pipeline_layout_param> params;
      std::vector<Param> copies;
      for (size_t i = 2; i < a.size(); ++i) copies.push_back(st.params.at(c.line * 64 + static_cast<int>(i - 2)));
      // The pointers into the ranges are taken only after copies has its final size, and copies
      // outlives the call that reads them.
      for (Param& p : copies) {
        if (p.param.type == pipeline_layout_param_type::descriptor_table)
          p.param.descriptor_table = {static_cast<uint32_t>(p.ranges.size()), p.ranges.data()};
        params.push_back(p.param);
      }
      pipeline_layout layout =
          Devices::CreatePipelineLayout(d, static_cast<uint32_t>(params.size()), params.data());
      Live l = Obj(Kind::layout, d);
      l.handle = layout.handle;
      add(a[0], l);
      auto records = d->PipelineLayouts();
      auto it = records.find(layout.handle);
      Made(a[0], it == records.end() ? "failed" : a[1] + " " + LayoutText(it->second));
    } else if (op == "pipeline") {
      Device* d = get(a[1]).device;
      std::vector<pipeline_subobject> subobjects;
      std::vector<shader_desc> shaders;
      shaders.reserve(4);  // one per stage word below: the subobjects point into it
      const std::pair<const char*, pipeline_subobject_type> stages[] = {
          {"vs", pipeline_subobject_type::vertex_shader},
          {"ps", pipeline_subobject_type::pixel_shader},
          {"cs", pipeline_subobject_type::compute_shader},
          {"raygen", pipeline_subobject_type::raygen_shader}};
      for (const auto& [key, type] : stages) {
        auto it = c.options.find(key);
        if (it == c.options.end()) continue;
        // A reference into State, not a copy: the shader description keeps the raw pointer until
        // the pipeline is made.
        const std::vector<uint8_t>& code = st.code.at(it->second);
        shader_desc sd{};
        sd.code = code.data();
        sd.code_size = code.size();
        shaders.push_back(sd);
        subobjects.push_back({type, 1, &shaders.back()});
      }
      // Declared outside the branch because the subobject points into it; it must still exist when
      // CreatePipeline reads the list.
      std::vector<format> rts;
      if (auto v = opt("rt"); !v.empty()) {
        std::replace(v.begin(), v.end(), ',', ' ');
        for (const std::string& f : Split(v)) rts.push_back(*words::Format(f));
        subobjects.push_back(
            {pipeline_subobject_type::render_target_formats, static_cast<uint32_t>(rts.size()), rts.data()});
      }
      const pipeline_layout layout{opt("layout").empty() ? 0 : handle(opt("layout"))};
      pipeline p = Devices::CreatePipeline(d, layout, static_cast<uint32_t>(subobjects.size()), subobjects.data());
      Live l = Obj(Kind::pipeline, d);
      l.handle = p.handle;
      l.compute = c.options.count("cs") != 0;
      add(a[0], l);
      auto records = d->Pipelines();
      auto it = records.find(p.handle);
      const bool fallback = d->renderer() != nullptr && d->renderer()->IsFallback(p.handle);
      Made(a[0], it == records.end() ? "failed" : a[1] + " " + PipelineText(it->second) + (fallback ? " fallback" : ""));
    } else if (op == "tables") {
      // The names are the words before the last three. They are allocated in one call, so they
      // succeed or fail together, and on failure each name gets handle 0 and its own failed line.
      const size_t n = a.size() - 3;
      Device* d = get(a[n]).device;
      std::vector<descriptor_table> tables(n);
      bool ok;
      {
        Devices::GameCall game;
        ok = d->allocate_descriptor_tables(static_cast<uint32_t>(n), pipeline_layout{handle(a[n + 1])},
                                           U32(a[n + 2]), tables.data());
      }
      for (size_t i = 0; i < n; ++i) {
        Live l = Obj(Kind::table, d);
        l.handle = ok ? tables[i].handle : 0;
        l.owner = a[n + 1];
        add(a[i], l);
        Made(a[i], ok ? a[n] + " table " + a[n + 1] + " " + a[n + 2] : "failed");
      }
    } else if (op == "write") {
      Live& t = get(a[0]);
      Live& target = get(a[2]);
      const uint32_t binding = U32(a[1]);
      // The type the table's layout gives the binding; else what the object is.
      std::optional<descriptor_type> type;
      // Follows the table to its layout and to the ranges of its parameter, and takes the type of
      // the range that holds the binding. A range at 4 with count 3 covers 4, 5 and 6. Comparing
      // the difference with the count avoids a sum that could wrap, and UINT32_MAX stands for a
      // range without an end.
      auto tables = t.device->DescriptorTables();
      auto layouts = t.device->PipelineLayouts();
      if (auto ti = tables.find(t.handle); ti != tables.end())
        if (auto li = layouts.find(ti->second.layout.handle); li != layouts.end() &&
                                                              ti->second.layout_param < li->second.ranges.size())
          for (const descriptor_range& r : li->second.ranges[ti->second.layout_param])
            if (binding >= r.binding && (r.count == UINT32_MAX || binding - r.binding < r.count)) type = r.type;
      if (!type && target.device == nullptr) type = descriptor_type::texture_shader_resource_view;  // "0"
      // With no matching range the object decides: a sampler or a buffer by its kind, a view by
      // the usage it was made with. Views without unordered access count as shader resources.
      if (!type) {
        const bool buffer = target.kind == Kind::resource || target.kind == Kind::back_buffer;
        auto views = target.device->Views();
        auto vi = views.find(target.handle);
        const bool uav = vi != views.end() && vi->second.usage == resource_usage::unordered_access;
        type = target.kind == Kind::sampler ? descriptor_type::sampler
               : buffer                     ? descriptor_type::constant_buffer
               : uav                        ? descriptor_type::texture_unordered_access_view
                                            : descriptor_type::texture_shader_resource_view;
      }
      // Room for the largest form a descriptor takes here. A plain one uses the first word, a
      // sampler with view two, and a buffer range all three: handle, offset 0 and a size of
      // UINT64_MAX, which means the whole buffer.
      uint64_t value[3] = {target.handle, 0, 0};
      if (*type == descriptor_type::sampler_with_resource_view) {
        value[0] = target.kind == Kind::sampler ? target.handle : 0;
        value[1] = target.kind == Kind::sampler ? 0 : target.handle;
      } else if (*type == descriptor_type::constant_buffer || *type == descriptor_type::shader_storage_buffer) {
        value[1] = 0;
        value[2] = UINT64_MAX;
      }
      descriptor_table_update u{{t.handle}, binding, 0, 1, *type, value};
      skipped(c, Devices::UpdateDescriptorTables(t.device, 1, &u));
    } else if (op == "destroy") {
      // Copied, because the entry is erased further down while its kind and device are still
      // needed.
      Live l = get(a[0]);
      // The names are gathered first, since erasing them inside the loop over the same map would
      // break its iterator. The rule for what goes along is the one that Checker::Forget applies.
      std::vector<std::string> gone{a[0]};
      for (auto& [name, other] : st.live)
        if (name != a[0] && ((l.kind == Kind::device && other.device == l.device) ||
                             (l.kind == Kind::swapchain && other.owner == a[0] &&
                              (other.kind == Kind::back_buffer || other.kind == Kind::runtime))))
          gone.push_back(name);
      Destroy(l);
      for (const std::string& name : gone) {
        Live& g = st.live.at(name);
        if (g.object == st.runtime || (g.kind == Kind::device && st.runtime != nullptr &&
                                       st.runtime->swapchain()->device() == g.device))
          st.runtime = nullptr;
        st.live.erase(name);
      }
    } else if (op == "bind") {
      Live& p = get(a[1]);
      // Without stages= a pipeline made from cs= is bound to the compute stage and any other to
      // all graphics stages.
      const pipeline_stage stages =
          opt("stages").empty() ? (p.compute ? pipeline_stage::compute_shader : pipeline_stage::all_graphics)
                                : *words::PipelineStages(opt("stages"));
      skipped(c, Devices::Issue<addon_event::bind_pipeline>(list_of(a[0]), &command_list::bind_pipeline, stages,
                                                            pipeline{p.handle}));
    } else if (op == "targets") {
      std::vector<resource_view> rtvs;
      // "0" becomes a null view here, and a line with no views at all passes a count of 0, which
      // unbinds the targets.
      for (size_t i = 1; i < a.size(); ++i) rtvs.push_back({handle(a[i])});
      const resource_view dsv{opt("dsv").empty() ? 0 : handle(opt("dsv"))};
      skipped(c, Devices::Issue<addon_event::bind_render_targets_and_depth_stencil>(
                     list_of(a[0]), &command_list::bind_render_targets_and_depth_stencil,
                     static_cast<uint32_t>(rtvs.size()), static_cast<const resource_view*>(rtvs.data()), dsv));
    } else if (op == "bindtables") {
      std::vector<descriptor_table> tables;
      for (size_t i = 4; i < a.size(); ++i) tables.push_back({handle(a[i])});
      skipped(c, Devices::Issue<addon_event::bind_descriptor_tables>(
                     list_of(a[0]), &command_list::bind_descriptor_tables, *words::ShaderStages(a[1]),
                     pipeline_layout{handle(a[2])}, U32(a[3]), static_cast<uint32_t>(tables.size()),
                     static_cast<const descriptor_table*>(tables.data())));
    } else if (op == "push") {
      std::vector<float> values;
      for (size_t i = 5; i < a.size(); ++i) values.push_back(F32(a[i]));
      skipped(c, Devices::Issue<addon_event::push_constants>(
                     list_of(a[0]), &command_list::push_constants, *words::ShaderStages(a[1]),
                     pipeline_layout{handle(a[2])}, U32(a[3]), U32(a[4]), static_cast<uint32_t>(values.size()),
                     static_cast<const void*>(values.data())));
    } else if (op == "viewport") {
      const viewport vp{F32(a[1]), F32(a[2]), F32(a[3]), F32(a[4]), 0.0f, 1.0f};
      skipped(c, Devices::Issue<addon_event::bind_viewports>(list_of(a[0]), &command_list::bind_viewports, 0u, 1u,
                                                             static_cast<const viewport*>(&vp)));
    } else if (op == "vbuffer") {
      std::vector<resource> buffers;
      std::vector<uint64_t> offsets;
      std::vector<uint32_t> strides;
      for (size_t i = 1; i < a.size(); ++i) {
        std::string t = a[i];
        std::replace(t.begin(), t.end(), ':', ' ');
        const std::vector<std::string> f = Split(t);
        buffers.push_back({handle(f[0])});
        // A resource given alone binds at offset 0 with stride 0.
        offsets.push_back(f.size() == 3 ? *words::Number(f[1]) : 0);
        strides.push_back(f.size() == 3 ? U32(f[2]) : 0);
      }
      skipped(c, Devices::Issue<addon_event::bind_vertex_buffers>(
                     list_of(a[0]), &command_list::bind_vertex_buffers, U32(opt("first", "0")),
                     static_cast<uint32_t>(buffers.size()),
                     static_cast<const resource*>(buffers.data()), static_cast<const uint64_t*>(offsets.data()),
                     static_cast<const uint32_t*>(strides.data())));
    } else if (op == "states") {
      std::vector<dynamic_state> states;
      std::vector<uint32_t> values;
      for (size_t i = 1; i < a.size(); ++i) {
        // STATE=VALUE is cut into two parallel lists; entry i of one belongs to entry i of the
        // other.
        const size_t eq = a[i].find('=');
        states.push_back(static_cast<dynamic_state>(U32(a[i].substr(0, eq))));
        values.push_back(U32(a[i].substr(eq + 1)));
      }
      skipped(c, Devices::Issue<addon_event::bind_pipeline_states>(
                     list_of(a[0]), &command_list::bind_pipeline_states, static_cast<uint32_t>(states.size()),
                     static_cast<const dynamic_state*>(states.data()), static_cast<const uint32_t*>(values.data())));
    } else if (op == "pushdesc") {
      // Descriptors of the type's size: one handle, a sampler and view, or a buffer range.
      const descriptor_type type = *words::DescriptorType(a[4]);
      // The number of 64-bit words each descriptor occupies in the packed list below.
      const size_t width = type == descriptor_type::sampler_with_resource_view ? 2
                           : type == descriptor_type::constant_buffer || type == descriptor_type::shader_storage_buffer
                               ? 3
                               : 1;
      std::vector<uint64_t> values;
      for (size_t i = 7; i < a.size(); ++i) {
        std::string t = a[i];
        std::replace(t.begin(), t.end(), ':', ' ');
        std::replace(t.begin(), t.end(), '+', ' ');
        const std::vector<std::string> f = Split(t);
        // For a buffer type, buf:256:64 gives handle, 256, 64, and buf alone gives handle, 0,
        // UINT64_MAX. Two fields are a sampler and its view.
        uint64_t d[3] = {handle(f[0]), 0, width == 3 ? UINT64_MAX : 0};
        if (f.size() == 2) d[1] = handle(f[1]);
        if (f.size() == 3) d[1] = *words::Number(f[1]), d[2] = *words::Number(f[2]);
        // A lone view where the type wants a pair is the pair's view.
        if (width == 2 && f.size() == 1 && get(f[0]).kind == Kind::view) d[1] = d[0], d[0] = 0;
        // Only the first width words are appended, so the receiver can step through the list by
        // the size of the type: three sampler and view pairs take six words.
        values.insert(values.end(), d, d + width);
      }
      const descriptor_table_update u{{0}, U32(a[5]), U32(a[6]), static_cast<uint32_t>((a.size() - 7)), type,
                                      values.empty() ? nullptr : values.data()};
      skipped(c, Devices::Issue<addon_event::push_descriptors>(list_of(a[0]), &command_list::push_descriptors,
                                                               *words::ShaderStages(a[1]), pipeline_layout{handle(a[2])},
                                                               U32(a[3]), u));
    } else if (op == "ibuffer") {
      skipped(c, Devices::Issue<addon_event::bind_index_buffer>(list_of(a[0]), &command_list::bind_index_buffer,
                                                                resource{handle(a[1])}, uint64_t{0}, 4u));
    } else if (op == "draw") {
      // Words left out fall back to one instance and to starts of 0, so "draw LIST 3" draws 3
      // vertices once.
      auto n = [&](size_t i, uint32_t fallback) { return i < a.size() ? U32(a[i]) : fallback; };
      skipped(c, Devices::Issue<addon_event::draw>(list_of(a[0]), &command_list::draw, n(1, 0), n(2, 1), n(3, 0),
                                                   n(4, 0)));
    } else if (op == "drawindexed") {
      auto n = [&](size_t i, uint32_t fallback) { return i < a.size() ? U32(a[i]) : fallback; };
      // The vertex offset may be negative, so its sign is handled apart from the unsigned numbers
      // around it.
      int32_t offset = 0;
      if (a.size() > 4)
        offset = a[4][0] == '-' ? -static_cast<int32_t>(U32(a[4].substr(1))) : static_cast<int32_t>(U32(a[4]));
      skipped(c, Devices::Issue<addon_event::draw_indexed>(list_of(a[0]), &command_list::draw_indexed, n(1, 0),
                                                           n(2, 1), n(3, 0), offset, n(5, 0)));
    } else if (op == "dispatch") {
      skipped(c, Devices::Issue<addon_event::dispatch>(list_of(a[0]), &command_list::dispatch, U32(a[1]), U32(a[2]),
                                                       U32(a[3])));
    } else if (op == "drawindirect") {
      skipped(c, Devices::Issue<addon_event::draw_or_dispatch_indirect>(
                     list_of(a[0]), &command_list::draw_or_dispatch_indirect, *IndirectType(a[1]),
                     resource{handle(a[2])}, words::Number(a[3]).value_or(0), U32(a[4]), U32(a[5])));
    } else if (op == "dispatchmesh") {
      skipped(c, Devices::Issue<addon_event::dispatch_mesh>(list_of(a[0]), &command_list::dispatch_mesh, U32(a[1]),
                                                            U32(a[2]), U32(a[3])));
    } else if (op == "clear") {
      Live& v = get(a[1]);
      const float color[4] = {F32(a[2]), F32(a[3]), F32(a[4]), F32(a[5])};
      // The script has one clear command for both kinds; the usage recorded for the view decides
      // between the unordered-access clear and the render-target clear. Both cover the whole view,
      // as no rectangles are passed.
      auto views = v.device->Views();
      auto vi = views.find(v.handle);
      const bool uav = vi != views.end() && vi->second.usage == resource_usage::unordered_access;
      if (uav)
        skipped(c, Devices::Issue<addon_event::clear_unordered_access_view_float>(
                       list_of(a[0]), &command_list::clear_unordered_access_view_float, resource_view{v.handle},
                       static_cast<const float*>(color), 0u, static_cast<const rect*>(nullptr)));
      else
        skipped(c, Devices::Issue<addon_event::clear_render_target_view>(
                       list_of(a[0]), &command_list::clear_render_target_view, resource_view{v.handle},
                       static_cast<const float*>(color), 0u, static_cast<const rect*>(nullptr)));
    } else if (op == "copy") {
      skipped(c, Devices::Issue<addon_event::copy_resource>(list_of(a[0]), &command_list::copy_resource,
                                                            resource{handle(a[1])}, resource{handle(a[2])}));
    } else if (op == "resolve") {
      Live& dst = get(a[2]);
      format f;
      // When the line gives no format, the destination's own format is used, asked from its
      // device.
      if (const std::string given = opt("format"); !given.empty()) {
        f = *words::Format(given);
      } else {
        Devices::GameCall game;
        f = dst.device->get_resource_desc({dst.handle}).texture.format;
      }
      skipped(c, Devices::Issue<addon_event::resolve_texture_region>(
                     list_of(a[0]), &command_list::resolve_texture_region, resource{handle(a[1])}, 0u,
                     static_cast<const rect*>(nullptr), resource{dst.handle}, 0u, 0, 0, 0, f));
    } else if (op == "copyregion") {
      // Kept in locals so that the pointers handed to the call stay valid while it runs. An absent
      // box becomes a null pointer.
      const std::optional<subresource_box> src_box = BoxOption(opt("srcbox"));
      const std::optional<subresource_box> dst_box = BoxOption(opt("dstbox"));
      skipped(c, Devices::Issue<addon_event::copy_texture_region>(
                     list_of(a[0]), &command_list::copy_texture_region, resource{handle(a[1])}, U32(opt("srcsub")),
                     src_box ? &*src_box : static_cast<const subresource_box*>(nullptr), resource{handle(a[2])},
                     U32(opt("dstsub")), dst_box ? &*dst_box : static_cast<const subresource_box*>(nullptr),
                     static_cast<filter_mode>(U32(opt("filter")))));
    } else if (op == "copybt") {
      const std::optional<subresource_box> box = BoxOption(opt("box"));
      // The buffer's offset is read at its full 64 bits, whereas the row and slice sizes are
      // 32-bit and are 0 when left out.
      skipped(c, Devices::Issue<addon_event::copy_buffer_to_texture>(
                     list_of(a[0]), &command_list::copy_buffer_to_texture, resource{handle(a[1])},
                     words::Number(opt("offset")).value_or(0), U32(opt("row")), U32(opt("slice")),
                     resource{handle(a[2])}, U32(opt("sub")),
                     box ? &*box : static_cast<const subresource_box*>(nullptr)));
    } else if (op == "copytb") {
      const std::optional<subresource_box> box = BoxOption(opt("box"));
      skipped(c, Devices::Issue<addon_event::copy_texture_to_buffer>(
                     list_of(a[0]), &command_list::copy_texture_to_buffer, resource{handle(a[1])}, U32(opt("sub")),
                     box ? &*box : static_cast<const subresource_box*>(nullptr), resource{handle(a[2])},
                     words::Number(opt("offset")).value_or(0), U32(opt("row")), U32(opt("slice"))));
    } else if (op == "barrier") {
      const resource r{handle(a[1])};
      const resource_usage old_state = *words::Usage(a[2]);
      const resource_usage new_state = *words::Usage(a[3]);
      using Barrier = void (command_list::*)(uint32_t, const resource*, const resource_usage*, const resource_usage*);
      // The cast selects the overload that takes arrays, and the command passes one element of
      // each.
      skipped(c, Devices::Issue<addon_event::barrier>(list_of(a[0]), static_cast<Barrier>(&command_list::barrier), 1u,
                                                      &r, &old_state, &new_state));
    } else if (op == "beginpass") {
      std::vector<render_pass_render_target_desc> rts;
      // Load and store keep what the targets held before and after the pass, so the clear values
      // in the description are not used.
      for (size_t i = 1; i < a.size(); ++i)
        rts.push_back({{handle(a[i])}, render_pass_load_op::load, render_pass_store_op::store, {0, 0, 0, 0}});
      render_pass_depth_stencil_desc ds{};
      const bool depth = !opt("dsv").empty();
      if (depth) ds = {{handle(opt("dsv"))}, render_pass_load_op::load, render_pass_store_op::store,
                       render_pass_load_op::load, render_pass_store_op::store, 1.0f, 0};
      skipped(c, Devices::Issue<addon_event::begin_render_pass>(
                     list_of(a[0]), &command_list::begin_render_pass, static_cast<uint32_t>(rts.size()),
                     static_cast<const render_pass_render_target_desc*>(rts.data()),
                     static_cast<const render_pass_depth_stencil_desc*>(depth ? &ds : nullptr)));
    } else if (op == "endpass") {
      skipped(c, Devices::Issue<addon_event::end_render_pass>(list_of(a[0]), &command_list::end_render_pass));
    } else if (op == "scissors") {
      std::vector<rect> rects;
      for (size_t i = 2; i < a.size(); ++i) {
        std::string t = a[i];
        std::replace(t.begin(), t.end(), ':', ' ');
        std::vector<int32_t> n;
        // Edges may be negative: "-8" is read as 8 and negated, which cannot overflow because the
        // checker limits the digits to INT32_MAX.
        for (const std::string& v : Split(t))
          n.push_back(v[0] == '-' ? -static_cast<int32_t>(U32(v.substr(1))) : static_cast<int32_t>(U32(v)));
        rects.push_back({n[0], n[1], n[2], n[3]});
      }
      skipped(c, Devices::Issue<addon_event::bind_scissor_rects>(list_of(a[0]), &command_list::bind_scissor_rects,
                                                                 U32(a[1]), static_cast<uint32_t>(rects.size()),
                                                                 static_cast<const rect*>(rects.empty() ? nullptr : rects.data())));
    } else if (op == "read") {
      Live& l = get(a[0]);
      const uint32_t x = U32(a[1]), y = U32(a[2]);
      const uint32_t w = a.size() == 5 ? U32(a[3]) : 1, h = a.size() == 5 ? U32(a[4]) : 1;
      std::vector<Texel> texels;
      std::string why = "the device does not render";
      // A failed read becomes an error trace line with its reason, and the script goes on. The
      // reason set beforehand covers a device without a renderer, where Read is not called.
      if (l.device->renderer() == nullptr || !l.device->renderer()->Read(l.handle, x, y, w, h, &texels, &why)) {
        Renderers::Error(l.device, "read(" + a[0] + "): " + why);
      } else {
        for (uint32_t row = 0; row < h; ++row)
          for (uint32_t col = 0; col < w; ++col) {
            // Texels come row by row: in a region 4 wide, row 1 and column 2 is index 6. The trace
            // adds the region's origin, so it prints positions in the texture.
            const Texel& t = texels[size_t(row) * w + col];
            std::ostringstream v;
            for (int i = 0; i < 4; ++i) {
              if (i != 0) v << ' ';
              // Integer codes are printed without a decimal part, so they can be compared exactly;
              // other formats are printed as floats.
              if (t.codes)
                v << static_cast<uint64_t>(t.value[i]);
              else
                v << static_cast<float>(t.value[i]);
            }
            Trace("pixel\t" + a[0] + "\t" + std::to_string(x + col) + "\t" + std::to_string(y + row) + "\t" + v.str());
          }
      }
    } else if (op == "present") {
      Devices::Present(static_cast<CommandQueue*>(get(a[0]).object), static_cast<Swapchain*>(get(a[1]).object));
    } else if (op == "resize") {
      Live& l = get(a[0]);
      auto* s = static_cast<Swapchain*>(l.object);
      // An absent format is passed as unknown and an absent buffer count as 0. The names and the
      // trace line below are then taken from the swap chain as it stands after the call.
      const format f = opt("format").empty() ? format::unknown : *words::Format(opt("format"));
      Devices::ResizeSwapchain(s, U32(a[1]), U32(a[2]), f, U32(opt("buffers", "0")));
      if (s->get_native() != 0) Names::Set(s->get_native(), a[0]);
      name_back_buffers(a[0], s);
      Made(a[0], SwapchainText(s, Names::Get(s->device()->get_native()), l.owner));
    } else if (op == "fullscreen") {
      skipped(c, Devices::SetFullscreenState(static_cast<Swapchain*>(get(a[0]).object), a[1] == "1"));
    } else if (op == "overlay") {
      overlay_frame(c);
    } else if (op == "set") {
      const size_t eq = a[0].find('=');
      // Only the first '=' separates, so the value may contain more: "A=b=c" sets A to "b=c".
      recorder.SetValue(a[0].substr(0, eq), a[0].substr(eq + 1));
      overlay_frame(c);
    } else if (op == "click") {
      recorder.Click(a[0]);
      overlay_frame(c);
    } else if (op == "viewports") {
      std::vector<viewport> vps;
      for (size_t i = 2; i < a.size(); ++i) {
        std::string t = a[i];
        std::replace(t.begin(), t.end(), ':', ' ');
        const std::vector<std::string> f = Split(t);
        vps.push_back({F32(f[0]), F32(f[1]), F32(f[2]), F32(f[3]), 0.0f, 1.0f});
      }
      const auto n = static_cast<uint32_t>(vps.size());
      skipped(c, Devices::Issue<addon_event::bind_viewports>(list_of(a[0]), &command_list::bind_viewports, U32(a[1]), n,
                                                             static_cast<const viewport*>(n == 0 ? nullptr : vps.data())));
    } else if (op == "reset") {
      command_list* list = list_of(a[0]);
      // A reset is sent to the host as an event only and is not recorded as a command on the list,
      // so it cannot be traced as skipped.
      Host::Get().Dispatch<addon_event::reset_command_list>(list);
    } else if (op == "capture" || op == "apply" || op == "bound") {
      using StateFn = int (*)(const char*, command_list*, const char*, char*, size_t);
      // These three commands are answered by an export of the loaded module, looked up by name on
      // each use. Without it the text says so, and the script goes on.
      void* fn = platform.find_export ? platform.find_export("TalvexFixtureState") : nullptr;
      // Filled with zeros, so that an answer the function does not write reads as empty text.
      char out[256] = {};
      // bound sends the stages as the decimal value of their bits; the other two send the state's
      // name.
      const std::string arg =
          op == "bound" ? std::to_string(static_cast<uint32_t>(*words::PipelineStages(a[1]))) : a[1];
      if (fn != nullptr) reinterpret_cast<StateFn>(fn)(op.c_str(), list_of(a[0]), arg.c_str(), out, sizeof out);
      std::string text = fn != nullptr ? out : "no add-on answers " + op;
      if (op == "capture") Trace("state\t" + a[1] + "\t" + text);
      if (op == "bound") {
        // Only the first blank becomes a tab, which splits the answer into two columns and leaves
        // later blanks alone.
        const size_t space = text.find(' ');
        if (space != std::string::npos) text[space] = '\t';
        Trace("bound\t" + a[0] + "\t" + a[1] + "\t" + text);
      }
      // A successful apply leaves no line of its own; only the missing export is traced.
      if (op == "apply" && fn == nullptr) Trace("state\t" + a[1] + "\t" + text);
    } else if (op == "preset") {
      // The presets are the segments of a row chosen by index, with off as index 0.
      recorder.SetValue("Preset", a[0] == "off" ? "0" : a[0]);
      overlay_frame(c);
    }
    if (after_line) after_line();
  }
}

// Destroys what is still alive, back buffers excepted, since they go with their swap chain. Closed
// and open windows keep their handles in State.
void Script::Finish() {
  State& st = *state_;
  std::vector<std::pair<int, std::string>> order;
  for (auto& [name, l] : st.live)
    if (l.kind != Kind::back_buffer) order.push_back({l.order, name});
  std::sort(order.rbegin(), order.rend());
  // Newest first, but devices after everything else, each taking what is left of it.
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& [n, name] : order) {
      auto it = st.live.find(name);
      // Pass 0 leaves the devices and pass 1 takes only them. With device D, resource R and view V
      // made in that order, the sequence is V, R, D, so nothing outlives the device it was made
      // on.
      if (it == st.live.end() || (it->second.kind == Kind::device) != (pass == 1)) continue;
      Live l = it->second;
      Destroy(l);
      st.live.erase(name);
      // The pointer for overlay frames is dropped as soon as something it may depend on is gone.
      if (l.kind == Kind::swapchain || l.kind == Kind::runtime || l.kind == Kind::device) st.runtime = nullptr;
    }
  st.live.clear();
}

// Builds the text of a minimal script for one frame. The display lines stand first, so the display
// is set before the device and swap chain are made. With both a peak and sdr given, the sdr line
// runs second. The overlay line is added only on request, so that a caller can append its own
// frames.
std::string FrameScript(const std::optional<std::string>& display_peak, bool display_sdr, bool overlay_frame) {
  std::string s;
  if (display_peak) s += "display peak=" + *display_peak + "\n";
  if (display_sdr) s += "display sdr\n";
  s += "device game d3d11\n"
       "swapchain screen game width=1920 height=1080 window=main\n"
       "runtime overlay screen\n";
  return overlay_frame ? s + "overlay\n" : s;
}

}  // namespace talvex::sim
