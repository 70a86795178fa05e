#include "support/playable_fixtures.h"

#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <vips/vips8>

#include "base/fs.h"
#include "base/process.h"
#include "indexer/capabilities.h"
#include "support/temp_dir.h"

#if __has_include(<tiffio.h>)
#include <tiffio.h>
#define ORVANE_FIXTURES_HAVE_TIFF 1
#endif

namespace orvane::testing {

namespace stdfs = std::filesystem;
using vips::VImage;

std::optional<stdfs::path> fixture_ffmpeg() {
  if (const char* forced = std::getenv("ORVANE_TEST_FFMPEG"); forced && *forced)
    return stdfs::path(forced);
  return find_executable("ffmpeg");
}

void make_with_ffmpeg(const stdfs::path& out, const std::vector<std::string>& args) {
  auto ffmpeg = fixture_ffmpeg();
  if (!ffmpeg) throw std::runtime_error("ffmpeg is needed to make video fixtures");
  std::vector<std::string> argv = {ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  if (out.has_parent_path()) stdfs::create_directories(out.parent_path());
  auto r = run_process(argv, std::chrono::seconds(60));
  if (r.exit_code != 0)
    throw std::runtime_error("ffmpeg could not make " + out.string() + ": " + r.err);
}

std::vector<std::string> test_pattern_input(const std::string& size, double seconds) {
  return {"-f", "lavfi", "-i",
          "testsrc=size=" + size + ":rate=5:duration=" + std::to_string(seconds)};
}

std::vector<std::string> tone_input(double seconds, int sample_rate) {
  return {"-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=" + std::to_string(sample_rate) +
              ":duration=" + std::to_string(seconds)};
}

std::optional<std::pair<int, int>> video_size(const stdfs::path& file) {
  auto ffmpeg = fixture_ffmpeg();
  if (!ffmpeg) throw std::runtime_error("ffmpeg is needed to read video fixtures");
  auto r = run_process({ffmpeg->string(), "-hide_banner", "-i", file.string()},
                       std::chrono::seconds(60));
  static const std::regex stream(R"(Stream #[^\n]*Video: [^\n]*?, (\d+)x(\d+))");
  std::smatch m;
  if (!std::regex_search(r.err, m, stream)) return std::nullopt;
  return std::make_pair(std::stoi(m[1]), std::stoi(m[2]));
}

namespace {

VImage halves(int width, int height) {
  indexer::ensure_vips();
  VImage red = VImage::black(width / 2, height).new_from_image(std::vector<double>{220, 30, 30});
  VImage blue =
      VImage::black(width - width / 2, height).new_from_image(std::vector<double>{30, 30, 220});
  return red.insert(blue, width / 2, 0, VImage::option()->set("expand", true))
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .cast(VIPS_FORMAT_UCHAR);
}

std::string jpeg_of(const VImage& img) {
  VipsBlob* blob = img.jpegsave_buffer(VImage::option()->set("Q", 85));
  size_t len = 0;
  const void* data = vips_blob_get(blob, &len);
  std::string out(static_cast<const char*>(data), len);
  vips_area_unref(reinterpret_cast<VipsArea*>(blob));
  return out;
}

#ifdef ORVANE_FIXTURES_HAVE_TIFF
void write_mosaic(TIFF* t, int w, int h) {
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 32803);  // colour filter array
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  uint16_t dim[2] = {2, 2};
  TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, dim);
  uint8_t pattern[4] = {0, 1, 1, 2};  // RGGB
  TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, pattern);
  uint32_t white = 65535;
  TIFFSetField(t, TIFFTAG_WHITELEVEL, 1, &white);
  std::vector<uint16_t> row(w);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int site = (y % 2) * 2 + (x % 2);
      row[x] = site == 0 ? 50000 : site == 3 ? 5000 : 12000;
    }
    if (TIFFWriteScanline(t, row.data(), y, 0) < 0)
      throw std::runtime_error("libtiff could not write a row");
  }
}

void write_camera_tags(TIFF* t) {
  TIFFSetField(t, TIFFTAG_MAKE, "Orvane");
  TIFFSetField(t, TIFFTAG_MODEL, "Test Camera");
  uint8_t version[4] = {1, 4, 0, 0};
  TIFFSetField(t, TIFFTAG_DNGVERSION, version);
  uint8_t backward[4] = {1, 1, 0, 0};
  TIFFSetField(t, TIFFTAG_DNGBACKWARDVERSION, backward);
  TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Orvane Test Camera");
  float matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, matrix);
  TIFFSetField(t, TIFFTAG_CALIBRATIONILLUMINANT1, 21);  // D65
  float neutral[3] = {1, 1, 1};
  TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
}
#endif

}  // namespace

bool can_write_dng() {
#ifdef ORVANE_FIXTURES_HAVE_TIFF
  return true;
#else
  return false;
#endif
}

std::string dng_bytes(const DngFixture& layout) {
#ifdef ORVANE_FIXTURES_HAVE_TIFF
  TempDir dir("orvane-dng");
  stdfs::path file = dir / "fixture.dng";
  TIFF* t = TIFFOpen(file.c_str(), "w");
  if (!t) throw std::runtime_error("libtiff could not create " + file.string());
  if (layout.preview) {
    auto [pw, ph] = *layout.preview;
    std::string jpeg = jpeg_of(halves(pw, ph));
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, pw);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, ph);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, ph);
    write_camera_tags(t);
    toff_t sub[1] = {0};
    TIFFSetField(t, TIFFTAG_SUBIFD, 1, sub);
    if (TIFFWriteRawStrip(t, 0, jpeg.data(), static_cast<tmsize_t>(jpeg.size())) < 0)
      throw std::runtime_error("libtiff could not write the preview");
    TIFFWriteDirectory(t);
    write_mosaic(t, layout.width, layout.height);
  } else {
    write_camera_tags(t);
    write_mosaic(t, layout.width, layout.height);
  }
  TIFFWriteDirectory(t);
  TIFFClose(t);
  return read_file(file);
#else
  (void)layout;
  throw std::runtime_error("libtiff is needed to write DNG fixtures");
#endif
}

void write_picture(const stdfs::path& out, int width, int height, std::optional<int> orientation) {
  VImage img = halves(width, height);
  if (orientation) {
    img = img.copy();
    img.set("orientation", *orientation);
  }
  if (out.has_parent_path()) stdfs::create_directories(out.parent_path());
  img.write_to_file(out.c_str());
}

std::pair<int, int> picture_size(const stdfs::path& file) {
  indexer::ensure_vips();
  VImage img = VImage::new_from_file(file.c_str());
  return {img.width(), img.height()};
}

Pixel picture_pixel(const stdfs::path& file, int x, int y) {
  indexer::ensure_vips();
  auto v = VImage::new_from_file(file.c_str()).getpoint(x, y);
  Pixel p;
  p.r = static_cast<int>(v.at(0));
  p.g = static_cast<int>(v.size() > 1 ? v[1] : v[0]);
  p.b = static_cast<int>(v.size() > 2 ? v[2] : v[0]);
  return p;
}

Pixel picture_mean(const stdfs::path& file) {
  indexer::ensure_vips();
  VImage img = VImage::new_from_file(file.c_str());
  auto band_mean = [&](int b) {
    return static_cast<int>(img.extract_band(std::min(b, img.bands() - 1)).avg());
  };
  return {band_mean(0), band_mean(1), band_mean(2)};
}

}  // namespace orvane::testing
