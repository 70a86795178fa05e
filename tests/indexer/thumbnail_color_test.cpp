// The small thumbnail and the dominant colour made together must be exactly what the two separate
// calls make, whichever way the picture is decoded: once for both, or once for each.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <vips/vips8>

#include "base/crypto.h"
#include "indexer/capabilities.h"
#include "indexer/thumbnailer.h"
#include "support/image_fixtures.h"

namespace orvane::indexer {
namespace {

using orvane::testing::encode_image;
using vips::VImage;

// Colour waves with fine grain around mid-grey, so the colour and the thumbnail depend on every
// part of the picture.
VImage waves(int width, int height, int seed) {
  ensure_vips();
  VImage xy = VImage::xyz(width, height);
  VImage x = xy[0] * (6.28 / width), y = xy[1] * (6.28 / height);
  VImage r = (x * (1 + seed % 3) + seed).sin() * 60 + 120;
  VImage g = (y * 2 + seed * 0.5).cos() * 50 + 110;
  VImage b = ((x + y) * 1.5).sin() * 70 + 100;
  VImage grain = VImage::gaussnoise(
      width, height, VImage::option()->set("sigma", 12.0)->set("mean", 0.0)->set("seed", seed));
  return (VImage::bandjoin({r, g, b}) + grain)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

struct Case {
  const char* what;
  int width, height, orientation;
  const char* format;
};

}  // namespace

TEST(ThumbnailAndColor, SameAsTheSeparateCalls) {
  // Strips of few pixels reach the shared scale as well as a camera photo does, and cost less.
  const std::vector<Case> cases = {
      // Large enough for both to read the same eighth-scale decode.
      {"camera photo", 3300, 2480, 1, ".jpg[Q=90]"},
      {"exactly at the shared scale", 3200, 160, 1, ".jpg"},
      {"just below it", 3199, 160, 1, ".jpg"},
      {"portrait turned by its tag", 160, 3300, 6, ".jpg"},
      {"turned a half", 3300, 170, 3, ".jpg"},
      {"mirrored and turned", 180, 3300, 5, ".jpg"},
      {"turned the other way", 3400, 200, 8, ".jpg"},
      {"panorama", 4800, 250, 1, ".jpg"},
      {"tall strip", 40, 5000, 8, ".jpg"},
      {"phone size below the shared scale", 1000, 750, 1, ".jpg"},
      {"thumbnail size", 200, 150, 1, ".jpg"},
      {"tiny", 3, 2, 1, ".jpg"},
      {"one pixel", 1, 1, 1, ".jpg"},
      {"small square", 15, 15, 1, ".jpg"},
      {"PNG", 600, 400, 1, ".png"},
      {"WebP", 3300, 200, 1, ".webp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = encode_image(waves(c.width, c.height, c.width % 7), c.format);
    if (c.orientation != 1) bytes = orvane::testing::with_orientation(bytes, c.orientation);
    ThumbnailAndColor both = thumbnail_and_color(bytes, "s");
    ASSERT_TRUE(both.jpeg);
    EXPECT_EQ(md5_hex(*both.jpeg), md5_hex(generate_thumbnail(bytes, "s")));
    EXPECT_EQ(both.dominant_color, get_dominant_color(bytes));
    EXPECT_NE(both.dominant_color, FALLBACK_COLOR);
  }
}

TEST(ThumbnailAndColor, GreyAndPrintColoursToo) {
  ensure_vips();
  VImage grey =
      waves(3300, 220, 3)[1].copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  VImage rgb = waves(3300, 220, 4);
  VImage cmyk = VImage::bandjoin({rgb[0], rgb[1], rgb[2], rgb[0] * 0.2})
                    .cast(VIPS_FORMAT_UCHAR)
                    .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
  for (const VImage& image : {grey, cmyk}) {
    std::string bytes = encode_image(image, ".jpg");
    ThumbnailAndColor both = thumbnail_and_color(bytes);
    ASSERT_TRUE(both.jpeg);
    EXPECT_EQ(md5_hex(*both.jpeg), md5_hex(generate_thumbnail(bytes)));
    EXPECT_EQ(both.dominant_color, get_dominant_color(bytes));
  }
}

TEST(ThumbnailAndColor, BadBytesGiveNoThumbnailAndTheFallbackColour) {
  std::string cut = encode_image(waves(3300, 300, 5), ".jpg");
  cut.resize(cut.size() / 3);
  for (const std::string& bytes :
       {std::string(), std::string("not an image"), std::string("\xFF\xD8\xFF\xE0 broken"), cut}) {
    ThumbnailAndColor both = thumbnail_and_color(bytes);
    std::optional<std::string> alone;
    try {
      alone = generate_thumbnail(bytes);
    } catch (const ImageDecodeError&) {
    }
    EXPECT_EQ(both.jpeg.has_value(), alone.has_value());
    if (both.jpeg && alone) EXPECT_EQ(md5_hex(*both.jpeg), md5_hex(*alone));
    EXPECT_EQ(both.dominant_color, get_dominant_color(bytes));
  }
  EXPECT_EQ(thumbnail_and_color("").dominant_color, FALLBACK_COLOR);
  EXPECT_FALSE(thumbnail_and_color("not an image").jpeg);
  EXPECT_THROW(thumbnail_and_color(cut, "xl"), std::invalid_argument);
}

}  // namespace orvane::indexer
