#include "support/image_fixtures.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "base/process.h"
#include "base/strings.h"
#include "indexer/capabilities.h"

// Exiv2 0.27 still hands out std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace orvane::testing {
using vips::VImage;

namespace {

VImage as_srgb(const VImage& image) {
  return image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage constant(int width, int height, const std::vector<double>& color) {
  std::vector<double> ones(color.size(), 1.0);
  return as_srgb(
      VImage::black(width, height, VImage::option()->set("bands", static_cast<int>(color.size())))
          .linear(ones, color)
          .cast(VIPS_FORMAT_UCHAR));
}

}  // namespace

VImage photo_like_image(int width, int height, int seed) {
  indexer::ensure_vips();
  VImage xy = VImage::xyz(width, height);
  VImage x = xy[0] * (360.0 / width), y = xy[1] * (360.0 / height);
  // Broad waves of colour, like sky, skin and foliage, plus sensor-like grain.
  VImage r = (x * 1.3 + seed * 37.0).sin() * 70 + (y * 0.7).cos() * 30 + 128;
  VImage g = (y * 1.1 + seed * 11.0).sin() * 60 + ((x + y) * 0.5).sin() * 40 + 120;
  VImage b = ((x - y) * 0.9 + seed * 23.0).cos() * 80 + 110;
  VImage rgb = VImage::bandjoin({r, g, b});
  VImage grain =
      VImage::gaussnoise(width, height, VImage::option()->set("sigma", 6.0)->set("seed", seed));
  return as_srgb((rgb + grain).cast(VIPS_FORMAT_UCHAR));
}

VImage solid_image(int width, int height, const std::vector<double>& color) {
  indexer::ensure_vips();
  return constant(width, height, color);
}

VImage corner_marked_image(int width, int height, const std::vector<double>& corner,
                           const std::vector<double>& background) {
  indexer::ensure_vips();
  VImage xy = VImage::xyz(width, height);
  VImage in_corner = (xy[0] < width / 2) & (xy[1] < height / 2);
  return as_srgb(in_corner.ifthenelse(corner, constant(width, height, background)));
}

std::string encode_image(const VImage& image, const std::string& format) {
  indexer::ensure_vips();
  void* buf = nullptr;
  size_t size = 0;
  image.write_to_buffer(format.c_str(), &buf, &size);
  std::unique_ptr<void, decltype(&g_free)> owner(buf, &g_free);
  return std::string(static_cast<const char*>(buf), size);
}

VImage decode_image(const std::string& bytes) {
  indexer::ensure_vips();
  // Decoded into memory at once, so the image never points into a buffer that goes away.
  return VImage::new_from_buffer(bytes, "").copy_memory();
}

std::vector<double> mean_color(const VImage& image, int left, int top, int width, int height) {
  VImage area = image.extract_area(left, top, width, height);
  std::vector<double> out;
  for (int b = 0; b < area.bands(); ++b) out.push_back(area.extract_band(b).avg());
  return out;
}

std::string with_orientation(const std::string& jpeg, int orientation) {
  Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(
      reinterpret_cast<const Exiv2::byte*>(jpeg.data()), static_cast<long>(jpeg.size()));
  img->readMetadata();
  Exiv2::ExifData& exif = img->exifData();
  exif["Exif.Image.Orientation"] = static_cast<uint16_t>(orientation);
  exif["Exif.Image.Make"] = "Orvane Test Camera";
  exif["Exif.Image.Model"] = "Model 6";
  exif["Exif.Photo.DateTimeOriginal"] = "2021:06:15 10:20:30";
  img->writeMetadata();
  Exiv2::BasicIo& io = img->io();
  io.seek(0, Exiv2::BasicIo::beg);
  Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
  return std::string(reinterpret_cast<const char*>(buf.pData_), static_cast<size_t>(buf.size_));
}

long exif_entry_count(const std::string& bytes) {
  try {
    Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(
        reinterpret_cast<const Exiv2::byte*>(bytes.data()), static_cast<long>(bytes.size()));
    img->readMetadata();
    return img->exifData().count() + img->xmpData().count() + img->iptcData().count();
  } catch (const Exiv2::AnyError&) {
    return 0;
  }
}

std::vector<JpegSegment> jpeg_segments(const std::string& jpeg) {
  auto byte = [&](size_t i) { return static_cast<std::uint8_t>(jpeg.at(i)); };
  if (jpeg.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8)
    throw std::runtime_error("not a JPEG file");
  std::vector<JpegSegment> out;
  size_t pos = 2;
  while (pos + 4 <= jpeg.size()) {
    if (byte(pos) != 0xFF) throw std::runtime_error("JPEG marker expected");
    std::uint8_t marker = byte(pos + 1);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    size_t length = (static_cast<size_t>(byte(pos + 2)) << 8) | byte(pos + 3);
    if (length < 2 || pos + 2 + length > jpeg.size())
      throw std::runtime_error("JPEG segment runs past the end");
    out.push_back({marker, jpeg.substr(pos + 4, length - 2)});
    if (marker == 0xDA) break;  // entropy-coded data follows
    pos += 2 + length;
  }
  return out;
}

std::vector<int> luminance_quant_table(const std::string& jpeg) {
  for (const auto& seg : jpeg_segments(jpeg)) {
    if (seg.marker != 0xDB) continue;
    size_t pos = 0;
    while (pos < seg.payload.size()) {
      auto pq_tq = static_cast<std::uint8_t>(seg.payload[pos]);
      bool wide = (pq_tq >> 4) != 0;
      size_t n = wide ? 128 : 64;
      if (pos + 1 + n > seg.payload.size()) break;
      if ((pq_tq & 0x0F) == 0) {
        std::vector<int> table;
        for (size_t i = 0; i < 64; ++i) {
          if (wide)
            table.push_back((static_cast<std::uint8_t>(seg.payload[pos + 1 + 2 * i]) << 8) |
                            static_cast<std::uint8_t>(seg.payload[pos + 2 + 2 * i]));
          else
            table.push_back(static_cast<std::uint8_t>(seg.payload[pos + 1 + i]));
        }
        return table;
      }
      pos += 1 + n;
    }
  }
  return {};
}

std::vector<int> libjpeg_luminance_table(int quality) {
  // ITU T.81 Annex K.1, in natural (row by row) order.
  static const int STD_LUMINANCE[64] = {
      16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  // Position in natural order of each zig-zag index.
  static const int NATURAL_ORDER[64] = {
      0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
      41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
      30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
  std::vector<int> table;
  for (int i = 0; i < 64; ++i) {
    long v = (static_cast<long>(STD_LUMINANCE[NATURAL_ORDER[i]]) * scale + 50) / 100;
    table.push_back(static_cast<int>(std::clamp(v, 1L, 255L)));
  }
  return table;
}

void make_test_video(const std::filesystem::path& out, double seconds, int width, int height) {
  auto ffmpeg = find_executable("ffmpeg");
  if (!ffmpeg) throw std::runtime_error("ffmpeg is not installed");
  std::string source = "testsrc=duration=" + format_fixed(seconds, 2) +
                       ":size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=10";
  auto run = run_process({ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-y", "-f",
                          "lavfi", "-i", source, "-pix_fmt", "yuv420p", out.string()},
                         std::chrono::seconds(60));
  if (run.exit_code != 0)
    throw std::runtime_error("ffmpeg could not make a test video: " + run.err);
}

}  // namespace orvane::testing

#pragma GCC diagnostic pop
