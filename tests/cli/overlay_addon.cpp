// A small add-on whose settings page has a row of every value type, loaded by talvex-sim
// in the command-line checks of the page (scripted frames and its picture). Its bound
// block of 15 floats is exported through the pointer TALVEX_SIM_CONSTANTS for talvex-sim
// to print.
#include <string>

#include "frame/host.h"
#include "platform/windows.h"
#include "utils/settings/settings.h"

namespace {
// One array carries all the numeric state: settings are bound to slots 0 to 11 and button
// callbacks count in slots 12 to 14. The row predicates read the same slots, so moving a binding
// to another index also means changing the lambdas that test it and whatever reads the exported
// block by position.
float constants[15] = {};
}

// What is exported is a pointer variable, so a lookup by name gives the address of the pointer and
// the reader dereferences once to reach the floats. C linkage keeps the name unmangled for that
// lookup.
extern "C" TALVEX_EXPORT const float* const TALVEX_SIM_CONSTANTS = constants;

namespace {

using namespace talvex::utils::settings;
using Type = SettingValueType;

// At namespace scope, so the captureless lambdas below can use it.
float* const c = constants;
char note[16] = {};
std::string title_text;

// The parse function of the scene and grain rows: their defaults of 100 and 50 come out as about 1
// and 0.5.
float Hundredth(float v) {
  return v * 0.01f;
}

Setting intro{.value_type = Type::TEXT, .label = "Every kind of row", .above_preset_selector = true};
Setting type{.key = "ToneMapType",
             .binding = &c[4],
             .value_type = Type::INTEGER,
             .default_value = 1.f,
             .label = "Tone Mapper",
             .section = "Tone Mapping",
             .tooltip = "Sets the tone mapper type",
             .labels = {"Vanilla", "Vanilla+ (HDR)"},
             .flags = 1 | 2};
// The predicate reads the slot bound to ToneMapType: 0 makes it false, the default of 1 makes it
// true.
Setting peak{.key = "ToneMapPeakNits",
             .binding = &c[0],
             .default_value = 1000.f,
             .label = "Peak Brightness",
             .section = "Tone Mapping",
             .min = 48.f,
             .max = 4000.f,
             .is_visible = [] { return c[4] > 0.f; }};
Setting game{.key = "ToneMapGameNits",
             .binding = &c[1],
             .default_value = 203.f,
             .label = "Game Brightness",
             .section = "Tone Mapping",
             .min = 48.f,
             .max = 500.f};
Setting ui{.key = "ToneMapUINits",
           .binding = &c[2],
           .default_value = 203.f,
           .label = "UI Brightness",
           .section = "Tone Mapping",
           .min = 48.f,
           .max = 500.f,
           .is_global = true};
Setting scene{.key = "ColorGradeScene",
              .binding = &c[3],
              .default_value = 100.f,
              .label = "Scene Grading",
              .section = "Color Grading",
              .parse = Hundredth};
Setting exposure{.key = "ColorGradeExposure",
                 .binding = &c[5],
                 .default_value = 1.f,
                 .label = "Exposure",
                 .section = "Color Grading",
                 .tint = 0x40A0FF,
                 .max = 2.f,
                 .format = "%.2f"};
// On a logarithmic scale 0.1 to 10 is one decade either side of 1, so the default sits in the
// middle. The minimum stays above zero because zero has no logarithm.
Setting contrast{.key = "ColorGradeContrast",
                 .binding = &c[6],
                 .default_value = 1.f,
                 .label = "Contrast",
                 .section = "Color Grading",
                 .min = 0.1f,
                 .max = 10.f,
                 .format = "%.2f",
                 .is_logarithmic = true};
Setting curve{.key = "Curve",
              .binding = &c[7],
              .value_type = Type::INTEGER,
              .default_value = 1.f,
              .label = "Curve",
              .section = "Color Grading",
              .labels = {"Linear", "Filmic", "Steep"}};
// An INTEGER row without labels, unlike type and curve; it gives a max of 8 instead.
Setting steps{.key = "Steps",
              .binding = &c[8],
              .value_type = Type::INTEGER,
              .default_value = 4.f,
              .label = "Steps",
              .section = "Color Grading",
              .max = 8.f};
Setting dither{
    .key = "Dither", .binding = &c[9], .value_type = Type::BOOLEAN, .label = "Dither", .section = "Effects"};
// Depends on the dither row through c[9]: the predicate is false while that slot is 0, which is
// also its value before anything is written.
Setting grain{.key = "Grain",
              .binding = &c[10],
              .default_value = 50.f,
              .label = "Grain",
              .section = "Effects",
              .is_enabled = [] { return c[9] != 0.f; },
              .parse = Hundredth};
Setting bloom{.key = "Bloom",
              .binding = &c[11],
              .value_type = Type::BOOLEAN,
              .default_value = 1.f,
              .label = "Bloom",
              .section = "Effects",
              .flags = 1};
// sizeof gives 16 only because note is an array; turned into a pointer, it would pass the size of
// the pointer.
Setting note_input{.key = "Note",
                   .text_buffer = note,
                   .text_buffer_size = sizeof(note),
                   .value_type = Type::TEXT_INPUT,
                   .label = "Note",
                   .section = "Text",
                   .hint = "a short note"};
// Has neither a binding nor a buffer, so its text arrives through the callback. The assignment
// copies the characters, so title_text does not depend on how long the view stays valid.
Setting title{.key = "Title",
              .value_type = Type::TEXT_INPUT,
              .default_text = "Duskmere",
              .label = "Title",
              .section = "Text",
              .on_change_text = [](std::string_view, std::string_view now) { title_text = now; }};
Setting build{.value_type = Type::LABEL_TEXT, .label = "Build", .section = "About", .labels = {"fixture"}};
Setting bullet{.value_type = Type::BULLET_TEXT, .label = "A bullet line", .section = "About"};
Setting wrapped{.value_type = Type::TEXT_WRAPPED,
                .label =
                    "A wrapped line of text that is long enough to need more than one line on a "
                    "narrow page.",
                .section = "About"};
// Its button leaves an ID pushed, so that the checks can see talvex-sim report a frame
// that does not balance.
Setting custom{.key = "Custom", .value_type = Type::CUSTOM, .section = "About", .on_draw = [] {
                 const imgui_function_table* t = talvex::frame::ImGuiTable();
                 t->Text("%s", "Drawn by the row itself");
                 t->SameLine(0, -1);
                 // The push happens only in a frame where the button reports a press; other frames
                 // stay balanced.
                 if (t->Button("Unbalance", {0, 0})) t->PushID("left pushed");
                 return false;
               }};
// The last three floats: what the buttons did.
Setting reset_exposure{.value_type = Type::BUTTON,
                       .label = "Reset Exposure",
                       .section = "About",
                       .group = "button-line-1",
                       .tint = 0x5865F2,
                       .on_change = [] {
                         // The setting is found by its key, so this string must match the key of
                         // exposure.
                         UpdateSetting("ColorGradeExposure", 1.f);
                         // If exposure is already 1, a press leaves c[5] as it was; this count
                         // still shows that the callback ran.
                         c[12] += 1.f;
                       }};
Setting count{.key = "Count",
              .value_type = Type::BUTTON,
              .label = "Count",
              .section = "About",
              .group = "button-line-1",
              .on_change = [] { c[13] += 1.f; }};
// Nothing else here writes c[14], so a nonzero value shows that on_change ran although on_click
// returned false.
Setting refuse{.value_type = Type::BUTTON,
               .label = "Refuse",
               .section = "About",
               .group = "button-line-2",
               .on_change = [] { c[14] += 1.f; },
               .on_click = [] { return false; }};

// A new row must be added here as well as defined, since Attach receives only this list. The two
// button-line-1 rows stand next to each other.
SettingList list = {&intro,  &type,    &peak,   &game,           &ui,    &scene,      &exposure, &contrast,
                    &curve,  &steps,   &dither, &grain,          &bloom, &note_input, &title,    &build,
                    &bullet, &wrapped, &custom, &reset_exposure, &count, &refuse};

}  // namespace

TALVEX_DLL_ENTRY BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  using namespace talvex;
  // The host and its ImGui table are looked up only at process attach; other reasons go straight
  // to Attach.
  if (reason == DLL_PROCESS_ATTACH) {
    frame::SetOwnModule(reinterpret_cast<HMODULE>(instance));
    HMODULE host = frame::FindHost();
    auto get_table = host != nullptr ? frame::ExportCast<reshade::GetImGuiFunctionTableFn>(
                                           GetProcAddress(host, reshade::kGetImGuiFunctionTableExport))
                                     : nullptr;
    // Returning FALSE at process attach makes the load fail, and Attach is not reached. A missing
    // host and a missing export both end here as a null get_table.
    if (get_table == nullptr) return FALSE;
    // The table has to be set before any row is drawn, because the custom row calls through it
    // without a null check. The getter may return null for the version asked for, hence the test
    // that follows.
    frame::SetImGuiTable(get_table(reshade::kImGuiVersion));
    if (frame::ImGuiTable() == nullptr) return FALSE;
  }
  Attach(reason, &list);
  return TRUE;
}
