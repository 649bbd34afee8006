// Pictures of what the swap chains of a game script presented (talvex-sim --script --png):
// the last presented back buffer of each swap chain, as a person sees it on an SDR screen.
// An hdr10_st2084 back buffer holds PQ signals, decoded to nits with the Peak Brightness
// setting shown as white (linear, then the sRGB curve); any other back buffer is shown as
// stored. Alpha is left out: a screen shows none.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/enums.h"
#include "sim/host/render_hook.h"

namespace talvex::sim {

class Swapchain;

// False for formats that have no picture here (fewer than three colour channels, typeless,
// compressed or unknown).
bool Showable(reshade::api::format format);

// One texel of a showable format as 8-bit red, green and blue. Unorm codes count as signals
// of 0 to 1 by their format's largest code (sRGB formats as their stored bytes), floats are
// clamped to 0..1. With `pq` the signal is ST 2084: nits / `peak_nits`, clamped to 0..1, then
// the sRGB curve; otherwise the signal itself.
std::array<uint8_t, 3> ShowTexel(reshade::api::format format, const Texel& texel, bool pq, double peak_nits);

// The file of the n-th picture, counted from 1: `path` itself, then PATH-n.png (a ".png" at
// the end of `path` taken off first).
std::string PicturePath(const std::string& path, size_t n);

class PresentedPictures {
 public:
  // The Peak Brightness setting in force, none when it cannot be read.
  using PeakFn = std::function<std::optional<float>()>;
  // Shown as white when the setting cannot be read: the setting's own default.
  static constexpr double kFallbackPeak = 1000.0;

  explicit PresentedPictures(PeakFn peak) : peak_(std::move(peak)) {}

  // Keeps the picture of the back buffer `swapchain` is presenting, in place of the one it
  // presented before (for Devices::WatchPresents).
  void Presented(Swapchain* swapchain);

  // Writes one PNG per swap chain that has a picture, in the order they were first presented
  // (PicturePath), and appends a line to `lines` for each file written, for each swap chain
  // without a picture (and why) and for each file that could not be written. False when no
  // picture was written or a file could not be written.
  bool Write(const std::string& path, std::vector<std::string>* lines) const;

 private:
  struct Picture {
    const Swapchain* swapchain = nullptr;
    uint64_t native = 0;  // told apart from a later swap chain at the same address
    std::string name;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // rows of red, green, blue; empty when there is no picture
    std::string shown;         // how it was shown, or why there is no picture
    std::string note;          // what the picture had to do without
  };
  Picture& Slot(const Swapchain* swapchain);

  PeakFn peak_;
  std::vector<Picture> pictures_;
};

}  // namespace talvex::sim
