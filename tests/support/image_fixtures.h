#pragma once
// Pictures made on the spot for the thumbnail tests: content drawn with libvips, encoded to any
// format libvips saves, EXIF orientation written by Exiv2, and a reader for the structure of the
// JPEG files the program writes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include <vips/vips8>

namespace orvane::testing {

// Photo-like content: smooth colour gradients with fine grain, 8-bit sRGB, three bands.
vips::VImage photo_like_image(int width, int height, int seed = 1);
// One flat colour, 8-bit sRGB (one value per band: 3 for RGB, 4 for RGBA).
vips::VImage solid_image(int width, int height, const std::vector<double>& color);
// `background` everywhere except the top-left quarter, which is `corner`.
vips::VImage corner_marked_image(int width, int height, const std::vector<double>& corner,
                                 const std::vector<double>& background);

// `image` encoded by libvips; `format` is a saver suffix with options, e.g. ".jpg[Q=90]",
// ".png[bitdepth=16]", ".webp", ".gif", ".tif".
std::string encode_image(const vips::VImage& image, const std::string& format);
// Bytes decoded by libvips (pixels are read when used).
vips::VImage decode_image(const std::string& bytes);
// Mean of each band over a rectangle.
std::vector<double> mean_color(const vips::VImage& image, int left, int top, int width, int height);

// `jpeg` with an EXIF block (written by Exiv2) holding this orientation and a few camera tags.
std::string with_orientation(const std::string& jpeg, int orientation);
// Number of EXIF and XMP entries Exiv2 reads from the bytes (0 when it reads none).
long exif_entry_count(const std::string& bytes);

// One marker segment of a JPEG file, up to the start of scan.
struct JpegSegment {
  std::uint8_t marker = 0;  // the byte after 0xFF: 0xC0 baseline frame, 0xE1 APP1, ...
  std::string payload;      // the bytes after the length field
};
std::vector<JpegSegment> jpeg_segments(const std::string& jpeg);
// The luminance quantisation table (64 values in zig-zag order) of a JPEG file, empty when
// there is none.
std::vector<int> luminance_quant_table(const std::string& jpeg);
// The table libjpeg writes for `quality` with its standard (Annex K) luminance table.
std::vector<int> libjpeg_luminance_table(int quality);

// A test-pattern video made by the real ffmpeg (lavfi testsrc), `seconds` long.
void make_test_video(const std::filesystem::path& out, double seconds, int width = 320,
                     int height = 240);

}  // namespace orvane::testing
