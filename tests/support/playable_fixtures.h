#pragma once
// Media made on the spot for the viewing-copy tests: small videos through the real ffmpeg, camera
// RAW files written as DNG through libtiff, TIFF and JPEG pictures through libvips.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::testing {

// The ffmpeg the fixtures use: ORVANE_TEST_FFMPEG when set (a child test run whose PATH has none),
// else the one on PATH; absent when neither exists.
std::optional<std::filesystem::path> fixture_ffmpeg();

// Runs `ffmpeg -hide_banner -loglevel error -y {args} {out}`; throws with ffmpeg's message on
// failure.
void make_with_ffmpeg(const std::filesystem::path& out, const std::vector<std::string>& args);

// A second of a test pattern from ffmpeg's built-in sources, `size` as "WxH", at 5 frames per
// second.
std::vector<std::string> test_pattern_input(const std::string& size, double seconds = 1.0);
// A sine tone from ffmpeg's built-in sources.
std::vector<std::string> tone_input(double seconds = 1.0, int sample_rate = 44100);

// Width and height of the first video stream, as ffmpeg describes the file; absent without one.
std::optional<std::pair<int, int>> video_size(const std::filesystem::path& file);

// Whether DNG files can be written here (libtiff was found at build time).
bool can_write_dng();

struct DngFixture {
  int width = 640;  // the colour-filter mosaic LibRaw decodes
  int height = 480;
  // An embedded JPEG preview (width, height), stored as the main image with the mosaic in a
  // sub-image as cameras do. Its left half is red and its right half blue, so turns can be told
  // apart.
  std::optional<std::pair<int, int>> preview;
};
// A DNG whose mosaic demosaics to a strongly red picture (red samples high, blue low).
std::string dng_bytes(const DngFixture& layout);

// A JPEG or TIFF picture (by the extension of `out`), left half red and right half blue, with an
// optional EXIF/TIFF orientation tag.
void write_picture(const std::filesystem::path& out, int width, int height,
                   std::optional<int> orientation = {});

struct Pixel {
  int r = 0, g = 0, b = 0;
};
// Size and pixels of a picture file decoded as it is stored (no orientation applied).
std::pair<int, int> picture_size(const std::filesystem::path& file);
Pixel picture_pixel(const std::filesystem::path& file, int x, int y);
// Average colour of the whole picture.
Pixel picture_mean(const std::filesystem::path& file);

}  // namespace orvane::testing
