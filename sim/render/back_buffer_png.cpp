/*
 * Turns each presented back buffer into 8-bit RGB and later writes the results as PNG files.
 * Presented finds the swap chain's entry through Slot, reads the texels in bands from the device's
 * renderer and passes each one through ShowTexel, which decodes PQ when IsPq says the display
 * reads the buffer that way. An entry without pixels keeps the reason as text. Write walks the
 * entries in the order they were first presented and reports what the last Presented call left in
 * each.
 */
#include "sim/render/back_buffer_png.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <exception>

#include <stb/stb_image_write.h>

#include "sim/host/devices.h"
#include "sim/host/words.h"
#include "sim/process/dxgi.h"

namespace talvex::sim {

using reshade::api::format;

namespace {

// ST 2084 (PQ) exactly as the standard gives it; a signal of 1 is 10000 nits.
constexpr double kM1 = 2610.0 / 16384.0;
constexpr double kM2 = 2523.0 / 4096.0 * 128.0;
// Equals kC3 - kC2 + 1 (18.6875 - 18.8515625 + 1 = 0.8359375), so at a signal of 1 the fraction in
// PqToNits is exactly 1 and the result 10000.
constexpr double kC1 = 3424.0 / 4096.0;
constexpr double kC2 = 2413.0 / 4096.0 * 32.0;
constexpr double kC3 = 2392.0 / 4096.0 * 32.0;

// Texels read back at a time.
constexpr uint32_t kBandTexels = 1u << 20;

// The max keeps the base of the outer power from going negative: a signal of 0 gives p = 0, below
// kC1, and has to come out as 0 nits, not NaN.
double PqToNits(double signal) {
  const double p = std::pow(signal, 1.0 / kM2);
  return 10000.0 * std::pow(std::max(p - kC1, 0.0) / (kC2 - kC3 * p), 1.0 / kM1);
}

double SrgbEncode(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

// NaN is tested first because std::clamp would hand it back and rounding it to a byte has no
// defined result. Infinities end up at 0 or 1.
double Clamp01(double v) {
  return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
}

double LargestCode(format f) {
  switch (f) {
    case format::r10g10b10a2_unorm:
      return 1023.0;
    case format::r16g16b16a16_unorm:
      return 65535.0;
    default:
      return 255.0;
  }
}

// The colour space the display reads the swap chain's back buffers in: the last one set on
// its DXGI swap chain.
bool IsPq(Swapchain* swapchain) {
  // No DXGI swap chain, or one with no colour space set, counts as not PQ, so the picture is shown
  // as stored.
  const DxgiSwapChain* dxgi = Dxgi::Get().SwapChainOf(swapchain);
  if (dxgi == nullptr) return false;
  const auto spaces = dxgi->color_spaces();
  return !spaces.empty() && spaces.back() == DXGI_COLOR_SPACE_RGB_FULL_G2084_NONE_P2020;
}

std::string Nits(double nits) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", nits);
  return text;
}

}  // namespace

bool Showable(format f) {
  switch (f) {
    case format::r10g10b10a2_unorm:
    case format::r8g8b8a8_unorm:
    case format::r8g8b8a8_unorm_srgb:
    case format::b8g8r8a8_unorm:
    case format::b8g8r8a8_unorm_srgb:
    case format::b8g8r8x8_unorm:
    case format::r16g16b16a16_float:
    case format::r16g16b16a16_unorm:
    case format::r32g32b32a32_float:
    case format::r11g11b10_float:
      return true;
    default:
      return false;
  }
}

// Without PQ a 10-bit code of 512 is 512 / 1023 = 0.5005 and gives byte 128. With PQ a signal of
// 0.5 is about 92 nits; at a peak of 1000 that is 0.092 linear, about 0.336 after the sRGB curve,
// and byte 86.
std::array<uint8_t, 3> ShowTexel(format f, const Texel& texel, bool pq, double peak_nits) {
  std::array<uint8_t, 3> out{};
  for (int c = 0; c < 3; ++c) {
    double v = texel.codes ? texel.value[c] / LargestCode(f) : texel.value[c];
    v = Clamp01(v);
    if (pq) v = SrgbEncode(Clamp01(PqToNits(v) / peak_nits));
    out[c] = static_cast<uint8_t>(std::lround(v * 255.0));
  }
  return out;
}

std::string PicturePath(const std::string& path, size_t n) {
  if (n <= 1) return path;
  std::string stem = path;
  // A name of four characters or fewer keeps its text. "out.PNG" with n = 2 becomes "out-2.png":
  // the ending is compared in lower case, the stem keeps its case.
  if (stem.size() > 4) {
    std::string end = stem.substr(stem.size() - 4);
    std::transform(end.begin(), end.end(), end.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (end == ".png") stem.resize(stem.size() - 4);
  }
  return stem + "-" + std::to_string(n) + ".png";
}

// The reference points into a vector, so it holds only until the next call that adds an entry.
// Address, native handle and name must all match for an entry to be used again.
PresentedPictures::Picture& PresentedPictures::Slot(const Swapchain* swapchain) {
  for (Picture& p : pictures_)
    if (p.swapchain == swapchain && p.native == swapchain->get_native() && p.name == swapchain->name()) return p;
  Picture& p = pictures_.emplace_back();
  p.swapchain = swapchain;
  p.native = swapchain->get_native();
  p.name = swapchain->name();
  return p;
}

void PresentedPictures::Presented(Swapchain* swapchain) {
  if (swapchain == nullptr) return;
  Picture& p = Slot(swapchain);
  // Cleared before any check, so that an early return leaves no pixels of an older present behind;
  // an empty rgb is how Write knows there is no picture.
  p.rgb.clear();
  p.note.clear();
  p.width = p.height = 0;
  const reshade::api::resource_desc& desc = swapchain->desc().back_buffer;
  const format f = desc.texture.format;
  DeviceRenderer* renderer = swapchain->device()->renderer();
  if (renderer == nullptr) {
    p.shown = "its device does not render (give the device `render`, or pass --render)";
    return;
  }
  if (!Showable(f)) {
    p.shown = "cannot show " + words::FormatText(f);
    return;
  }
  const bool pq = IsPq(swapchain);
  double peak = kFallbackPeak;
  if (pq) {
    const std::optional<float> setting = peak_ ? peak_() : std::nullopt;
    if (setting && std::isfinite(*setting) && *setting > 0)
      peak = *setting;
    else
      p.note = (setting ? "a Peak Brightness of " + Nits(*setting) + " nits cannot be white"
                        : std::string("no Peak Brightness setting to read")) +
               ": " + Nits(kFallbackPeak) + " nits shown as white";
  }
  const uint32_t width = desc.texture.width, height = desc.texture.height;
  if (width == 0 || height == 0) {
    p.shown = "its back buffer is empty";
    return;
  }
  const reshade::api::resource back_buffer = swapchain->get_back_buffer(swapchain->get_current_back_buffer_index());
  try {
    std::vector<uint8_t> rgb(size_t(width) * height * 3);
    // Bands of rows, so that a large back buffer's texels are never all held at once.
    const uint32_t band = std::max<uint32_t>(1, kBandTexels / std::max<uint32_t>(width, 1));
    std::vector<Texel> texels;
    std::string error;
    // At 3840 x 2160 a band is 1048576 / 3840 = 273 rows, so eight reads are made and the last has
    // 249 rows.
    for (uint32_t y = 0; y < height; y += band) {
      const uint32_t rows = std::min(band, height - y);
      if (!renderer->Read(back_buffer.handle, 0, y, width, rows, &texels, &error)) {
        p.shown = "cannot read its back buffer: " + error;
        return;
      }
      uint8_t* out = rgb.data() + size_t(y) * width * 3;
      for (const Texel& t : texels) {
        const std::array<uint8_t, 3> shown = ShowTexel(f, t, pq, peak);
        out = std::copy(shown.begin(), shown.end(), out);
      }
    }
    // Handed over after the last band, so a read that fails halfway leaves the entry without a
    // picture.
    p.rgb = std::move(rgb);
  } catch (const std::exception& e) {
    // A back buffer too large to keep costs its picture, not the run.
    p.shown = std::string("cannot keep its picture: ") + e.what();
    return;
  }
  p.width = width;
  p.height = height;
  p.shown = std::to_string(p.width) + " x " + std::to_string(p.height) + " " + words::FormatText(f) +
            (pq ? ", hdr10_st2084 with " + Nits(peak) + " nits as white" : ", as stored");
}

bool PresentedPictures::Write(const std::string& path, std::vector<std::string>* lines) const {
  size_t pictured = 0, written = 0;
  bool failed = false;
  for (const Picture& p : pictures_) {
    const std::string name = p.name.empty() ? "a swap chain" : p.name;
    if (p.rgb.empty()) {
      lines->push_back("no picture of " + name + ": " + p.shown);
      continue;
    }
    if (!p.note.empty()) lines->push_back(name + ": " + p.note);
    // A file that cannot be written keeps its number, so the others keep their names.
    const std::string file = PicturePath(path, ++pictured);
    if (stbi_write_png(file.c_str(), static_cast<int>(p.width), static_cast<int>(p.height), 3, p.rgb.data(),
                       static_cast<int>(p.width * 3)) == 0) {
      lines->push_back("cannot write " + file);
      failed = true;
      continue;
    }
    ++written;
    lines->push_back("wrote " + file + ": " + name + ", " + p.shown);
  }
  if (pictures_.empty()) lines->push_back("no swap chain was presented: nothing written to " + path);
  // A swap chain without a picture does not make this false by itself; a failed file does, even
  // when others were written.
  return written > 0 && !failed;
}

}  // namespace talvex::sim
