// Viewing copies of camera RAW files: the embedded preview against a full RAW decode.
//
// Two DNG files of a 24-megapixel sensor are written here, byte by byte: one carries a 2400 x 1600
// JPEG preview, as most cameras store, the other only its mosaic. Making the copy of the first must
// cost a small fraction of the second, which LibRaw has to demosaic in full; the ratio is printed
// with both times.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>
#include <vips/vips8>

#include "base/crypto.h"
#include "base/fs.h"
#include "indexer/capabilities.h"
#include "maintenance/playable.h"

namespace stdfs = std::filesystem;
using namespace orvane;

namespace {

// A little-endian TIFF directory written by hand; values longer than four bytes go after the
// directory.
class TiffWriter {
 public:
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::string data;  // the value bytes
  };
  static std::string u16(uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }
  static std::string u32(uint32_t v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF),
                       char(v >> 24)};
  }
  static Entry shorts(uint16_t tag, std::vector<uint16_t> v) {
    std::string d;
    for (auto x : v) d += u16(x);
    return {tag, 3, uint32_t(v.size()), d};
  }
  static Entry longs(uint16_t tag, std::vector<uint32_t> v) {
    std::string d;
    for (auto x : v) d += u32(x);
    return {tag, 4, uint32_t(v.size()), d};
  }
  static Entry bytes(uint16_t tag, std::vector<uint8_t> v) {
    return {tag, 1, uint32_t(v.size()), std::string(v.begin(), v.end())};
  }
  static Entry ascii(uint16_t tag, const std::string& s) {
    return {tag, 2, uint32_t(s.size() + 1), s + '\0'};
  }
  static Entry rationals(uint16_t tag, uint16_t type, std::vector<std::pair<int32_t, int32_t>> v) {
    std::string d;
    for (auto [n, den] : v) d += u32(uint32_t(n)) + u32(uint32_t(den));
    return {tag, type, uint32_t(v.size()), d};
  }

  // Appends a directory at the end of `file`; answers the offset of its "next directory" field.
  static size_t append_ifd(std::string& file, std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    if (file.size() % 2) file += '\0';
    size_t start = file.size();
    size_t extra = start + 2 + entries.size() * 12 + 4;
    std::string dir = u16(uint16_t(entries.size())), tail;
    for (const auto& e : entries) {
      dir += u16(e.tag) + u16(e.type) + u32(e.count);
      if (e.data.size() <= 4) {
        dir += e.data + std::string(4 - e.data.size(), '\0');
      } else {
        dir += u32(uint32_t(extra + tail.size()));
        tail += e.data;
        if (tail.size() % 2) tail += '\0';
      }
    }
    size_t next_field = start + dir.size();
    file += dir + u32(0) + tail;
    return next_field;
  }
  static void patch_u32(std::string& file, size_t at, uint32_t v) { file.replace(at, 4, u32(v)); }
};

std::string jpeg_preview(int w, int h) {
  vips::VImage img = vips::VImage::xyz(w, h).extract_band(0).cast(VIPS_FORMAT_UCHAR);
  img = img.bandjoin({img, img})
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  VipsBlob* blob = img.jpegsave_buffer(vips::VImage::option()->set("Q", 90));
  size_t len = 0;
  const void* data = vips_blob_get(blob, &len);
  std::string out(static_cast<const char*>(data), len);
  vips_area_unref(reinterpret_cast<VipsArea*>(blob));
  return out;
}

// A DNG whose first directory is the 16-bit RGGB mosaic; with a preview, a second directory holds
// it.
std::string dng(int w, int h, bool with_preview) {
  using T = TiffWriter;
  std::string file("II*\0", 4);
  file += T::u32(0);  // first directory, patched below
  // Mosaic first: a smooth pattern, each site differently bright.
  size_t mosaic_at = file.size();
  std::string mosaic;
  mosaic.reserve(size_t(w) * h * 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint16_t v = uint16_t(((x + y) * 7 + ((y % 2) * 2 + (x % 2)) * 9000) & 0xFFFF);
      mosaic += T::u16(v);
    }
  file += mosaic;
  std::string preview = with_preview ? jpeg_preview(2400, 1600) : "";
  size_t preview_at = file.size();
  file += preview;
  T::patch_u32(file, 4, uint32_t(file.size() + (file.size() % 2)));
  size_t next = T::append_ifd(
      file, {T::longs(254, {0}),
             T::longs(256, {uint32_t(w)}),
             T::longs(257, {uint32_t(h)}),
             T::shorts(258, {16}),
             T::shorts(259, {1}),
             T::shorts(262, {32803}),
             T::ascii(271, "Orvane"),
             T::ascii(272, "Bench Camera"),
             T::longs(273, {uint32_t(mosaic_at)}),
             T::shorts(277, {1}),
             T::longs(278, {uint32_t(h)}),
             T::longs(279, {uint32_t(mosaic.size())}),
             T::shorts(284, {1}),
             T::shorts(33421, {2, 2}),
             T::bytes(33422, {0, 1, 1, 2}),
             T::bytes(50706, {1, 4, 0, 0}),
             T::bytes(50707, {1, 1, 0, 0}),
             T::ascii(50708, "Orvane Bench Camera"),
             T::longs(50717, {65535}),
             T::rationals(50721, 10,
                          {{1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}}),
             T::rationals(50728, 5, {{1, 1}, {1, 1}, {1, 1}}),
             T::shorts(50778, {21})});
  if (with_preview) {
    T::patch_u32(file, next, uint32_t(file.size() + (file.size() % 2)));
    T::append_ifd(file, {T::longs(254, {1}), T::longs(256, {2400}), T::longs(257, {1600}),
                         T::shorts(258, {8, 8, 8}), T::shorts(259, {7}), T::shorts(262, {6}),
                         T::longs(273, {uint32_t(preview_at)}), T::shorts(277, {3}),
                         T::longs(278, {1600}), T::longs(279, {uint32_t(preview.size())})});
  }
  return file;
}

double seconds_for(const stdfs::path& src, const stdfs::path& dst, int rounds) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    maintenance::make_copy(src, dst, "photo");
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  indexer::ensure_vips();
  stdfs::path dir = stdfs::temp_directory_path() / ("orvane-playable-bench-" + random_hex(4));
  stdfs::create_directories(dir);
  write_file_atomic(dir / "preview.dng", dng(6000, 4000, true));
  write_file_atomic(dir / "mosaic.dng", dng(6000, 4000, false));

  double with_preview = seconds_for(dir / "preview.dng", dir / "out" / "preview.jpg", 3);
  double full_decode = seconds_for(dir / "mosaic.dng", dir / "out" / "mosaic.jpg", 2);
  std::printf("RAW viewing copy, 24 MP sensor\n");
  std::printf("  full LibRaw decode (baseline): %.3f s\n", full_decode);
  std::printf("  embedded preview:              %.3f s\n", with_preview);
  std::printf("  ratio preview / baseline:      %.3f\n", with_preview / full_decode);
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return 0;
}
