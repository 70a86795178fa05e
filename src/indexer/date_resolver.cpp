/*
 * Picks one capture date for a photo or video from signals that may contradict each other, and
 * records how far it can be believed. resolve_date walks from the strongest source to the weakest
 * (GPS, EXIF, video container, file name, modification time), and the first plausible one ends the
 * walk. Disagreeing signals are kept as conflicts and in some branches lower the confidence; only
 * an EXIF date later than an old file time is replaced. Times are local values without a zone,
 * counted in microseconds. The folder parser supplies a hint that never sets the date.
 */
#include "indexer/date_resolver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "base/json.h"
#include "base/time.h"
#include "indexer/pcre_regex.h"

namespace orvane::indexer {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::seconds;

namespace {

constexpr std::int64_t US_PER_SECOND = 1'000'000;
constexpr std::int64_t US_PER_DAY = 86'400 * US_PER_SECOND;
// GPS and EXIF further apart than this means the camera clock was off.
constexpr std::int64_t GPS_DRIFT_US = 12 * 3600 * US_PER_SECOND;
// A filename date carries no time of day, so it gets one more day of grace than other signals.
constexpr std::int64_t FILENAME_GRACE_US = 2LL * CONFLICT_GRACE_SECONDS * US_PER_SECOND;
constexpr std::int64_t GRACE_US = CONFLICT_GRACE_SECONDS * US_PER_SECOND;
constexpr std::int64_t STRONG_DISAGREEMENT_US = STRONG_DISAGREEMENT_DAYS * US_PER_DAY;
// A modification time younger than this may well be the time the file was copied.
constexpr std::int64_t COPY_TIME_SUSPECT_DAYS = 180;

const char* const NOTE_FACTORY = "factory-default timestamp \u2014 camera clock was never set";
const char* const NOTE_REJECTED = "rejected: outside plausible range";

std::int64_t us_of(NaiveDateTime t) {
  return t.time_since_epoch().count();
}

// b - a in microseconds, saturated: callers may hand in any date at all.
std::int64_t diff_us(NaiveDateTime a, NaiveDateTime b) {
  // The difference of two 64-bit counts can need 65 bits, so it is taken in 128 and then clamped.
  __int128 d = static_cast<__int128>(us_of(b)) - us_of(a);
  if (d > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (d < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::int64_t abs_diff_us(NaiveDateTime a, NaiveDateTime b) {
  // The smallest 64-bit value has no positive counterpart, so negating it would overflow; it is
  // mapped to the largest instead.
  std::int64_t d = diff_us(a, b);
  return d == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                       : std::llabs(d);
}

// Whole days of a non-negative span, fractions dropped.
std::int64_t whole_days(std::int64_t us) {
  return us / US_PER_DAY;
}

// Days since 1970-01-01 to year, month, day (proleptic Gregorian), for any day count.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula. For 1970-01-01, z becomes 719468, era 4, doe 135080, yoe 369, doy
  // 306 and mp 10, which gives day 1, month 1 and year 369 + 1600 + 1 = 1970.
  z += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative counts are
  // shifted first to round down: -1 belongs to era -1, not 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, hence the added one.
  y = yoe + era * 400 + (m <= 2);
}

int year_of(NaiveDateTime t) {
  // Rounds down rather than toward zero, so an afternoon before 1970 stays on its own day.
  auto ymd = std::chrono::year_month_day{std::chrono::floor<days>(t)};
  return static_cast<int>(ymd.year());
}

NaiveDateTime from_tm(const std::tm& tm, std::int64_t micro) {
  auto day = std::chrono::local_days{std::chrono::year{tm.tm_year + 1900} /
                                     static_cast<unsigned>(tm.tm_mon + 1) /
                                     static_cast<unsigned>(tm.tm_mday)};
  // A leap second may arrive as 60; it is held at 59 so the time stays within its minute.
  return NaiveDateTime{day} + hours{tm.tm_hour} + std::chrono::minutes{tm.tm_min} +
         seconds{std::min(tm.tm_sec, 59)} + microseconds{micro};
}

// Accepts up to one day ahead of now, which leaves room for a clock or time zone running ahead of
// this one. An absent date is never plausible.
bool plausible(const std::optional<NaiveDateTime>& t, NaiveDateTime now) {
  return t && *t >= EARLIEST_PLAUSIBLE && *t <= now + days{1};
}

bool factory_default(NaiveDateTime t) {
  // The fraction is dropped before the lookup, so a default stamp with sub-second digits still
  // matches.
  auto s = std::chrono::floor<seconds>(t);
  return std::find(FACTORY_DEFAULTS.begin(), FACTORY_DEFAULTS.end(), s) != FACTORY_DEFAULTS.end();
}

// Stricter than plausible(): nothing in the future passes, and the time must be at least
// MTIME_FRESH_GRACE_DAYS whole days old. A younger file time may only tell when the file was
// copied.
bool well_past(const std::optional<NaiveDateTime>& t, NaiveDateTime now) {
  return t && *t >= EARLIEST_PLAUSIBLE && *t <= now &&
         whole_days(diff_us(*t, now)) >= MTIME_FRESH_GRACE_DAYS;
}

std::optional<NaiveDateTime> file_time(const std::optional<double>& seconds_since_epoch) {
  if (!seconds_since_epoch) return std::nullopt;
  return local_datetime_from_unix(*seconds_since_epoch);
}

// The earliest usable file time: the upper bound of any capture date.
std::optional<NaiveDateTime> file_time_floor(const DateSignals& s, NaiveDateTime now) {
  std::optional<NaiveDateTime> floor;
  // Taking the earlier of the two helps with copies: a modification time of 2019 kept beside a
  // change time of 2024 gives 2019. Implausible times are skipped, so one bad value does not hide
  // the other.
  for (const auto& raw : {s.file_mtime, s.file_ctime}) {
    auto t = file_time(raw);
    if (!t || *t > now + days{1} || *t < EARLIEST_PLAUSIBLE) continue;
    if (!floor || *t < *floor) floor = t;
  }
  return floor;
}

// `a` later than `b` by more than `grace_us`.
bool later_than(NaiveDateTime a, NaiveDateTime b, std::int64_t grace_us) {
  return diff_us(b, a) > grace_us;
}

double round_one_decimal(double v) {
  // printf rounds the exact binary value, half to even, as Python's round(v, 1) does.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return std::strtod(buf, nullptr);
}

std::string join_reasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const auto& r : reasons) {
    if (!out.empty()) out += "; ";
    out += r;
  }
  return out;
}

// Only EXIF conflicts carry the tag the date came from; plain_conflict serves the other sources.
DateConflict exif_conflict(const DateSignals& s, NaiveDateTime value) {
  DateConflict c;
  c.source = "exif";
  c.tag = s.exif_date_tag;
  c.value = value;
  return c;
}

DateConflict plain_conflict(const char* source, NaiveDateTime value) {
  DateConflict c;
  c.source = source;
  c.value = value;
  return c;
}

// Expects ASCII digits only and does not check. The patterns pass two or four of them, far from
// overflowing an int.
int parse_digits(std::string_view digits) {
  int v = 0;
  for (char ch : digits) v = v * 10 + (ch - '0');
  return v;
}

// The narrow year range weeds out digit runs that merely look like dates. The calendar check then
// refuses days such as 30 February.
bool valid_ymd(int y, int m, int d) {
  if (y < 1990 || y > 2100 || m < 1 || m > 12 || d < 1 || d > 31) return false;
  return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month(m),
                                     std::chrono::day(d)}
      .ok();
}

bool valid_hms(int h, int mi, int s) {
  return h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && s >= 0 && s <= 59;
}

// Every file-name pattern: the groups give year, month, day (or day, month, year) and maybe
// hour, minute, second.
enum class Order { YMD, DMY };
// The regex is held by reference, so it must outlive the table; in filename_patterns both are
// statics.
struct FilenamePattern {
  const PcreRegex& regex;
  Order order;
  bool has_time;
};

// The order matters, since the first pattern whose match is also a valid date wins. The one with a
// time comes before the plain dates, or the time of day would be lost. The statics are compiled
// once, on first use.
const std::array<FilenamePattern, 5>& filename_patterns() {
  // Messenger exports: IMG-20190512-WA0003.
  static const PcreRegex messenger(R"((?:^|[^0-9])(\d{4})(\d{2})(\d{2})-WA\d+)",
                                   PcreRegex::CASELESS);
  // Date and time: 20190512_143022, 2019-05-12 14-30-22, signal-2019-05-12-14-30-22.
  static const PcreRegex date_time(
      R"((\d{4})[-_]?(\d{2})[-_]?(\d{2})[_\sT-]+(\d{2})[-.:]?(\d{2})[-.:]?(\d{2}))");
  static const PcreRegex iso_date(R"((\d{4})-(\d{2})-(\d{2})(?!\d))");
  // The digit run must be exactly eight long, so a longer serial number or millisecond timestamp
  // is not cut into a date.
  static const PcreRegex compact_date(R"((?<!\d)(\d{4})(\d{2})(\d{2})(?!\d))");
  // Looks only at the start of the name. "12052019" is first read by the pattern above as year
  // 1205, month 20, which is refused, and then here as 12 May 2019.
  static const PcreRegex day_month_year(R"((\d{2})(\d{2})(\d{4}))", PcreRegex::ANCHORED);
  static const std::array<FilenamePattern, 5> patterns{{{messenger, Order::YMD, false},
                                                        {date_time, Order::YMD, true},
                                                        {iso_date, Order::YMD, false},
                                                        {compact_date, Order::YMD, false},
                                                        {day_month_year, Order::DMY, false}}};
  return patterns;
}

// `\b` after a digit, with letters and digits of every script counting as word characters.
#define ORVANE_WORD_END R"((?![\p{L}\p{N}_]))"

// "2019-05 Rome" and "2019-05-12" both match as May 2019, but "2019-055" does not, because a digit
// follows.
const PcreRegex& folder_month_pattern() {
  static const PcreRegex re(R"(^(\d{4})-(\d{2}))" ORVANE_WORD_END);
  return re;
}

// In a range such as "2018-2019" the first year is the one captured. "20190512" and "2019_trip" do
// not match, since a digit or an underscore follows the year.
const PcreRegex& folder_year_pattern() {
  static const PcreRegex re(R"(^(\d{4})(?:-\d{4})?)" ORVANE_WORD_END);
  return re;
}

#undef ORVANE_WORD_END

}  // namespace

std::optional<NaiveDateTime> make_naive_datetime(int year, int month, int day, int hour, int minute,
                                                 int second, int microsecond) {
  // Ranges are checked before the calendar types are built: those hold month and day in small
  // fields, where a large number need not survive as given. Years 1 to 9999 are allowed here,
  // wider than what file names may claim.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31)
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month(month),
                                  std::chrono::day(day)};
  if (!ymd.ok() || !valid_hms(hour, minute, second) || microsecond < 0 || microsecond > 999'999)
    return std::nullopt;
  return NaiveDateTime{std::chrono::local_days{ymd}} + hours{hour} + std::chrono::minutes{minute} +
         seconds{second} + microseconds{microsecond};
}

std::string iso_datetime(NaiveDateTime t) {
  std::int64_t us = us_of(t);
  std::int64_t day = us / US_PER_DAY;
  std::int64_t rem = us % US_PER_DAY;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. One
  // microsecond before the epoch gives day 0 and remainder -1, corrected to day -1 and
  // 86399999999, which prints as 1969-12-31T23:59:59.999999.
  if (rem < 0) {
    rem += US_PER_DAY;
    day -= 1;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(day, y, m, d);
  std::int64_t secs = rem / US_PER_SECOND;
  std::int64_t micro = rem % US_PER_SECOND;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<long long>(y), m, d, static_cast<long long>(secs / 3600),
                        static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  // The fraction is written only when it is not zero, and then with six digits, so the text has
  // two possible lengths.
  if (micro != 0) std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(micro));
  return buf;
}

std::optional<NaiveDateTime> local_datetime_from_unix(double unix_seconds) {
  // Beyond these, no time zone brings the value back into years 1 to 9999.
  if (!std::isfinite(unix_seconds) || unix_seconds < -62135596800.0 - 2 * 86400.0 ||
      unix_seconds > 253402300799.0 + 2 * 86400.0)
    return std::nullopt;
  double whole = 0;
  // The fraction keeps the sign of the input, so -0.25 splits into 0 and -0.25 and needs the
  // borrow below: second -1 plus 750000 microseconds.
  double frac = std::modf(unix_seconds, &whole);
  double micro = std::nearbyint(frac * 1e6);  // the default rounding mode: half to even
  // Rounding can reach a full second: 1.9999999 gives 1000000 microseconds, which must carry to
  // second 2 with none left.
  if (micro >= 1e6) {
    micro -= 1e6;
    whole += 1;
  } else if (micro < 0) {
    micro += 1e6;
    whole -= 1;
  }
  std::time_t t = static_cast<std::time_t>(whole);
  std::tm tm{};
  if (!local_tm(t, tm)) return std::nullopt;
  // The limit is tested again after conversion, because the zone offset can push a value near the
  // edge over it.
  if (tm.tm_year + 1900 < 1 || tm.tm_year + 1900 > 9999) return std::nullopt;
  return from_tm(tm, static_cast<std::int64_t>(micro));
}

NaiveDateTime local_now() {
  auto us =
      std::chrono::duration_cast<microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::time_t t = static_cast<std::time_t>(us / US_PER_SECOND);
  std::int64_t micro = us % US_PER_SECOND;
  std::tm tm{};
  local_tm(t, tm);
  return from_tm(tm, micro);
}

// Reads a date from the name without its extension, trying the patterns in table order. A match
// that fails the range checks does not end the search; the next pattern gets its turn.
std::optional<NaiveDateTime> date_from_filename(std::string_view filename) {
  auto dot = filename.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? filename : filename.substr(0, dot);
  for (const auto& p : filename_patterns()) {
    // Only the leftmost match of each pattern counts; a later one is never looked for.
    auto m = p.regex.find(stem);
    if (!m.found) continue;
    int y, mo, d;
    if (p.order == Order::YMD) {
      y = parse_digits(m.group[1]);
      mo = parse_digits(m.group[2]);
      d = parse_digits(m.group[3]);
    } else {
      d = parse_digits(m.group[1]);
      mo = parse_digits(m.group[2]);
      y = parse_digits(m.group[3]);
    }
    if (!valid_ymd(y, mo, d)) continue;
    if (!p.has_time) return make_naive_datetime(y, mo, d);
    int h = parse_digits(m.group[4]), mi = parse_digits(m.group[5]), s = parse_digits(m.group[6]);
    // A bad time discards this match, not the date: "20190512_993022" fails on hour 99, and the
    // compact date pattern then yields 2019-05-12 at midnight.
    if (!valid_hms(h, mi, s)) continue;
    return make_naive_datetime(y, mo, d, h, mi, s);
  }
  return std::nullopt;
}

// Splits on both kinds of slash and returns the first part that fits, so the outermost folder
// wins: "2019/2020-05/a.jpg" gives 2019-01-01. The last part, the file name, is tested as well.
// Unknown months and days become 1.
std::optional<NaiveDateTime> date_from_path(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (auto m = folder_month_pattern().find(part); m.found) {
      int y = parse_digits(m.group[1]), mo = parse_digits(m.group[2]);
      if (y >= 1990 && y <= 2100 && mo >= 1 && mo <= 12) return make_naive_datetime(y, mo, 1);
    }
    // Also catches a month that failed its range: "2019-13" still counts as the year 2019.
    if (auto m = folder_year_pattern().find(part); m.found) {
      int y = parse_digits(m.group[1]);
      if (y >= 1990 && y <= 2100) return make_naive_datetime(y, 1, 1);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<NaiveDateTime> DateSignals::filename_date() const {
  if (filename.empty()) return std::nullopt;
  return date_from_filename(filename);
}

std::optional<NaiveDateTime> DateSignals::folder_hint() const {
  if (path.empty()) return std::nullopt;
  return date_from_path(path);
}

std::optional<std::string> DateResolution::taken_at_iso() const {
  if (!taken_at) return std::nullopt;
  return iso_datetime(*taken_at);
}

// Absent rather than an empty list when nothing disagreed. Optional fields are left out when
// unset.
std::optional<std::string> DateResolution::conflicts_json() const {
  if (conflicts.empty()) return std::nullopt;
  ojson list = ojson::array();
  for (const auto& c : conflicts) {
    ojson entry = ojson::object();
    entry["source"] = c.source;
    // An EXIF entry has the tag key even when the tag is unknown, as null; entries from other
    // sources lack the key.
    if (c.source == "exif") entry["tag"] = c.tag ? ojson(*c.tag) : ojson(nullptr);
    entry["value"] = iso_datetime(c.value);
    if (c.disagreement_h) entry["disagreement_h"] = round_one_decimal(*c.disagreement_h);
    if (c.disagreement_days) entry["disagreement_days"] = *c.disagreement_days;
    if (c.note) entry["note"] = *c.note;
    list.push_back(std::move(entry));
  }
  // A tag that is not valid UTF-8 is written with replacement characters rather than failing.
  return list.dump(-1, ' ', true, ojson::error_handler_t::replace);
}

// Uses the current local time. The overload below takes the clock as an argument, so its
// plausibility and age checks can be repeated for a chosen moment.
DateResolution resolve_date(const DateSignals& signals) {
  return resolve_date(signals, local_now());
}

DateResolution resolve_date(const DateSignals& s, NaiveDateTime now) {
  // Keeps "now + 1 day" and every span below far from overflow, whatever clock is handed in.
  now = std::clamp(now, date_detail::at(1, 1, 1, 0), date_detail::at(9999, 12, 31, 0));
  DateResolution r;
  std::vector<std::string> reasons;
  // Ends each branch: joins the reasons and moves the result out, so it may run only once and
  // nothing may touch r afterwards.
  auto finish = [&]() -> DateResolution {
    r.reason = join_reasons(reasons);
    return std::move(r);
  };

  // Both are worked out once and shared by the branches. Either may be absent, and the checks that
  // use it are then skipped.
  const auto floor = file_time_floor(s, now);
  const auto fn_date = s.filename_date();

  // The filename check shared by the EXIF and video winners.
  auto check_filename = [&](NaiveDateTime winner, const char* note) {
    // Records a file name date that is too far from the winner in either direction, without
    // replacing the winner. Confidence drops only from certain to probable; an uncertain result
    // stays uncertain.
    if (!fn_date) return;
    std::int64_t gap = abs_diff_us(*fn_date, winner);
    if (gap <= STRONG_DISAGREEMENT_US) return;
    DateConflict c = plain_conflict("filename", *fn_date);
    c.disagreement_days = whole_days(gap);
    if (note) c.note = note;
    r.conflicts.push_back(std::move(c));
    if (r.confidence == "certain") r.confidence = "probable";
  };

  // 1. GPS: satellite time is never wrong, whatever else disagrees.
  if (plausible(s.gps_date, now)) {
    const NaiveDateTime winner = *s.gps_date;
    r.taken_at = winner;
    r.source = "gps";
    r.confidence = "certain";
    reasons.emplace_back("GPS satellite timestamp");
    if (s.exif_date) {
      std::int64_t gap = abs_diff_us(*s.exif_date, winner);
      // The gap counts in either direction, and exactly twelve hours is still accepted. A gap of
      // 15 h 30 min is recorded as 15.5.
      if (gap > GPS_DRIFT_US) {
        DateConflict c = exif_conflict(s, *s.exif_date);
        c.disagreement_h = round_one_decimal(static_cast<double>(gap) /
                                             static_cast<double>(US_PER_SECOND) / 3600.0);
        c.note = "camera clock drift vs GPS";
        r.conflicts.push_back(std::move(c));
        reasons.emplace_back("camera clock off vs GPS");
      }
    }
    // Noted as a conflict only; the GPS date and its certainty stand.
    if (floor && later_than(winner, *floor, GRACE_US)) {
      DateConflict c = plain_conflict("mtime", *floor);
      c.note = "filesystem timestamp is older than GPS time \u2014 possible mtime tampering";
      r.conflicts.push_back(std::move(c));
    }
    return finish();
  }

  // 2. EXIF.
  if (plausible(s.exif_date, now)) {
    const NaiveDateTime winner = *s.exif_date;
    r.taken_at = winner;
    r.source = "exif";
    r.confidence = "certain";
    reasons.push_back("EXIF " + (s.exif_date_tag && !s.exif_date_tag->empty()
                                     ? *s.exif_date_tag
                                     : std::string("DateTime")));
    // The date is kept for want of a better one, but marked uncertain. The file time check below
    // may still replace it.
    if (factory_default(winner)) {
      DateConflict c = exif_conflict(s, winner);
      c.note = NOTE_FACTORY;
      r.conflicts.push_back(std::move(c));
      reasons.emplace_back("factory-default EXIF timestamp");
      r.confidence = "uncertain";
    }
    // For EXIF 2021-06-10 and a file time of 2019-06-10 at the same hour, the recorded difference
    // is 731 days.
    if (floor && later_than(winner, *floor, GRACE_US)) {
      std::int64_t delta_days = whole_days(diff_us(*floor, winner));
      DateConflict c = exif_conflict(s, winner);
      c.disagreement_days = delta_days;
      c.note = "EXIF is later than file mtime/ctime \u2014 camera clock was wrong";
      r.conflicts.push_back(std::move(c));
      // A file cannot have been shot after it was written, unless the file time itself is
      // fresh (a copy), so an old file time beats a later camera clock.
      if (well_past(floor, now)) {
        reasons.push_back("EXIF rejected: " + std::to_string(delta_days) +
                          "d later than mtime \u2014 camera clock wrong");
        reasons.emplace_back("using file mtime instead");
        // The file time replaces the camera's date, and the confidence set here overrides an
        // earlier "uncertain". Returning at once skips the file name check, which is meant for an
        // EXIF winner.
        r.taken_at = *floor;
        r.source = "file_modified";
        r.confidence = "probable";
        return finish();
      }
    }
    // Runs after the factory-default check, since it lowers the confidence only while that is
    // still certain. A fresh file time leaves the EXIF date in place and also leads here.
    check_filename(winner, "filename date disagrees with EXIF by >1 year");
    return finish();
  }

  // 3.
  if (s.exif_date) {
    DateConflict c = exif_conflict(s, *s.exif_date);
    c.note = NOTE_REJECTED;
    r.conflicts.push_back(std::move(c));
  }

  // 4. Video container.
  if (plausible(s.video_date, now)) {
    const NaiveDateTime winner = *s.video_date;
    r.taken_at = winner;
    r.source = "video";
    r.confidence = "certain";
    reasons.push_back(s.video_date_read_by
                          ? "video container creation_time (" + *s.video_date_read_by + ")"
                          : std::string("video container creation_time"));
    if (factory_default(winner)) {
      DateConflict c = plain_conflict("video", winner);
      c.note = NOTE_FACTORY;
      r.conflicts.push_back(std::move(c));
      reasons.emplace_back("factory-default video timestamp");
      r.confidence = "uncertain";
    }
    // Unlike EXIF, a video date later than the file time is not replaced, however old the file is;
    // it only becomes uncertain. The conflict holds the file time, not the video date.
    if (floor && later_than(winner, *floor, GRACE_US)) {
      DateConflict c = plain_conflict("mtime", *floor);
      c.disagreement_days = whole_days(diff_us(*floor, winner));
      c.note = "video creation_time is later than filesystem mtime/ctime";
      r.conflicts.push_back(std::move(c));
      r.confidence = "uncertain";
    }
    check_filename(winner, nullptr);
    return finish();
  }

  // 5.
  if (s.video_date) {
    DateConflict c = plain_conflict("video", *s.video_date);
    c.note = NOTE_REJECTED;
    r.conflicts.push_back(std::move(c));
  }

  // 6. A date in the file name; an implausible one is dropped without a word.
  if (plausible(fn_date, now)) {
    // A name can be edited freely, so this source starts at probable and never reaches certain.
    r.taken_at = *fn_date;
    r.source = "filename";
    r.confidence = "probable";
    reasons.emplace_back("date encoded in filename");
    if (floor && later_than(*fn_date, *floor, FILENAME_GRACE_US)) {
      DateConflict c = plain_conflict("mtime", *floor);
      c.disagreement_days = whole_days(diff_us(*floor, *fn_date));
      c.note = "filename date is later than filesystem mtime";
      r.conflicts.push_back(std::move(c));
      r.confidence = "uncertain";
    }
    return finish();
  }

  // 7. The modification time alone.
  const auto mtime = file_time(s.file_mtime);
  const auto hint = s.folder_hint();
  if (well_past(mtime, now)) {
    r.taken_at = *mtime;
    r.source = "file_modified";
    r.confidence = "probable";
    reasons.emplace_back("fell back to file mtime (no EXIF, no video metadata, no filename date)");
    // One year of slack lets a folder "2018-2019", read as 2018, agree with a file from 2019.
    // Agreement adds a reason but does not raise the confidence.
    if (hint && std::abs(year_of(*hint) - year_of(*mtime)) <= 1)
      reasons.push_back("folder hint (" + std::to_string(year_of(*hint)) + ") agrees");
    // Past the freshness limit but still fairly young: at 179 days the date is uncertain, at 180
    // it stays probable.
    if (whole_days(diff_us(*mtime, now)) < COPY_TIME_SUSPECT_DAYS) {
      r.confidence = "uncertain";
      reasons.emplace_back("mtime is only a few months old, could be copy time");
    }
    return finish();
  }

  // 8. Nothing to go by. A folder date is a hint only: folders get renamed and reused.
  if (hint)
    reasons.push_back("folder hint says " + std::to_string(year_of(*hint)) +
                      " but this is not used as authoritative");
  if (mtime) reasons.emplace_back("file mtime is too recent to trust (likely copy/extract time)");
  if (reasons.empty()) reasons.emplace_back("no date signals available");
  // The date stays unset here, though conflicts from rejected EXIF or video dates are still
  // returned with the reasons.
  return finish();
}

}  // namespace orvane::indexer
