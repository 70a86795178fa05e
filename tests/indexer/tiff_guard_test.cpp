#include "indexer/tiff_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "indexer/exif.h"
#include "indexer/thumbnailer.h"
#include "support/media_fixtures.h"

namespace orvane::indexer {
namespace {

struct Entry {
  uint16_t tag, type;
  uint32_t count, value;
};

void le16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void le32(std::string& out, uint32_t v) {
  le16(out, static_cast<uint16_t>(v & 0xFFFF));
  le16(out, static_cast<uint16_t>(v >> 16));
}

// A little-endian TIFF of one grey pixel whose first directory also has `extra` tags of
// `block` bytes each, every one of them naming the same bytes; `next` is the offset of the next
// directory (0: none).
std::string tiff_naming_one_block(int extra, uint32_t block, uint32_t next = 0) {
  std::vector<Entry> entries = {{256, 4, 1, 1}, {257, 4, 1, 1}, {258, 3, 1, 8},
                                {259, 3, 1, 1}, {262, 3, 1, 1}, {273, 4, 1, 0},
                                {277, 3, 1, 1}, {278, 4, 1, 1}, {279, 4, 1, 1}};
  for (int i = 0; i < extra; ++i)
    entries.push_back({static_cast<uint16_t>(40000 + i), 7, block, 0});
  const uint32_t data_at = 8 + 2 + static_cast<uint32_t>(entries.size()) * 12 + 4;
  std::string out = "II*";
  out += '\0';
  le32(out, 8);
  le16(out, static_cast<uint16_t>(entries.size()));
  for (auto e : entries) {
    if (e.tag == 273 || e.tag >= 40000) e.value = data_at;
    le16(out, e.tag);
    le16(out, e.type);
    le32(out, e.count);
    le32(out, e.value);
  }
  le32(out, next == 1 ? 8 : next);
  out += std::string(block, '\x80');
  return out;
}

TEST(TiffGuard, TagsNamingFarMoreDataThanTheFileHoldsAreRefusedCheaply) {
  // 400 tags naming the same megabyte: 400 MB declared in a file of 1 MB.
  std::string amplified = tiff_naming_one_block(400, 1 << 20);
  auto why = tiff_tags_outweigh_file(amplified);
  EXPECT_NE(why.find("MB of data in a file of 1 MB"), std::string::npos) << why;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(generate_thumbnail(amplified, "s"), ImageDecodeError);
  EXPECT_EQ(get_dominant_color(amplified), FALLBACK_COLOR);
  EXPECT_FALSE(flatten_exif(amplified));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // Files whose tags name what they hold pass: a real TIFF, a few tags on one block, a directory
  // chain that loops, and what is not TIFF at all.
  const std::pair<std::string, std::string> fine[] = {
      {"real tiff", testing::make_image(".tif", 320, 240)},
      {"a few tags", tiff_naming_one_block(3, 1 << 20)},
      {"looping chain", tiff_naming_one_block(2, 4096, 1)},
      {"jpeg", testing::make_image(".jpg", 32, 24)},
      {"short", "II*"},
  };
  for (const auto& [name, bytes] : fine) EXPECT_EQ(tiff_tags_outweigh_file(bytes), "") << name;
  EXPECT_FALSE(generate_thumbnail(fine[0].second, "s").empty());
}

}  // namespace
}  // namespace orvane::indexer
