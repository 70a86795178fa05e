#pragma once
// The plain-language side of the backup status: sizes, speeds and times left as people read
// them, the summary line with whether the user must act, and how an offline run is told apart.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "cloud/push_job.h"

namespace orvane::cloud {

// A failed run counts as "no internet" when its texts contain one of these. The last five are
// libcurl's own reports of the failures the gateway client treats as unreachable: a name that
// does not resolve, a refused or failed connection, a TLS handshake cut off, a peer that closed
// without answering, and a send or receive that broke ("Send failure: …", "Recv failure: …").
// Time-outs of every kind read "… timed out …".
inline constexpr const char* OFFLINE_MARKERS[] = {"No internet connection",
                                                  "Could not reach Tessaly",
                                                  "getaddrinfo",
                                                  "timed out",
                                                  "Network is unreachable",
                                                  "Could not resolve",
                                                  "Failed to connect",
                                                  "SSL_connect",
                                                  "Empty reply from server",
                                                  "failure: "};

bool has_offline_marker(const std::string& text);
// The run's message or one of its last three error entries says the connection was lost.
bool run_was_offline(const PushJobState& job);

// Sizes in KB, MB and GB of 1024; "0 KB" for negative sizes.
std::string size_text(int64_t bytes);
std::string rate_text(double bytes_per_second);
std::string eta_text(double seconds);
// "1,234".
std::string count_text(int64_t n);
// Bytes as GB with one decimal ("2.5").
std::string gb_text(int64_t bytes);

// ISO 8601 with seconds and "Z", an offset or none (read as UTC); absent when it is not one.
std::optional<std::time_t> parse_iso_time(const std::string& text);
// A sign-in-expired record's time as the local "14.10. at 08:30", or the text as stored when it
// cannot be read.
std::string expired_when_text(const std::string& at);

// Everything the summary line is decided from.
struct SummaryFacts {
  std::string state;
  std::string folder_state = "ok";
  std::vector<std::string> unavailable_libraries;
  // The sign-in-expired record's `at`, when there is one.
  std::optional<std::string> signin_expired_at;
  // The push's progress() answer: null or an object.
  ojson progress;
  // Seconds until the scheduled retry, when one is scheduled.
  std::optional<double> retry_in_s;
  bool offline = false;
  std::optional<std::string> last_error;
  int64_t pending_files = 0;
  int64_t pending_bytes = 0;
  bool quota_full = false;
  std::optional<int64_t> quota_bytes;
  // Failed files of the last run that has ended.
  int64_t failed_files = 0;
};

struct Summary {
  std::string text;
  bool needs_attention = false;
};
Summary summarize(const SummaryFacts& facts);

// "1.5 GB of 3.0 GB left · 12 files · about 5 min (2.0 MB/s)"; empty without progress.
std::string progress_text(const ojson& progress, bool in_use);
// "Now: clip.mp4 — 5 MB of 20 MB"; empty without a current file of known size.
std::string current_text(const ojson& progress);

}  // namespace orvane::cloud
