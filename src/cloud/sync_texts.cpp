/*
 * Turns byte counts, times and the push's JSON progress into the sentences a person reads about
 * the backup. The formatters build on one another and keep no state between calls. The summary is
 * chosen by testing facts in a fixed order, so an earlier match hides all later ones. Numeric
 * progress fields go through two helpers that answer absent for a missing or non-numeric value,
 * which lets the caller choose a default or drop that part of the text.
 */
#include "cloud/sync_texts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "base/strings.h"
#include "base/time.h"

namespace orvane::cloud {

namespace {
constexpr double KB = 1024.0;
constexpr double MB = 1048576.0;
constexpr double GB = 1073741824.0;

// printf rounds to the nearest value and an exact half to the even neighbour.
std::string fixed(double v, int digits) {
  return format_fixed(v, digits);
}

std::optional<int64_t> int_field(const ojson& o, const char* name) {
  if (!o.is_object() || !o.contains(name)) return std::nullopt;
  const auto& v = o[name];
  if (v.is_number_integer()) return v.get<int64_t>();
  // A fractional number loses its fraction towards zero: 2.9 gives 2.
  if (v.is_number()) return static_cast<int64_t>(v.get<double>());
  return std::nullopt;
}

std::optional<double> number_field(const ojson& o, const char* name) {
  if (!o.is_object() || !o.contains(name) || !o[name].is_number()) return std::nullopt;
  return o[name].get<double>();
}

std::string files_phrase(int64_t n) {
  return count_text(n) + " photo(s) and video(s)";
}
}  // namespace

bool has_offline_marker(const std::string& text) {
  for (const char* m : OFFLINE_MARKERS)
    if (text.find(m) != std::string::npos) return true;
  return false;
}

bool run_was_offline(const PushJobState& job) {
  if (job.message && has_offline_marker(*job.message)) return true;
  size_t n = job.errors.size();
  // With five entries this starts at index 2 and looks at 2, 3 and 4. The test on `n` comes first
  // because the index is unsigned, and 2 - 3 would wrap to a huge value.
  for (size_t i = n > 3 ? n - 3 : 0; i < n; ++i)
    if (has_offline_marker(job.errors[i].message)) return true;
  return false;
}

// The unit is chosen from the unrounded size, and rounding comes afterwards. 1,610,612,736 bytes
// give "1.5 GB", 5,242,880 give "5 MB", and one byte less than a megabyte still reads "1024 KB".
std::string size_text(int64_t bytes) {
  double b = static_cast<double>(std::max<int64_t>(bytes, 0));
  if (b >= GB) return fixed(b / GB, 1) + " GB";
  if (b >= MB) return fixed(b / MB, 0) + " MB";
  return fixed(b / KB, 0) + " KB";
}

std::string rate_text(double bps) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also becomes
  // 0.
  if (!(bps > 0)) bps = 0;
  // The switch to MB/s comes at a tenth of a megabyte, the smallest step one decimal can show:
  // 102,400 bytes per second read "100 KB/s", 209,715 read "0.2 MB/s".
  if (bps / MB >= 0.1) return fixed(bps / MB, 1) + " MB/s";
  return fixed(bps / KB, 0) + " KB/s";
}

// Rounds to whole minutes first and splits those into hours and days. 30 s is half a minute, goes
// to the even 0 and reads "less than a minute"; 5,400 s are 90 min, "about 1 h 30 min"; 93,600 s
// are 26 h, "about 1 d 2 h". From a day upwards the minutes are dropped.
std::string eta_text(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  // The default rounding mode sends an exact half to the even neighbour.
  auto m = static_cast<int64_t>(std::nearbyint(seconds / 60.0));
  if (m < 1) return "less than a minute";
  if (m < 60) return "about " + std::to_string(m) + " min";
  int64_t h = m / 60;
  int64_t rest = m % 60;
  if (h >= 24) return "about " + std::to_string(h / 24) + " d " + std::to_string(h % 24) + " h";
  if (rest == 0) return "about " + std::to_string(h) + " h";
  return "about " + std::to_string(h) + " h " + std::to_string(rest) + " min";
}

std::string count_text(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of three. For 1234567 that
    // holds at i = 1 (six left) and i = 4 (three left), giving "1,234,567"; `i > 0` keeps a comma
    // from leading "123".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string gb_text(int64_t bytes) {
  return fixed(static_cast<double>(bytes) / GB, 1);
}

// Works in three steps: the fixed 19-character date and time, an optional fraction that is checked
// and dropped, then the zone. Text left over after the zone makes the whole value absent.
std::optional<std::time_t> parse_iso_time(const std::string& text) {
  int y, mo, d, h, mi, s, used = 0;
  char sep = 0;
  // The widths in the format are upper limits, so "2024-5-1" would scan as well; `%n` reports the
  // characters consumed, and requiring 19 refuses such shortened fields.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s,
                  &used) != 7 ||
      used != 19 || (sep != 'T' && sep != ' '))
    return std::nullopt;
  // Second 60 is let through, as ISO 8601 writes a leap second that way.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::string rest = text.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
    // A dot with no digit after it is refused.
    if (i == 1) return std::nullopt;
    rest = rest.substr(i);
  }
  long offset = 0;
  if (rest == "Z" || rest.empty()) {
    offset = 0;
  } else {
    int oh, om, n = 0;
    // `rest` is not empty here, since the branch above took that case. Five scanned characters and
    // a length of six admit "+02:00" but neither "+0200" nor "+02:00x".
    if ((rest[0] != '+' && rest[0] != '-') ||
        std::sscanf(rest.c_str() + 1, "%2d:%2d%n", &oh, &om, &n) != 2 || n != 5 ||
        rest.size() != 6 || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600L + om * 60L) * (rest[0] == '-' ? -1 : 1);
  }
  auto utc = parse_utc_sql(text.substr(0, 19));
  if (!utc) return std::nullopt;
  // Local time runs ahead of UTC by the offset, so it is subtracted: 10:00:00+02:00 has offset
  // 7200 and becomes 08:00 UTC.
  return *utc - offset;
}

std::string expired_when_text(const std::string& at) {
  auto t = parse_iso_time(at);
  std::tm tm{};
  if (!t || !local_tm(*t, tm)) return at;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d.%02d. at %02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour,
                tm.tm_min);
  return buf;
}

// The order of the tests is the priority of the messages. Folder trouble comes before everything,
// even before "off"; then the named states; then, for any other state, a full quota, failed files,
// waiting files and last the all-done line. A new state needs its own test above the quota check,
// or it falls through to that tail and may claim that all is backed up.
Summary summarize(const SummaryFacts& f) {
  const std::string& state = f.state;
  if (state == "folder_unavailable")
    return {"Your photo folder isn't available. Is the drive connected?", true};
  if (f.folder_state == "suspicious")
    return {
        "Many of your photos can't be found on this PC. Check that your photo folder is "
        "complete; nothing has been removed.",
        true};
  if (!f.unavailable_libraries.empty())
    return {"Some photos aren't available: the folder for " + join(f.unavailable_libraries, ", ") +
                " is missing. Is the drive connected?",
            true};
  if (state == "off") return {"Automatic backup is off.", false};
  if (state == "signed_out") {
    if (f.signin_expired_at)
      return {"Your Tessaly sign-in expired on " + expired_when_text(*f.signin_expired_at) +
                  ". Click Sign in to Tessaly to keep backing up.",
              true};
    return {"Backup is paused: this PC needs to sign in to Tessaly.", true};
  }
  if (state == "empty") return {"No photos yet.", false};
  if (state == "syncing") {
    // Without a progress object there are no numbers to show, and the plain line below is used.
    if (f.progress.is_object()) {
      std::string when;
      if (auto eta = number_field(f.progress, "eta_s")) when = ", " + eta_text(*eta);
      return {"Backing up your photos: " +
                  files_phrase(int_field(f.progress, "files_left").value_or(0)) + ", " +
                  size_text(int_field(f.progress, "bytes_left").value_or(0)) + ", to go" + when +
                  ".",
              false};
    }
    return {"Backing up your photos\xE2\x80\xA6", false};
  }
  if (state == "starting") return {"Checking your photos\xE2\x80\xA6", false};
  if (state == "preparing")
    return {"Preparing old videos and RAW photos for viewing; backup continues afterwards.", false};
  if (state == "importing" || state == "reorganizing" || state == "restoring")
    return {"Busy for a moment; backup continues afterwards.", false};
  if (state == "waiting") return {"New changes will be backed up in a few minutes.", false};
  if (state == "retrying") {
    // 150 s are 2.5 min and round to the even 2. Anything that rounds to 0, and an absent retry
    // time, is raised to 1 so the text does not promise a retry in 0 min.
    auto minutes = static_cast<int64_t>(std::nearbyint(f.retry_in_s.value_or(0) / 60.0));
    minutes = std::max<int64_t>(minutes, 1);
    std::string left;
    if (f.pending_files > 0) left = " " + files_phrase(f.pending_files) + " still to go.";
    if (f.offline)
      return {"No internet connection. Backup continues when it's back (next try in " +
                  std::to_string(minutes) + " min)." + left,
              false};
    return {"Backup was interrupted; trying again in " + std::to_string(minutes) + " min." + left,
            false};
  }
  if (state == "error") return {"Backup stopped: " + f.last_error.value_or("unknown error"), true};
  // A full quota matters only while files are waiting. It is tested before the failed and waiting
  // counts because it tells the user what to do about them.
  if (f.quota_full && f.pending_files > 0) {
    std::string space = f.quota_bytes ? " (" + gb_text(*f.quota_bytes) + " GB)" : "";
    return {"Your cloud space is full" + space + ". " + files_phrase(f.pending_files) + " (" +
                gb_text(f.pending_bytes) + " GB) aren't backed up. Add storage to back them up.",
            true};
  }
  // Failed files hide the waiting ones: with 2 failed and 10 pending, the line speaks of the 2.
  if (f.failed_files > 0)
    return {count_text(f.failed_files) + " photo(s) couldn't be backed up.", true};
  if (f.pending_files > 0)
    return {files_phrase(f.pending_files) + " (" + gb_text(f.pending_bytes) +
                " GB) are waiting to be backed up.",
            true};
  return {"All your photos are backed up \xE2\x9C\x93", false};
}

// Builds two or three parts and joins them with a middle dot. An unknown or zero total shortens
// the first part to "5 MB left"; the third is the slow-down notice while the app is in use,
// otherwise the time left, and is missing when there is no estimate.
std::string progress_text(const ojson& p, bool in_use) {
  if (!p.is_object()) return "";
  std::vector<std::string> parts;
  int64_t left = int_field(p, "bytes_left").value_or(0);
  int64_t total = int_field(p, "bytes_total").value_or(0);
  if (total > 0)
    parts.push_back(size_text(left) + " of " + size_text(total) + " left");
  else
    parts.push_back(size_text(left) + " left");
  int64_t files = int_field(p, "files_left").value_or(0);
  parts.push_back(count_text(files) + (files == 1 ? " file" : " files"));
  if (in_use) {
    parts.push_back("slowed down while the Organizer is in use");
  } else if (auto eta = number_field(p, "eta_s")) {
    parts.push_back(eta_text(*eta) + " (" + rate_text(number_field(p, "rate_bps").value_or(0)) +
                    ")");
  }
  return join(parts, " \xC2\xB7 ");
}

std::string current_text(const ojson& p) {
  if (!p.is_object() || !p.contains("current_file") || !p["current_file"].is_string()) return "";
  auto size = int_field(p, "current_size");
  if (!size || *size <= 0) return "";
  std::string name = p["current_file"].get<std::string>();
  // Shows the last path component: "2024/trip/clip.mp4" becomes "clip.mp4", and a name without a
  // slash stays whole.
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  return "Now: " + name + " \xE2\x80\x94 " + size_text(int_field(p, "current_done").value_or(0)) +
         " of " + size_text(*size);
}

}  // namespace orvane::cloud
