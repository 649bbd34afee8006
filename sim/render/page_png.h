// A picture of the overlay page: the registered overlays drawn once through a real ImGui
// behind the host's function table, rasterised in software and written as a PNG.
#pragma once

#include <string>

namespace talvex::sim {

// The function table that calls the real ImGui (pass to Host::set_imgui_table before the
// module loads; cast to const imgui_function_table*).
const void* RealImGuiTable();

// Draws every registered overlay in a window titled `title` of width x height pixels and
// writes the picture to `path`. False with `error` set on failure.
// Calls every overlay callback registered with the host, once (no recorder frame).
void DrawRegisteredOverlays();

bool RenderOverlaysToPng(const std::string& path, const std::string& title, int width, int height,
                         std::string* error);

}  // namespace talvex::sim
