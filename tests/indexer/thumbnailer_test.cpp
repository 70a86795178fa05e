/*
 * Checks thumbnail making, dominant colour, placeholder tiles, saving and video frames by feeding
 * in pictures encoded on the spot and decoding what comes back. Sizes are compared exactly, while
 * colours are mean values over a box compared with a tolerance, because the JPEG output shifts
 * them slightly. The video tests run either the system's ffmpeg or a shell script that records its
 * arguments. They share process-wide state, the remembered ffmpeg path and environment variables,
 * so the fixture resets the former around each test and ScopedEnv restores the latter.
 */
#include "indexer/thumbnailer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>
#include <vips/vips8>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "indexer/capabilities.h"
#include "indexer/ffmpeg_locator.h"
#include "support/image_fixtures.h"
#include "support/temp_dir.h"

namespace orvane::indexer {
namespace {
namespace fs = std::filesystem;
using orvane::testing::decode_image;
using orvane::testing::encode_image;
using orvane::testing::TempDir;
using vips::VImage;

// RED and BLUE have the same green and lie 210 apart in the other two channels, far beyond the
// tolerances of 25 and 30 used below, so a box in the wrong quarter cannot pass.
const std::vector<double> RED{230, 20, 20};
const std::vector<double> BLUE{20, 20, 230};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, since setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that did not exist before is removed again; setting it to an empty string would
    // leave it defined.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

std::pair<int, int> size_of(const std::string& jpeg) {
  VImage img = decode_image(jpeg);
  return {img.width(), img.height()};
}

// Compares channel by channel, each within the tolerance on its own. Extra channels in `got` are
// ignored, but fewer than `want` has is a mismatch, which also keeps the loop in range.
bool near(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
  if (got.size() < want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i)
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  return true;
}

// Writes an RGB colour the way get_dominant_color does, so {200, 30, 90} becomes "#c81e5a".
// Fractions are cut off, and the values must lie in 0 to 255 to fit two digits each.
std::string hex_color(const std::vector<double>& rgb) {
  // One '#', six digits and the closing zero.
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(rgb[0]),
                static_cast<int>(rgb[1]), static_cast<int>(rgb[2]));
  return text;
}

// ---- Tiers and sizes -----------------------------------------------------------------------

TEST(Thumbnailer, TierTableAndUnknownTier) {
  EXPECT_EQ(thumb_size("s"), 200);
  EXPECT_EQ(thumb_size("m"), 600);
  EXPECT_EQ(thumb_size("l"), 1200);
  EXPECT_EQ(thumb_quality("s"), 75);
  EXPECT_EQ(thumb_quality("m"), 85);
  EXPECT_EQ(thumb_quality("l"), 92);
  // The lookups answer an unknown tier with no value, and tier names are case-sensitive. The
  // functions that make pictures throw for it instead, as checked below.
  EXPECT_FALSE(thumb_size("x"));
  EXPECT_FALSE(thumb_size("S"));
  std::string jpeg = encode_image(testing::photo_like_image(64, 48), ".jpg");
  // The picture itself is good, so only the tier can cause the exception.
  EXPECT_THROW(generate_thumbnail(jpeg, "xl"), std::invalid_argument);
  EXPECT_THROW(generate_thumbnail(jpeg, ""), std::invalid_argument);
  EXPECT_THROW(generate_placeholder("#000000", "q"), std::invalid_argument);
}

TEST(Thumbnailer, FitWithinKeepsAspectAndNeverEnlarges) {
  struct Case {
    int w, h, side, want_w, want_h;
  };
  // The long side becomes `side` and the short side is rounded to nearest: 333 x 777 in 200 gives
  // 333 * 200 / 777 = 85.7, so 86, while 2001 * 200 / 2999 = 133.4 gives 133. A side never falls
  // below 1: 10 * 200 / 5000 = 0.4 still gives 1. A picture that already fits keeps its size.
  const Case cases[] = {
      {4000, 3000, 200, 200, 150}, {3000, 4000, 600, 450, 600}, {120, 80, 1200, 120, 80},
      {200, 200, 200, 200, 200},   {201, 201, 200, 200, 200},   {5000, 10, 200, 200, 1},
      {10, 5000, 600, 1, 600},     {2999, 2001, 200, 200, 133}, {1001, 1000, 600, 600, 599},
      {333, 777, 200, 86, 200},    {1, 1, 200, 1, 1},           {1234, 567, 1200, 1200, 551},
  };
  for (const auto& c : cases) {
    auto [w, h] = fit_within(c.w, c.h, c.side);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h << " in " << c.side;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h << " in " << c.side;
  }
}

// ---- Photo thumbnails ----------------------------------------------------------------------

TEST(Thumbnailer, OrientationSixComesOutUpright) {
  // Stored landscape with its top-left quarter red; orientation 6 means "turn a quarter
  // clockwise to view", which carries that quarter to the top right.
  std::string stored =
      encode_image(testing::corner_marked_image(4000, 3000, RED, BLUE), ".jpg[Q=90]");
  std::string jpeg = testing::with_orientation(stored, 6);
  // Makes sure the source really carries the tag; without it the checks below would fail for a
  // reason that has nothing to do with turning.
  ASSERT_EQ(decode_image(jpeg).get_int("orientation"), 6);

  std::string s = generate_thumbnail(jpeg, "s");
  // Viewed upright the picture is 3000 x 4000, and 3000 * 200 / 4000 = 150.
  EXPECT_EQ(size_of(s), std::make_pair(150, 200));
  EXPECT_EQ(size_of(generate_thumbnail(jpeg, "m")), std::make_pair(450, 600));

  VImage img = decode_image(s);
  // In the 150 x 200 result the quarters meet at x = 75 and y = 100. The box covers x 85 to 140
  // and y 10 to 90, keeping ten pixels away from the borders, where red and blue blend.
  EXPECT_TRUE(near(testing::mean_color(img, 75 + 10, 10, 55, 80), RED, 25));  // top right
  EXPECT_TRUE(near(testing::mean_color(img, 10, 10, 55, 80), BLUE, 25));      // top left
  EXPECT_TRUE(near(testing::mean_color(img, 85, 110, 55, 80), BLUE, 25));     // bottom right
  // Upright pixels and no tag left to turn them a second time.
  EXPECT_FALSE(img.get_typeof("orientation") != 0 && img.get_int("orientation") != 1);
  EXPECT_EQ(testing::exif_entry_count(s), 0);
}

TEST(Thumbnailer, EveryOrientationStandsUpright) {
  std::string stored = encode_image(testing::corner_marked_image(800, 600, RED, BLUE), ".jpg");
  // The order runs clockwise from the top left and must match the order of `probes`, because the
  // values are used as indexes into it.
  enum Corner { TOP_LEFT, TOP_RIGHT, BOTTOM_RIGHT, BOTTOM_LEFT };
  struct Case {
    int orientation;
    bool quarter_turn;
    Corner red;  // where the stored top-left quarter belongs when viewed
  };
  // The red corner alone cannot tell 1 from 5, 2 from 6, 3 from 7 or 4 from 8. The quarter turn,
  // which swaps width and height, separates each pair.
  const Case cases[] = {{1, false, TOP_LEFT},
                        {2, false, TOP_RIGHT},
                        {3, false, BOTTOM_RIGHT},
                        {4, false, BOTTOM_LEFT},
                        {5, true, TOP_LEFT},
                        {6, true, TOP_RIGHT},
                        {7, true, BOTTOM_RIGHT},
                        {8, true, BOTTOM_LEFT},
                        // Values outside 1-8 mean nothing: the picture stays as stored.
                        {0, false, TOP_LEFT},
                        {9, false, TOP_LEFT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    VImage img = decode_image(generate_thumbnail(testing::with_orientation(stored, c.orientation)));
    // 800 x 600 fits into 200 as 200 x 150, and a quarter turn swaps the two.
    int w = c.quarter_turn ? 150 : 200, h = c.quarter_turn ? 200 : 150;
    ASSERT_EQ(img.width(), w);
    ASSERT_EQ(img.height(), h);
    // The centres of the four quarters. For 200 x 150 they are (50, 37), (150, 37), (150, 112) and
    // (50, 112).
    const std::pair<int, int> probes[] = {
        {w / 4, h / 4}, {3 * w / 4, h / 4}, {3 * w / 4, 3 * h / 4}, {w / 4, 3 * h / 4}};
    for (int corner = 0; corner < 4; ++corner) {
      auto [x, y] = probes[corner];
      auto color = testing::mean_color(img, x - 10, y - 10, 20, 20);
      // The other three corners must be blue, so red spilling into a second quarter fails too.
      EXPECT_TRUE(near(color, corner == c.red ? RED : BLUE, 30)) << "corner " << corner;
    }
  }
}

TEST(Thumbnailer, ExtraRotationTurnsClockwiseAfterOrientation) {
  std::string jpeg = encode_image(testing::corner_marked_image(800, 600, RED, BLUE), ".jpg");
  struct Case {
    int rotation, w, h, probe_x, probe_y;  // probe: the quarter that must now be red
  };
  // Each probe is the corner of a 30 x 30 box lying wholly inside the red quarter. After 90
  // degrees the result is 150 x 200 with red at the top right, so the box spans x 100 to 130 and y
  // 20 to 50. A rotation of 45 is no quarter turn and leaves the picture as it was.
  const Case cases[] = {{0, 200, 150, 20, 20},
                        {90, 150, 200, 100, 20},
                        {180, 200, 150, 120, 95},
                        {270, 150, 200, 20, 120},
                        {45, 200, 150, 20, 20}};
  for (const auto& c : cases) {
    VImage img = decode_image(generate_thumbnail(jpeg, "s", c.rotation));
    EXPECT_EQ(img.width(), c.w) << c.rotation;
    EXPECT_EQ(img.height(), c.h) << c.rotation;
    EXPECT_TRUE(near(testing::mean_color(img, c.probe_x, c.probe_y, 30, 30), RED, 30))
        << c.rotation;
  }
}

TEST(Thumbnailer, TiersHaveTheirSizeQualityAndEncoding) {
  // 2999 × 2001 is a size where decoding at 1/8 scale and resizing from there would give one
  // pixel too many on the short side.
  std::string jpeg = testing::with_orientation(
      encode_image(testing::photo_like_image(2999, 2001), ".jpg[Q=90]"), 1);
  // The source must have EXIF entries, or finding none in the output would prove nothing.
  // Orientation 1 adds the tag without asking for a turn.
  ASSERT_GT(testing::exif_entry_count(jpeg), 0);
  for (const auto& [tier, side] : THUMB_SIZES) {
    SCOPED_TRACE(std::string(tier));
    std::string out = generate_thumbnail(jpeg, tier);
    EXPECT_EQ(size_of(out), fit_within(2999, 2001, side));

    VImage img = decode_image(out);
    EXPECT_EQ(img.bands(), 3);
    EXPECT_EQ(img.format(), VIPS_FORMAT_UCHAR);
    // The quantisation table shows the quality a JPEG was written with, which the decoded pixels
    // do not reveal directly.
    EXPECT_EQ(testing::luminance_quant_table(out),
              testing::libjpeg_luminance_table(*thumb_quality(tier)));
    EXPECT_EQ(testing::exif_entry_count(out), 0);

    bool baseline = false;
    std::vector<std::string> dc_luminance_tables;
    for (const auto& seg : testing::jpeg_segments(out)) {
      EXPECT_NE(seg.marker, 0xC2) << "progressive frame";
      EXPECT_NE(seg.marker, 0xE1) << "EXIF or XMP segment";
      EXPECT_NE(seg.marker, 0xE2) << "ICC profile segment";
      EXPECT_NE(seg.marker, 0xED) << "IPTC segment";
      if (seg.marker == 0xC0) baseline = true;
      // 0xC4 marks a Huffman table segment. Its first byte holds the table class and number, 0x00
      // being DC table 0, and the next 16 bytes count the codes of each length from 1 to 16 bits.
      if (seg.marker == 0xC4 && !seg.payload.empty() && seg.payload[0] == 0x00)
        dc_luminance_tables.push_back(seg.payload.substr(1, 16));
    }
    EXPECT_TRUE(baseline);
    // Optimised coding writes code lengths fitted to this image instead of the standard table.
    const std::string STANDARD_DC_BITS("\0\1\5\1\1\1\1\1\1\0\0\0\0\0\0\0", 16);
    // Stops here when no table was collected, because the next line reads the first element.
    ASSERT_EQ(dc_luminance_tables.size(), 1u);
    EXPECT_NE(dc_luminance_tables[0], STANDARD_DC_BITS);
  }
}

TEST(Thumbnailer, SmallPicturesAreNeverEnlarged) {
  const std::string formats[] = {".jpg", ".png", ".webp", ".gif", ".tif"};
  for (const auto& format : formats) {
    std::string bytes = encode_image(testing::photo_like_image(120, 80), format);
    // Even the smallest tier's side of 200 exceeds 120, so every tier must give back the source
    // size.
    for (const auto& [tier, side] : THUMB_SIZES)
      EXPECT_EQ(size_of(generate_thumbnail(bytes, tier)), std::make_pair(120, 80))
          << format << " " << tier;
  }
}

TEST(Thumbnailer, DecodesEveryPictureFormatToRgb) {
  const std::vector<double> COLOR{200, 90, 40};
  VImage rgb = testing::solid_image(640, 480, COLOR);
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<double> want;
    // Allowed difference per channel. It is wide for lossy formats and the GIF palette, and narrow
    // for PNG and TIFF, where little beyond the thumbnail's own JPEG step changes the colour.
    double tolerance;
  };
  // A single band in, three equal bands expected out: the thumbnail must be RGB even when the
  // source is grey.
  VImage grey = testing::solid_image(640, 480, {90})
                    .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  // Sixteen bits per sample: 0xC8C8 is 200 in eight bits, and must not saturate to 255.
  VImage deep = (rgb.cast(VIPS_FORMAT_USHORT) * 257)
                    .cast(VIPS_FORMAT_USHORT)
                    .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
  std::vector<Case> cases = {
      {"jpeg", encode_image(rgb, ".jpg"), COLOR, 6},
      {"png", encode_image(rgb, ".png"), COLOR, 2},
      {"webp", encode_image(rgb, ".webp[Q=95]"), COLOR, 8},
      {"gif", encode_image(rgb, ".gif"), COLOR, 12},
      {"tiff", encode_image(rgb, ".tif"), COLOR, 2},
      {"grey jpeg", encode_image(grey, ".jpg"), {90, 90, 90}, 4},
      {"16-bit png", encode_image(deep, ".png"), COLOR, 2},
  };
  if (HEIF_SUPPORTED()) {
    try {
      // If the encoder is absent, encode_image throws before push_back runs, so the list stays as
      // it was and the other formats are still tested.
      cases.push_back({"heic", encode_image(rgb, ".heic[Q=90]"), COLOR, 12});
    } catch (const vips::VError&) {
      vips_error_clear();  // decoding only: this libheif has no encoder
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VImage img = decode_image(generate_thumbnail(c.bytes, "s"));
    EXPECT_EQ(img.width(), 200);
    EXPECT_EQ(img.height(), 150);
    EXPECT_EQ(img.bands(), 3);
    // The box lies in the middle of the 200 x 150 result, away from the edges.
    EXPECT_TRUE(near(testing::mean_color(img, 50, 40, 100, 70), c.want, c.tolerance));
  }
}

TEST(Thumbnailer, AlphaIsDroppedWithoutBlending) {
  // Left half opaque red, right half fully transparent.
  VImage xy = VImage::xyz(800, 400);
  // A comparison gives a mask, which ifthenelse turns into 255 for columns 0 to 399 and 0 for the
  // rest.
  VImage alpha = (xy[0] < 400).ifthenelse(255, 0).cast(VIPS_FORMAT_UCHAR);
  VImage rgba = testing::solid_image(800, 400, RED).bandjoin(alpha);
  // One picture has to shrink to the tier's side, and the other already fits and keeps its size.
  // Alpha must go in both cases.
  for (const auto& [w, h, want_w, want_h] : {std::tuple{800, 400, 200, 100}, {160, 80, 160, 80}}) {
    SCOPED_TRACE(std::to_string(w));
    // Dividing by 800.0 keeps the fraction: 160 gives 0.2, where integer division would give 0.
    std::string png = encode_image(rgba.resize(w / 800.0), ".png");
    // The PNG must really hold an alpha band, or its absence in the result would show nothing.
    ASSERT_EQ(decode_image(png).bands(), 4);
    VImage img = decode_image(generate_thumbnail(png, "s"));
    EXPECT_EQ(img.bands(), 3);
    EXPECT_FALSE(img.has_alpha());
    EXPECT_EQ(img.width(), want_w);
    EXPECT_EQ(img.height(), want_h);
    // Not blended onto white or black: the opaque part keeps its colour.
    EXPECT_TRUE(
        near(testing::mean_color(img, want_w / 10, want_h / 4, want_w / 4, want_h / 2), RED, 12));
  }
}

TEST(Thumbnailer, UndecodableBytesRaiseAClearError) {
  std::string jpeg = encode_image(testing::photo_like_image(640, 480), ".jpg");
  std::string png = encode_image(testing::photo_like_image(64, 48), ".png");
  // The cases range from no bytes at all to files whose start is genuine, so recognising the
  // format is not enough to count as decoded.
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"text", "This is not a picture at all, just a note.\n"},
      {"random", random_bytes(4096)},
      {"jpeg header only", jpeg.substr(0, 120)},
      {"png signature and garbage", png.substr(0, 8) + random_bytes(500)},
      {"jpeg start then garbage", jpeg.substr(0, 2) + random_bytes(2000)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    try {
      generate_thumbnail(bytes, "s");
      ADD_FAILURE() << "no error";
    } catch (const ImageDecodeError& e) {
      // rfind with position 0 only looks at the very start, so this is a prefix test. The rest of
      // the message depends on the input.
      EXPECT_EQ(std::string(e.what()).rfind("Cannot decode image: ", 0), 0u) << e.what();
      EXPECT_EQ(e.kind(), "ImageDecodeError");
    }
  }
}

// A PNG chunk: length, type, data and the CRC-32 of type and data.
std::string png_chunk(const std::string& type, const std::string& data) {
  // PNG stores its numbers with the highest byte first, so a length of 13 becomes the bytes 00 00
  // 00 0D.
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  uint32_t crc = 0xFFFFFFFFu;
  // The bytes are taken as unsigned. A negative char would be sign-extended and flip the upper
  // bits of the checksum as well.
  for (unsigned char c : type + data) {
    crc ^= c;
    // `0u - (crc & 1u)` is all ones when the lowest bit is set and zero otherwise, so the
    // polynomial is applied only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  // The length counts the data alone, while the checksum covers the type too. Its bits are
  // inverted at the end, as the PNG format requires.
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(~crc);
}

// Files of a few bytes that declare enormous pictures: each is refused at once, never decoded
// into gigabytes.
TEST(Thumbnailer, TinyFilesDeclaringHugePicturesAreRefusedWithoutDecoding) {
  using namespace std::string_literals;
  // The `s` suffix builds a std::string from the full length of the literal. As plain C strings
  // these would end at their first zero byte.
  const std::string gif = "GIF89a\xff\xff\xff\xff\x80\x00\x00"s + "\x00\x00\x00\xff\xff\xff"s +
                          ",\x00\x00\x00\x00\xff\xff\xff\xff\x00"s + "\x02\x02\x44\x01\x00;"s;
  const std::string ihdr = "\x00\x01\x86\xa0\x00\x01\x86\xa0\x08\x02\x00\x00\x00"s;  // 100000²
  const std::string idat = "\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01"s;
  const std::string png = "\x89PNG\r\n\x1a\n"s + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) +
                          png_chunk("IEND", "");
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="10000000" height="10000000">)"
      R"(<rect width="10000000" height="10000000" fill="red"/></svg>)";
  for (const auto& [name, bytes] :
       {std::pair{"gif 65535 x 65535", gif}, std::pair{"png 100000 x 100000", png},
        std::pair{"svg named as a photo", svg}}) {
    SCOPED_TRACE(name);
    // The steady clock is not moved by changes to the system time.
    auto t0 = std::chrono::steady_clock::now();
    // The three entry points refuse in different ways: an exception, the fallback colour and an
    // empty `jpeg`.
    EXPECT_THROW(generate_thumbnail(bytes, "m"), ImageDecodeError);
    EXPECT_EQ(get_dominant_color(bytes), FALLBACK_COLOR);
    EXPECT_FALSE(thumbnail_and_color(bytes, "s").jpeg);
    // The limit covers all three calls for one file. Decoding 100000 x 100000 RGB pixels would
    // mean 30 billion bytes.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
  // Large real pictures are still made into thumbnails.
  EXPECT_FALSE(
      generate_thumbnail(encode_image(testing::photo_like_image(4000, 3000), ".png"), "s").empty());
}

TEST(Thumbnailer, CutOffJpegStillGivesItsReadablePart) {
  // A photo whose copy stopped half way shows what arrived, as browsers show it.
  std::string jpeg = encode_image(testing::solid_image(800, 600, RED), ".jpg");
  std::string half = jpeg.substr(0, jpeg.size() / 2);
  VImage img = decode_image(generate_thumbnail(half, "s"));
  // The size is the full one even though half the file is gone, since a JPEG states its dimensions
  // ahead of the pixel data.
  EXPECT_EQ(img.width(), 200);
  EXPECT_EQ(img.height(), 150);
  // Only rows 5 to 25 of 150 are looked at, since the picture arrives from the top down. What
  // fills the lower part is left open.
  EXPECT_TRUE(near(testing::mean_color(img, 20, 5, 160, 20), RED, 12));
}

// ---- Dominant colour -----------------------------------------------------------------------

TEST(Thumbnailer, DominantColorOfTheWholePicture) {
  const std::vector<double> COLOR{200, 30, 90};
  // PNG is lossless and the picture has one colour, so the answer must match exactly, down to a
  // picture of one pixel.
  EXPECT_EQ(get_dominant_color(encode_image(testing::solid_image(300, 200, COLOR), ".png")),
            hex_color(COLOR));
  EXPECT_EQ(get_dominant_color(encode_image(testing::solid_image(1, 1, COLOR), ".png")),
            hex_color(COLOR));

  // A big JPEG (decoded at reduced scale) still averages to its colour.
  std::string jpeg = encode_image(testing::solid_image(4000, 3000, COLOR), ".jpg[Q=95]");
  std::string hex = get_dominant_color(jpeg);
  // The slices below take fixed positions from "#rrggbb", so a string of another length must stop
  // the test first.
  ASSERT_EQ(hex.size(), 7u);
  std::vector<double> got{static_cast<double>(std::stoi(hex.substr(1, 2), nullptr, 16)),
                          static_cast<double>(std::stoi(hex.substr(3, 2), nullptr, 16)),
                          static_cast<double>(std::stoi(hex.substr(5, 2), nullptr, 16))};
  EXPECT_TRUE(near(got, COLOR, 4)) << hex;

  // Half red, half blue averages to purple.
  VImage xy = VImage::xyz(400, 300);
  VImage halves =
      (xy[0] < 200)
          .ifthenelse(testing::solid_image(400, 300, RED), testing::solid_image(400, 300, BLUE));
  std::string mixed = get_dominant_color(encode_image(halves, ".png"));
  got = {static_cast<double>(std::stoi(mixed.substr(1, 2), nullptr, 16)),
         static_cast<double>(std::stoi(mixed.substr(3, 2), nullptr, 16)),
         static_cast<double>(std::stoi(mixed.substr(5, 2), nullptr, 16))};
  // Half of the 400 columns are red and half blue: (230 + 20) / 2 = 125 for red and for blue, and
  // green stays 20.
  EXPECT_TRUE(near(got, {125, 20, 125}, 6)) << mixed;
  // The hex digits must be lower case.
  EXPECT_EQ(mixed, to_lower(mixed));
}

TEST(Thumbnailer, DominantColorFallsBackOnBadBytes) {
  // The literal is spelled out instead of using FALLBACK_COLOR, so a change of that constant shows
  // up here.
  EXPECT_EQ(get_dominant_color(""), "#808080");
  EXPECT_EQ(get_dominant_color("not an image"), "#808080");
  EXPECT_EQ(get_dominant_color(random_bytes(3000)), "#808080");
}

// ---- Saving and paths ----------------------------------------------------------------------

TEST(Thumbnailer, ThumbnailPathAndSave) {
  TempDir dir;
  const std::string fp = "3f2a9c0d4e5f60718293a4b5c6d7e8e1";
  fs::path folder = dir / ".thumbs";
  // The first two characters of the fingerprint name a subfolder, here "3f", and the tier goes
  // between the fingerprint and the extension.
  EXPECT_EQ(get_thumbnail_path(folder, fp, "s"), folder / "3f" / (fp + ".s.jpg"));
  EXPECT_EQ(get_thumbnail_path(folder, fp, "l"), folder / "3f" / (fp + ".l.jpg"));

  std::string first = generate_thumbnail(encode_image(testing::photo_like_image(300, 200), ".jpg"));
  fs::path written = save_thumbnail(first, folder, fp, "s");
  EXPECT_EQ(written, folder / "3f" / (fp + ".s.jpg"));
  EXPECT_EQ(read_file(written), first);

  // Saving again replaces the file and leaves nothing else behind.
  std::string second = generate_placeholder("", "s");
  save_thumbnail(second, folder, fp, "s");
  EXPECT_EQ(read_file(written), second);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder / "3f"), fs::directory_iterator()), 1);
}

TEST(Thumbnailer, SaveReportsFileSystemErrors) {
  TempDir dir;
  const std::string fp = "ab000000000000000000000000000000";
  // The thumbnail folder is a plain file.
  testing::write_bytes(dir / "blocked", "x");
  EXPECT_THROW(save_thumbnail("jpeg", dir / "blocked", fp, "s"), std::system_error);
  // The thumbnail's own name is taken by a folder: the rename fails, what was there stays and
  // no temporary file is left behind.
  fs::path sub = dir / "thumbs" / "ab";
  // The folder is not empty, so a file cannot be renamed over it. Finding "inside" afterwards
  // shows that it was not cleared away to make room.
  fs::create_directories(sub / (fp + ".s.jpg") / "inside");
  EXPECT_THROW(save_thumbnail("new", dir / "thumbs", fp, "s"), std::system_error);
  EXPECT_TRUE(fs::is_directory(sub / (fp + ".s.jpg") / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator()), 1);
}

// ---- Placeholder ---------------------------------------------------------------------------

TEST(Thumbnailer, PlaceholderTile) {
  auto font = placeholder_font_file();
  // The tile's text needs an installed font. The test stops here without one, because the next
  // check dereferences the result.
  ASSERT_TRUE(font) << "fonts-dejavu-core provides DejaVuSans.ttf";
  const std::set<std::string> NAMES{"arial.ttf", "Arial.ttf", "DejaVuSans.ttf", "Helvetica.ttc"};
  EXPECT_TRUE(NAMES.count(font->filename().string())) << *font;

  // The expected font size is 7 % of the tile's side: 200 gives 14, 600 gives 42 and 1200 gives
  // 84.
  const std::pair<std::string, int> cases[] = {{"s", 14}, {"m", 42}, {"l", 84}};
  for (const auto& [tier, font_px] : cases) {
    SCOPED_TRACE(tier);
    int side = *thumb_size(tier);
    std::string jpeg = generate_placeholder("#ff0000", tier);
    EXPECT_EQ(jpeg, generate_placeholder("#00ff00", tier)) << "the colour is not used";
    // Placeholders use quality 70 in every tier, unlike thumbnails, whose quality rises with the
    // tier.
    EXPECT_EQ(testing::luminance_quant_table(jpeg), testing::libjpeg_luminance_table(70));
    VImage img = decode_image(jpeg);
    ASSERT_EQ(img.width(), side);
    ASSERT_EQ(img.height(), side);
    EXPECT_EQ(img.bands(), 3);
    // A tenth of the side, 20 pixels in the smallest tile, stays clear of the centred text and so
    // shows pure background.
    int corner = std::max(2, side / 10);
    EXPECT_TRUE(near(testing::mean_color(img, 0, 0, corner, corner), {30, 32, 38}, 3));

    // The text: light ink, as tall as the font's ascenders, centred in the tile.
    int top = 0, width = 0, height = 0;
    // Finds the box around the text in the green band, where the background is 32 and the ink
    // about 215. The threshold of 90 keeps faint JPEG noise near the letters from widening the
    // box.
    int left = img.extract_band(1).find_trim(
        &top, &width, &height,
        VImage::option()->set("background", std::vector<double>{32})->set("threshold", 90.0));
    // The limits follow the font size: for 14 pixels the height must lie between 8.4 and 14.6.
    EXPECT_GT(height, font_px * 0.6);
    EXPECT_LT(height, font_px * 0.9 + 2);
    EXPECT_GT(width, height * 4);
    EXPECT_NEAR(left + width / 2.0, side / 2.0, 2.0);
    EXPECT_NEAR(top + height / 2.0, side / 2.0, 2.0);
    if (tier == "l") {  // strokes wide enough to show the ink colour itself
      // Mean over the cores of the strokes (JPEG ringing makes single pixels overshoot).
      VImage core = (img.extract_band(1) > 190) / 255;
      const double INK[] = {210, 215, 225};
      // `core` is 1 on stroke pixels and 0 elsewhere, and avg() runs over the whole tile. Dividing
      // by the mask's own average leaves the mean of the stroke pixels: with 2 % covered at 215,
      // 4.3 / 0.02 = 215.
      for (int b = 0; b < 3; ++b)
        EXPECT_NEAR((img.extract_band(b) * core).avg() / core.avg(), INK[b], 10) << b;
    }
  }
}

// ---- Video frames --------------------------------------------------------------------------

// Each test gets the ffmpeg the system has, whatever an earlier test injected.
class ThumbnailerVideo : public ::testing::Test {
 protected:
  void SetUp() override { reset_ffmpeg_locator(); }
  // Without this reset, a script path injected by one test would still be in use after the test
  // has ended.
  void TearDown() override { reset_ffmpeg_locator(); }

  // A stand-in ffmpeg that appends its arguments to `calls` (one per line, "--" after each run)
  // and then runs `body`; $out is the output path it was given.
  fs::path fake_ffmpeg(const std::string& body) {
    fs::path script = dir_ / "ffmpeg";
    std::ofstream out(script);
    // The empty loop runs over all arguments and leaves the last one in `out`, which is where
    // ffmpeg's output path stands. printf repeats its format for each argument, giving one line
    // apiece.
    out << "#!/bin/sh\n"
        << "for out; do :; done\n"
        << "printf '%s\\n' \"$@\" -- >> '" << calls_file().string() << "'\n"
        << body << "\n";
    // The script must be closed before it is run: its text has to reach the disk, and Linux
    // refuses to execute a file that is still open for writing.
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    set_ffmpeg_executable(script);
    return script;
  }
  fs::path calls_file() const { return dir_ / "calls"; }
  // Splits the recorded lines into one argument list per run. An argument that is itself "--" or
  // contains a line break would be split wrongly.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> runs(1);
    std::ifstream in(calls_file());
    for (std::string line; std::getline(in, line);) {
      if (line == "--")
        runs.emplace_back();
      else
        runs.back().push_back(line);
    }
    // Each "--" opens a new list, so an empty one is left over at the end. When nothing was run
    // the file is missing, and removing the single initial list gives an empty result.
    runs.pop_back();
    return runs;
  }
  fs::path frame_png() {
    fs::path png = dir_ / "frame.png";
    testing::write_bytes(png, encode_image(testing::photo_like_image(320, 240), ".png"));
    return png;
  }

  // Googletest builds a new fixture object for every test, so the script and its record of calls
  // are not shared between tests.
  TempDir dir_{"orvane-thumb-video"};
};

TEST_F(ThumbnailerVideo, FrameOfARealVideo) {
  TempDir tmp("orvane-frame-tmp");
  fs::path video = dir_ / "clip.mp4";
  testing::make_test_video(video, 2.0, 320, 240);
  // Sends temporary frames to a folder of the test's own, where leftovers can be seen. Being
  // declared after `tmp`, it puts TMPDIR back before that folder object is destroyed.
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());

  std::string png = extract_video_frame(video);
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  VImage frame = decode_image(png);
  EXPECT_EQ(frame.width(), 320);
  EXPECT_EQ(frame.height(), 240);

  std::string thumb = generate_video_thumbnail(video, "s");
  EXPECT_EQ(size_of(thumb), std::make_pair(200, 150));
  // The frame is smaller than 600 on both sides, so it keeps its size.
  EXPECT_EQ(size_of(generate_video_thumbnail(video, "m")), std::make_pair(320, 240));
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "temporary frames are removed";
}

TEST_F(ThumbnailerVideo, VideoShorterThanASecondUsesTheStart) {
  TempDir tmp("orvane-frame-tmp");
  fs::path video = dir_ / "short.mp4";
  // Half a second long, so the first attempt, one second in, lies beyond the end and the frame
  // must come from the start.
  testing::make_test_video(video, 0.5, 160, 120);
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  VImage frame = decode_image(extract_video_frame(video));
  EXPECT_EQ(frame.width(), 160);
  EXPECT_EQ(frame.height(), 120);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(ThumbnailerVideo, ArgumentsAndTheSecondAttempt) {
  // The script reads the seek time from $3, as the arguments begin with -y, -ss and the time. For
  // the first attempt it exits with 0 but writes no picture, so a good exit status alone must not
  // count as success.
  fs::path png = frame_png();
  // No frame one second in; the frame at "0".
  fake_ffmpeg("if [ \"$3\" = 0 ]; then cat '" + png.string() + "' > \"$out\"; exit 0; fi\n" +
              "echo 'no frame there' >&2; exit 0");
  fs::path video = dir_ / "clip.mp4";
  testing::write_bytes(video, "not read by the stand-in");
  std::string got = extract_video_frame(video);
  EXPECT_EQ(got, read_file(png));

  auto runs = calls();
  ASSERT_EQ(runs.size(), 2u);
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto& args = runs[i];
    ASSERT_EQ(args.size(), 10u);
    // The output path differs from run to run, so it is left out of the exact comparison and
    // checked separately.
    std::vector<std::string> head(args.begin(), args.end() - 1);
    EXPECT_EQ(head, (std::vector<std::string>{"-y", "-ss", i == 0 ? "1" : "0", "-i", video.string(),
                                              "-frames:v", "1", "-update", "1"}));
    EXPECT_EQ(fs::path(args.back()).extension(), ".png");
    EXPECT_FALSE(fs::exists(args.back())) << "temporary file removed";
  }
  // Each attempt writes to a path of its own.
  EXPECT_NE(runs[0].back(), runs[1].back());
}

TEST_F(ThumbnailerVideo, TwoFailuresGiveTheErrorOutputTail) {
  // 100 'x', one undecodable byte, then 599 'y': the last 600 characters start at that byte.
  std::string err = std::string(100, 'x') + "\xff" + std::string(599, 'y');
  testing::write_bytes(dir_ / "stderr.bin", err);
  // Both attempts leave some output and exit with 1, so a file that was written must not hide the
  // failed status.
  fake_ffmpeg("cat '" + (dir_ / "stderr.bin").string() + "' >&2; echo junk > \"$out\"; exit 1");
  try {
    extract_video_frame(dir_ / "broken.mp4");
    ADD_FAILURE() << "no error";
  } catch (const VideoFrameError& e) {
    // The message names the second attempt, ss=0. The cut keeps 600 characters, and the
    // undecodable byte becomes U+FFFD, which takes three bytes in UTF-8.
    EXPECT_EQ(std::string(e.what()), "ffmpeg failed (ss=0): \xEF\xBF\xBD" + std::string(599, 'y'));
  }
  auto runs = calls();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) EXPECT_FALSE(fs::exists(run.back()));
}

TEST_F(ThumbnailerVideo, RealFfmpegOnAFileThatIsNoVideo) {
  fs::path bogus = dir_ / "bogus.mp4";
  testing::write_bytes(bogus, "this is text, not a video");
  try {
    generate_video_thumbnail(bogus, "s");
    ADD_FAILURE() << "no error";
  } catch (const VideoFrameError& e) {
    std::string what = e.what();
    EXPECT_EQ(what.rfind("ffmpeg failed (ss=0): ", 0), 0u) << what;
    EXPECT_GT(what.size(), std::string("ffmpeg failed (ss=0): ").size());
    // The limit is in bytes while the tail is cut by characters, hence up to three bytes for each
    // of the 600, the size of a replacement character.
    EXPECT_LE(what.size(), std::string("ffmpeg failed (ss=0): ").size() + 600 * 3);
  }
}

TEST_F(ThumbnailerVideo, TimeoutKillsTheChildWithoutASecondAttempt) {
  fs::path pid_file = dir_ / "pid";
  // `exec` lets sleep take over the shell's process, so the recorded pid is that of the sleeping
  // program and no separate child is left to outlive the shell.
  fake_ffmpeg("echo $$ > '" + pid_file.string() + "'; exec sleep 30");
  double start = monotonic_seconds();
  EXPECT_THROW(extract_video_frame(dir_ / "slow.mp4", std::chrono::milliseconds(400)),
               FfmpegTimeout);
  // Well under the 30 seconds of the sleep, so the call cannot have simply waited for it to
  // finish.
  EXPECT_LT(monotonic_seconds() - start, 10.0);
  auto runs = calls();
  // Unlike a failed run, a timeout is not followed by an attempt at the start of the video.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(fs::exists(runs[0].back()));
  pid_t pid = std::stoi(read_file(pid_file));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // had waited for would still be found, so ESRCH shows that it was also reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ThumbnailerVideo, FfmpegThatCannotStartFailsAtOnce) {
  fs::path not_executable = dir_ / "ffmpeg-copy";
  // The content is a valid script, but unlike in fake_ffmpeg no execute permission is given, so
  // starting it is what fails.
  testing::write_bytes(not_executable, "#!/bin/sh\nexit 0\n");
  set_ffmpeg_executable(not_executable);
  try {
    extract_video_frame(dir_ / "clip.mp4");
    ADD_FAILURE() << "no error";
  } catch (const VideoFrameError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ffmpeg could not be started", 0), 0u) << e.what();
  }
}

TEST_F(ThumbnailerVideo, NoFfmpegOnThisPc) {
  TempDir empty("orvane-empty-path");
  fs::path video = dir_ / "clip.mp4";
  testing::make_test_video(video, 1.0, 160, 120);
  {
    ScopedEnv path("PATH", empty.path().string());
    // The reset comes after PATH is changed, since a location remembered earlier would hide the
    // empty folder.
    reset_ffmpeg_locator();
    EXPECT_FALSE(ffmpeg_executable());
    try {
      extract_video_frame(video);
      ADD_FAILURE() << "no error";
    } catch (const FfmpegUnavailable& e) {
      EXPECT_NE(std::string(e.what()).find("ffmpeg locator is not available"), std::string::npos);
      EXPECT_EQ(e.kind(), "FfmpegUnavailable");
    }
    // Code that catches VideoFrameError therefore also covers a missing ffmpeg.
    EXPECT_THROW(generate_video_thumbnail(video, "s"), VideoFrameError);
  }
  // Located once: finding none is remembered until the locator is reset.
  EXPECT_FALSE(ffmpeg_executable());
  reset_ffmpeg_locator();
  EXPECT_EQ(ffmpeg_executable(), find_executable("ffmpeg"));
  EXPECT_NO_THROW(extract_video_frame(video));
}

// ---- Concurrency ---------------------------------------------------------------------------

TEST_F(ThumbnailerVideo, CallsFromManyThreadsAgree) {
  std::vector<std::string> photos;
  // Every photo has its own width, 900 to 1085, and its own seed, so results swapped between
  // threads would show.
  for (int i = 0; i < 6; ++i)
    photos.push_back(encode_image(testing::photo_like_image(900 + i * 37, 700, i + 1), ".jpg"));
  fs::path video = dir_ / "clip.mp4";
  testing::make_test_video(video, 1.5, 160, 120);

  std::vector<std::string> expected;
  // The expected bytes are made on one thread before the others start.
  for (const auto& p : photos) expected.push_back(generate_thumbnail(p, "s"));
  // Both result vectors have their final size before any thread starts. Each thread writes only
  // its own element and nothing is reallocated, so no lock is needed.
  std::vector<std::string> got(photos.size());
  std::vector<std::string> frames(3);
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop changes it while the threads run; the vectors are
  // captured by reference and outlive the threads.
  for (size_t i = 0; i < photos.size(); ++i)
    threads.emplace_back([&, i] { got[i] = generate_thumbnail(photos[i], "s"); });
  for (size_t i = 0; i < frames.size(); ++i)
    threads.emplace_back([&, i] { frames[i] = extract_video_frame(video); });
  // The results may be read only after every thread has been joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, expected);
  for (const auto& f : frames) EXPECT_EQ(decode_image(f).width(), 160);
}

}  // namespace
}  // namespace orvane::indexer
