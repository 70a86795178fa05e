#include "indexer/formats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "base/crypto.h"
#include "base/process.h"
#include "indexer/capabilities.h"
#include "support/temp_dir.h"

namespace orvane::indexer {
namespace {

namespace fs = std::filesystem;

enum class Kind { NONE, PHOTO, VIDEO };

struct KindCase {
  const char* name;
  Kind kind;
};

void PrintTo(const KindCase& c, std::ostream* os) {
  *os << '"' << c.name << '"';
}

class MediaKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(MediaKind, ByExtensionAlone) {
  const auto& c = GetParam();
  EXPECT_EQ(is_image(c.name), c.kind == Kind::PHOTO) << c.name;
  EXPECT_EQ(is_video(c.name), c.kind == Kind::VIDEO) << c.name;
  EXPECT_EQ(is_media(c.name), c.kind != Kind::NONE) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MediaKind,
    ::testing::Values(KindCase{"Photo.JPG", Kind::PHOTO}, KindCase{"clip.MP4", Kind::VIDEO},
                      KindCase{"notes.txt", Kind::NONE}, KindCase{"archive.zip", Kind::NONE},
                      KindCase{"raw.nef", Kind::PHOTO}, KindCase{"RAW.NEF", Kind::PHOTO},
                      KindCase{"a.b.JPEG", Kind::PHOTO}, KindCase{"scan.tiff", Kind::PHOTO},
                      KindCase{"x.webp", Kind::PHOTO}, KindCase{"old.bmp", Kind::PHOTO},
                      KindCase{"clip.3gp", Kind::VIDEO}, KindCase{"clip.webm", Kind::VIDEO},
                      KindCase{"C:\\Users\\Ann\\Y.MOV", Kind::VIDEO},
                      KindCase{"/home/ann/v/film.mkv", Kind::VIDEO},
                      // Only the last component counts, and a leading-dot name has no extension.
                      KindCase{"dir.jpg/readme", Kind::NONE}, KindCase{".jpg", Kind::NONE},
                      KindCase{"x/.mp4", Kind::NONE}, KindCase{"..jpg", Kind::PHOTO},
                      KindCase{"photo.", Kind::NONE}, KindCase{"jpg", Kind::NONE},
                      KindCase{"photo.jpg.txt", Kind::NONE}, KindCase{"", Kind::NONE}));

TEST(Formats, ExtensionOfLastComponent) {
  EXPECT_EQ(extension_of("a/b.c/Photo.JPG"), ".jpg");
  EXPECT_EQ(extension_of("a\\B.TIFF"), ".tiff");
  EXPECT_EQ(extension_of(".hidden"), "");
  EXPECT_EQ(extension_of("noext"), "");
  EXPECT_EQ(extension_of("a.tar.gz"), ".gz");
}

TEST(Formats, ImageExtensionsFollowTheDecoderSwitches) {
  const ExtensionSet common{".bmp",  ".gif",  ".jpg",  ".png", ".tif",
                            ".jpeg", ".tiff", ".webp", ".nef"};
  const ExtensionSet heif{".heic", ".heif"};
  const ExtensionSet raw{".arw", ".cr2", ".cr3", ".crw", ".dng", ".nef", ".nrw",
                         ".orf", ".pef", ".raf", ".rw2", ".sr2", ".srf", ".srw"};
  for (bool with_heif : {false, true}) {
    for (bool with_raw : {false, true}) {
      SCOPED_TRACE(std::to_string(with_heif) + std::to_string(with_raw));
      ExtensionSet expected = common;
      if (with_heif) expected.insert(heif.begin(), heif.end());
      if (with_raw) expected.insert(raw.begin(), raw.end());
      EXPECT_EQ(build_image_exts(with_heif, with_raw), expected);
    }
  }
  EXPECT_EQ(IMAGE_EXTS(), build_image_exts(HEIF_SUPPORTED(), RAW_SUPPORTED()));
  EXPECT_EQ(is_image("sample.heic"), HEIF_SUPPORTED());
  EXPECT_EQ(is_image("sample.HEIF"), HEIF_SUPPORTED());
  EXPECT_EQ(is_image("raw.cr2"), RAW_SUPPORTED());
  EXPECT_TRUE(is_image("raw.nef"));
  for (const auto& e : VIDEO_EXTS()) EXPECT_FALSE(IMAGE_EXTS().count(e)) << e;
}

struct PathFlagCase {
  const char* path;
  bool expected;
};

void PrintTo(const PathFlagCase& c, std::ostream* os) {
  *os << '"' << c.path << '"';
}

class DotFolder : public ::testing::TestWithParam<PathFlagCase> {};

TEST_P(DotFolder, AnyHiddenComponent) {
  EXPECT_EQ(in_dot_folder(GetParam().path), GetParam().expected) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DotFolder,
    ::testing::Values(PathFlagCase{".hidden.jpg", true}, PathFlagCase{"x/.cache/y.jpg", true},
                      PathFlagCase{"x/y.jpg", false}, PathFlagCase{"./x/y.jpg", false},
                      PathFlagCase{"../x/y.jpg", false}, PathFlagCase{"x\\.git\\y.jpg", true},
                      PathFlagCase{"x/.../y.jpg", true}, PathFlagCase{"x/y/.z", true},
                      PathFlagCase{"x.y/z.jpg", false}, PathFlagCase{"", false}));

class ThumbnailName : public ::testing::TestWithParam<PathFlagCase> {};

TEST_P(ThumbnailName, GeneratedNamesAndThumbFolders) {
  EXPECT_EQ(is_thumbnail(GetParam().path), GetParam().expected) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ThumbnailName,
    ::testing::Values(PathFlagCase{"0123456789abcdef0123456789ABCDEF.m.jpg", true},
                      PathFlagCase{"/lib/.thumbs/01/0123456789abcdef0123456789abcdef.s.jpg", true},
                      PathFlagCase{"x/0123456789abcdef0123456789abcdef.L.png", true},
                      PathFlagCase{"0123456789abcdef0123456789abcdef.x.jpg", false},
                      PathFlagCase{"0123456789abcdef0123456789abcdeg.s.jpg", false},
                      PathFlagCase{"0123456789abcdef0123456789abcde.s.jpg", false},
                      PathFlagCase{"0123456789abcdef0123456789abcdef.s", false},
                      PathFlagCase{"/a/Thumbs/IMG_1.jpg", true},
                      PathFlagCase{"C:\\Users\\x\\THUMBS\\a.jpg", true},
                      PathFlagCase{"/home/u/thumbs/src/IMG.jpg", true},
                      PathFlagCase{"/a/.Thumbs/IMG_1.jpg", true},
                      PathFlagCase{"/a/thumbsup/IMG_1.jpg", false},
                      PathFlagCase{"/a/my thumbs/IMG_1.jpg", false},
                      PathFlagCase{"/a/b/IMG_1.jpg", false}));

TEST(Formats, FingerprintIsTheMd5OfTheBytes) {
  testing::TempDir dir;
  std::string content(3 * (1 << 20) + 17, '\0');
  std::mt19937 rng(7);
  for (auto& ch : content) ch = static_cast<char>(rng());
  testing::write_bytes(dir / "a.jpg", content);
  testing::write_bytes(dir / "other name.png", content);
  testing::write_bytes(dir / "empty.jpg", "");

  auto fp = file_hash(dir / "a.jpg");
  EXPECT_EQ(fp.size(), 32u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(file_hash(dir / "other name.png"), fp);
  EXPECT_EQ(file_hash(content.data(), content.size()), fp);
  EXPECT_EQ(file_hash(dir / "empty.jpg"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(file_hash("abc", 3), "900150983cd24fb0d6963f7d28e17f72");

  // An independent implementation agrees, across the block boundaries.
  if (find_executable("md5sum")) {
    auto out = run_process({"md5sum", (dir / "a.jpg").string()});
    ASSERT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.out.substr(0, 32), fp);
  }

  content[1 << 20] ^= 1;
  EXPECT_NE(file_hash(content.data(), content.size()), fp);
}

TEST(Formats, FingerprintOfWhatCannotBeReadIsAClearError) {
  testing::TempDir dir;
  try {
    file_hash(dir / "missing.jpg");
    FAIL() << "no error for a missing file";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), dir / "missing.jpg");
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  try {
    file_hash(dir.path());
    FAIL() << "no error for a folder";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
  }
  // A named pipe with no writer would block a plain read forever.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  try {
    file_hash(dir / "pipe.jpg");
    FAIL() << "no error for a pipe";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
  }
  // Unreadable for lack of permission (root reads anything, so only checked for others).
  testing::write_bytes(dir / "locked.jpg", "x");
  fs::permissions(dir / "locked.jpg", fs::perms::none);
  if (::geteuid() != 0) {
    EXPECT_THROW(file_hash(dir / "locked.jpg"), fs::filesystem_error);
  }
}

struct EventCase {
  const char* path;
  std::optional<std::string> expected;
};

void PrintTo(const EventCase& c, std::ostream* os) {
  *os << '"' << c.path << '"';
}

class EventName : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventName, InnermostMeaningfulFolder) {
  EXPECT_EQ(extract_event_name(GetParam().path), GetParam().expected) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventName,
    ::testing::Values(
        EventCase{"Trips/Lapland 2019/DCIM/IMG_1.jpg", "Lapland 2019"},
        EventCase{"2019/2019-05/x.jpg", std::nullopt}, EventCase{"100CANON/IMG_1.jpg", "100CANON"},
        EventCase{"12/x.jpg", "12"}, EventCase{"123/x.jpg", std::nullopt},
        EventCase{"1a2/x.jpg", std::nullopt}, EventCase{"2019_05_12/x.jpg", std::nullopt},
        EventCase{"2019-2020/x.jpg", std::nullopt}, EventCase{"2019-20/x.jpg", std::nullopt},
        EventCase{"Summer 2019-05/x.jpg", "Summer 2019-05"},
        EventCase{"Camera/x.jpg", std::nullopt}, EventCase{"camera/x.jpg", "camera"},
        EventCase{"Party/Photos/Download/Pictures/x.jpg", "Party"},
        EventCase{"C:\\Users\\ann\\Pictures\\x.jpg", "ann"}, EventCase{"Party//x.jpg", "Party"},
        EventCase{"/x.jpg", std::nullopt}, EventCase{"x.jpg", std::nullopt},
        EventCase{"", std::nullopt},
        EventCase{"\xd0\xa2\xd1\x83\xd1\x80 2019/x.jpg", "\xd0\xa2\xd1\x83\xd1\x80 2019"},
        // Letters of any script count as word characters between the digits.
        EventCase{"1\xc3\xa9\x31/x.jpg", std::nullopt}));

}  // namespace
}  // namespace orvane::indexer
