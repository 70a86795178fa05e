/*
 * Exercises the making of viewing copies for photos and videos that a browser can't show, from the
 * rule that picks such files to the pass that settles a whole archive. The first tests call the
 * rule, the probe, the path builder and the copy maker directly on files generated in a temporary
 * folder. The later ones share a fixture holding a real archive folder and database, so a pass can
 * be judged by its counts, the rows, the log and the files on disk together. Video and DNG tests
 * skip themselves when the tools that generate their input are absent.
 */
#include "maintenance/playable.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <memory>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/process.h"
#include "db/paths.h"
#include "indexer/ffmpeg_locator.h"
#include "support/playable_fixtures.h"
#include "support/temp_dir.h"

using namespace orvane;
using namespace orvane::maintenance;
namespace fx = orvane::testing;
using fx::DngFixture;
using fx::TempDir;
namespace stdfs = std::filesystem;

namespace {

// Every ".part." file below `root`; none may outlive a copy attempt.
std::vector<stdfs::path> part_files(const stdfs::path& root) {
  // A root that doesn't exist yields an empty list, because the recursive iterator below would
  // throw on it.
  std::vector<stdfs::path> found;
  std::error_code ec;
  if (!stdfs::exists(root, ec)) return found;
  // The match looks at the name alone and not at the entry's type, so a folder with such a name
  // counts as a leftover too.
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    if (e.path().filename().string().find(".part.") != std::string::npos) found.push_back(e.path());
  return found;
}

// Turns a copy attempt into a comparable string: the message of a CopyFailed, or "" when the copy
// succeeded. Other exception types pass through and fail the test, which keeps explained refusals
// apart from internal errors.
std::string copy_failure(const stdfs::path& src, const stdfs::path& dst,
                         const std::string& media_type, std::optional<int> orientation = {}) {
  try {
    make_copy(src, dst, media_type, orientation);
  } catch (const CopyFailed& e) {
    return e.what();
  }
  return "";
}

bool have_ffmpeg() {
  return fx::fixture_ffmpeg().has_value();
}

// These are macros and not functions because GTEST_SKIP returns from the function it stands in.
// Inside a helper it would leave only the helper, and the test body would carry on.
#define REQUIRE_FFMPEG() \
  if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed"
#define REQUIRE_DNG() \
  if (!fx::can_write_dng()) GTEST_SKIP() << "libtiff is not available to write DNG files"

// The usual fixture videos, each a second or less at a small size.
void make_h264_aac(const stdfs::path& out, const std::string& size = "320x240") {
  auto args = fx::test_pattern_input(size);
  auto tone = fx::tone_input();
  // ffmpeg applies options to the file that follows them, so both inputs must be listed before the
  // codec options, which then belong to the output.
  args.insert(args.end(), tone.begin(), tone.end());
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
                           "aac", "-shortest"});
  fx::make_with_ffmpeg(out, args);
}

// Builds a file whose container is outside the browser set and whose codecs are also unsuitable,
// so a copy has to re-encode the picture and, if present, the sound.
void make_mjpeg_avi(const stdfs::path& out, const std::string& size, bool with_sound = false) {
  auto args = fx::test_pattern_input(size);
  if (with_sound) {
    // The tone has to go in before the output options at the end, or those options would be read
    // as settings for this input.
    auto tone = fx::tone_input();
    args.insert(args.end(), tone.begin(), tone.end());
    args.insert(args.end(), {"-c:a", "pcm_s16le", "-shortest"});
  }
  args.insert(args.end(), {"-c:v", "mjpeg", "-q:v", "8", "-f", "avi"});
  fx::make_with_ffmpeg(out, args);
}

// Sound only, in a QuickTime container; `seconds` of PCM decides the size.
void make_sound_only_mov(const stdfs::path& out, double seconds, const std::string& codec) {
  // At 48000 samples per second, two channels and two bytes each, pcm_s16le gives 192000 bytes for
  // each second. With a compressed codec such as aac the same duration is much smaller.
  auto args = fx::tone_input(seconds, 48000);
  args.insert(args.end(), {"-ac", "2", "-c:a", codec, "-f", "mov"});
  fx::make_with_ffmpeg(out, args);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Which files need a copy

TEST(PlayableRules, PhotosByExtension) {
  // The names cover both letter cases and two edge cases. "noext" has no extension, and
  // std::filesystem treats ".tif" as a bare file name without an extension, so neither is taken
  // for a TIFF.
  struct Case {
    const char* name;
    bool needs;
  } cases[] = {{"a.jpg", false}, {"a.JPEG", false}, {"a.png", false}, {"a.webp", false},
               {"a.gif", false}, {"a.bmp", false},  {"a.tif", true},  {"a.TIFF", true},
               {"a.heic", true}, {"a.HEIF", true},  {"a.CR2", true},  {"a.dng", true},
               {"a.nef", true},  {"a.cr3", true},   {"a.RW2", true},  {"a.srw", true},
               {"a.arw", true},  {"noext", false},  {".tif", false}};
  for (auto c : cases) EXPECT_EQ(needs_copy(c.name, "photo"), c.needs) << c.name;
}

// A video without an extension needs a copy, while a photo without one does not: an unknown video
// container is converted, an unknown photo is left as it is.
TEST(PlayableRules, VideoContainersOutsideTheBrowserSetNeedACopyWithoutProbing) {
  // The files do not exist: the extension alone decides.
  for (const char* name : {"clip.avi", "clip.MKV", "clip.wmv", "clip.3gp", "clip"})
    EXPECT_TRUE(needs_copy(name, "video")) << name;
}

TEST(PlayableRules, VideoCodecsDecideInsideBrowserContainers) {
  REQUIRE_FFMPEG();
  TempDir dir;
  make_h264_aac(dir / "h264_aac.mp4");
  // Uncompressed 16-bit sound is not something a browser plays; MP4 cannot carry it, QuickTime can.
  {
    // The muxer is forced to QuickTime while the name ends in .mp4. The name therefore passes the
    // extension check, and the sound codec alone must cause the copy.
    auto args = fx::test_pattern_input("160x120");
    auto tone = fx::tone_input();
    args.insert(args.end(), tone.begin(), tone.end());
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                             "-c:a", "pcm_s16le", "-shortest", "-f", "mov"});
    fx::make_with_ffmpeg(dir / "h264_pcm.mp4", args);
  }
  {
    // Here the picture codec is the reason: MPEG-4 Part 2 in a container whose extension would be
    // accepted.
    auto args = fx::test_pattern_input("160x120");
    args.insert(args.end(), {"-c:v", "mpeg4", "-f", "mp4"});
    fx::make_with_ffmpeg(dir / "part2.m4v", args);
  }
  {
    // With -an there is no sound stream at all. A missing sound codec must not count as an
    // unsuitable one, and the upper-case extension must still be recognised.
    auto args = fx::test_pattern_input("160x120");
    args.insert(args.end(),
                {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-an"});
    fx::make_with_ffmpeg(dir / "silent.MOV", args);
  }
  // The opposite case: the sound is fine but there is no picture stream, and that does call for a
  // copy.
  make_sound_only_mov(dir / "sound.mov", 0.5, "aac");

  struct Case {
    const char* name;
    bool needs;
  } cases[] = {{"h264_aac.mp4", false},
               {"h264_pcm.mp4", true},
               {"part2.m4v", true},
               {"silent.MOV", false},
               {"sound.mov", true}};
  for (auto c : cases) EXPECT_EQ(needs_copy(dir / c.name, "video"), c.needs) << c.name;
}

// Checks what the probe reports for good files, for sound without picture and for files that are
// no video. The error text matters because copy failures quote it to the user.
TEST(PlayableProbe, ReadsCodecsAndExplainsFilesWithoutPicture) {
  REQUIRE_FFMPEG();
  TempDir dir;
  make_h264_aac(dir / "a.mp4");
  make_mjpeg_avi(dir / "b.avi", "160x120", true);
  make_sound_only_mov(dir / "c.mov", 0.5, "aac");
  fx::write_bytes(dir / "d.mp4", std::string(4096, 'x'));
  // A name that is not valid UTF-8: ffmpeg repeats it in its complaint.
  fx::write_bytes(dir / "e\xff.mp4", std::string(4096, 'x'));

  auto a = probe_video(dir / "a.mp4");
  EXPECT_EQ(a.video_codec, "h264");
  EXPECT_EQ(a.audio_codec, "aac");
  // ffmpeg complains about the missing output for good files as well, so the probe must not report
  // that line once it has found a picture.
  EXPECT_FALSE(a.error);

  auto b = probe_video(dir / "b.avi");
  EXPECT_EQ(b.video_codec, "mjpeg");
  EXPECT_EQ(b.audio_codec, "pcm_s16le");

  auto c = probe_video(dir / "c.mov");
  EXPECT_FALSE(c.video_codec);
  EXPECT_EQ(c.audio_codec, "aac");
  // Without an output ffmpeg ends its description with this complaint, which is the last line.
  EXPECT_EQ(c.error, "At least one output file must be specified");

  auto d = probe_video(dir / "d.mp4");
  EXPECT_FALSE(d.video_codec);
  EXPECT_FALSE(d.audio_codec);
  ASSERT_TRUE(d.error);
  EXPECT_NE(d.error->find("Invalid data found when processing input"), std::string::npos)
      << *d.error;

  auto e = probe_video(dir / "e\xff.mp4");
  ASSERT_TRUE(e.error);
  // The byte 0xFF can't occur in UTF-8. It must come back as the replacement character U+FFFD,
  // whose encoding is EF BF BD, so the message can be handled as ordinary text. In these literals
  // the hex escape ends at the dot, which is not a hex digit.
  EXPECT_NE(e.error->find("e\xEF\xBF\xBD.mp4"), std::string::npos) << *e.error;
  EXPECT_EQ(e.error->find("\xff"), std::string::npos);
}

TEST(PlayablePath, SpreadsCopiesByFingerprint) {
  // The first two characters of the fingerprint name the subfolder and the whole fingerprint names
  // the file, so 3f2a... lands in 3f.
  EXPECT_EQ(playable_path("/m/Personal", "3f2a00112233445566778899aabbccdd", "mp4"),
            stdfs::path("/m/Personal/.playable/3f/3f2a00112233445566778899aabbccdd.mp4"));
  // A fingerprint of just two characters is still used in full for both parts, giving ab/ab.jpg.
  EXPECT_EQ(playable_path("/m/Family", "ab", "jpg"), stdfs::path("/m/Family/.playable/ab/ab.jpg"));
}

// ---------------------------------------------------------------------------------------------
// Video copies

TEST(PlayableVideoCopy, MotionJpegBecomesEvenSidedH264WithinTheLimit) {
  REQUIRE_FFMPEG();
  TempDir dir;
  // The long side is given per case because the cap applies to whichever side is longer. 1001 by
  // 601 stays below the cap and only loses its odd pixels, so its long side becomes 1000.
  struct Case {
    int w, h;
    int long_side;  // of the copy
    bool sound;
  } cases[] = {
      {1936, 1090, MAX_VIDEO_SIDE, true},   // landscape: the width is capped
      {1090, 1936, MAX_VIDEO_SIDE, false},  // portrait: the height is capped
      {1001, 601, 1000, false},             // small enough, but odd sides are made even
  };
  for (const auto& c : cases) {
    std::string size = std::to_string(c.w) + "x" + std::to_string(c.h);
    SCOPED_TRACE(size);
    stdfs::path src = dir / (size + ".avi");
    make_mjpeg_avi(src, size, c.sound);
    // None of the folders between the temporary root and the file exist yet, so the copy has to
    // create them itself.
    stdfs::path dst = dir / "lib" / ".playable" / "ab" / (size + ".mp4");
    make_copy(src, dst, "video");
    ASSERT_TRUE(stdfs::is_regular_file(dst));
    auto info = probe_video(dst);
    EXPECT_EQ(info.video_codec, "h264");
    // A silent source must give a silent copy: no codec is expected there, rather than an added
    // empty track.
    EXPECT_EQ(info.audio_codec, c.sound ? std::optional<std::string>("aac") : std::nullopt);
    // A finished copy must pass the same rule that asked for it, otherwise it would be no more
    // playable than its source.
    EXPECT_FALSE(needs_copy(dst, "video"));
    auto out = fx::video_size(dst);
    ASSERT_TRUE(out);
    auto [w, h] = *out;
    // H.264 with 4:2:0 colour stores one colour sample for each two by two block of pixels, so
    // both sides have to be even.
    EXPECT_EQ(w % 2, 0);
    EXPECT_EQ(h % 2, 0);
    EXPECT_EQ(std::max(w, h), c.long_side);
    EXPECT_EQ(w > h, c.w > c.h);
    // The tolerance leaves room for rounding to even sides. 1001/601 is about 1.6656 and 1000/600
    // about 1.6667, a difference near 0.001.
    EXPECT_NEAR(double(w) / h, double(c.w) / c.h, 0.01);
  }
  EXPECT_TRUE(part_files(dir.path()).empty());
}

// The same defect, sound without picture, is explained in two ways. Below FRAGMENT_BYTES the file
// gets the fixed message, above it the probe's own complaint is appended to a general sentence.
TEST(PlayableVideoCopy, FilesWithoutPictureFailByTheirSize) {
  REQUIRE_FFMPEG();
  TempDir dir;
  // Stereo 48 kHz 16-bit PCM is 192 kB per second.
  make_sound_only_mov(dir / "small.mov", 1.0, "pcm_s16le");
  // One second gives about 192000 bytes and sixteen give about 3072000, so the two files lie on
  // either side of the limit.
  make_sound_only_mov(dir / "large.mov", 16.0, "pcm_s16le");
  // If FRAGMENT_BYTES is ever moved outside this span, these two checks stop the test here instead
  // of letting the messages below fail for an unclear reason.
  ASSERT_LT(stdfs::file_size(dir / "small.mov"), uintmax_t(FRAGMENT_BYTES));
  ASSERT_GT(stdfs::file_size(dir / "large.mov"), uintmax_t(FRAGMENT_BYTES));

  EXPECT_EQ(copy_failure(dir / "small.mov", dir / "out" / "a.mp4", "video"), NO_PICTURE_MESSAGE);
  EXPECT_EQ(copy_failure(dir / "large.mov", dir / "out" / "b.mp4", "video"),
            "This video can't be read: At least one output file must be specified");
  EXPECT_FALSE(stdfs::exists(dir / "out" / "a.mp4"));
  EXPECT_FALSE(stdfs::exists(dir / "out" / "b.mp4"));
  EXPECT_TRUE(part_files(dir.path()).empty());
}

TEST(PlayableVideoCopy, ConverterFailureIsExplainedAndLeavesNoPartFile) {
  REQUIRE_FFMPEG();
  TempDir dir;
  make_mjpeg_avi(dir / "a.avi", "160x120");
  stdfs::path dst = dir / "out" / "abc.mp4";
  // A folder where the temporary file should go makes ffmpeg fail to write its output.
  stdfs::create_directories(dir / "out" / "abc.part.mp4");
  // The temporary name puts ".part" before the extension, in the folder of the destination:
  // abc.mp4 is first written as abc.part.mp4, which the folder made above now occupies.
  std::string message = copy_failure(dir / "a.avi", dst, "video");
  EXPECT_TRUE(message.starts_with("This video couldn't be converted: ")) << message;
  // Something must follow the prefix, so that the user gets the converter's reason and not a bare
  // sentence ending in a colon.
  EXPECT_GT(message.size(), std::string("This video couldn't be converted: ").size());
  EXPECT_FALSE(stdfs::exists(dst));
  // The blocking folder has a ".part." name itself, so an empty result means the cleanup removed
  // it along with the failed attempt.
  EXPECT_TRUE(part_files(dir.path()).empty());
}

// ---------------------------------------------------------------------------------------------
// Photo copies

TEST(PlayablePhotoCopy, TiffIsTurnedUprightAndShrunkToTheLimit) {
  TempDir dir;
  // Stored as 800 by 600 with orientation 6, so the upright copy has to be 600 by 800. A copy that
  // only dropped the tag would keep the stored shape.
  fx::write_picture(dir / "turned.tif", 800, 600, 6);
  fx::write_picture(dir / "wide.TIFF", 5000, 1000);

  make_copy(dir / "turned.tif", dir / "out" / "turned.jpg", "photo");
  EXPECT_EQ(fx::picture_size(dir / "out" / "turned.jpg"), std::make_pair(600, 800));
  // Orientation 6 is a quarter turn clockwise: the red left half ends up on top.
  auto top = fx::picture_pixel(dir / "out" / "turned.jpg", 300, 50);
  auto bottom = fx::picture_pixel(dir / "out" / "turned.jpg", 300, 750);
  // JPEG changes colours slightly, so the halves are told apart by a wide gap between red and blue
  // and not by exact values.
  EXPECT_GT(top.r, top.b + 100);
  EXPECT_GT(bottom.b, bottom.r + 100);

  make_copy(dir / "wide.TIFF", dir / "out" / "wide.jpg", "photo");
  auto [w, h] = fx::picture_size(dir / "out" / "wide.jpg");
  EXPECT_EQ(w, MAX_PHOTO_SIDE);
  // The source is five times as wide as high, so the height must be a fifth of the capped width.
  // One pixel is allowed for rounding.
  EXPECT_NEAR(h, 819, 1);
  EXPECT_TRUE(part_files(dir.path()).empty());
}

TEST(PlayablePhotoCopy, SmallOrUnreadablePicturesAreRefused) {
  TempDir dir;
  // A picture is refused only if both sides are below 400. 399 by 399 is refused, while 400 by 12
  // and 12 by 400 pass because the longer side alone decides.
  struct Case {
    int w, h;
    bool refused;
  } cases[] = {{320, 240, true}, {399, 399, true}, {400, 12, false}, {12, 400, false}};
  for (auto c : cases) {
    std::string name = std::to_string(c.w) + "x" + std::to_string(c.h);
    SCOPED_TRACE(name);
    fx::write_picture(dir / (name + ".tif"), c.w, c.h);
    stdfs::path dst = dir / "out" / (name + ".jpg");
    // copy_failure gives "" on success, so one comparison covers both outcomes: the accepted sizes
    // must produce no message at all.
    EXPECT_EQ(copy_failure(dir / (name + ".tif"), dst, "photo"),
              c.refused ? SMALL_PREVIEW_MESSAGE : "");
    EXPECT_EQ(stdfs::exists(dst), !c.refused);
  }

  // The content opens like a little-endian TIFF but holds no picture, so the failure comes from
  // reading the file and has a different message from the size refusal above.
  fx::write_bytes(dir / "broken.tif", "II*\0 this is not a picture");
  std::string message = copy_failure(dir / "broken.tif", dir / "out" / "broken.jpg", "photo");
  EXPECT_TRUE(message.starts_with("This photo couldn't be read: ")) << message;
  EXPECT_FALSE(stdfs::exists(dir / "out" / "broken.jpg"));
  EXPECT_TRUE(part_files(dir.path()).empty());
}

TEST(PlayablePhotoCopy, RawWithLargePreviewUsesThePreviewTurnedByTheRowOrientation) {
  REQUIRE_DNG();
  TempDir dir;
  // The mosaic is 640 by 480 and the embedded preview 2000 by 1500. The two sizes differ so that
  // the size of the copy shows which of them was used.
  fx::write_bytes(dir / "a.dng", fx::dng_bytes(DngFixture{640, 480, std::make_pair(2000, 1500)}));
  // The preview is red on the left. Orientation 3 turns it half round, so red is probed at x 1900;
  // 6 turns it clockwise and red goes to the top; 8 turns it the other way and red goes to the
  // bottom. No orientation behaves like 1.
  struct Case {
    std::optional<int> orientation;
    std::pair<int, int> size;
    // Where the red half of the preview ends up, probed at one point.
    int red_x, red_y, blue_x, blue_y;
  } cases[] = {
      {std::nullopt, {2000, 1500}, 100, 750, 1900, 750},
      {1, {2000, 1500}, 100, 750, 1900, 750},
      {3, {2000, 1500}, 1900, 750, 100, 750},
      {6, {1500, 2000}, 750, 100, 750, 1900},
      {8, {1500, 2000}, 750, 1900, 750, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation.value_or(0));
    // A missing orientation is written as 0, which is not one of the tested values, so each case
    // gets a file of its own.
    stdfs::path dst = dir / "out" / ("o" + std::to_string(c.orientation.value_or(0)) + ".jpg");
    make_copy(dir / "a.dng", dst, "photo", c.orientation);
    EXPECT_EQ(fx::picture_size(dst), c.size);
    auto red = fx::picture_pixel(dst, c.red_x, c.red_y);
    auto blue = fx::picture_pixel(dst, c.blue_x, c.blue_y);
    EXPECT_GT(red.r, red.b + 100);
    EXPECT_GT(blue.b, blue.r + 100);
  }
}

TEST(PlayablePhotoCopy, RawPreviewLargerThanTheLimitIsShrunk) {
  REQUIRE_DNG();
  TempDir dir;
  // DNG bytes under a .NEF name: the extension marks the file as RAW, while the decoding depends
  // on what the file contains.
  fx::write_bytes(dir / "big.NEF", fx::dng_bytes(DngFixture{640, 480, std::make_pair(5000, 3000)}));
  make_copy(dir / "big.NEF", dir / "out" / "big.jpg", "photo");
  auto [w, h] = fx::picture_size(dir / "out" / "big.jpg");
  EXPECT_EQ(w, MAX_PHOTO_SIDE);
  // 3000 is three fifths of 5000, so the height must be three fifths of the capped width, give or
  // take a pixel.
  EXPECT_NEAR(h, 2458, 1);
}

TEST(PlayablePhotoCopy, RawWithoutUsablePreviewIsDecodedByLibRaw) {
  REQUIRE_DNG();
  TempDir dir;
  // A 1024-pixel preview is too small to keep; without one the mosaic is all there is.
  fx::write_bytes(dir / "small_preview.dng",
                  fx::dng_bytes(DngFixture{640, 480, std::make_pair(1024, 768)}));
  fx::write_bytes(dir / "no_preview.dng", fx::dng_bytes(DngFixture{640, 480, std::nullopt}));
  for (const char* name : {"small_preview.dng", "no_preview.dng"}) {
    SCOPED_TRACE(name);
    stdfs::path dst = dir / "out" / (std::string(name) + ".jpg");
    // Orientation 6 is passed on purpose. If the row's value were applied to a LibRaw picture as
    // it is to a preview, the result would be 480 by 640.
    make_copy(dir / name, dst, "photo", 6);
    // LibRaw's picture: the mosaic's size (turned as shot, not by the row), and the mosaic's strong
    // red, which neither the red-and-blue preview nor a grey reading of the mosaic would give.
    EXPECT_EQ(fx::picture_size(dst), std::make_pair(640, 480));
    auto mean = fx::picture_mean(dst);
    EXPECT_GT(mean.r, mean.g + 100);
    EXPECT_GT(mean.r, mean.b + 100);
  }
}

TEST(PlayablePhotoCopy, RawYieldingOnlyASmallPictureIsRefused) {
  REQUIRE_DNG();
  TempDir dir;
  // Without a preview the 320 by 240 mosaic is the only source. Both sides are below 400, so the
  // limit for ordinary photos also holds for decoded RAW files.
  fx::write_bytes(dir / "tiny.dng", fx::dng_bytes(DngFixture{320, 240, std::nullopt}));
  EXPECT_EQ(copy_failure(dir / "tiny.dng", dir / "out" / "tiny.jpg", "photo"),
            SMALL_PREVIEW_MESSAGE);
  EXPECT_FALSE(stdfs::exists(dir / "out" / "tiny.jpg"));
  EXPECT_TRUE(part_files(dir.path()).empty());
}

// ---------------------------------------------------------------------------------------------
// The archive side: moves and the pass

class PlayableArchive : public ::testing::Test {
 protected:
  // Builds a fresh archive for each test. The folder comes first because the database file lives
  // inside it, and the schema must be in place before the personal library can be looked up.
  void SetUp() override {
    master = db::init_orvane(dir / "Master");
    database = std::make_unique<db::Database>(master / ".orvane" / "orvane.db");
    database->connect();
    database->init_schema();
    personal_id =
        database->fetchone("SELECT id FROM libraries WHERE slug = 'personal'")->get("id").as_int();
    personal = master / "Personal";
  }

  // Describes one media row and its file. Tests fill it with designated initialisers, which must
  // follow the order of these fields. An empty status is stored as NULL, which marks a row no pass
  // has settled yet.
  struct Item {
    std::string rel;
    std::string media_type = "photo";
    std::string content;
    std::optional<int> orientation;
    std::optional<std::string> taken_at;
    std::optional<std::string> status;
    std::optional<std::string> playable_ext;
  };

  // Writes the file (when it has content) and its row; answers the row id.
  int64_t add(const Item& item) {
    stdfs::path file = personal / item.rel;
    // The default content includes the path, so files at different paths get different hashes.
    // Copies and thumbnails are named by hash and would otherwise collide.
    std::string content = item.content.empty() ? "content of " + item.rel : item.content;
    fx::write_bytes(file, content);
    // The stored hash is the MD5 of the bytes just written, so tests can work out copy and
    // thumbnail paths from it and later prove that an original is unchanged.
    database->execute(
        "INSERT INTO media (hash, path, rel_path, filename, media_type, library_id, taken_at, "
        "orientation, "
        "playable_status, playable_ext) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {md5_hex(content), item.rel, item.rel, file.filename().string(), item.media_type,
         personal_id, item.taken_at, item.orientation, item.status, item.playable_ext});
    // SQLite keeps the last inserted id per connection, so it has to be asked through the same
    // database object and before another insert.
    return database->fetchone("SELECT last_insert_rowid() AS id")->get("id").as_int();
  }

  // Reads the row afresh and returns it as it is now. A row fetched before a pass doesn't show
  // what the pass changed, so tests call this again afterwards. The id must exist, since the
  // result is dereferenced unchecked.
  db::Row row(int64_t id) { return *database->fetchone("SELECT * FROM media WHERE id = ?", {id}); }

  // Ordered by id, so the entries come in the order they were written and back() is the latest
  // event.
  std::vector<std::pair<std::string, std::string>> log_rows(int64_t id) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : database->fetchall(
             "SELECT action, detail FROM housekeeping_log WHERE media_id = ? ORDER BY id", {id}))
      out.emplace_back(r.get("action").as_text(), r.get("detail").as_text());
    return out;
  }

  // Rows as another connection sees them: only what was committed.
  int64_t committed_count(const std::string& where) {
    // Changes still inside the main connection's open transaction are invisible to a second
    // connection, which is how the tests tell committed work from pending work.
    sqlite3* other = nullptr;
    sqlite3_open_v2((master / ".orvane" / "orvane.db").c_str(), &other, SQLITE_OPEN_READONLY,
                    nullptr);
    sqlite3_stmt* st = nullptr;
    std::string sql = "SELECT COUNT(*) FROM media WHERE " + where;
    sqlite3_prepare_v2(other, sql.c_str(), -1, &st, nullptr);
    // Stays -1 if the statement can't be prepared or gives no row, a value no expected count can
    // match.
    int64_t n = -1;
    if (st && sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    // The statement must be finalised before the close, because sqlite3_close refuses to close a
    // connection that still has one. Finalising a null statement does nothing.
    sqlite3_finalize(st);
    sqlite3_close(other);
    return n;
  }

  // Members are destroyed in reverse order, so the database declared last is closed before this
  // folder goes away. Moving it below the database would turn that round.
  TempDir dir;
  stdfs::path master;
  stdfs::path personal;
  int64_t personal_id = 0;
  std::unique_ptr<db::Database> database;
};

TEST_F(PlayableArchive, MoveToOriginalsPicksTheYearAndAFreeName) {
  // The year comes from a folder in the path if there is one, then from the start of taken_at, and
  // is 0 if neither gives a year. "../../evil" falls into the last group, so its text never
  // becomes part of the target path.
  struct Case {
    const char* rel;
    std::optional<std::string> taken_at;
    const char* expected;
  } cases[] = {
      {"Photos/2019/IMG_1.CR2", "2017-05-01T10:00:00",
       "Originals/2019/IMG_1_1.CR2"},  // clash, folder year wins
      {"Photos/IMG_2.CR2", "2017-05-01T10:00:00", "Originals/2017/IMG_2.CR2"},
      {"Photos/misc/IMG_3.CR2", "2016-01-01T00:00:00", "Originals/2016/IMG_3.CR2"},
      {"Photos/misc/IMG_4.CR2", std::nullopt, "Originals/0/IMG_4.CR2"},
      {"Photos/misc/IMG_5.CR2", "../../evil", "Originals/0/IMG_5.CR2"},
  };
  // This file has no row, so only a look at the disk can reveal the clash. The moved file takes
  // the suffix _1 before its extension and the existing one must survive.
  fx::write_bytes(personal / "Originals" / "2019" / "IMG_1.CR2", "already here");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    int64_t id = add({.rel = c.rel, .taken_at = c.taken_at});
    // An upload recorded under the old location. The move must replace its hash with "moved", so
    // the entry no longer matches the file's real hash.
    database->execute(
        "INSERT INTO cloud_uploads (media_id, hash, cloud_key, size_bytes) VALUES (?, 'old', 'k', "
        "1)",
        {id});
    // Read before the move, since nothing is left at this path afterwards.
    std::string content = read_file(personal / c.rel);
    auto moved = move_to_originals(*database, row(id), personal);
    ASSERT_EQ(moved, c.expected);
    EXPECT_FALSE(stdfs::exists(personal / c.rel));
    EXPECT_EQ(read_file(personal / c.expected), content);
    EXPECT_EQ(row(id).get("rel_path").as_text(), c.expected);
    EXPECT_EQ(row(id).get("path").as_text(), c.expected);
    EXPECT_EQ(database->fetchone("SELECT hash FROM cloud_uploads WHERE media_id = ?", {id})
                  ->get("hash")
                  .as_text(),
              "moved");
  }
  EXPECT_EQ(read_file(personal / "Originals" / "2019" / "IMG_1.CR2"), "already here");
  // The test commits nothing itself, so the moves must be visible to other connections by the time
  // the function returns. The file placed by hand has no row and isn't counted.
  EXPECT_EQ(committed_count("rel_path LIKE 'Originals/%'"), 5);
}

// With no file to move, the answer is nullopt and the row keeps its path, so the database never
// points to a place where nothing was put.
TEST_F(PlayableArchive, MoveToOriginalsOfAMissingFileDoesNothing) {
  int64_t id = add({.rel = "Photos/2019/gone.CR2"});
  stdfs::remove(personal / "Photos/2019/gone.CR2");
  EXPECT_EQ(move_to_originals(*database, row(id), personal), std::nullopt);
  EXPECT_EQ(row(id).get("rel_path").as_text(), "Photos/2019/gone.CR2");
}

TEST_F(PlayableArchive, PassSettlesPhotosAndVideos) {
  REQUIRE_FFMPEG();
  REQUIRE_DNG();
  int64_t jpg = add({.rel = "Photos/2020/a.jpg"});
  // The preview is 2000 by 1500 and the row says orientation 6, so the copy is expected at 1500 by
  // 2000 below.
  int64_t raw = add({.rel = "Photos/2018/IMG_7.CR2",
                     .content = fx::dng_bytes(DngFixture{640, 480, std::make_pair(2000, 1500)}),
                     .orientation = 6});
  // The clips are generated outside the library and brought in through add, so the library holds
  // only files that have a row.
  stdfs::path avi_tmp = dir / "clip.avi";
  make_mjpeg_avi(avi_tmp, "640x360", true);
  int64_t avi =
      add({.rel = "Videos/2019/clip.avi", .media_type = "video", .content = read_file(avi_tmp)});
  stdfs::path mp4_tmp = dir / "ok.mp4";
  make_h264_aac(mp4_tmp);
  int64_t mp4 =
      add({.rel = "Videos/2021/ok.mp4", .media_type = "video", .content = read_file(mp4_tmp)});

  // Thumbnails in three sizes are planted for the RAW photo, which gets a copy, and one for the
  // JPEG, which doesn't. The pass must delete the first group and leave the JPEG's alone.
  std::string raw_hash = row(raw).get("hash").as_text();
  for (const char* tier : {"s", "m", "l"})
    fx::write_bytes(personal / ".thumbs" / raw_hash.substr(0, 2) / (raw_hash + "." + tier + ".jpg"),
                    "t");
  std::string jpg_hash = row(jpg).get("hash").as_text();
  stdfs::path jpg_thumb = personal / ".thumbs" / jpg_hash.substr(0, 2) / (jpg_hash + ".s.jpg");
  fx::write_bytes(jpg_thumb, "t");

  auto counts = run(*database);
  // All four rows are unsettled and so are checked. Only the RAW photo and the AVI need copies,
  // which makes two moves and two copies.
  EXPECT_EQ(counts.checked, 4);
  EXPECT_EQ(counts.moved, 2);
  EXPECT_EQ(counts.copied, 2);
  EXPECT_EQ(counts.failed, 0);
  EXPECT_EQ(counts.to_json().dump(), R"({"checked":4,"moved":2,"copied":2,"failed":0})");

  // Shown as they are: not moved, no copy.
  for (int64_t id : {jpg, mp4}) {
    auto r = row(id);
    EXPECT_EQ(r.get("playable_status").as_text(), "native");
    EXPECT_FALSE(r.get("playable_ext").opt_text());
    EXPECT_TRUE(stdfs::is_regular_file(personal / r.get("rel_path").as_text()));
    EXPECT_TRUE(log_rows(id).empty());
  }
  EXPECT_EQ(row(jpg).get("rel_path").as_text(), "Photos/2020/a.jpg");
  EXPECT_TRUE(stdfs::exists(jpg_thumb));

  // The RAW photo: kept unchanged in Originals, copy from its preview, thumbnails gone.
  auto r = row(raw);
  EXPECT_EQ(r.get("rel_path").as_text(), "Originals/2018/IMG_7.CR2");
  EXPECT_EQ(r.get("playable_status").as_text(), "ok");
  EXPECT_EQ(r.get("playable_ext").as_text(), "jpg");
  EXPECT_FALSE(r.get("playable_note").opt_text());
  // The stored hash was taken before the move, so an equal hash now shows that the original was
  // moved byte for byte.
  EXPECT_EQ(md5_hex(read_file(personal / "Originals/2018/IMG_7.CR2")), raw_hash);
  stdfs::path raw_copy = playable_path(personal, raw_hash, "jpg");
  EXPECT_EQ(fx::picture_size(raw_copy), std::make_pair(1500, 2000));
  for (const char* tier : {"s", "m", "l"})
    EXPECT_FALSE(stdfs::exists(personal / ".thumbs" / raw_hash.substr(0, 2) /
                               (raw_hash + "." + tier + ".jpg")));
  std::string raw_copy_rel = ".playable/" + raw_hash.substr(0, 2) + "/" + raw_hash + ".jpg";
  // The whole log is compared, so exactly two entries are allowed, with the move before the copy.
  // The second text can name the final place of the original only because the move came first.
  EXPECT_EQ(
      log_rows(raw),
      (std::vector<std::pair<std::string, std::string>>{
          {"original_moved", "original kept unchanged as Personal/Originals/2018/IMG_7.CR2"},
          {"playable_made", "viewing copy (JPG) made as Personal/" + raw_copy_rel +
                                "; the original stays as Personal/Originals/2018/IMG_7.CR2"}}));

  // The AVI: moved and converted.
  auto v = row(avi);
  std::string avi_hash = v.get("hash").as_text();
  EXPECT_EQ(v.get("rel_path").as_text(), "Originals/2019/clip.avi");
  EXPECT_EQ(v.get("playable_status").as_text(), "ok");
  EXPECT_EQ(v.get("playable_ext").as_text(), "mp4");
  stdfs::path avi_copy = playable_path(personal, avi_hash, "mp4");
  auto info = probe_video(avi_copy);
  EXPECT_EQ(info.video_codec, "h264");
  EXPECT_EQ(info.audio_codec, "aac");
  // Both sides are even and within the limit, so the size must stay as it was.
  EXPECT_EQ(fx::video_size(avi_copy), std::make_pair(640, 360));
  EXPECT_EQ(log_rows(avi).back(),
            std::make_pair(std::string("playable_made"),
                           "viewing copy (MP4) made as Personal/.playable/" +
                               avi_hash.substr(0, 2) + "/" + avi_hash +
                               ".mp4; the original stays as Personal/Originals/2019/clip.avi"));
  EXPECT_TRUE(part_files(personal).empty());

  // Everything is settled and committed: the next pass finds nothing to do.
  EXPECT_EQ(committed_count("playable_status IS NOT NULL"), 4);
  // A second pass checks only rows without a status and remakes only copies that are gone. Here
  // neither exists, so running it again changes nothing.
  auto again = run(*database);
  EXPECT_EQ(again.to_json().dump(), R"({"checked":0,"moved":0,"copied":0,"failed":0})");
}

TEST_F(PlayableArchive, MissingCopyIsRemadeWithoutMovingTheOriginal) {
  REQUIRE_DNG();
  int64_t id = add({.rel = "Originals/2019/IMG_1.dng",
                    .content = fx::dng_bytes(DngFixture{640, 480, std::nullopt}),
                    .status = "ok",
                    .playable_ext = "jpg"});
  std::string hash = row(id).get("hash").as_text();
  stdfs::path copy = playable_path(personal, hash, "jpg");
  ASSERT_FALSE(stdfs::exists(copy));

  auto counts = run(*database);
  // The row already has a status, so it doesn't count as checked. A remade copy appears only in
  // the copied count.
  EXPECT_EQ(counts.checked, 0);
  EXPECT_EQ(counts.moved, 0);
  EXPECT_EQ(counts.copied, 1);
  EXPECT_TRUE(stdfs::is_regular_file(copy));
  EXPECT_EQ(row(id).get("rel_path").as_text(), "Originals/2019/IMG_1.dng");
  EXPECT_TRUE(stdfs::is_regular_file(personal / "Originals/2019/IMG_1.dng"));

  // With the copy in place the row is left alone.
  auto before = stdfs::last_write_time(copy);
  EXPECT_EQ(run(*database).copied, 0);
  EXPECT_EQ(stdfs::last_write_time(copy), before);
}

TEST_F(PlayableArchive, UncheckedFileBelowOriginalsIsNotMovedAgain) {
  fx::write_picture(dir / "p.tif", 640, 480);
  // The row is unsettled although its file already lies below Originals, so it has to be checked
  // and copied but must keep its place.
  int64_t id = add({.rel = "Originals/2015/p.tif", .content = read_file(dir / "p.tif")});
  auto counts = run(*database);
  EXPECT_EQ(counts.checked, 1);
  EXPECT_EQ(counts.moved, 0);
  EXPECT_EQ(counts.copied, 1);
  EXPECT_EQ(row(id).get("rel_path").as_text(), "Originals/2015/p.tif");
  // A single entry means that no "original_moved" line was logged for a move that didn't happen.
  EXPECT_EQ(log_rows(id).size(), 1u);
  EXPECT_EQ(log_rows(id)[0].first, "playable_made");
}

TEST_F(PlayableArchive, ExplainedFailureIsRecordedAndNotRetried) {
  // Both sides are below 400, so this TIFF needs a copy but is refused one.
  fx::write_picture(dir / "small.tif", 300, 200);
  int64_t id = add({.rel = "Photos/2012/small.tif", .content = read_file(dir / "small.tif")});
  auto counts = run(*database);
  EXPECT_EQ(counts.checked, 1);
  // The move comes before the copy attempt, so the original ends up in Originals even though the
  // copy then fails.
  EXPECT_EQ(counts.moved, 1);
  EXPECT_EQ(counts.failed, 1);
  auto r = row(id);
  EXPECT_EQ(r.get("playable_status").as_text(), "failed");
  EXPECT_EQ(r.get("playable_note").as_text(), SMALL_PREVIEW_MESSAGE);
  EXPECT_FALSE(r.get("playable_ext").opt_text());
  EXPECT_EQ(r.get("rel_path").as_text(), "Originals/2012/small.tif");
  EXPECT_EQ(log_rows(id).back(),
            std::make_pair(std::string("playable_failed"), std::string(SMALL_PREVIEW_MESSAGE)));
  EXPECT_EQ(committed_count("playable_status = 'failed'"), 1);
  EXPECT_TRUE(part_files(personal).empty());

  // "failed" counts as settled, so the same refusal isn't worked out and logged again on each
  // pass.
  auto again = run(*database);
  EXPECT_EQ(again.checked + again.moved + again.copied + again.failed, 0);
}

TEST_F(PlayableArchive, InternalFailureKeepsTheRowForTheNextPass) {
  fx::write_picture(dir / "p.tif", 640, 480);
  int64_t id = add({.rel = "Photos/2014/p.tif", .content = read_file(dir / "p.tif")});
  // A file where the copies' folder belongs: the copy cannot be written, for no reason of the
  // photo's.
  fx::write_bytes(personal / PLAYABLE_DIR, "in the way");

  ::testing::internal::CaptureStdout();
  auto counts = run(*database);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(counts.checked, 1);
  EXPECT_EQ(counts.moved, 1);
  EXPECT_EQ(counts.copied, 0);
  // An error that says nothing about the photo is not counted as failed. It is printed with the
  // file name, and the row stays without a status so that it is tried again.
  EXPECT_EQ(counts.failed, 0);
  EXPECT_NE(out.find("[playable] p.tif: filesystem_error: "), std::string::npos) << out;
  auto r = row(id);
  EXPECT_FALSE(r.get("playable_status").opt_text());
  EXPECT_EQ(r.get("rel_path").as_text(), "Originals/2014/p.tif");

  stdfs::remove(personal / PLAYABLE_DIR);
  auto again = run(*database);
  EXPECT_EQ(again.checked, 1);
  // The first pass had already moved the file below Originals, so the retry makes only the copy.
  EXPECT_EQ(again.moved, 0);
  EXPECT_EQ(again.copied, 1);
  EXPECT_EQ(row(id).get("playable_status").as_text(), "ok");
}

// The JPEG is added first and settled before the TIFF's move throws. Its status must be committed
// even though a single row is far from filling a batch.
TEST_F(PlayableArchive, FailedMoveEndsThePassAndKeepsFinishedWork) {
  int64_t jpg = add({.rel = "Photos/2010/a.jpg"});
  int64_t tif = add({.rel = "Photos/2010/b.tif"});
  // "Originals" as a file: the year folder cannot be made.
  fx::write_bytes(personal / "Originals", "in the way");
  EXPECT_THROW(run(*database), std::filesystem::filesystem_error);
  EXPECT_EQ(committed_count("id = " + std::to_string(jpg) + " AND playable_status = 'native'"), 1);
  // The failed move leaves its own row and file as they were, so a later pass can start again from
  // the same state.
  EXPECT_FALSE(row(tif).get("playable_status").opt_text());
  EXPECT_TRUE(stdfs::is_regular_file(personal / "Photos/2010/b.tif"));
}

TEST_F(PlayableArchive, RowsThePassDoesNotLookAt) {
  // Each of these rows names a .tif, a type that needs a copy. If the pass took one up, the file
  // would be moved to Originals and its path would change.
  int64_t trashed = add({.rel = "Photos/2010/t.tif"});
  database->execute("UPDATE media SET deleted_at = datetime('now') WHERE id = ?", {trashed});
  int64_t missing = add({.rel = "Photos/2010/m.tif"});
  stdfs::remove(personal / "Photos/2010/m.tif");
  int64_t settled_native = add({.rel = "Photos/2010/n.tif", .status = "native"});
  int64_t settled_failed = add({.rel = "Photos/2010/f.tif", .status = "failed"});
  int64_t orphan = add({.rel = "Photos/2010/o.tif"});
  // A library with neither a folder nor an old root path cannot be found on disk.
  database->execute("INSERT INTO libraries (name, slug) VALUES ('Lost', 'lost')");
  // The file itself is still in place, so only the library that can't be found keeps this row out.
  database->execute(
      "UPDATE media SET library_id = (SELECT id FROM libraries WHERE slug = 'lost') WHERE id = ?",
      {orphan});

  auto counts = run(*database);
  EXPECT_EQ(counts.to_json().dump(), R"({"checked":0,"moved":0,"copied":0,"failed":0})");
  for (int64_t id : {trashed, missing, settled_native, settled_failed, orphan})
    EXPECT_TRUE(row(id).get("rel_path").as_text().starts_with("Photos/2010/")) << id;
  EXPECT_FALSE(row(missing).get("playable_status").opt_text());
}

TEST_F(PlayableArchive, NativeStatusesAreCommittedInBatchesAndCancelStops) {
  // Ten rows more than one batch, 510 with a batch of 500, so the pass can be stopped after the
  // first commit with work still left.
  for (int i = 0; i < NATIVE_COMMIT_EVERY + 10; ++i)
    add({.rel = "Photos/2000/" + std::to_string(i) + ".jpg",
         .content = "jpg " + std::to_string(i)});
  int calls = 0;
  int64_t seen_mid_pass = -1;
  // The callback is asked once before each row, and true ends the pass. Call 502 comes after 501
  // rows were checked, of which only the first 500 are committed by then.
  auto counts = run(*database, [&] {
    ++calls;
    // Asked before row 502: the first 500 checked rows must already be visible to others.
    if (calls == NATIVE_COMMIT_EVERY + 2) {
      seen_mid_pass = committed_count("playable_status = 'native'");
      return true;
    }
    return false;
  });
  EXPECT_EQ(seen_mid_pass, NATIVE_COMMIT_EVERY);
  EXPECT_EQ(counts.checked, NATIVE_COMMIT_EVERY + 1);
  // The end of the pass commits the rest.
  EXPECT_EQ(committed_count("playable_status = 'native'"), NATIVE_COMMIT_EVERY + 1);
  // 510 rows less the 501 that were settled leaves 9. Cancelling doesn't undo finished rows and
  // doesn't mark the others.
  EXPECT_EQ(committed_count("playable_status IS NULL"), 9);

  // Cancelled at the first question, the pass touches no row, so the next one still finds all 9.
  EXPECT_EQ(run(*database, [] { return true; }).checked, 0);
  EXPECT_EQ(run(*database).checked, 9);
}

// Without ffmpeg on the search path: videos cannot be checked, so each counts as needing a copy,
// moves to Originals and fails with the converter message; photos are settled as usual.
TEST_F(PlayableArchive, WithoutFfmpegEveryUncheckedVideoFails) {
  REQUIRE_FFMPEG();
  // The clip has to be made while ffmpeg can still be found, before the search path is replaced.
  stdfs::path mp4_tmp = dir / "ok.mp4";
  make_h264_aac(mp4_tmp);
  int64_t mp4 =
      add({.rel = "Videos/2021/ok.mp4", .media_type = "video", .content = read_file(mp4_tmp)});
  int64_t avi = add({.rel = "Videos/2004/clip.avi", .media_type = "video"});
  int64_t jpg = add({.rel = "Photos/2004/a.jpg"});
  fx::write_picture(dir / "p.tif", 640, 480);
  int64_t tif = add({.rel = "Photos/2004/p.tif", .content = read_file(dir / "p.tif")});

  // Points PATH at an empty folder for as long as it lives. The locator is reset after each change
  // because it would otherwise keep its earlier answer.
  struct PathGuard {
    std::string saved;
    explicit PathGuard(const stdfs::path& empty) {
      if (const char* p = std::getenv("PATH")) saved = p;
      ::setenv("PATH", empty.c_str(), 1);
      indexer::reset_ffmpeg_locator();
    }
    // Runs even when an ASSERT leaves the test early, so later tests in the same process get their
    // converter back.
    ~PathGuard() {
      ::setenv("PATH", saved.c_str(), 1);
      indexer::reset_ffmpeg_locator();
    }
  };
  stdfs::create_directories(dir / "empty-bin");
  // Declared outside the block so that the results can be checked after the search path has been
  // restored.
  PlayableCounts counts;
  {
    PathGuard guard(dir / "empty-bin");
    ASSERT_FALSE(indexer::ffmpeg_executable());
    EXPECT_EQ(probe_video(personal / "Videos/2021/ok.mp4").error, "ffmpeg isn't available");
    counts = run(*database);
  }
  // The mp4, the AVI and the TIFF are moved. Both videos then fail and the TIFF gets its copy,
  // while the JPEG is only checked. The mp4 would be native if it could be probed.
  EXPECT_EQ(counts.checked, 4);
  EXPECT_EQ(counts.moved, 3);
  EXPECT_EQ(counts.failed, 2);
  EXPECT_EQ(counts.copied, 1);
  for (auto [id, rel] :
       {std::pair{mp4, "Originals/2021/ok.mp4"}, std::pair{avi, "Originals/2004/clip.avi"}}) {
    auto r = row(id);
    EXPECT_EQ(r.get("playable_status").as_text(), "failed");
    EXPECT_EQ(r.get("playable_note").as_text(), NO_CONVERTER_MESSAGE);
    EXPECT_EQ(r.get("rel_path").as_text(), rel);
    EXPECT_TRUE(stdfs::is_regular_file(personal / rel));
    EXPECT_EQ(log_rows(id).back(),
              std::make_pair(std::string("playable_failed"), std::string(NO_CONVERTER_MESSAGE)));
  }
  EXPECT_EQ(row(jpg).get("playable_status").as_text(), "native");
  EXPECT_EQ(row(tif).get("playable_status").as_text(), "ok");
  EXPECT_TRUE(part_files(personal).empty());
  // And the converter is found again once it is back.
  EXPECT_TRUE(indexer::ffmpeg_executable());
}
