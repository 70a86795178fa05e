#include "indexer/date_resolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <random>

#include "base/json.h"
#include "base/time.h"

namespace orvane::indexer {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

NaiveDateTime dt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  auto t = make_naive_datetime(y, mo, d, h, mi, s, us);
  if (!t) throw std::invalid_argument("bad fixture date");
  return *t;
}

// Seconds since the epoch of a local wall-clock time, the inverse of the resolver's conversion.
double unix_of(NaiveDateTime t) {
  auto day = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd{day};
  auto in_day = std::chrono::hh_mm_ss{std::chrono::floor<seconds>(t - day)};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(in_day.hours().count());
  tm.tm_min = static_cast<int>(in_day.minutes().count());
  tm.tm_sec = static_cast<int>(in_day.seconds().count());
  tm.tm_isdst = -1;
  auto micro = (t - std::chrono::floor<seconds>(t)).count();
  return static_cast<double>(std::mktime(&tm)) + static_cast<double>(micro) / 1e6;
}

// Every decision is judged against this clock; fixture times are noon so no DST change moves
// them across a day.
const NaiveDateTime NOW = dt(2024, 6, 15, 12);

// ---------------------------------------------------------------------------------------------
// Filename dates

struct FilenameCase {
  const char* name;
  std::optional<NaiveDateTime> expected;
};

void PrintTo(const FilenameCase& c, std::ostream* os) {
  *os << '"' << c.name << '"';
}

class FilenameDate : public ::testing::TestWithParam<FilenameCase> {};

TEST_P(FilenameDate, GivesTheDateOfTheFirstPatternWhoseLeftmostMatchIsValid) {
  const auto& c = GetParam();
  auto got = date_from_filename(c.name);
  EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.name;
  if (got && c.expected) {
    EXPECT_EQ(iso_datetime(*got), iso_datetime(*c.expected)) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FilenameDate,
    ::testing::Values(
        FilenameCase{"IMG-20190512-WA0003.jpg", dt(2019, 5, 12)},
        FilenameCase{"img-20190512-wa0003.jpg", dt(2019, 5, 12)},
        FilenameCase{"20190512-WA0001.jpg", dt(2019, 5, 12)},
        // The messenger pattern needs a non-digit (or nothing) before the date.
        FilenameCase{"120190512-WA0001.jpg", std::nullopt},
        FilenameCase{"20190512_143022.jpg", dt(2019, 5, 12, 14, 30, 22)},
        FilenameCase{"2019-05-12 14-30-22.jpg", dt(2019, 5, 12, 14, 30, 22)},
        FilenameCase{"2019-05-12_14.30.22.png", dt(2019, 5, 12, 14, 30, 22)},
        FilenameCase{"Screenshot_20190512-143022.png", dt(2019, 5, 12, 14, 30, 22)},
        FilenameCase{"signal-2019-05-12-14-30-22.jpg", dt(2019, 5, 12, 14, 30, 22)},
        FilenameCase{"2019-05-12T14:30:22.jpg", dt(2019, 5, 12, 14, 30, 22)},
        FilenameCase{"PXL_20210101_123456789.jpg", dt(2021, 1, 1, 12, 34, 56)},
        FilenameCase{"IMG_20190512_143022~2.jpg", dt(2019, 5, 12, 14, 30, 22)},
        FilenameCase{"2019-05-12.jpg", dt(2019, 5, 12)},
        FilenameCase{"2019-05-123.jpg", std::nullopt},
        FilenameCase{"20190512.jpg", dt(2019, 5, 12)}, FilenameCase{"20190512", dt(2019, 5, 12)},
        FilenameCase{"12052019.jpg", dt(2019, 5, 12)},
        FilenameCase{"01012019_backup.jpg", dt(2019, 1, 1)},
        // Day-month-year only counts at the very start.
        FilenameCase{"photo_12052019.jpg", std::nullopt},
        // Only the leftmost eight-digit run is looked at.
        FilenameCase{"IMG_99999999_20190512.jpg", std::nullopt},
        // A rejected leftmost match never falls through to a later match of the same pattern.
        FilenameCase{"20191399_101010_20190512_101010.jpg", std::nullopt},
        FilenameCase{"IMG-20191312-WA0003 20190512.jpg", std::nullopt},
        // ... but a later pattern still gets its turn.
        FilenameCase{"IMG_20190230_101010 2019-05-12.jpg", dt(2019, 5, 12)},
        // A valid date with an invalid time is taken as a date alone.
        FilenameCase{"20190512_256000.jpg", dt(2019, 5, 12)},
        FilenameCase{"20190512_235960.jpg", dt(2019, 5, 12)},
        FilenameCase{"20190229.jpg", std::nullopt}, FilenameCase{"20200229.jpg", dt(2020, 2, 29)},
        FilenameCase{"19891231.jpg", std::nullopt}, FilenameCase{"19900101.jpg", dt(1990, 1, 1)},
        FilenameCase{"21001231.jpg", dt(2100, 12, 31)}, FilenameCase{"21011231.jpg", std::nullopt},
        // The extension is not part of the stem; a leading-dot name has an empty stem.
        FilenameCase{"x.20190512", std::nullopt}, FilenameCase{".20190512", std::nullopt},
        FilenameCase{"IMG_1234.jpg", std::nullopt}, FilenameCase{"", std::nullopt},
        FilenameCase{"\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe 2019-05-12.jpg", dt(2019, 5, 12)},
        FilenameCase{"\xff\xfe"
                     "2019-05-12.jpg",
                     dt(2019, 5, 12)},
        // Digits of other scripts are not read as dates.
        FilenameCase{"\xd9\xa2\xd9\xa0\xd9\xa1\xd9\xa9\xd9\xa0\xd9\xa5\xd9\xa1\xd9\xa2.jpg",
                     std::nullopt}));

// ---------------------------------------------------------------------------------------------
// Folder dates

struct PathCase {
  const char* path;
  std::optional<NaiveDateTime> expected;
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << '"' << c.path << '"';
}

class FolderDate : public ::testing::TestWithParam<PathCase> {};

TEST_P(FolderDate, OutermostDatedComponentWins) {
  const auto& c = GetParam();
  auto got = date_from_path(c.path);
  EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.path;
  if (got && c.expected) {
    EXPECT_EQ(iso_datetime(*got), iso_datetime(*c.expected)) << c.path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FolderDate,
    ::testing::Values(
        PathCase{"/photos/2012/2012-07 Holiday/x.jpg", dt(2012, 1, 1)},
        PathCase{"D:\\Photos\\2012-07 Holiday\\x.jpg", dt(2012, 7, 1)},
        PathCase{"a/2019_trip/x.jpg", std::nullopt}, PathCase{"a/2019 trip/x.jpg", dt(2019, 1, 1)},
        PathCase{"a/2019-2020/x.jpg", dt(2019, 1, 1)}, PathCase{"a/2019-13/x.jpg", dt(2019, 1, 1)},
        PathCase{"a/2019-05-12 party/x.jpg", dt(2019, 5, 1)},
        PathCase{"a/2019-05x/x.jpg", dt(2019, 1, 1)},
        // Letters of any script are word characters.
        PathCase{"a/2019-05\xc3\xa9/x.jpg", dt(2019, 1, 1)},
        PathCase{"a/1989/2019/x.jpg", dt(2019, 1, 1)}, PathCase{"a/1989-05/x.jpg", std::nullopt},
        PathCase{"a/2101/x.jpg", std::nullopt}, PathCase{"a/20190512/x.jpg", std::nullopt},
        PathCase{"a/b/2019.jpg", dt(2019, 1, 1)}, PathCase{"", std::nullopt}));

// ---------------------------------------------------------------------------------------------
// Decisions

struct DecisionCase {
  const char* name;
  DateSignals signals;
  std::optional<NaiveDateTime> taken_at;
  const char* source;
  const char* confidence;
  const char* reason;
  std::optional<std::string> conflicts;  // the exact JSON text
};

DateSignals exif(NaiveDateTime t, std::optional<std::string> tag = "DateTimeOriginal") {
  DateSignals s;
  s.exif_date = t;
  s.exif_date_tag = std::move(tag);
  return s;
}

template <typename F>
DateSignals with(DateSignals s, F&& f) {
  f(s);
  return s;
}

const std::string FACTORY_NOTE = R"(factory-default timestamp \u2014 camera clock was never set)";
const char* FALLBACK = "fell back to file mtime (no EXIF, no video metadata, no filename date)";

std::vector<DecisionCase> decision_cases() {
  std::vector<DecisionCase> v;
  v.push_back({"no signals",
               {},
               std::nullopt,
               "unknown",
               "unknown",
               "no date signals available",
               std::nullopt});

  // GPS
  v.push_back({"gps and exif exactly 12 hours apart",
               with(exif(dt(2019, 5, 12, 22)), [](auto& s) { s.gps_date = dt(2019, 5, 12, 10); }),
               dt(2019, 5, 12, 10), "gps", "certain", "GPS satellite timestamp", std::nullopt});
  v.push_back(
      {"gps and exif a microsecond over 12 hours apart",
       with(exif(dt(2019, 5, 12, 22, 0, 0, 1)), [](auto& s) { s.gps_date = dt(2019, 5, 12, 10); }),
       dt(2019, 5, 12, 10), "gps", "certain", "GPS satellite timestamp; camera clock off vs GPS",
       R"([{"source":"exif","tag":"DateTimeOriginal","value":"2019-05-12T22:00:00.000001","disagreement_h":12.0,"note":"camera clock drift vs GPS"}])"});
  v.push_back(
      {"gps wins over drifted exif without tag and over an older file time",
       with(exif(dt(2019, 5, 13, 12, 30), std::nullopt),
            [](auto& s) {
              s.gps_date = dt(2019, 5, 12, 10);
              s.file_mtime = unix_of(dt(2019, 5, 10, 12));
              s.filename = "20010101.jpg";
            }),
       dt(2019, 5, 12, 10), "gps", "certain", "GPS satellite timestamp; camera clock off vs GPS",
       R"([{"source":"exif","tag":null,"value":"2019-05-13T12:30:00","disagreement_h":26.5,"note":"camera clock drift vs GPS"},)"
       R"({"source":"mtime","value":"2019-05-10T12:00:00","note":"filesystem timestamp is older than GPS time \u2014 possible mtime tampering"}])"});
  v.push_back(
      {"gps drift hours rounded half to even",
       with(exif(dt(2019, 5, 13, 12, 15)), [](auto& s) { s.gps_date = dt(2019, 5, 12, 10); }),
       dt(2019, 5, 12, 10), "gps", "certain", "GPS satellite timestamp; camera clock off vs GPS",
       R"([{"source":"exif","tag":"DateTimeOriginal","value":"2019-05-13T12:15:00","disagreement_h":26.2,"note":"camera clock drift vs GPS"}])"});
  v.push_back(
      {"gps against exif far outside the plausible range",
       with(exif(dt(1980, 1, 1)), [](auto& s) { s.gps_date = dt(1990, 1, 1); }), dt(1990, 1, 1),
       "gps", "certain", "GPS satellite timestamp; camera clock off vs GPS",
       R"([{"source":"exif","tag":"DateTimeOriginal","value":"1980-01-01T00:00:00","disagreement_h":87672.0,"note":"camera clock drift vs GPS"}])"});
  v.push_back({"gps a day after the floor is within grace",
               with(DateSignals{},
                    [](auto& s) {
                      s.gps_date = dt(2019, 5, 12, 10);
                      s.file_ctime = unix_of(dt(2019, 5, 11, 10));
                    }),
               dt(2019, 5, 12, 10), "gps", "certain", "GPS satellite timestamp", std::nullopt});
  v.push_back({"implausible gps is ignored without a conflict",
               with(exif(dt(2019, 5, 12, 10)), [](auto& s) { s.gps_date = dt(1985, 1, 1); }),
               dt(2019, 5, 12, 10), "exif", "certain", "EXIF DateTimeOriginal", std::nullopt});

  // EXIF
  v.push_back(
      {"factory default exif alone", exif(dt(2000, 1, 1)), dt(2000, 1, 1), "exif", "uncertain",
       "EXIF DateTimeOriginal; factory-default EXIF timestamp",
       R"([{"source":"exif","tag":"DateTimeOriginal","value":"2000-01-01T00:00:00","note":")" +
           FACTORY_NOTE + R"("}])"});
  v.push_back({"factory default compared without microseconds, empty tag",
               exif(dt(2000, 1, 1, 12, 0, 0, 500000), ""), dt(2000, 1, 1, 12, 0, 0, 500000), "exif",
               "uncertain", "EXIF DateTime; factory-default EXIF timestamp",
               R"([{"source":"exif","tag":"","value":"2000-01-01T12:00:00.500000","note":")" +
                   FACTORY_NOTE + R"("}])"});
  v.push_back({"a second past a factory default is a real date", exif(dt(2000, 1, 1, 0, 0, 1)),
               dt(2000, 1, 1, 0, 0, 1), "exif", "certain", "EXIF DateTimeOriginal", std::nullopt});
  v.push_back(
      {"implausible exif with a plausible filename date",
       with(exif(dt(1989, 12, 31)), [](auto& s) { s.filename = "IMG_20190512_143022.jpg"; }),
       dt(2019, 5, 12, 14, 30, 22), "filename", "probable", "date encoded in filename",
       R"([{"source":"exif","tag":"DateTimeOriginal","value":"1989-12-31T00:00:00","note":"rejected: outside plausible range"}])"});
  v.push_back(
      {"exif three years after old file times is rejected for the older one",
       with(exif(dt(2023, 3, 1, 12)),
            [](auto& s) {
              s.file_mtime = unix_of(dt(2020, 6, 1, 12));
              s.file_ctime = unix_of(dt(2020, 3, 1, 12));
            }),
       dt(2020, 3, 1, 12), "file_modified", "probable",
       "EXIF DateTimeOriginal; EXIF rejected: 1095d later than mtime \u2014 camera clock "
       "wrong; using file mtime instead",
       R"([{"source":"exif","tag":"DateTimeOriginal","value":"2023-03-01T12:00:00","disagreement_days":1095,"note":"EXIF is later than file mtime/ctime \u2014 camera clock was wrong"}])"});
  v.push_back(
      {"rejected factory default keeps both conflicts",
       with(exif(dt(2008, 1, 1)), [](auto& s) { s.file_mtime = unix_of(dt(2005, 1, 1, 12)); }),
       dt(2005, 1, 1, 12), "file_modified", "probable",
       "EXIF DateTimeOriginal; factory-default EXIF timestamp; EXIF rejected: 1094d later "
       "than mtime \u2014 camera clock wrong; using file mtime instead",
       R"([{"source":"exif","tag":"DateTimeOriginal","value":"2008-01-01T00:00:00","note":")" +
           FACTORY_NOTE +
           R"("},{"source":"exif","tag":"DateTimeOriginal","value":"2008-01-01T00:00:00","disagreement_days":1094,"note":"EXIF is later than file mtime/ctime \u2014 camera clock was wrong"}])"});
  v.push_back(
      {"exif two days after a ten-day-old file time is kept",
       with(exif(dt(2024, 6, 7, 12)), [](auto& s) { s.file_mtime = unix_of(dt(2024, 6, 5, 12)); }),
       dt(2024, 6, 7, 12), "exif", "certain", "EXIF DateTimeOriginal",
       R"([{"source":"exif","tag":"DateTimeOriginal","value":"2024-06-07T12:00:00","disagreement_days":2,"note":"EXIF is later than file mtime/ctime \u2014 camera clock was wrong"}])"});
  v.push_back(
      {"exif exactly one day after the floor is within grace",
       with(exif(dt(2020, 1, 2, 12)), [](auto& s) { s.file_mtime = unix_of(dt(2020, 1, 1, 12)); }),
       dt(2020, 1, 2, 12), "exif", "certain", "EXIF DateTimeOriginal", std::nullopt});
  v.push_back(
      {"exif a microsecond past the grace loses to a well-past floor",
       with(exif(dt(2020, 1, 2, 12, 0, 0, 1)),
            [](auto& s) { s.file_mtime = unix_of(dt(2020, 1, 1, 12)); }),
       dt(2020, 1, 1, 12), "file_modified", "probable",
       "EXIF DateTimeOriginal; EXIF rejected: 1d later than mtime \u2014 camera clock wrong; "
       "using file mtime instead",
       R"([{"source":"exif","tag":"DateTimeOriginal","value":"2020-01-02T12:00:00.000001","disagreement_days":1,"note":"EXIF is later than file mtime/ctime \u2014 camera clock was wrong"}])"});
  v.push_back(
      {"a file time 30 whole days old is well past",
       with(exif(dt(2024, 6, 1, 12)), [](auto& s) { s.file_mtime = unix_of(dt(2024, 5, 16, 12)); }),
       dt(2024, 5, 16, 12), "file_modified", "probable",
       "EXIF DateTimeOriginal; EXIF rejected: 16d later than mtime \u2014 camera clock wrong; "
       "using file mtime instead",
       R"([{"source":"exif","tag":"DateTimeOriginal","value":"2024-06-01T12:00:00","disagreement_days":16,"note":"EXIF is later than file mtime/ctime \u2014 camera clock was wrong"}])"});
  v.push_back(
      {"a file time a second short of 30 days is not",
       with(exif(dt(2024, 6, 1, 12)),
            [](auto& s) { s.file_mtime = unix_of(dt(2024, 5, 16, 12, 0, 1)); }),
       dt(2024, 6, 1, 12), "exif", "certain", "EXIF DateTimeOriginal",
       R"([{"source":"exif","tag":"DateTimeOriginal","value":"2024-06-01T12:00:00","disagreement_days":15,"note":"EXIF is later than file mtime/ctime \u2014 camera clock was wrong"}])"});
  v.push_back({"file times in the future or before 1990 are no floor",
               with(exif(dt(2024, 6, 14, 12)),
                    [](auto& s) {
                      s.file_mtime = unix_of(NOW + days{2});
                      s.file_ctime = unix_of(dt(1985, 6, 1, 12));
                    }),
               dt(2024, 6, 14, 12), "exif", "certain", "EXIF DateTimeOriginal", std::nullopt});
  v.push_back(
      {"a file time up to now plus one day is a floor",
       with(exif(dt(2019, 6, 14, 12)), [](auto& s) { s.file_ctime = unix_of(NOW + days{1}); }),
       dt(2019, 6, 14, 12), "exif", "certain", "EXIF DateTimeOriginal", std::nullopt});
  v.push_back({"exif exactly 365 days from the filename date",
               with(exif(dt(2019, 1, 1)), [](auto& s) { s.filename = "20180101.jpg"; }),
               dt(2019, 1, 1), "exif", "certain", "EXIF DateTimeOriginal", std::nullopt});
  v.push_back(
      {"exif a second over 365 days from the filename date",
       with(exif(dt(2019, 1, 1, 0, 0, 1)), [](auto& s) { s.filename = "20180101.jpg"; }),
       dt(2019, 1, 1, 0, 0, 1), "exif", "probable", "EXIF DateTimeOriginal",
       R"([{"source":"filename","value":"2018-01-01T00:00:00","disagreement_days":365,"note":"filename date disagrees with EXIF by >1 year"}])"});
  v.push_back(
      {"exif before a far later filename date",
       with(exif(dt(2017, 1, 1, 10)), [](auto& s) { s.filename = "IMG_20190512_101010.jpg"; }),
       dt(2017, 1, 1, 10), "exif", "probable", "EXIF DateTimeOriginal",
       R"([{"source":"filename","value":"2019-05-12T10:10:10","disagreement_days":861,"note":"filename date disagrees with EXIF by >1 year"}])"});
  v.push_back(
      {"an implausible filename date still disagrees with exif",
       with(exif(dt(2019, 5, 12)), [](auto& s) { s.filename = "2099-01-01.jpg"; }), dt(2019, 5, 12),
       "exif", "probable", "EXIF DateTimeOriginal",
       R"([{"source":"filename","value":"2099-01-01T00:00:00","disagreement_days":29089,"note":"filename date disagrees with EXIF by >1 year"}])"});
  v.push_back(
      {"factory default stays uncertain when the filename disagrees",
       with(exif(dt(2000, 1, 1)), [](auto& s) { s.filename = "20190512.jpg"; }), dt(2000, 1, 1),
       "exif", "uncertain", "EXIF DateTimeOriginal; factory-default EXIF timestamp",
       R"([{"source":"exif","tag":"DateTimeOriginal","value":"2000-01-01T00:00:00","note":")" +
           FACTORY_NOTE +
           R"("},{"source":"filename","value":"2019-05-12T00:00:00","disagreement_days":7071,"note":"filename date disagrees with EXIF by >1 year"}])"});
  v.push_back({"exif at now plus one day is plausible", exif(NOW + days{1}), NOW + days{1}, "exif",
               "certain", "EXIF DateTimeOriginal", std::nullopt});
  v.push_back(
      {"exif a microsecond later is not", with(exif(NOW + days{1} + microseconds{1}), [](auto&) {}),
       std::nullopt, "unknown", "unknown", "no date signals available",
       R"([{"source":"exif","tag":"DateTimeOriginal","value":"2024-06-16T12:00:00.000001","note":"rejected: outside plausible range"}])"});
  v.push_back({"exif at the earliest plausible instant", exif(EARLIEST_PLAUSIBLE),
               EARLIEST_PLAUSIBLE, "exif", "certain", "EXIF DateTimeOriginal", std::nullopt});

  // Video
  v.push_back(
      {"video date alone", with(DateSignals{}, [](auto& s) { s.video_date = dt(2019, 5, 12, 10); }),
       dt(2019, 5, 12, 10), "video", "certain", "video container creation_time", std::nullopt});
  v.push_back(
      {"video later than the floor is kept but uncertain",
       with(DateSignals{},
            [](auto& s) {
              s.video_date = dt(2019, 5, 12, 10);
              s.file_mtime = unix_of(dt(2019, 5, 1, 12));
            }),
       dt(2019, 5, 12, 10), "video", "uncertain", "video container creation_time",
       R"([{"source":"mtime","value":"2019-05-01T12:00:00","disagreement_days":10,"note":"video creation_time is later than filesystem mtime/ctime"}])"});
  v.push_back({"video far from the filename date",
               with(DateSignals{},
                    [](auto& s) {
                      s.video_date = dt(2019, 5, 12, 10);
                      s.filename = "VID_20170101.mp4";
                    }),
               dt(2019, 5, 12, 10), "video", "probable", "video container creation_time",
               R"([{"source":"filename","value":"2017-01-01T00:00:00","disagreement_days":861}])"});
  v.push_back(
      {"factory default video, later than the floor, far from the filename",
       with(DateSignals{},
            [](auto& s) {
              s.video_date = dt(2004, 1, 1);
              s.file_mtime = unix_of(dt(2003, 1, 1, 12));
              s.filename = "20190512.mp4";
            }),
       dt(2004, 1, 1), "video", "uncertain",
       "video container creation_time; factory-default video timestamp",
       R"([{"source":"video","value":"2004-01-01T00:00:00","note":")" + FACTORY_NOTE +
           R"("},{"source":"mtime","value":"2003-01-01T12:00:00","disagreement_days":364,"note":"video creation_time is later than filesystem mtime/ctime"},)"
           R"({"source":"filename","value":"2019-05-12T00:00:00","disagreement_days":5610}])"});
  v.push_back(
      {"implausible exif then video",
       with(exif(dt(1989, 1, 1)), [](auto& s) { s.video_date = dt(2019, 5, 12, 10); }),
       dt(2019, 5, 12, 10), "video", "certain", "video container creation_time",
       R"([{"source":"exif","tag":"DateTimeOriginal","value":"1989-01-01T00:00:00","note":"rejected: outside plausible range"}])"});
  v.push_back(
      {"zero video date falls to the filename",
       with(DateSignals{},
            [](auto& s) {
              s.video_date = dt(1970, 1, 1);
              s.filename = "VID_20190512_101010.mp4";
            }),
       dt(2019, 5, 12, 10, 10, 10), "filename", "probable", "date encoded in filename",
       R"([{"source":"video","value":"1970-01-01T00:00:00","note":"rejected: outside plausible range"}])"});
  v.push_back(
      {"rejected exif and video with nothing else",
       with(exif(dt(2030, 1, 1), "DateTime"), [](auto& s) { s.video_date = dt(1904, 1, 1); }),
       std::nullopt, "unknown", "unknown", "no date signals available",
       R"([{"source":"exif","tag":"DateTime","value":"2030-01-01T00:00:00","note":"rejected: outside plausible range"},)"
       R"({"source":"video","value":"1904-01-01T00:00:00","note":"rejected: outside plausible range"}])"});

  // Filename
  v.push_back({"filename date 1.5 days after the floor",
               with(DateSignals{},
                    [](auto& s) {
                      s.filename = "20190512.jpg";
                      s.file_mtime = unix_of(dt(2019, 5, 10, 12));
                    }),
               dt(2019, 5, 12), "filename", "probable", "date encoded in filename", std::nullopt});
  v.push_back(
      {"filename date 2.5 days after the floor",
       with(DateSignals{},
            [](auto& s) {
              s.filename = "20190512.jpg";
              s.file_mtime = unix_of(dt(2019, 5, 9, 12));
            }),
       dt(2019, 5, 12), "filename", "uncertain", "date encoded in filename",
       R"([{"source":"mtime","value":"2019-05-09T12:00:00","disagreement_days":2,"note":"filename date is later than filesystem mtime"}])"});
  v.push_back({"filename date exactly two days after the floor",
               with(DateSignals{},
                    [](auto& s) {
                      s.filename = "20190512_120000.jpg";
                      s.file_mtime = unix_of(dt(2019, 5, 10, 12));
                    }),
               dt(2019, 5, 12, 12), "filename", "probable", "date encoded in filename",
               std::nullopt});
  v.push_back(
      {"filename date two days and a second after the floor",
       with(DateSignals{},
            [](auto& s) {
              s.filename = "20190512_120001.jpg";
              s.file_mtime = unix_of(dt(2019, 5, 10, 12));
            }),
       dt(2019, 5, 12, 12, 0, 1), "filename", "uncertain", "date encoded in filename",
       R"([{"source":"mtime","value":"2019-05-10T12:00:00","disagreement_days":2,"note":"filename date is later than filesystem mtime"}])"});
  v.push_back({"implausible filename date is dropped silently",
               with(DateSignals{}, [](auto& s) { s.filename = "2099-01-01.jpg"; }), std::nullopt,
               "unknown", "unknown", "no date signals available", std::nullopt});
  v.push_back({"filename date at the earliest plausible day",
               with(DateSignals{}, [](auto& s) { s.filename = "19900101.jpg"; }), dt(1990, 1, 1),
               "filename", "probable", "date encoded in filename", std::nullopt});

  // Modification time
  v.push_back(
      {"mtime 100 days old",
       with(DateSignals{}, [](auto& s) { s.file_mtime = unix_of(NOW - days{100}); }),
       NOW - days{100}, "file_modified", "uncertain",
       "fell back to file mtime (no EXIF, no video metadata, no filename date); mtime is only "
       "a few months old, could be copy time",
       std::nullopt});
  v.push_back({"mtime 180 days old",
               with(DateSignals{}, [](auto& s) { s.file_mtime = unix_of(NOW - days{180}); }),
               NOW - days{180}, "file_modified", "probable", FALLBACK, std::nullopt});
  v.push_back(
      {"mtime a second short of 180 days",
       with(DateSignals{}, [](auto& s) { s.file_mtime = unix_of(NOW - days{180} + seconds{1}); }),
       NOW - days{180} + seconds{1}, "file_modified", "uncertain",
       "fell back to file mtime (no EXIF, no video metadata, no filename date); mtime is only "
       "a few months old, could be copy time",
       std::nullopt});
  v.push_back(
      {"mtime 30 days old",
       with(DateSignals{}, [](auto& s) { s.file_mtime = unix_of(NOW - days{30}); }), NOW - days{30},
       "file_modified", "uncertain",
       "fell back to file mtime (no EXIF, no video metadata, no filename date); mtime is only "
       "a few months old, could be copy time",
       std::nullopt});
  v.push_back({"mtime 10 days old",
               with(DateSignals{}, [](auto& s) { s.file_mtime = unix_of(NOW - days{10}); }),
               std::nullopt, "unknown", "unknown",
               "file mtime is too recent to trust (likely copy/extract time)", std::nullopt});
  v.push_back({"ctime alone is never a capture date",
               with(DateSignals{}, [](auto& s) { s.file_ctime = unix_of(dt(2015, 1, 1, 12)); }),
               std::nullopt, "unknown", "unknown", "no date signals available", std::nullopt});
  v.push_back(
      {"folder hint agrees with an old mtime",
       with(DateSignals{},
            [](auto& s) {
              s.path = "/home/ann/Pictures/2012/2012-07 Holiday/x.jpg";
              s.filename = "x.jpg";
              s.file_mtime = unix_of(dt(2013, 3, 1, 12));
            }),
       dt(2013, 3, 1, 12), "file_modified", "probable",
       "fell back to file mtime (no EXIF, no video metadata, no filename date); folder hint "
       "(2012) agrees",
       std::nullopt});
  v.push_back({"folder hint two years off says nothing",
               with(DateSignals{},
                    [](auto& s) {
                      s.path = "C:\\Photos\\2011 Ski\\x.jpg";
                      s.file_mtime = unix_of(dt(2013, 3, 1, 12));
                    }),
               dt(2013, 3, 1, 12), "file_modified", "probable", FALLBACK, std::nullopt});
  v.push_back({"folder hint alone is never the date",
               with(DateSignals{},
                    [](auto& s) {
                      s.path = "/photos/2012/2012-07 Holiday/x.jpg";
                      s.filename = "x.jpg";
                    }),
               std::nullopt, "unknown", "unknown",
               "folder hint says 2012 but this is not used as authoritative", std::nullopt});
  v.push_back({"folder hint and a fresh mtime",
               with(DateSignals{},
                    [](auto& s) {
                      s.path = "/photos/2012/x.jpg";
                      s.file_mtime = unix_of(NOW - hours{1});
                    }),
               std::nullopt, "unknown", "unknown",
               "folder hint says 2012 but this is not used as authoritative; file mtime is too "
               "recent to trust (likely copy/extract time)",
               std::nullopt});
  return v;
}

TEST(DateResolver, DecisionTable) {
  for (const auto& c : decision_cases()) {
    SCOPED_TRACE(c.name);
    auto r = resolve_date(c.signals, NOW);
    EXPECT_EQ(r.taken_at_iso(),
              c.taken_at ? std::optional(iso_datetime(*c.taken_at)) : std::nullopt);
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(r.confidence, c.confidence);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.conflicts_json(), c.conflicts);
  }
}

TEST(DateResolver, FileTimesAreReadAsLocalWallClock) {
  // 2019-05-12 10:00:00 UTC, whatever zone this machine is in.
  const double t = 1557655200.25;
  std::time_t whole = 1557655200;
  std::tm tm{};
  ASSERT_TRUE(localtime_r(&whole, &tm));
  auto expected =
      dt(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 250000);
  DateSignals s;
  s.file_mtime = t;
  auto r = resolve_date(s, NOW);
  ASSERT_TRUE(r.taken_at);
  EXPECT_EQ(iso_datetime(*r.taken_at), iso_datetime(expected));
  EXPECT_EQ(r.source, "file_modified");
}

TEST(DateResolver, UnixConversion) {
  struct Case {
    double seconds;
    std::time_t whole;
    int micro;
  };
  for (const Case& c :
       {Case{0.0, 0, 0}, Case{-0.5, -1, 500000}, Case{1000000000.123456, 1000000000, 123456},
        Case{1557655200.9999996, 1557655201, 0}, Case{-86400.25, -86401, 750000}}) {
    SCOPED_TRACE(c.seconds);
    std::tm tm{};
    ASSERT_TRUE(localtime_r(&c.whole, &tm));
    auto got = local_datetime_from_unix(c.seconds);
    ASSERT_TRUE(got);
    EXPECT_EQ(iso_datetime(*got), iso_datetime(dt(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                                  tm.tm_hour, tm.tm_min, tm.tm_sec, c.micro)));
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 1e300, -1e300,
                     253402300799.0 + 3 * 86400, -62135596800.0 - 3 * 86400}) {
    EXPECT_FALSE(local_datetime_from_unix(bad)) << bad;
  }
  auto now = local_now();
  auto from_clock = local_datetime_from_unix(unix_now());
  ASSERT_TRUE(from_clock);
  EXPECT_LT(std::chrono::abs(*from_clock - now), seconds{2});
}

TEST(DateResolver, JudgesAgainstTheClockByDefault) {
  DateSignals s;
  s.file_mtime = unix_now() - 100 * 86400.0;
  auto r = resolve_date(s);
  EXPECT_EQ(r.source, "file_modified");
  EXPECT_EQ(r.confidence, "uncertain");
  EXPECT_EQ(r.taken_at, local_datetime_from_unix(*s.file_mtime));

  s.file_mtime = unix_now() - 10 * 86400.0;
  EXPECT_EQ(resolve_date(s).source, "unknown");

  DateSignals future;
  future.exif_date = local_now() + days{3};
  EXPECT_EQ(resolve_date(future).source, "unknown");
}

TEST(DateResolver, SignalsDeriveFilenameAndFolderDates) {
  DateSignals s;
  EXPECT_FALSE(s.filename_date());
  EXPECT_FALSE(s.folder_hint());
  s.filename = "IMG-20190512-WA0003.jpg";
  s.path = "/m/2018/trip/IMG-20190512-WA0003.jpg";
  EXPECT_EQ(s.filename_date(), dt(2019, 5, 12));
  EXPECT_EQ(s.folder_hint(), dt(2018, 1, 1));
}

TEST(DateResolver, ConflictJsonEscapesEveryNonAsciiCharacter) {
  DateSignals s =
      exif(dt(2000, 1, 1), std::string("Zeit\xc3\xa9 \xf0\x9f\x93\xb7 \x01\"\\\x7f\t\xff"));
  auto text = resolve_date(s, NOW).conflicts_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"([{"source":"exif","tag":"Zeit\u00e9 \ud83d\udcf7 \u0001\"\\\u007f\t\ufffd","value":"2000-01-01T00:00:00","note":")" +
          FACTORY_NOTE + R"("}])");
  for (unsigned char ch : *text) EXPECT_LT(ch, 0x80);
  auto parsed = json::parse(*text);
  EXPECT_EQ(parsed[0]["note"].get<std::string>(),
            "factory-default timestamp \xe2\x80\x94 camera clock was never set");
}

TEST(DateResolver, IsoTextAndCalendarChecks) {
  EXPECT_EQ(iso_datetime(dt(2019, 5, 12, 14, 30, 22)), "2019-05-12T14:30:22");
  EXPECT_EQ(iso_datetime(dt(2019, 5, 12, 14, 30, 22, 1)), "2019-05-12T14:30:22.000001");
  EXPECT_EQ(iso_datetime(dt(1, 1, 1)), "0001-01-01T00:00:00");
  EXPECT_EQ(iso_datetime(dt(9999, 12, 31, 23, 59, 59, 999999)), "9999-12-31T23:59:59.999999");
  EXPECT_EQ(iso_datetime(NaiveDateTime{} - microseconds{1}), "1969-12-31T23:59:59.999999");
  EXPECT_FALSE(make_naive_datetime(2019, 2, 29));
  EXPECT_FALSE(make_naive_datetime(2019, 4, 31));
  EXPECT_FALSE(make_naive_datetime(2019, 1, 1, 24));
  EXPECT_FALSE(make_naive_datetime(2019, 1, 1, 0, 60));
  EXPECT_FALSE(make_naive_datetime(2019, 1, 1, 0, 0, 0, 1000000));
  EXPECT_FALSE(make_naive_datetime(0, 1, 1));
  EXPECT_TRUE(make_naive_datetime(2020, 2, 29, 23, 59, 59, 999999));
}

// Whatever the caller hands in, an answer comes back, and it is a consistent one.
TEST(DateResolver, NeverThrowsOnHostileInput) {
  const std::vector<std::optional<NaiveDateTime>> dates{std::nullopt,
                                                        NaiveDateTime::min(),
                                                        NaiveDateTime::max(),
                                                        NaiveDateTime{},
                                                        dt(1, 1, 1),
                                                        dt(9999, 12, 31, 23, 59, 59, 999999),
                                                        EARLIEST_PLAUSIBLE - microseconds{1},
                                                        EARLIEST_PLAUSIBLE,
                                                        dt(2000, 1, 1),
                                                        NOW,
                                                        NOW + days{1},
                                                        NOW + days{1} + microseconds{1}};
  const std::vector<std::optional<double>> times{std::nullopt,
                                                 std::nan(""),
                                                 std::numeric_limits<double>::infinity(),
                                                 -std::numeric_limits<double>::infinity(),
                                                 1e308,
                                                 -1e308,
                                                 std::numeric_limits<double>::denorm_min(),
                                                 -1.0,
                                                 0.0,
                                                 631152000.0,
                                                 unix_of(NOW - days{400}),
                                                 unix_of(NOW),
                                                 9.3e18};
  const std::vector<std::string> names{"",
                                       ".",
                                       "..",
                                       std::string(1, '\0') + "20190512",
                                       std::string(10000, '9') + ".jpg",
                                       "\xff\xfe\xfd",
                                       "\xe2\x82",
                                       "IMG-99999999-WA1.jpg",
                                       "19900101",
                                       "21001231_235959.jpg",
                                       "2019-05-12T14:30:22"};
  const std::vector<std::optional<std::string>> tags{std::nullopt, "", "DateTime", "\xc0\xaf"};
  const std::vector<NaiveDateTime> clocks{NOW, NaiveDateTime::min(), NaiveDateTime::max(),
                                          EARLIEST_PLAUSIBLE};

  std::mt19937 rng(20240615);
  auto pick = [&](const auto& v) -> const auto& {
    return v[rng() % v.size()];
  };
  for (int i = 0; i < 3000; ++i) {
    DateSignals s;
    s.exif_date = pick(dates);
    s.exif_date_tag = pick(tags);
    s.gps_date = pick(dates);
    s.video_date = pick(dates);
    s.filename = pick(names);
    s.path = pick(names) + "/" + pick(names) + "\\" + pick(names);
    s.file_mtime = pick(times);
    s.file_ctime = pick(times);
    NaiveDateTime clock = pick(clocks);
    DateResolution r;
    ASSERT_NO_THROW(r = resolve_date(s, clock));
    EXPECT_EQ(r.taken_at.has_value(), r.source != "unknown");
    EXPECT_EQ(r.confidence == "unknown", r.source == "unknown");
    EXPECT_FALSE(r.reason.empty());
    std::optional<std::string> text;
    ASSERT_NO_THROW(text = r.conflicts_json());
    EXPECT_EQ(text.has_value(), !r.conflicts.empty());
    if (text) {
      EXPECT_NO_THROW(json::parse(*text));
    }
    ASSERT_NO_THROW(r.taken_at_iso());
  }
  DateSignals everything;
  everything.exif_date = NaiveDateTime::max();
  everything.gps_date = NOW;
  EXPECT_NO_THROW(resolve_date(everything));
}

}  // namespace
}  // namespace orvane::indexer
