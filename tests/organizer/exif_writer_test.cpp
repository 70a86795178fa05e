#include "organizer/exif_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "organizer/mover.h"
#include "support/mover_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using namespace orvane::organizer;
using orvane::testing::TempDir;
namespace stdfs = std::filesystem;
namespace fx = orvane::testing;

namespace {

const char* DATE_KEYS[] = {"Exif.Image.DateTime", "Exif.Photo.DateTimeOriginal",
                           "Exif.Photo.DateTimeDigitized"};

bool is_date_key(const std::string& k) {
  for (auto d : DATE_KEYS)
    if (k == d) return true;
  return false;
}

// Tags that hold offsets into the EXIF block; they move when the block is laid out again.
bool is_offset_key(const std::string& k) {
  return k == "Exif.Image.ExifTag" || k == "Exif.Image.GPSTag" ||
         k == "Exif.Thumbnail.JPEGInterchangeFormat";
}

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ExifWriter, RewritesOnlyTheDatesOfAJpeg) {
  TempDir dir;
  auto file = dir / "IMG_0001.jpg";
  fx::write_jpeg(file);
  auto tags_before = fx::exif_tags(file);
  auto preview_before = fx::exif_preview(file);
  auto pixels_before = fx::decode_pixels(file);
  auto scan_before = fx::jpeg_scan_data(file);
  ASSERT_FALSE(preview_before.empty());
  ASSERT_EQ(tags_before["Exif.Photo.DateTimeOriginal"], "2019:03:04 05:06:07");

  write_taken_at(file, ExifDateTime{2015, 1, 1, 0, 0, 0});

  auto tags_after = fx::exif_tags(file);
  for (auto k : DATE_KEYS) EXPECT_EQ(tags_after[k], "2015:01:01 00:00:00") << k;
  for (const auto& [k, v] : tags_before) {
    if (is_date_key(k) || is_offset_key(k)) continue;
    ASSERT_TRUE(tags_after.count(k)) << "lost " << k;
    EXPECT_EQ(tags_after[k], v) << k;
  }
  for (const auto& [k, v] : tags_after) EXPECT_TRUE(tags_before.count(k)) << "added " << k;
  EXPECT_EQ(fx::exif_preview(file), preview_before);
  EXPECT_EQ(fx::decode_pixels(file), pixels_before);
  // Not re-encoded: the compressed image data is byte for byte the same.
  EXPECT_EQ(fx::jpeg_scan_data(file), scan_before);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"IMG_0001.jpg"});
}

TEST(ExifWriter, AddsExifToAJpegThatHasNone) {
  TempDir dir;
  auto file = dir / "plain.JPEG";  // extensions are compared in lower case
  fx::write_jpeg(file, fx::JpegOptions{.width = 40, .height = 30, .with_exif = false});
  ASSERT_TRUE(fx::exif_tags(file).empty());
  auto pixels_before = fx::decode_pixels(file);
  write_taken_at(file, ExifDateTime{1999, 12, 31, 23, 59, 58});
  auto tags = fx::exif_tags(file);
  for (auto k : DATE_KEYS) EXPECT_EQ(tags[k], "1999:12:31 23:59:58") << k;
  EXPECT_EQ(fx::decode_pixels(file), pixels_before);
}

TEST(ExifWriter, ReplacesTheFileThroughARenameAndKeepsItsMode) {
  TempDir dir;
  auto file = dir / "a.jpg";
  fx::write_jpeg(file);
  stdfs::permissions(
      file, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  write_taken_at(file, ExifDateTime{2001, 2, 3, 4, 5, 6});
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // A new file renamed over the old one: a crash in between leaves the old file whole.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.jpg"});
}

TEST(ExifWriter, UnsupportedFormatsAreRefusedUntouched) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {{"b.png", ".png"}, {"C.PNG", ".png"}, {"d.heic", ".heic"}, {"noext", ""}};
  for (auto c : cases) {
    auto file = dir / c.name;
    fx::write_png(file);
    auto before = read_file(file);
    try {
      write_taken_at(file, ExifDateTime{2015, 1, 1});
      ADD_FAILURE() << c.name;
    } catch (const UnsupportedFormatError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("EXIF write unsupported for ") + c.ext);
    }
    EXPECT_EQ(read_file(file), before);
  }
}

TEST(ExifWriter, MissingFileIsNotFound) {
  TempDir dir;
  EXPECT_THROW(write_taken_at(dir / "gone.jpg", ExifDateTime{2015, 1, 1}), NotFoundError);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(ExifWriter, BadContentFailsAndLosesNothing) {
  TempDir dir;
  fx::write_png(dir / "png-inside.jpg");
  fx::write_jpeg(dir / "whole.jpg");
  auto whole = read_file(dir / "whole.jpg");
  // Cut off inside the header segments, before the image data starts.
  orvane::testing::write_bytes(dir / "cut.jpg", whole.substr(0, 200));
  orvane::testing::write_bytes(dir / "text.jpg", "this is not an image");
  orvane::testing::write_bytes(dir / "empty.jpg", "");
  for (auto name : {"png-inside.jpg", "cut.jpg", "text.jpg", "empty.jpg"}) {
    auto before = read_file(dir / name);
    EXPECT_THROW(write_taken_at(dir / name, ExifDateTime{2015, 1, 1}), std::exception) << name;
    EXPECT_EQ(read_file(dir / name), before) << name;
  }
  EXPECT_EQ(names_in(dir.path()).size(), 5u);
  EXPECT_THROW(write_taken_at(dir / "whole.jpg", ExifDateTime{2015, 13, 1}), ValueError);
  EXPECT_EQ(read_file(dir / "whole.jpg"), whole);
}

TEST(ExifWriter, ThroughALinkRewritesTheTargetAndKeepsTheLink) {
  TempDir dir;
  fx::write_jpeg(dir / "real.jpg");
  stdfs::create_symlink(dir / "real.jpg", dir / "link.jpg");
  write_taken_at(dir / "link.jpg", ExifDateTime{2011, 11, 11, 11, 11, 11});
  EXPECT_TRUE(stdfs::is_symlink(dir / "link.jpg"));
  EXPECT_EQ(fx::exif_tags(dir / "real.jpg")["Exif.Photo.DateTimeOriginal"], "2011:11:11 11:11:11");
}
