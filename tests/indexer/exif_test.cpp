/*
 * Checks that metadata read from image bytes comes out with the right values, and that damaged
 * input yields fewer values instead of an exception. Most tests build an image in memory from a
 * list of tag entries, pass the bytes to extract_exif and compare the resulting optionals. Others
 * call the layers below directly: flatten_exif for the tag maps, read_exif_fields for the step
 * from maps to fields, and the date and number text helpers. The HEIC tests need decoder support
 * at run time and skip without it; one also runs external tools on files in a temporary directory.
 * Random damage comes from fixed seeds.
 */
#include "indexer/exif.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "indexer/capabilities.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

namespace orvane::indexer {
namespace {

using namespace std::chrono;
using orvane::testing::ExifEntry;
using orvane::testing::jpeg_with_exif;
using orvane::testing::write_bytes;
namespace stdfs = std::filesystem;

// Builds the expected time without any time zone; omitted parts are zero, so at(2018, 7, 1, 10) is
// 10:00:00. Nothing is range checked: a day past the end of its month rolls over, February 30 of
// 2019 becoming March 2. Pass real dates only, or the expectation silently shifts.
local_seconds at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return local_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

// Every metadata field absent (the size is checked separately).
void expect_no_metadata(const ExifData& e) {
  // Non-fatal checks, so one run reports each stray field instead of stopping at the first.
  EXPECT_FALSE(e.taken_at);
  EXPECT_FALSE(e.taken_at_source);
  EXPECT_FALSE(e.gps_taken_at);
  EXPECT_FALSE(e.camera_make);
  EXPECT_FALSE(e.camera_model);
  EXPECT_FALSE(e.focal_length);
  EXPECT_FALSE(e.aperture);
  EXPECT_FALSE(e.iso);
  EXPECT_FALSE(e.shutter_speed);
  EXPECT_FALSE(e.orientation);
  EXPECT_FALSE(e.latitude);
  EXPECT_FALSE(e.longitude);
  EXPECT_FALSE(e.altitude);
}

// The JPEG, HEIC and damage tests share this set, so a changed value must be followed through
// their expectations. The three dates differ on purpose: the result shows which tag was used. The
// make is padded to show trimming, and the S and W references make both coordinates negative: 52 +
// 30/60 + 0/3600 gives -52.5.
const std::vector<ExifEntry> FULL_CAMERA = {
    {"Exif.Image.Make", "  Canon  "},
    {"Exif.Image.Model", "Canon EOS 5D Mark IV"},
    {"Exif.Image.Orientation", "6"},
    {"Exif.Image.DateTime", "2019:05:13 09:00:00"},
    {"Exif.Photo.DateTimeOriginal", "2019:05:12 14:30:22"},
    {"Exif.Photo.DateTimeDigitized", "2019:05:12 14:30:23"},
    {"Exif.Photo.FocalLength", "50/1"},
    {"Exif.Photo.FNumber", "28/10"},
    {"Exif.Photo.ISOSpeedRatings", "400"},
    {"Exif.Photo.ExposureTime", "1/250"},
    {"Exif.GPSInfo.GPSLatitudeRef", "S"},
    {"Exif.GPSInfo.GPSLatitude", "52/1 30/1 0/1"},
    {"Exif.GPSInfo.GPSLongitudeRef", "W"},
    {"Exif.GPSInfo.GPSLongitude", "13/1 24/1 36/1"},
    {"Exif.GPSInfo.GPSAltitude", "1205/10"},
    {"Exif.GPSInfo.GPSDateStamp", "2019:05:12"},
    {"Exif.GPSInfo.GPSTimeStamp", "12/1 30/1 599/10"},
};

TEST(ExtractExif, ReadsEveryFieldOfACameraJpeg) {
  // Width and height differ so that swapped dimensions would be noticed.
  const ExifData e = extract_exif(jpeg_with_exif(FULL_CAMERA, 64, 48));
  // Stored size: orientation 6 does not swap it.
  EXPECT_EQ(e.width, 64);
  EXPECT_EQ(e.height, 48);
  // Comparing an optional with a plain value fails when the optional is empty, so these lines need
  // no separate presence check.
  EXPECT_EQ(e.taken_at, at(2019, 5, 12, 14, 30, 22));
  EXPECT_EQ(e.taken_at_source, "DateTimeOriginal");
  EXPECT_EQ(e.camera_make, "Canon");
  EXPECT_EQ(e.camera_model, "Canon EOS 5D Mark IV");
  EXPECT_EQ(e.orientation, 6);
  // A fatal check must come before each dereference, since reading an empty optional is undefined
  // behaviour.
  ASSERT_TRUE(e.focal_length);
  EXPECT_DOUBLE_EQ(*e.focal_length, 50.0);
  ASSERT_TRUE(e.aperture);
  EXPECT_DOUBLE_EQ(*e.aperture, 2.8);
  EXPECT_EQ(e.iso, 400);
  // The exposure is kept as text, not as a number: 1/250 becomes the decimal form of the quotient.
  EXPECT_EQ(e.shutter_speed, "0.004");
  ASSERT_TRUE(e.latitude && e.longitude && e.altitude);
  EXPECT_DOUBLE_EQ(*e.latitude, -52.5);
  // Degrees, minutes and seconds add up to 13 + 0.4 + 0.01 = 13.41, negated for W.
  // EXPECT_DOUBLE_EQ allows a few units in the last place, so the order of the additions does not
  // matter.
  EXPECT_DOUBLE_EQ(*e.longitude, -(13 + 24 / 60.0 + 36 / 3600.0));
  EXPECT_DOUBLE_EQ(*e.altitude, 120.5);
  // 59.9 seconds: the fraction is dropped.
  EXPECT_EQ(e.gps_taken_at, at(2019, 5, 12, 12, 30, 59));
}

// One set of date tags with the expected outcome. Time and source go together: when no tag parses,
// both are empty.
struct DateCase {
  const char* name;
  std::vector<ExifEntry> tags;
  std::optional<local_seconds> taken_at;
  std::optional<std::string> source;
};

// Keeps test listings readable: the case's name instead of its raw bytes.
void PrintTo(const DateCase& c, std::ostream* os) {
  *os << c.name;
}

// Holds no state of its own; it only hands each DateCase to the test body.
class CaptureDate : public ::testing::TestWithParam<DateCase> {};

// The order of preference is DateTimeOriginal, DateTimeDigitized, DateTime. A tag that is present
// but unusable does not end the search, it passes the turn to the next one. The source must name
// the tag that supplied the time, not the first one present.
TEST_P(CaptureDate, FirstTagThatParsesWins) {
  const ExifData e = extract_exif(jpeg_with_exif(GetParam().tags));
  EXPECT_EQ(e.taken_at, GetParam().taken_at);
  EXPECT_EQ(e.taken_at_source, GetParam().source);
}

// Strings holding a NUL are built with an explicit length, 19 characters plus the NUL, because a
// plain literal would be cut there and would then parse. A third member in an entry sets the
// stored type. The lambda at the end turns the case name into part of the test name, so names must
// be unique and use only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureDate,
    ::testing::Values(
        DateCase{"ZeroOriginalFallsToDateTime",
                 {{"Exif.Photo.DateTimeOriginal", "0000:00:00 00:00:00"},
                  {"Exif.Image.DateTime", "2018:07:01 10:00:00"}},
                 at(2018, 7, 1, 10),
                 "DateTime"},
        DateCase{"DigitizedBeforeDateTime",
                 {{"Exif.Photo.DateTimeDigitized", "2017:01:02 03:04:05"},
                  {"Exif.Image.DateTime", "2018:07:01 10:00:00"}},
                 at(2017, 1, 2, 3, 4, 5),
                 "DateTimeDigitized"},
        DateCase{"TrailingSpaceDoesNotParse",
                 {{"Exif.Photo.DateTimeOriginal", "2019:05:12 14:30:22 "},
                  {"Exif.Image.DateTime", "2018:07:01 10:00:00"}},
                 at(2018, 7, 1, 10),
                 "DateTime"},
        DateCase{"TrailingNulLeftInValueDoesNotParse",
                 {{"Exif.Photo.DateTimeOriginal", std::string("2019:05:12 14:30:22\0", 20)},
                  {"Exif.Photo.DateTimeDigitized", std::string("2019:05:12 14:30:22\0", 20)}},
                 std::nullopt,
                 std::nullopt},
        DateCase{"IsoFormAccepted",
                 {{"Exif.Photo.DateTimeOriginal", "2019-05-12T14:30:22"}},
                 at(2019, 5, 12, 14, 30, 22),
                 "DateTimeOriginal"},
        DateCase{"ByteStringSkipped",
                 // "2019:05:12 14:30:22" as UNDEFINED bytes instead of ASCII text.
                 {{"Exif.Photo.DateTimeOriginal",
                   "50 48 49 57 58 48 53 58 49 50 32 49 52 58 51 48 58 50 50", "Undefined"},
                  {"Exif.Image.DateTime", "2018:07:01 10:00:00"}},
                 at(2018, 7, 1, 10),
                 "DateTime"},
        DateCase{"ImpossibleDatesEverywhere",
                 {{"Exif.Photo.DateTimeOriginal", "2019:02:30 10:00:00"},
                  {"Exif.Photo.DateTimeDigitized", "2019:05:12 24:00:00"},
                  {"Exif.Image.DateTime", ""}},
                 std::nullopt,
                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseExifDatetime, WholeTextMustMatchEitherForm) {
  // The accepted forms are colons with white space before the time, and dashes with a T; mixing
  // the two fails. The year takes exactly four digits, while month, day and hour may have one.
  // Ranges are checked against the calendar, so February 29 passes in 2020 and fails in 2019, and
  // second 60 is refused. Text before or after the date, even one space or NUL, makes the whole
  // value fail.
  const std::vector<std::pair<std::string, std::optional<local_seconds>>> cases = {
      {"2019:05:12 14:30:22", at(2019, 5, 12, 14, 30, 22)},
      {"2019-05-12T14:30:22", at(2019, 5, 12, 14, 30, 22)},
      {"2019:5:3 4:05:06", at(2019, 5, 3, 4, 5, 6)},
      {"2019:05:12 \t 14:30:22", at(2019, 5, 12, 14, 30, 22)},
      {"2020:02:29 23:59:59", at(2020, 2, 29, 23, 59, 59)},
      {"2019:02:29 12:00:00", std::nullopt},
      {"2019:05:12 14:30:60", std::nullopt},
      {"2019:05:12 14:60:00", std::nullopt},
      {"2019:13:12 14:30:00", std::nullopt},
      {"2019:00:12 14:30:00", std::nullopt},
      {"0000:00:00 00:00:00", std::nullopt},
      {"19:05:12 14:30:22", std::nullopt},
      {"02019:05:12 14:30:22", std::nullopt},
      {"2019:05:12 14:30", std::nullopt},
      {"2019:05:12 14:30:22Z", std::nullopt},
      {" 2019:05:12 14:30:22", std::nullopt},
      {"2019:05:12T14:30:22", std::nullopt},
      {"2019-05-12 14:30:22", std::nullopt},
      {"2019:05:12 14:30:022", std::nullopt},
      {std::string("2019:05:12 14:30:22\0", 20), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_exif_datetime(text), want) << text;
}

TEST(ExtractExif, CameraTextIsTrimmed) {
  // An empty optional means the field is absent, which differs from a present but empty string.
  struct Case {
    std::string written;
    std::optional<std::string> read;
  };
  const std::vector<Case> cases = {
      {"  NIKON CORPORATION \t", "NIKON CORPORATION"},
      {"   ", ""},  // white space alone is empty text, not absent
      {"", std::nullopt},
      {std::string("Canon\0\0\0", 8), "Canon"},  // NUL padding of a fixed-width field
      {"Caf\xe9", "Caf\xc3\xa9"},                // Latin-1 read as such
      {"Caf\xc3\xa9", "Caf\xc3\xa9"},            // UTF-8 kept
  };
  for (const auto& c : cases) {
    // The same text goes into both tags, so make and model must follow the same trimming and
    // decoding rules.
    const ExifData e = extract_exif(
        jpeg_with_exif({{"Exif.Image.Make", c.written}, {"Exif.Image.Model", c.written}}));
    EXPECT_EQ(e.camera_make, c.read) << c.written;
    EXPECT_EQ(e.camera_model, c.read) << c.written;
  }
  // Here an EXIF block exists but lacks both tags, unlike the empty row above, where the tags are
  // written without text.
  const ExifData none = extract_exif(jpeg_with_exif({{"Exif.Image.Orientation", "1"}}));
  EXPECT_FALSE(none.camera_make);
  EXPECT_FALSE(none.camera_model);
}

TEST(ExtractExif, ZeroDenominatorsGiveNoValue) {
  // Each damaged value has a zero denominator. In the latitude and the GPS time only the middle
  // number is damaged, which shows that one bad part drops the whole value instead of counting as
  // zero. The longitude and the model are intact and must survive.
  const ExifData e = extract_exif(jpeg_with_exif({
      {"Exif.Photo.FocalLength", "50/0"},
      {"Exif.Photo.FNumber", "28/0"},
      {"Exif.Photo.ExposureTime", "1/0"},
      {"Exif.GPSInfo.GPSLatitudeRef", "N"},
      {"Exif.GPSInfo.GPSLatitude", "52/1 30/0 0/1"},
      {"Exif.GPSInfo.GPSLongitudeRef", "E"},
      {"Exif.GPSInfo.GPSLongitude", "13/1 24/1 36/1"},
      {"Exif.GPSInfo.GPSAltitude", "100/0"},
      {"Exif.GPSInfo.GPSDateStamp", "2019:05:12"},
      {"Exif.GPSInfo.GPSTimeStamp", "12/1 30/0 0/1"},
      {"Exif.Image.Model", "after the rationals"},
  }));
  EXPECT_FALSE(e.focal_length);
  EXPECT_FALSE(e.aperture);
  EXPECT_FALSE(e.shutter_speed);
  EXPECT_FALSE(e.latitude);
  EXPECT_FALSE(e.altitude);
  EXPECT_FALSE(e.gps_taken_at);
  // The damaged values spoil nothing else.
  ASSERT_TRUE(e.longitude);
  // A rough bound is enough here, as the exact conversion is checked with the full camera set.
  EXPECT_GT(*e.longitude, 13.0);
  EXPECT_EQ(e.camera_model, "after the rationals");
}

TEST(ExtractExif, ZeroFocalLengthAndApertureAreAbsent) {
  // These are valid fractions whose value is zero, unlike the zero denominators above. Zero means
  // "not known" for focal length and aperture, but is kept for altitude.
  const ExifData e = extract_exif(jpeg_with_exif({{"Exif.Photo.FocalLength", "0/1"},
                                                  {"Exif.Photo.FNumber", "0/10"},
                                                  {"Exif.GPSInfo.GPSAltitude", "0/1"}}));
  EXPECT_FALSE(e.focal_length);
  EXPECT_FALSE(e.aperture);
  ASSERT_TRUE(e.altitude);  // sea level is a real altitude
  EXPECT_EQ(*e.altitude, 0.0);
}

TEST(ExtractExif, IsoTakesTheFirstOfSeveral) {
  // The tag may hold a list or a single number; both must end up as one integer, here 200 from the
  // list and 64 from the single value.
  EXPECT_EQ(extract_exif(jpeg_with_exif({{"Exif.Photo.ISOSpeedRatings", "200 400 800"}})).iso, 200);
  EXPECT_EQ(extract_exif(jpeg_with_exif({{"Exif.Photo.ISOSpeedRatings", "64"}})).iso, 64);
}

TEST(ExtractExif, OrientationIsNotValidated) {
  // EXIF defines orientations 1 to 8, yet 9 comes through unchanged. Code that uses the field
  // cannot rely on the range.
  EXPECT_EQ(extract_exif(jpeg_with_exif({{"Exif.Image.Orientation", "9"}})).orientation, 9);
  EXPECT_EQ(extract_exif(jpeg_with_exif({{"Exif.Image.Orientation", "3"}})).orientation, 3);
}

TEST(ExtractExif, ShutterSpeedText) {
  // A fraction is divided and written as the shortest decimal text, so 10/40 gives 0.25 and whole
  // results keep a ".0". Unlike focal length and aperture, a zero exposure is kept, as "0.0". The
  // pair of plain integers checked after the loop is not divided: 1 and 125 give "1/125", not
  // "0.008".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1/250", "0.004"}, {"1/60", "0.016666666666666666"}, {"1/1", "1.0"},
      {"30/1", "30.0"},   {"1/16000", "6.25e-05"},          {"10/40", "0.25"},
      {"0/1", "0.0"},
  };
  for (const auto& [rational, text] : cases)
    EXPECT_EQ(extract_exif(jpeg_with_exif({{"Exif.Photo.ExposureTime", rational}})).shutter_speed,
              text)
        << rational;
  // Two plain integers are a bare numerator/denominator pair.
  EXPECT_EQ(
      extract_exif(jpeg_with_exif({{"Exif.Photo.ExposureTime", "1 125", "Long"}})).shutter_speed,
      "1/125");
}

TEST(ShortestRealText, MatchesTheRoundTripForm) {
  // The text has the fewest digits that still read back as the same double. Plain notation is used
  // from 0.0001 up to just below 1e16, exponent notation outside that, with at least two exponent
  // digits. Whole numbers in plain notation end in ".0". The literal 12345678901234567.0 has no
  // exact double; the nearest one ends in 8, hence the last digit in its text.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.004, "0.004"},
      {1.0 / 60, "0.016666666666666666"},
      {1.0, "1.0"},
      {30.0, "30.0"},
      {1.0 / 16000, "6.25e-05"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0.0"},
      {-0.5, "-0.5"},
      {123.456, "123.456"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1.5e-300, "1.5e-300"},
      {2.0 / 3, "0.6666666666666666"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(shortest_real_text(v), text);
    // Reading the text back proves that no precision is lost, independently of the expected
    // strings in the table.
    EXPECT_EQ(std::stod(shortest_real_text(v)), v) << text;
  }
}

TEST(ExtractExif, GpsReferencesAndShapes) {
  // The coordinates are judged separately: an empty optional for one says nothing about the other.
  struct Case {
    const char* name;
    std::vector<ExifEntry> tags;
    std::optional<double> latitude;
    std::optional<double> longitude;
  };
  // Only an upper case S or W negates; a lower case letter counts as present but leaves the value
  // positive. Without its reference a coordinate is dropped, while the other one stays. Exactly
  // three numbers are needed, so both two and four give no position. In the first case 2448/100 is
  // 24.48 seconds of arc.
  const std::vector<Case> cases = {
      {"NorthEast",
       {{"Exif.GPSInfo.GPSLatitudeRef", "N"},
        {"Exif.GPSInfo.GPSLatitude", "52/1 30/1 0/1"},
        {"Exif.GPSInfo.GPSLongitudeRef", "E"},
        {"Exif.GPSInfo.GPSLongitude", "4/1 53/1 2448/100"}},
       52.5,
       4 + 53 / 60.0 + 24.48 / 3600.0},
      {"LowerCaseIsNotSouth",
       {{"Exif.GPSInfo.GPSLatitudeRef", "s"},
        {"Exif.GPSInfo.GPSLatitude", "10/1 0/1 0/1"},
        {"Exif.GPSInfo.GPSLongitudeRef", "w"},
        {"Exif.GPSInfo.GPSLongitude", "20/1 0/1 0/1"}},
       10.0,
       20.0},
      {"MissingReference",
       {{"Exif.GPSInfo.GPSLatitude", "10/1 0/1 0/1"},
        {"Exif.GPSInfo.GPSLongitudeRef", "W"},
        {"Exif.GPSInfo.GPSLongitude", "20/1 30/1 0/1"}},
       std::nullopt,
       -20.5},
      {"TwoNumbersAreNoPosition",
       {{"Exif.GPSInfo.GPSLatitudeRef", "N"},
        {"Exif.GPSInfo.GPSLatitude", "10/1 30/1"},
        {"Exif.GPSInfo.GPSLongitudeRef", "E"},
        {"Exif.GPSInfo.GPSLongitude", "20/1 30/1 0/1 0/1"}},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const ExifData e = extract_exif(jpeg_with_exif(c.tags));
    EXPECT_EQ(e.latitude.has_value(), c.latitude.has_value()) << c.name;
    EXPECT_EQ(e.longitude.has_value(), c.longitude.has_value()) << c.name;
    // Presence was compared just above, so a mismatch is already reported; this guard only
    // prevents reading an empty optional.
    if (e.latitude && c.latitude) {
      EXPECT_DOUBLE_EQ(*e.latitude, *c.latitude) << c.name;
    }
    if (e.longitude && c.longitude) {
      EXPECT_DOUBLE_EQ(*e.longitude, *c.longitude) << c.name;
    }
  }
}

TEST(ExtractExif, GpsTime) {
  struct Case {
    std::vector<ExifEntry> tags;
    std::optional<local_seconds> want;
  };
  // A valid time shared by the date cases, so that only the date can make them fail. 599/10 is
  // 59.9 seconds, which is cut to 59 and not rounded up to the next minute.
  const ExifEntry time = {"Exif.GPSInfo.GPSTimeStamp", "14/1 30/1 599/10"};
  // Both tags are required, and each must have exactly three parts. The date must exist in the
  // calendar, and the years 1989 and 2101 fall outside the accepted range. Hour 24 and minute 60
  // are refused, not carried over into the next day or hour.
  const std::vector<Case> cases = {
      {{{"Exif.GPSInfo.GPSDateStamp", "2019:05:12"}, time}, at(2019, 5, 12, 14, 30, 59)},
      {{{"Exif.GPSInfo.GPSDateStamp", "2019:02:30"}, time}, std::nullopt},
      {{{"Exif.GPSInfo.GPSDateStamp", "1989:12:31"}, time}, std::nullopt},
      {{{"Exif.GPSInfo.GPSDateStamp", "2101:01:01"}, time}, std::nullopt},
      {{{"Exif.GPSInfo.GPSDateStamp", "2019:05"}, time}, std::nullopt},
      {{{"Exif.GPSInfo.GPSDateStamp", "2019:05:12:01"}, time}, std::nullopt},
      {{{"Exif.GPSInfo.GPSDateStamp", "2019:05:xx"}, time}, std::nullopt},
      {{{"Exif.GPSInfo.GPSDateStamp", ""}, time}, std::nullopt},
      {{time}, std::nullopt},
      {{{"Exif.GPSInfo.GPSDateStamp", "2019:05:12"}}, std::nullopt},
      {{{"Exif.GPSInfo.GPSDateStamp", "2019:05:12"}, {"Exif.GPSInfo.GPSTimeStamp", "24/1 0/1 0/1"}},
       std::nullopt},
      {{{"Exif.GPSInfo.GPSDateStamp", "2019:05:12"},
        {"Exif.GPSInfo.GPSTimeStamp", "23/1 60/1 0/1"}},
       std::nullopt},
      {{{"Exif.GPSInfo.GPSDateStamp", "2019:05:12"}, {"Exif.GPSInfo.GPSTimeStamp", "12/1 30/1"}},
       std::nullopt},
      // Plain numbers count as well as rationals.
      {{{"Exif.GPSInfo.GPSDateStamp", "2019:05:12"},
        {"Exif.GPSInfo.GPSTimeStamp", "1 2 3", "Short"}},
       at(2019, 5, 12, 1, 2, 3)},
      // Bytes instead of text: decoded as ASCII, the undecodable byte dropped.
      {{{"Exif.GPSInfo.GPSDateStamp", "50 48 50 48 58 48 49 58 48 50 255", "Undefined"}, time},
       at(2020, 1, 2, 14, 30, 59)},
  };
  // The cases have no names, so the index is printed to find the failing row.
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(extract_exif(jpeg_with_exif(cases[i].tags)).gps_taken_at, cases[i].want)
        << "case " << i;
}

TEST(ExtractExif, ImagesWithoutExifGiveOnlyTheSize) {
  // The dimensions do not depend on EXIF being there, so they must be set for each format while
  // all other fields stay empty.
  for (const std::string format : {".png", ".gif", ".webp", ".jpg"}) {
    const ExifData e = extract_exif(orvane::testing::make_image(format, 37, 21));
    EXPECT_EQ(e.width, 37) << format;
    EXPECT_EQ(e.height, 21) << format;
    expect_no_metadata(e);
  }
}

TEST(ExtractExif, PngCarriesExifToo) {
  // The tags are added to an already encoded PNG, so this covers finding the EXIF block in a
  // container other than JPEG.
  const std::string png = orvane::testing::with_exif(
      orvane::testing::make_image(".png", 30, 20),
      {{"Exif.Photo.DateTimeOriginal", "2015:08:09 10:11:12"}, {"Exif.Image.Make", "Pixel"}});
  const ExifData e = extract_exif(png);
  EXPECT_EQ(e.width, 30);
  EXPECT_EQ(e.taken_at, at(2015, 8, 9, 10, 11, 12));
  EXPECT_EQ(e.camera_make, "Pixel");
}

TEST(ExtractExif, BytesThatAreNoImageGiveNothing) {
  // The standard fixes the output of mt19937 for a given seed, so the same bytes are tested on
  // each run and platform.
  std::mt19937 rng(7);
  std::string random(4096, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  // Covers empty input, short text, noise and a run of zero bytes. Even the size must stay empty
  // when no image is recognised.
  for (const std::string& data :
       {std::string(), std::string("hello, not a photo"), random, std::string(1000, '\0')}) {
    const ExifData e = extract_exif(data);
    EXPECT_FALSE(e.width);
    EXPECT_FALSE(e.height);
    expect_no_metadata(e);
  }
}

TEST(ExtractExif, HeicReadsLikeJpeg) {
  // Support depends on the installed libvips, so it is asked at run time and the test is skipped,
  // not failed.
  if (!HEIF_SUPPORTED()) GTEST_SKIP() << "no HEIF decoding in this build of libvips";
  const std::string jpeg = jpeg_with_exif(FULL_CAMERA, 64, 64);
  const std::string heic = orvane::testing::convert_image(jpeg, ".heic");
  // An HEIF file starts with a 4-byte box size followed by "ftyp". Checking this first makes sure
  // the conversion really produced HEIF; otherwise the test could pass on another format.
  ASSERT_EQ(heic.substr(4, 4), "ftyp");
  const ExifData e = extract_exif(heic);
  EXPECT_EQ(e.width, 64);
  EXPECT_EQ(e.height, 64);
  EXPECT_EQ(e.taken_at, at(2019, 5, 12, 14, 30, 22));
  EXPECT_EQ(e.taken_at_source, "DateTimeOriginal");
  EXPECT_EQ(e.camera_make, "Canon");
  ASSERT_TRUE(e.latitude && e.longitude);
  EXPECT_DOUBLE_EQ(*e.latitude, -52.5);
  EXPECT_LT(*e.longitude, -13.0);
  EXPECT_EQ(e.gps_taken_at, at(2019, 5, 12, 12, 30, 59));
}

// HEIC files as the tools people use write them: libheif's encoder from a tagged JPEG, libvips,
// and a tagging tool that edits the EXIF of an existing HEIC. Each must yield its tags.
std::string run_tool(const std::vector<std::string>& argv) {
  // A missing tool is a test failure, not a skip. The empty return lets the caller carry on, and
  // the failure is already recorded.
  if (!find_executable(argv[0])) {
    ADD_FAILURE() << argv[0] << " is missing: run scripts/install-deps";
    return "";
  }
  // The time limit keeps a hanging tool from blocking the whole test run.
  ProcessResult r = run_process(argv, std::chrono::seconds(60));
  // The tool's error output is added to the message, since the exit code alone rarely tells what
  // went wrong.
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return r.out;
}

TEST(ExtractExif, HeicFromEveryWriterYieldsItsTags) {
  if (!HEIF_SUPPORTED()) GTEST_SKIP() << "no HEIF decoding in this build of libvips";
  orvane::testing::TempDir dir;
  const std::string jpeg = jpeg_with_exif(FULL_CAMERA, 64, 48);
  write_bytes(dir / "camera.jpg", jpeg);
  run_tool({"heif-enc", "-q", "60", (dir / "camera.jpg").string(), "-o",
            (dir / "heif-enc.heic").string()});
  write_bytes(dir / "vips.heic", orvane::testing::convert_image(jpeg, ".heic"));
  // A photo without any EXIF, then tagged by the tool.
  write_bytes(dir / "bare.jpg", orvane::testing::convert_image(jpeg_with_exif({}, 64, 48), ".jpg"));
  run_tool(
      {"heif-enc", "-q", "60", (dir / "bare.jpg").string(), "-o", (dir / "tagged.heic").string()});
  // The edit is made on a copy so that the file as first written is checked too. No GPS tag is set
  // here, so the edited files must show the new date and make but still the old latitude of -52.5.
  for (const char* name : {"heif-enc.heic", "vips.heic"}) {
    stdfs::copy_file(dir / name, dir / (std::string("edited-") + name));
    run_tool({"exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2021:03:04 05:06:07",
              "-Make=Apple", "-Model=iPhone 12", (dir / (std::string("edited-") + name)).string()});
  }
  // This file had no EXIF, so the tool has to create the block. The latitude is given as 48.5
  // degrees north and must read back as positive.
  run_tool({"exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2021:03:04 05:06:07",
            "-Make=Apple", "-Model=iPhone 12", "-GPSLatitude=48.5", "-GPSLatitudeRef=N",
            (dir / "tagged.heic").string()});

  // The latitude is dereferenced without a check in the loop below, so each case must supply one.
  struct Case {
    std::string file;
    local_seconds taken_at;
    std::string make;
    std::optional<double> latitude;
  };
  const std::vector<Case> cases{
      {"heif-enc.heic", at(2019, 5, 12, 14, 30, 22), "Canon", -52.5},
      {"vips.heic", at(2019, 5, 12, 14, 30, 22), "Canon", -52.5},
      {"edited-heif-enc.heic", at(2021, 3, 4, 5, 6, 7), "Apple", -52.5},
      {"edited-vips.heic", at(2021, 3, 4, 5, 6, 7), "Apple", -52.5},
      {"tagged.heic", at(2021, 3, 4, 5, 6, 7), "Apple", 48.5},
  };
  for (const auto& c : cases) {
    // Adds the file name to each failure in this round, including those from lines that print
    // nothing themselves.
    SCOPED_TRACE(c.file);
    const std::string bytes = orvane::read_file(dir / c.file);
    ASSERT_EQ(bytes.substr(4, 4), "ftyp");
    const ExifData e = extract_exif(bytes);
    EXPECT_EQ(e.width, 64);
    EXPECT_EQ(e.height, 48);
    EXPECT_EQ(e.taken_at, c.taken_at);
    EXPECT_EQ(e.taken_at_source, "DateTimeOriginal");
    EXPECT_EQ(e.camera_make, c.make);
    ASSERT_TRUE(e.latitude);
    EXPECT_DOUBLE_EQ(*e.latitude, *c.latitude);
  }
}

// The Exif item of a HEIF file: a 4-byte offset of the TIFF header, counted after those bytes.
TEST(ExtractExif, HeifExifItemOffsetIsHonouredAndRepaired) {
  if (!HEIF_SUPPORTED()) GTEST_SKIP() << "no HEIF decoding in this build of libvips";
  const std::string heic =
      orvane::testing::convert_image(jpeg_with_exif(FULL_CAMERA, 64, 48), ".heic");
  // The header is either big-endian (MM) or little-endian (II). Both patterns contain a NUL, so
  // their length is given explicitly.
  const size_t tiff = heic.find(std::string("MM\0*", 4)) != std::string::npos
                          ? heic.find(std::string("MM\0*", 4))
                          : heic.find(std::string("II*\0", 4));
  ASSERT_NE(tiff, std::string::npos);
  // The offset field takes the four bytes before the header, or before its prefix, so the header
  // cannot sit closer to the start than that.
  ASSERT_GE(tiff, 4u);
  // The offset field libvips wrote (0 or 6 for an "Exif\0\0" prefix) sits just before.
  for (std::uint32_t wrong : {0x7fffffffu, 3u}) {
    SCOPED_TRACE(wrong);
    std::string bad = heic;
    size_t field = tiff - 4;
    // With the 6-byte prefix present, the field ends where the prefix begins, so it starts 6 + 4 =
    // 10 bytes before the header.
    if (bad.compare(tiff - 6, 6, std::string("Exif\0\0", 6)) == 0) field = tiff - 10;
    // HEIF stores the field with the highest byte first: for 3 the loop writes 0, 0, 0, 3.
    for (int k = 0; k < 4; ++k) bad[field + k] = static_cast<char>((wrong >> (24 - 8 * k)) & 0xff);
    const ExifData e = extract_exif(bad);
    EXPECT_EQ(e.taken_at, at(2019, 5, 12, 14, 30, 22));
    EXPECT_EQ(e.camera_make, "Canon");
  }
}

TEST(FlattenExif, ExifDirectoryOverridesMainDirectory) {
  // DateTimeOriginal is written to both directories with different values, so the result shows
  // which one wins.
  const auto flat = flatten_exif(jpeg_with_exif({
      {"Exif.Image.DateTimeOriginal", "2001:01:01 01:01:01"},
      {"Exif.Photo.DateTimeOriginal", "2002:02:02 02:02:02"},
      {"Exif.Image.0x0fed", "42", "Short"},
      {"Exif.GPSInfo.GPSAltitude", "5/1"},
  }));
  ASSERT_TRUE(flat);
  EXPECT_EQ(std::get<std::string>(flat->tags.at("DateTimeOriginal")), "2002:02:02 02:02:02");
  // Unknown tags are kept under their number.
  ASSERT_TRUE(flat->tags.count(std::to_string(0x0fed)));
  // Even a single integer is held as a vector. std::get throws if the variant holds another type,
  // so this line checks the type as well.
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(flat->tags.at(std::to_string(0x0fed))),
            std::vector<std::int64_t>{42});
  // The GPS directory is nested, not merged.
  ASSERT_TRUE(flat->gps);
  EXPECT_TRUE(flat->gps->count("GPSAltitude"));
  EXPECT_FALSE(flat->tags.count("GPSAltitude"));
  // Once the directory has been read, its pointer must not remain among the ordinary tags. The
  // next test shows the opposite case.
  EXPECT_FALSE(flat->tags.count("GPSInfo"));

  // Without an EXIF block the result is empty, not a pair of empty maps.
  EXPECT_FALSE(flatten_exif(orvane::testing::make_image(".jpg")));
}

TEST(ExtractExif, UnreadableGpsDirectoryKeepsEverythingBefore) {
  const std::string jpeg = jpeg_with_exif({
      {"Exif.Photo.DateTimeOriginal", "2019:05:12 14:30:22"},
      {"Exif.Image.Make", "Canon"},
      {"Exif.Photo.ExposureTime", "1/60"},
      {"Exif.GPSInfo.GPSLatitudeRef", "N"},
      {"Exif.GPSInfo.GPSLatitude", "52/1 30/1 0/1"},
  });
  // Aim the GPS pointer far past the end: the directory cannot be read, the pointer stays.
  const std::string broken = orvane::testing::with_ifd0_value(jpeg, 0x8825, 0x7ffffff0);
  const auto flat = flatten_exif(broken);
  ASSERT_TRUE(flat);
  // The nested map is absent, but flattening still succeeds and keeps the tags of the other
  // directories.
  EXPECT_FALSE(flat->gps);
  const ExifData e = extract_exif(broken);
  EXPECT_EQ(e.width, 64);
  EXPECT_EQ(e.taken_at, at(2019, 5, 12, 14, 30, 22));
  EXPECT_EQ(e.camera_make, "Canon");
  EXPECT_EQ(e.shutter_speed, "0.016666666666666666");
  EXPECT_FALSE(e.latitude);
}

TEST(ReadExifFields, BarePointerEndsBeforeGpsWhileEarlierFieldsStay) {
  // Filled by hand to test the reader without any image. A plain integer under GPSInfo, with the
  // nested map unset, is the state left by a GPS directory that cannot be read.
  FlatExif flat;
  flat.tags["DateTime"] = std::string("2010:10:10 10:10:10");
  flat.tags["Model"] = std::string(" X100 ");
  flat.tags["FNumber"] = std::vector<ExifRational>{{56, 10}};
  flat.tags["GPSInfo"] = std::vector<std::int64_t>{1234};
  ExifData e;
  // Fills the passed object field by field, so what was set before the GPS step remains when that
  // step finds nothing usable.
  read_exif_fields(flat, e);
  EXPECT_EQ(e.taken_at, at(2010, 10, 10, 10, 10, 10));
  EXPECT_EQ(e.taken_at_source, "DateTime");
  EXPECT_EQ(e.camera_model, "X100");
  ASSERT_TRUE(e.aperture);
  EXPECT_DOUBLE_EQ(*e.aperture, 5.6);
  EXPECT_FALSE(e.latitude);
  EXPECT_FALSE(e.gps_taken_at);
}

TEST(ExtractExif, CorruptExifBlockNeverEscapes) {
  const std::string jpeg = jpeg_with_exif(FULL_CAMERA);
  const auto tiff = orvane::testing::exif_tiff_offset(jpeg);
  ASSERT_TRUE(tiff);
  // A fixed seed means that the round number in a failure message is enough to repeat the same
  // damage.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 150; ++round) {
    std::string bad = jpeg;
    // Scramble a handful of bytes inside the TIFF structure (header, directories, values).
    const int flips = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < flips; ++k) {
      // Damage stays within 400 bytes from the TIFF header. The check below skips positions past
      // the end of the file. Inside this loop the name hides the date helper at().
      const size_t at = *tiff + rng() % 400;
      if (at < bad.size()) bad[at] = static_cast<char>(rng());
    }
    // Declared outside the assertion because the macro runs its statement in a scope of its own,
    // and the result is needed afterwards.
    ExifData e;
    ASSERT_NO_THROW(e = extract_exif(bad)) << "round " << round;
    // The JPEG frame itself is intact, so the size is always known.
    EXPECT_EQ(e.width, 64) << "round " << round;
    EXPECT_EQ(e.height, 48) << "round " << round;
  }
}

TEST(ExtractExif, TruncatedAndGarbledFilesNeverEscape) {
  const std::string jpeg = jpeg_with_exif(FULL_CAMERA);
  // Steps grow with the length: every length up to 8 is tried, then 10, 12 and so on in wider
  // steps. The headers at the start are thus cut at many places without testing each possible
  // length.
  for (size_t len = 0; len < jpeg.size(); len += 1 + len / 8) {
    ASSERT_NO_THROW(extract_exif(jpeg.substr(0, len))) << len;
  }
  std::mt19937 rng(99);
  for (int round = 0; round < 100; ++round) {
    std::string bad = jpeg;
    // Bytes are changed anywhere, including the frame header, so nothing can be said about the
    // result; only the absence of exceptions is checked.
    for (int k = 0; k < 20; ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
    ASSERT_NO_THROW(extract_exif(bad)) << round;
  }
}

TEST(ExtractExif, DamagedHeicNeverEscapes) {
  if (!HEIF_SUPPORTED()) GTEST_SKIP() << "no HEIF decoding in this build of libvips";
  const std::string heic =
      orvane::testing::convert_image(jpeg_with_exif(FULL_CAMERA, 64, 64), ".heic");
  std::mt19937 rng(4242);
  // The environment variable replaces the default of 120 rounds, so a longer run needs no rebuild.
  const int rounds =
      std::getenv("ORVANE_FUZZ_ROUNDS") ? std::atoi(std::getenv("ORVANE_FUZZ_ROUNDS")) : 120;
  for (int round = 0; round < rounds; ++round) {
    std::string bad = heic;
    // Box headers and the EXIF item sit in the first few hundred bytes and near the end.
    for (int k = 0; k < 4; ++k) {
      // About half of the changes go to the first 1024 bytes, or to the whole file if it is
      // shorter, and the rest anywhere.
      const size_t at = rng() % 2 ? rng() % std::min<size_t>(bad.size(), 1024) : rng() % bad.size();
      bad[at] = static_cast<char>(rng());
    }
    // Every third round also cuts the file. The remainder is at most size - 1, so at least one
    // byte is lost, and the result may be empty.
    if (round % 3 == 0) bad.resize(rng() % bad.size());
    ASSERT_NO_THROW(extract_exif(bad)) << round;
  }
}

TEST(ExtractExif, ThreadsShareNothing) {
  const std::string jpeg = jpeg_with_exif(FULL_CAMERA);
  std::vector<std::string> files{jpeg};
  // HEIC goes through libheif, whose first use may be on several threads at once.
  if (HEIF_SUPPORTED()) files.push_back(orvane::testing::convert_image(jpeg, ".heic"));
  for (const auto& file : files) {
    // The reference comes from the JPEG even when the threads read the HEIC, so both formats must
    // agree. It also leaves the first extraction from the HEIC in this test to the threads.
    const ExifData want = extract_exif(jpeg);
    // Without this check, a reader that returned nothing at all would match itself and pass.
    ASSERT_TRUE(want.taken_at);
    std::vector<std::thread> threads;
    // Each thread writes only its own element, and the vector is not resized while they run, so no
    // lock is needed.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t) {
      // The index is captured by value because the loop goes on changing it. Everything else is
      // captured by reference and outlives the threads, as they are joined below.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          const ExifData got = extract_exif(file);
          if (got.taken_at != want.taken_at || got.latitude != want.latitude ||
              got.shutter_speed != want.shutter_speed || got.width != want.width)
            ++mismatches[t];
        }
      });
    }
    // Joining must come before the counts are read; it makes the threads' writes visible here.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  }
}

}  // namespace
}  // namespace orvane::indexer
