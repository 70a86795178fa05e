/*
 * Checks how recording time, duration and frame size are read from video files. The first tests
 * lay out boxes by hand and pass them to extract_video_meta, which walks the boxes from the start
 * of the file up to a limit and can also search a window at its end, or they hand the content of a
 * moov box straight to read_moov. The later tests make real videos with ffmpeg, where containers
 * without a movie header are read by ffprobe. The fixture holds the directory for the files. The
 * ffmpeg location is shared by the whole process, so the test that clears it must also restore it.
 */
#include "indexer/video_meta.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <random>

#include "base/fs.h"
#include "base/process.h"
#include "indexer/ffmpeg_locator.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

namespace orvane::indexer {
namespace {

using namespace std::chrono;
namespace fx = orvane::testing;

// Builds a time that carries no zone. The tests compare it with UTC values, so 10:11:12 here means
// 10:11:12 UTC whatever zone the machine is in.
local_seconds at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return local_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// Seconds since 1904-01-01 for a UTC wall-clock time, the way a muxer writes it.
std::uint64_t qt_seconds(local_seconds t) {
  // The offset is the 24107 days from 1904 to 1970, or 2082844800 seconds, so Unix time 1500000000
  // becomes 3582844800. A time before 1970 has a negative count; the cast wraps it and the
  // unsigned addition wraps it back, so the sum is still right from 1904 on.
  return static_cast<std::uint64_t>(t.time_since_epoch().count()) + QT_TO_UNIX_OFFSET;
}

// Tests whether the four optionals are present, not their values. read_by is left out, so a result
// can count as empty here whatever that field holds.
bool is_empty(const VideoMeta& m) {
  return !m.taken_at && !m.duration_s && !m.width && !m.height;
}

// Gtest builds a new fixture object for each test, so each test has its own TempDir and file names
// may repeat between tests.
class VideoMetaTest : public ::testing::Test {
 protected:
  fx::TempDir dir{"orvane-video"};
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    fx::write_bytes(dir / name, bytes);
    return dir / name;
  }
};

// A value below QT_TO_UNIX_OFFSET is taken as Unix time, and one from the offset on as seconds
// since 1904. So 1500000000, which would be 1951 if counted from 1904, gives 2017, and the offset
// less one gives the last second of 2036-01-01. The offset itself counts from 1904, lands on
// 1970-01-01 and is refused. Whichever way it was read, a date must lie from 1990-01-01 to the
// last second of 2100.
TEST(MovieCreationTime, EpochsAndWindow) {
  EXPECT_EQ(QT_EPOCH + seconds{QT_TO_UNIX_OFFSET}, sys_days{year{1970} / 1 / 1});
  const std::vector<std::pair<std::uint64_t, std::optional<local_seconds>>> cases = {
      {0, std::nullopt},                     // unknown, never 1904
      {1500000000, at(2017, 7, 14, 2, 40)},  // Unix time written by some recorders
      {qt_seconds(at(2017, 7, 14, 2, 40)), at(2017, 7, 14, 2, 40)},
      {qt_seconds(at(1985, 6, 1)), std::nullopt},
      {489024000, std::nullopt},  // Unix time in 1985
      {qt_seconds(at(1990, 1, 1)), at(1990, 1, 1)},
      {qt_seconds(at(1989, 12, 31, 23, 59, 59)), std::nullopt},
      {qt_seconds(at(2100, 12, 31, 23, 59, 59)), at(2100, 12, 31, 23, 59, 59)},
      {qt_seconds(at(2101, 1, 1)), std::nullopt},
      {QT_TO_UNIX_OFFSET - 1, local_days{year{1970} / 1 / 1} + seconds{QT_TO_UNIX_OFFSET - 1}},
      {QT_TO_UNIX_OFFSET, std::nullopt},  // 1904-01-01 itself
      {~std::uint64_t{0}, std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(movie_creation_time(value), want) << value;
}

// The creation time goes into a 32-bit field. Seconds since 1904 fit there until February 2040, so
// a date in 2020 survives the cast.
TEST_F(VideoMetaTest, FastStartFoundByTheHeadWalk) {
  const auto t = at(2020, 3, 4, 5, 6, 7);
  const auto p = write("fast.mp4", fx::fast_start_mp4(static_cast<std::uint32_t>(qt_seconds(t))));
  const VideoMeta m = extract_video_meta(p);
  EXPECT_EQ(m.taken_at, t);
  ASSERT_TRUE(m.duration_s);
  EXPECT_DOUBLE_EQ(*m.duration_s, 5.0);
  EXPECT_EQ(m.width, 1920);
  EXPECT_EQ(m.height, 1080);
}

// The size fields of the first track are zero, as for sound, so the frame size has to come from
// the second. The duration is 1200 units at 600 per second, which is 2.0 s.
TEST_F(VideoMetaTest, MoovAfterA64BitMdatPastTheScanLimitIsFoundInTheTail) {
  const auto t = at(2016, 8, 1, 12);
  const std::string head = fx::ftyp();
  const std::string movie =
      fx::moov({fx::mvhd_v0(static_cast<std::uint32_t>(qt_seconds(t)), 600, 1200), fx::trak(0, 0),
                fx::trak(1280, 720)});
  // A 5 GiB mdat needs the 64-bit size; the file is sparse, so it costs nothing.
  const std::uint64_t mdat_size = 5ull << 30;
  // A box size counts its own header, so the next box starts at the start of this one plus its
  // size, with no extra 16 bytes for the wide header.
  const std::uint64_t moov_at = head.size() + mdat_size;
  const auto p = dir / "late.mp4";
  fx::write_sparse(
      p, moov_at + movie.size(),
      {{0, head}, {head.size(), fx::box_header("mdat", mdat_size, true)}, {moov_at, movie}});
  const VideoMeta m = extract_video_meta(p);
  EXPECT_EQ(m.taken_at, t);
  ASSERT_TRUE(m.duration_s);
  EXPECT_DOUBLE_EQ(*m.duration_s, 2.0);
  EXPECT_EQ(m.width, 1280);
  EXPECT_EQ(m.height, 720);
}

// Both ways of finding moov are closed here. The mdat ends at about 100 MiB, past the head limit,
// and moov ends 1024 bytes before the tail window begins. The second call passes a limit one byte
// above moov's start, which shows that the layout is readable and that the empty result came from
// the limits.
TEST_F(VideoMetaTest, MoovOutsideTheTailWindowIsNotFound) {
  const std::string head = fx::ftyp();
  const std::string movie = fx::moov({fx::mvhd_v0(1500000000, 600, 1200), fx::trak(640, 480)});
  const std::uint64_t mdat_size = 100ull << 20;  // ends past the 64 MiB head limit
  const std::uint64_t moov_at = head.size() + mdat_size;
  const std::uint64_t padding = TAIL_WINDOW_BYTES + 1024;  // a large free box after moov
  const auto p = dir / "lost.mp4";
  fx::write_sparse(p, moov_at + movie.size() + padding,
                   {{0, head},
                    {head.size(), fx::box_header("mdat", mdat_size)},
                    {moov_at, movie},
                    {moov_at + movie.size(), fx::box_header("free", padding)}});
  EXPECT_TRUE(is_empty(extract_video_meta(p)));
  // The same file with a head limit beyond the mdat: the walk reaches moov.
  const VideoMeta m = extract_video_meta(p, moov_at + 1);
  EXPECT_EQ(m.width, 640);
}

// Size 0 means that the box runs to the end of the file, so the walk has no next box to step to.
// The tail search looks for moov in the bytes themselves and does not depend on the sizes of the
// boxes before it.
TEST_F(VideoMetaTest, SizeZeroMdatEndsTheHeadWalk) {
  // Nothing after the mdat: no moov anywhere.
  const auto empty =
      write("zero.mp4", fx::ftyp() + fx::box_header("mdat", 0) + std::string(300, 'x'));
  EXPECT_TRUE(is_empty(extract_video_meta(empty)));
  // A moov inside what the size-0 mdat claims: the head walk cannot reach it, the tail does.
  const std::string movie = fx::moov({fx::mvhd_v0(1500000000, 1000, 2500), fx::trak(320, 240)});
  const auto p = write("zero-tail.mp4",
                       fx::ftyp() + fx::box_header("mdat", 0) + std::string(300, 'x') + movie);
  const VideoMeta m = extract_video_meta(p);
  EXPECT_EQ(m.taken_at, at(2017, 7, 14, 2, 40));
  EXPECT_EQ(m.width, 320);
}

// The limit applies to where a box starts, not to where it ends. With limit head.size() + 1 the
// moov starting at head.size() is read whole, though nearly all of it lies beyond the limit; with
// limit head.size() it is not looked at.
TEST_F(VideoMetaTest, HeadWalkStopsAtTheLimitButExaminesABoxStartingBelowIt) {
  const std::string movie = fx::moov({fx::mvhd_v0(1500000000, 1000, 2500), fx::trak(320, 240)});
  const std::string pad = fx::box("free", std::string(1000, '\0'));
  // moov starts at ftyp + 1008: found with a limit just above that, not with one at it.
  // A trailing free box longer than the tail window keeps the tail search out of it.
  const std::string tail = fx::box_header("free", TAIL_WINDOW_BYTES + 64);
  const auto p = dir / "limit.mp4";
  const std::string head = fx::ftyp() + pad;
  // The free box claims TAIL_WINDOW_BYTES + 64 bytes including its header, which is just what the
  // file holds after moov. So moov ends 64 bytes before the tail window.
  fx::write_sparse(p, head.size() + movie.size() + TAIL_WINDOW_BYTES + 64,
                   {{0, head + movie + tail}});
  EXPECT_EQ(extract_video_meta(p, head.size() + 1).width, 320);
  EXPECT_TRUE(is_empty(extract_video_meta(p, head.size())));
}

TEST_F(VideoMetaTest, MovieHeaderVersion1With64BitTimes) {
  const auto t = at(2100, 6, 1, 12);  // beyond what 32 bits of 1904 seconds can hold
  ASSERT_GT(qt_seconds(t), 0xffffffffull);
  // This needs more than 32 bits: a reader that kept the low half would see 500 units, or 0.5 s,
  // instead of 8589935.092 s.
  const std::uint64_t duration = (1ull << 33) + 500;
  const auto p = write("v1.mp4", fx::ftyp() + fx::moov({fx::mvhd_v1(qt_seconds(t), 1000, duration),
                                                        fx::trak(3840, 2160, 1)}));
  const VideoMeta m = extract_video_meta(p);
  EXPECT_EQ(m.taken_at, t);
  ASSERT_TRUE(m.duration_s);
  EXPECT_DOUBLE_EQ(*m.duration_s, static_cast<double>(duration) / 1000.0);
  EXPECT_EQ(m.width, 3840);
  EXPECT_EQ(m.height, 2160);
}

// read_moov takes the content of a moov box without the box's own header and fills in the
// VideoMeta it is given. The rows fix its rules: the first track with both sides above zero gives
// the size, a later movie header replaces an earlier one, and a child whose size is smaller than
// its header ends the walk with what was found so far.
TEST(ReadMoov, TracksAndHeaders) {
  struct Case {
    const char* name;
    std::string moov_content;
    VideoMeta want;
  };
  auto content = [](const std::vector<std::string>& boxes) {
    std::string c;
    for (const auto& b : boxes) c += b;
    return c;
  };
  const std::string mvhd_ok = fx::mvhd_v0(1500000000, 1000, 3000);
  // One byte short. A version 0 movie header needs 20 bytes to reach the end of its duration: 4 of
  // version and flags, then four fields of 4.
  const std::string short_mvhd = fx::box("mvhd", std::string(19, '\0'));
  // Also one byte short. The leading 1 selects version 1, whose two times and duration take 8
  // bytes each, so 4 + 8 + 8 + 4 + 8 = 32 are needed and 31 are there.
  const std::string short_mvhd1 = fx::box("mvhd", std::string(1, '\x01') + std::string(30, '\0'));
  // Width and height are the last 8 of the 84 bytes in a version 0 track header, so 83 bytes cut
  // into the height.
  const std::string short_tkhd = fx::box("trak", fx::box("tkhd", std::string(83, '\0')));
  const std::vector<Case> cases = {
      {"AudioTrackFirst",
       content({mvhd_ok, fx::trak(0, 0), fx::trak(1920, 1080)}),
       {at(2017, 7, 14, 2, 40), 3.0, 1920, 1080}},
      {"FirstSizedTrackWins",
       content({fx::trak(640, 0), fx::trak(1280, 720), fx::trak(1920, 1080)}),
       {std::nullopt, std::nullopt, 1280, 720}},
      {"LaterMovieHeaderReplacesEarlier",
       content({fx::mvhd_v0(1, 1, 1), fx::mvhd_v0(1500000000, 10, 25)}),
       {at(2017, 7, 14, 2, 40), 2.5, std::nullopt, std::nullopt}},
      {"ShortMovieHeaderGivesNothing",
       content({short_mvhd, fx::trak(320, 240)}),
       {std::nullopt, std::nullopt, 320, 240}},
      {"ShortVersion1MovieHeaderGivesNothing", content({short_mvhd1}), {}},
      {"ShortTrackHeaderIsPassedOver",
       content({short_tkhd, fx::trak(200, 100)}),
       {std::nullopt, std::nullopt, 200, 100}},
      {"TimeScaleZero",
       content({fx::mvhd_v0(1500000000, 0, 3000)}),
       {at(2017, 7, 14, 2, 40), std::nullopt, std::nullopt, std::nullopt}},
      {"DurationZero",
       content({fx::mvhd_v0(1500000000, 600, 0)}),
       {at(2017, 7, 14, 2, 40), std::nullopt, std::nullopt, std::nullopt}},
      {"CreationZeroKeepsDuration",
       content({fx::mvhd_v0(0, 600, 600)}),
       {std::nullopt, 1.0, std::nullopt, std::nullopt}},
      {"OtherBoxesSkippedBySize",
       content({fx::box("udta", std::string(40, 'u')), mvhd_ok,
                fx::box("trak", fx::box("edts", std::string(12, 'e')) + fx::tkhd(720, 576))}),
       {at(2017, 7, 14, 2, 40), 3.0, 720, 576}},
      {"ChildRunningPastTheEndIsCutOffAndEndsTheWalk",
       content({mvhd_ok, fx::trak(640, 360), fx::box_header("trak", 5000) + fx::tkhd(1, 1)}),
       {at(2017, 7, 14, 2, 40), 3.0, 640, 360}},
      {"TrakWithSizeZeroRunsToTheEnd",
       content({mvhd_ok, fx::box_header("trak", 0) + fx::tkhd(854, 480)}),
       {at(2017, 7, 14, 2, 40), 3.0, 854, 480}},
      {"HeaderSmallerThanItselfEndsTheWalk", content({fx::box_header("free", 4), mvhd_ok}), {}},
      {"WideSizeSmallerThanItsHeaderEndsTheWalk",
       content({fx::box_header("free", 12, true), mvhd_ok}),
       {}},
  };
  for (const auto& c : cases) {
    // A new object for each row, because read_moov writes into the one it gets and values from the
    // row before would otherwise remain.
    VideoMeta m;
    read_moov(c.moov_content, m);
    EXPECT_EQ(m.taken_at, c.want.taken_at) << c.name;
    // Exact comparison works because the expected quotients, such as 25 / 10 = 2.5 and 3000 / 1000
    // = 3.0, have exact binary forms.
    EXPECT_EQ(m.duration_s, c.want.duration_s) << c.name;
    EXPECT_EQ(m.width, c.want.width) << c.name;
    EXPECT_EQ(m.height, c.want.height) << c.name;
  }
}

// The header claims 1 GiB while the file ends right after the two children. The claimed size is
// cut to what is there, and the children are still read.
TEST_F(VideoMetaTest, MoovClaimingMoreThanTheFileIsCutOffAtItsEnd) {
  const std::string children = fx::mvhd_v0(1500000000, 1000, 1000) + fx::trak(400, 300);
  const auto p = write("claims.mp4", fx::ftyp() + fx::box_header("moov", 1u << 30) + children);
  const VideoMeta m = extract_video_meta(p);
  EXPECT_EQ(m.taken_at, at(2017, 7, 14, 2, 40));
  EXPECT_EQ(m.width, 400);
}

TEST_F(VideoMetaTest, MissingFilesAndNonFilesGiveNothing) {
  EXPECT_TRUE(is_empty(extract_video_meta(dir / "nope.mp4")));
  EXPECT_TRUE(is_empty(extract_video_meta(dir.path())));
  EXPECT_TRUE(is_empty(extract_video_meta(write("empty.mp4", ""))));
#ifndef _WIN32
  // A named pipe would block a reader forever; it is not read at all.
  const auto fifo = dir / "pipe.mp4";
  // This has to be an ASSERT: if the pipe were not made, the path would be a missing file and the
  // next check would pass without testing a pipe.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(is_empty(extract_video_meta(fifo)));
#endif
}

TEST_F(VideoMetaTest, HostileBytesNeverCrashNorHang) {
  // The fixed seed gives the same files on each run, so the index printed with a failure leads
  // back to the same bytes.
  std::mt19937 rng(1234);
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  std::vector<std::string> files = {
      random_bytes(4096),
      fx::box_header("moov", 1),                  // wide header cut off
      fx::box_header("moov", 1) + fx::be64(3),    // wide size below its header
      fx::box_header("free", 1, false) + "xxxx",  // size 1 without room for the wide size
      fx::box_header("moov", 7),                  // size below the header
      fx::box_header("free", 8) + fx::box_header("free", 8) + fx::box_header("moov", 0),
      std::string(64, '\0'),  // size 0 boxes of type "\0\0\0\0"
      fx::ftyp() + fx::box_header("mdat", ~std::uint64_t{0}, true) + "moov",
      fx::ftyp() + fx::box_header("mdat", 0xfffffff0, false) + fx::be32(17) + "moov",
      fx::ftyp() + fx::be32(0xffffffff) + "moov" + fx::mvhd_v0(1500000000, 1, 1),
      // A long chain of the smallest boxes; each step advances, so the walk ends.
      [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) s += fx::box_header("free", 8);
        return s;
      }(),
  };
  // Random mutations of a real layout.
  const std::string good = fx::fast_start_mp4(1500000000);
  for (int round = 0; round < 200; ++round) {
    std::string bad = good;
    // Since C++17 the right side of an assignment is evaluated first, so the order of the two
    // rng() calls is fixed and the sequence can be repeated.
    for (int k = 0; k < 6; ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
    // The + 1 lets the cut fall at the full length too, so a changed but complete file is
    // possible, as is an empty one.
    files.push_back(bad.substr(0, rng() % (bad.size() + 1)));
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const auto p = write("hostile-" + std::to_string(i) + ".mp4", files[i]);
    ASSERT_NO_THROW(extract_video_meta(p)) << i;
    VideoMeta m;
    // Here the whole file is passed as if it were the content of a moov, so read_moov meets the
    // bad sizes directly even where the file walk would not have led to it.
    ASSERT_NO_THROW(read_moov(files[i], m)) << i;
  }
}

// ---- Real videos from ffmpeg ------------------------------------------------------------------

class FfmpegVideo : public VideoMetaTest {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests below may dereference
  // ffmpeg_path() without a check of their own.
  void SetUp() override {
    if (!fx::ffmpeg_path()) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

TEST_F(FfmpegVideo, ContainersWithMovieHeaders) {
  struct Case {
    const char* file;
    fx::VideoShape video;
  };
  const std::string when = "2021-06-15T10:20:30Z";
  const std::vector<Case> cases = {
      {"plain.mp4", {320, 240, 10, 1.0, when, false, false}},
      {"faststart.mp4", {320, 240, 10, 1.0, when, true, false}},
      {"clip.mov", {160, 96, 10, 2.0, when, false, false}},
      {"sound-first.mp4", {176, 144, 10, 1.0, when, false, true}},
  };
  for (const auto& c : cases) {
    const auto p = dir / c.file;
    fx::make_video(p, c.video);
    // The tail search (a head limit of one byte) must agree with the head walk.
    for (std::uint64_t limit : {DEFAULT_MAX_SCAN_BYTES, std::uint64_t{1}}) {
      // With a limit of 1, the box at offset 0 is the last one the head walk examines, so a moov
      // further on has to come from the tail search.
      const VideoMeta m = extract_video_meta(p, limit);
      EXPECT_EQ(m.taken_at, at(2021, 6, 15, 10, 20, 30)) << c.file << " " << limit;
      EXPECT_EQ(m.width, c.video.width) << c.file;
      EXPECT_EQ(m.height, c.video.height) << c.file;
      ASSERT_TRUE(m.duration_s) << c.file;
      EXPECT_NEAR(*m.duration_s, c.video.seconds, 0.15) << c.file;
    }
  }
}

TEST_F(FfmpegVideo, WithoutCreationTimeThereIsNoDate) {
  const auto p = dir / "undated.mp4";
  fx::make_video(p, {});
  const VideoMeta m = extract_video_meta(p);
  EXPECT_FALSE(m.taken_at);
  EXPECT_EQ(m.width, 320);
}

// A camera's AVI keeps its recording time in an IDIT chunk, which ffmpeg does not write: it goes
// into the padding ffmpeg leaves before the media data.
void write_idit(const std::filesystem::path& avi, const std::string& when) {
  // Replaces a JUNK chunk with an IDIT chunk and a smaller JUNK chunk of the same total length.
  // The list sizes around it and the offsets of later data therefore stay right and need no
  // update.
  std::string bytes = orvane::read_file(avi);
  const size_t movi = bytes.find("movi");
  // Searches backwards from the media list, so the padding chosen is the last one before it.
  size_t junk = bytes.rfind("JUNK", movi);
  ASSERT_NE(junk, std::string::npos);
  auto le32 = [&](size_t at) {
    std::uint32_t v = 0;
    // Goes from the highest byte down. The cast to unsigned char stops bytes from 0x80 up being
    // sign-extended and filling the upper bits with ones.
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
    return v;
  };
  auto put32 = [](std::uint32_t v) {
    std::string out(4, '\0');
    for (int k = 0; k < 4; ++k) out[k] = static_cast<char>((v >> (8 * k)) & 0xff);
    return out;
  };
  const std::uint32_t old_size = le32(junk + 4);
  // The length 2 is needed because a string built from the bare literal would end at the zero
  // byte. With a 24-character date the text is 26 bytes, an even length, so the chunk needs no pad
  // byte.
  const std::string text = when + std::string("\n\0", 2);
  std::string chunk = "IDIT" + put32(static_cast<std::uint32_t>(text.size())) + text;
  // Leaves room for the new chunk and for another 8-byte JUNK header. Without that room the
  // unsigned subtraction below would wrap to a huge length.
  ASSERT_GE(8 + old_size, chunk.size() + 8);
  // With an old size of 1016 and an IDIT chunk of 34 bytes, rest is 1024 - 34 - 8 = 982, and 34 +
  // 8 + 982 gives the old 1024 bytes again.
  const std::uint32_t rest = 8 + old_size - static_cast<std::uint32_t>(chunk.size()) - 8;
  chunk += "JUNK" + put32(rest) + std::string(rest, '\0');
  bytes.replace(junk, 8 + old_size, chunk);
  fx::write_bytes(avi, bytes);
}

TEST_F(FfmpegVideo, OtherContainersAreReadByFfprobe) {
  const std::string when = "2020-08-08T10:11:12Z";
  fx::make_video(dir / "clip.mkv", {128, 96, 10, 1.0, when, false, false});
  fx::make_video(dir / "clip.avi", {128, 96, 10, 1.0, "", false, false});
  write_idit(dir / "clip.avi", "Sat Aug 08 10:11:12 2020");
  fx::make_video(dir / "undated.mkv", {128, 96, 10, 1.0, "", false, false});
  fx::make_video(dir / "ancient.mkv", {128, 96, 10, 1.0, "1985-01-01T00:00:00Z", false, false});
  // Run by hand to give the creation time an offset from UTC: 12:11:12+02:00 must come back as
  // 10:11:12.
  ProcessResult webm = run_process(
      {fx::ffmpeg_path()->string(), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
       "testsrc=size=128x96:rate=10", "-t", "1", "-c:v", "libvpx", "-b:v", "100k", "-metadata",
       "creation_time=2020-08-08T12:11:12+02:00", (dir / "clip.webm").string()},
      std::chrono::seconds(60));
  ASSERT_EQ(webm.exit_code, 0) << webm.err;

  struct Case {
    const char* file;
    std::optional<local_seconds> taken_at;
    const char* read_by;
  };
  // The date in ancient.mkv is before 1990 and is dropped, yet its size, duration and read_by must
  // still be filled in.
  const std::vector<Case> cases{
      {"clip.mkv", at(2020, 8, 8, 10, 11, 12), "Matroska/WebM container, read by ffprobe"},
      {"clip.webm", at(2020, 8, 8, 10, 11, 12), "Matroska/WebM container, read by ffprobe"},
      {"clip.avi", at(2020, 8, 8, 10, 11, 12), "AVI container, read by ffprobe"},
      {"undated.mkv", std::nullopt, "Matroska/WebM container, read by ffprobe"},
      {"ancient.mkv", std::nullopt, "Matroska/WebM container, read by ffprobe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const VideoMeta m = extract_video_meta(dir / c.file);
    EXPECT_EQ(m.taken_at, c.taken_at);
    EXPECT_EQ(m.width, 128);
    EXPECT_EQ(m.height, 96);
    ASSERT_TRUE(m.duration_s);
    EXPECT_NEAR(*m.duration_s, 1.0, 0.15);
    EXPECT_EQ(m.read_by, c.read_by);
  }
  // A movie header is never second-guessed by ffprobe.
  fx::make_video(dir / "clip.mp4", {128, 96, 10, 1.0, when, false, false});
  EXPECT_FALSE(extract_video_meta(dir / "clip.mp4").read_by);
  // Bytes that are no video at all, under a video's name: nothing, and no failure.
  write("noise.mkv", std::string(4096, 'x'));
  EXPECT_TRUE(is_empty(extract_video_meta(dir / "noise.mkv")));

  // Without ffmpeg on this PC such containers give nothing, as the box reader alone does.
  set_ffmpeg_executable(std::nullopt);
  // EXPECT, not ASSERT, so that a failure does not return from the test before the locator is
  // reset.
  for (const char* name : {"clip.mkv", "clip.avi", "clip.webm"})
    EXPECT_TRUE(is_empty(extract_video_meta(dir / name))) << name;
  // The setting outlives this test, and without the reset later tests in the process would run as
  // if ffmpeg were absent.
  reset_ffmpeg_locator();
}

// An offset is taken away to reach UTC, so 00:30 at -0100 becomes 01:30, and a time without a zone
// is kept as it is. The refused forms include a day that does not exist, text after the zone, and
// the 1970 and 1904 dates that a zero time stamp turns into.
TEST(ProbeCreationTime, FormsFfprobeWrites) {
  EXPECT_EQ(probe_creation_time("2020-08-08T10:11:12.000000Z"), at(2020, 8, 8, 10, 11, 12));
  EXPECT_EQ(probe_creation_time("2020-08-08T10:11:12Z"), at(2020, 8, 8, 10, 11, 12));
  EXPECT_EQ(probe_creation_time("2003-03-10 15:04:43"), at(2003, 3, 10, 15, 4, 43));
  EXPECT_EQ(probe_creation_time("2020-08-08T12:11:12+02:00"), at(2020, 8, 8, 10, 11, 12));
  EXPECT_EQ(probe_creation_time("2020-01-01T00:30:00-0100"), at(2020, 1, 1, 1, 30, 0));
  for (const char* bad : {"", "2020-08-08", "2020-02-30T10:00:00Z", "1970-01-01T00:00:00.000000Z",
                          "1904-01-01 00:00:00", "2101-01-01T00:00:00Z", "2020-08-08T10:11:12Zjunk",
                          "2020-08-08T25:00:00Z", "20-08-08T10:11:12Z"})
    EXPECT_FALSE(probe_creation_time(bad)) << bad;
}

TEST_F(FfmpegVideo, TruncatedVideosNeverCrash) {
  const auto p = dir / "whole.mp4";
  fx::make_video(p, {160, 120, 10, 1.0, "2021-06-15T10:20:30Z", true, false});
  const std::string bytes = orvane::read_file(p);
  // The step is one more than a 64th of the size, which gives at most 64 cuts and still moves on
  // when the file is shorter than 64 bytes.
  for (size_t len = 0; len < bytes.size(); len += 1 + bytes.size() / 64) {
    const auto cut = write("cut.mp4", bytes.substr(0, len));
    ASSERT_NO_THROW(extract_video_meta(cut)) << len;
  }
}

}  // namespace
}  // namespace orvane::indexer
