// The backup status as people read it: sizes, speeds, times left, the summary line.
#include "cloud/sync_texts.h"

#include <gtest/gtest.h>

// The cases name only the facts that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "base/time.h"
#include "cloud/gateway.h"
#include "cloud/http_client.h"
#include "support/standins.h"
#include "support/temp_dir.h"

namespace orvane::cloud {
namespace {

// Fixes the rounding rules that the longer texts further down are built from.
TEST(SyncTexts, SizesRatesAndTimesLeft) {
  struct SizeCase {
    // The unit is chosen from the exact byte count before rounding, which is why 1048575 bytes,
    // one short of a megabyte, reads "1024 KB" and not "1 MB". KB and MB are shown whole, GB with
    // one decimal, and negative counts as 0.
    int64_t bytes;
    const char* text;
  } sizes[] = {
      {1610612736, "1.5 GB"},
      {5242880, "5 MB"},
      {-5, "0 KB"},
      {0, "0 KB"},
      {1023, "1 KB"},
      {1048575, "1024 KB"},
      {1048576, "1 MB"},
      {1073741823, "1024 MB"},
      {1073741824, "1.0 GB"},
      // Exact halves go to the even neighbour.
      {2621440, "2 MB"},
      {3670016, "4 MB"},
      {1536, "2 KB"},
      {2560, "2 KB"},
  };
  // The halves in numbers: 2621440 bytes are 2.5 MB and give 2, 3670016 are 3.5 MB and give 4,
  // 1536 are 1.5 KB and give 2, 2560 are 2.5 KB and give 2.
  for (const auto& c : sizes) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;

  struct RateCase {
    // Rates change unit at a tenth of a megabyte, not at a whole one: 104857 is just under 0.1 *
    // 1048576 and stays at 102 KB/s, while 104858 is just over and becomes 0.1 MB/s.
    double bps;
    const char* text;
  } rates[] = {
      {52428, "51 KB/s"}, {104857, "102 KB/s"}, {104858, "0.1 MB/s"},  {2097152, "2.0 MB/s"},
      {0, "0 KB/s"},      {-3, "0 KB/s"},       {1572864, "1.5 MB/s"},
  };
  for (const auto& c : rates) EXPECT_EQ(rate_text(c.bps), c.text) << c.bps;

  struct EtaCase {
    // Seconds are rounded to whole minutes first and split afterwards. 5400 s are 90 minutes, so 1
    // h 30 min; 86340 s are 1439 minutes, so 23 h 59 min. A full hour drops its zero minutes, but
    // a full day keeps "0 h", and from a day on minutes are no longer shown.
    double s;
    const char* text;
  } etas[] = {
      {25, "less than a minute"},  {29, "less than a minute"},
      {30, "less than a minute"},                        // half a minute rounds to the even 0
      {31, "about 1 min"},         {90, "about 2 min"},  // 1.5 → 2
      {150, "about 2 min"},                              // 2.5 → 2
      {3570, "about 1 h"},  // 59.5 rounds to 60 minutes, which is an hour
      {3599, "about 1 h"},         {3600, "about 1 h"},
      {5400, "about 1 h 30 min"},  {86340, "about 23 h 59 min"},
      {86400, "about 1 d 0 h"},    {90000, "about 1 d 1 h"},
      {-10, "less than a minute"},
  };
  for (const auto& c : etas) EXPECT_EQ(eta_text(c.s), c.text) << c.s;

  EXPECT_EQ(count_text(0), "0");
  EXPECT_EQ(count_text(999), "999");
  EXPECT_EQ(count_text(1234), "1,234");
  EXPECT_EQ(count_text(1234567), "1,234,567");
  // 2684354560 / 1073741824 = 2.5; the unit is left to the caller, unlike in size_text.
  EXPECT_EQ(gb_text(2684354560), "2.5");
}

// A run counts as offline if its message or one of its last three errors holds a known network
// phrase. Older errors don't count, because the connection may have come back since.
TEST(SyncTexts, OfflineIsToldByTheMessageOrTheLastThreeErrors) {
  PushJobState job;
  job.status = "error";
  job.message = "No internet connection: usage: Failed to connect to 127.0.0.1 port 9";
  EXPECT_TRUE(run_was_offline(job));
  job.message = "HTTP 500: boom";
  EXPECT_FALSE(run_was_offline(job));
  // The window covers b, c and d here, so the timeout of a.jpg is outside it. Adding e.jpg moves
  // the window to c, d and e, and the reset connection is found although the message is still
  // "HTTP 500: boom".
  job.errors = {{"a.jpg", "gateway: upload: Operation timed out after 30001 milliseconds"},
                {"b.jpg", "HTTP 500"},
                {"c.jpg", "HTTP 500"},
                {"d.jpg", "HTTP 500"}};
  EXPECT_FALSE(run_was_offline(job)) << "the offline entry is not among the last three";
  job.errors.push_back({"e.jpg", "Recv failure: Connection reset by peer"});
  EXPECT_TRUE(run_was_offline(job));
  for (const char* text :
       {"Could not resolve host: gw.invalid", "Empty reply from server",
        "Send failure: Broken pipe", "OpenSSL SSL_connect: SSL_ERROR_SYSCALL in connection to x",
        "TessalyAuthError: Could not reach Tessaly", "getaddrinfo failed",
        "connect: Network is unreachable"})
    EXPECT_TRUE(has_offline_marker(text)) << text;
  // An HTTP status means that a server did answer, so it is no sign of being offline.
  EXPECT_FALSE(has_offline_marker("HTTP 403: forbidden"));
}

// A loopback listener that treats each connection it takes with `treat`.
class Listener {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns.
  explicit Listener(std::function<void(int)> treat) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // treat is captured by value because the parameter is gone once the constructor returns. The
    // thread accepts a single connection and then ends; treat owns that descriptor and has to
    // close it.
    thread_ = std::thread([this, treat] {
      int c = ::accept(fd_, nullptr, nullptr);
      // accept gives a negative result when the destructor shuts the socket down before anyone has
      // connected; treat is then skipped.
      if (c >= 0) treat(c);
    });
  }
  // On Linux the shutdown wakes a thread still blocked in accept; closing alone would not, and the
  // join would hang.
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Must be joined before it is destroyed, since destroying a joinable std::thread ends the
  // program.
  std::thread thread_;
};

void read_some(int c) {
  // Taking the request off the socket matters: on Linux, closing with unread data sends a reset
  // instead of an orderly end.
  char buf[512];
  (void)::recv(c, buf, sizeof buf, 0);
}

// Every way the gateway client reports "no answer" must read as offline.
TEST(SyncTexts, EveryUnreachableGatewayFailureReadsAsOffline) {
  // Turns the outcome of one usage call into text. Only GatewayUnreachable gives its bare message;
  // another exception gets a prefix the final loop looks for, and "answered" holds no offline
  // phrase, so it fails there too.
  auto message_of = [](const std::string& base_url) -> std::string {
    cloud::Credentials c;
    c.gateway_url = base_url;
    c.access_token = "t";
    // An hour ahead, so the credentials don't count as expired.
    c.expires_at = static_cast<int64_t>(unix_now()) + 3600;
    try {
      cloud::usage(c);
    } catch (const cloud::GatewayUnreachable& e) {
      return e.what();
    } catch (const std::exception& e) {
      return std::string("not unreachable: ") + e.what();
    }
    return "answered";
  };
  std::vector<std::string> messages;
  {
    // Nothing listens there any more.
    int port;
    {
      // Lives only to the end of this block. Its port was free a moment ago and has no listener
      // now, so the connection is refused.
      Listener gone([](int c) { ::close(c); });
      port = gone.port();
    }
    messages.push_back(message_of("http://127.0.0.1:" + std::to_string(port) + "/"));
  }
  // The .invalid domain is reserved and never resolves, which makes this the failed name lookup.
  messages.push_back(message_of("http://gateway.nonexistent.invalid/"));
  {
    // Takes the request and closes without sending a byte: the empty reply.
    Listener silent_close([](int c) {
      read_some(c);
      ::close(c);
    });
    messages.push_back(message_of("http://127.0.0.1:" + std::to_string(silent_close.port()) + "/"));
  }
  {
    Listener reset([](int c) {
      read_some(c);
      // Lingering switched on with a time of zero makes close send a reset, so the client sees a
      // broken connection and not an empty reply.
      linger l{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(c);
    });
    messages.push_back(message_of("http://127.0.0.1:" + std::to_string(reset.port()) + "/"));
  }
  {
    // The whole greeting is read, so the close is an orderly one mid-handshake.
    Listener tls_cut([](int c) {
      char buf[16384];
      (void)::recv(c, buf, sizeof buf, 0);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    });
    messages.push_back(message_of("https://127.0.0.1:" + std::to_string(tls_cut.port()) + "/"));
  }
  {
    testing::TempDir root("orvane-gw");
    testing::Standin gw{"gateway", {"--root", root.path().string()}};
    // The answer comes after 3 s while the client gives up after 0.5 s, so this is the timeout.
    gw.fault({{"path", "/v1/account/usage"}, {"delay_ms", 3000}});
    cloud::set_timeout_override(0.5);
    messages.push_back(message_of(gw.url() + "/"));
    cloud::set_timeout_override(std::nullopt);
  }
  for (const auto& m : messages) {
    // Two things are checked: that the failure had the right type, and that its wording is
    // recognised, because run_was_offline has only the text to go by.
    EXPECT_EQ(m.find("not unreachable"), std::string::npos) << m;
    EXPECT_TRUE(has_offline_marker(m)) << m;
  }
}

TEST(SyncTexts, ExpiredSignInTimeIsShownInLocalTime) {
  const char* old = std::getenv("TZ");
  // Copied, because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old ? old : "";
  // POSIX notation, where "-1" means one hour ahead of UTC. Summer time runs from the last Sunday
  // in March to the last Sunday in October, ending at 3:00, so no time zone database is needed.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  // 14 October is still summer time: 06:30 UTC plus 2 h. On 1 March only 1 h is added, so 08:15
  // UTC becomes 09:15, and 10:15+02:00 is that same moment.
  EXPECT_EQ(expired_when_text("2025-10-14T06:30:00+00:00"), "14.10. at 08:30");
  EXPECT_EQ(expired_when_text("2025-03-01T08:15:00Z"), "01.03. at 09:15");
  EXPECT_EQ(expired_when_text("2025-03-01T10:15:00+02:00"), "01.03. at 09:15");
  EXPECT_EQ(expired_when_text("yesterday"), "yesterday");
  // The offset is cut short, so the text can't be read as a time and comes back unchanged, as
  // "yesterday" does.
  EXPECT_EQ(expired_when_text("2025-03-01T08:15:00+0"), "2025-03-01T08:15:00+0");
  // A variable that was unset has to be unset again; an empty TZ would not be the same thing.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(SyncTexts, SummaryTableInOrder) {
  ojson progress = {{"files_left", 1234},
                    {"bytes_left", 1610612736},
                    {"bytes_total", 3221225472LL},
                    {"eta_s", 5400.0},
                    {"rate_bps", 2097152.0}};
  struct Case {
    const char* name;
    // Facts not named in a case keep their defaults, so each row shows just what decides its text.
    SummaryFacts facts;
    const char* text;
    bool attention;
  } cases[] = {
      {"folder gone wins over everything",
       {.state = "folder_unavailable", .folder_state = "suspicious"},
       "Your photo folder isn't available. Is the drive connected?",
       true},
      {"suspicious",
       {.state = "up_to_date", .folder_state = "suspicious"},
       "Many of your photos can't be found on this PC. Check that your photo folder is complete; "
       "nothing has been removed.",
       true},
      {"libraries missing",
       {.state = "syncing", .unavailable_libraries = {"Family", "Holidays"}},
       "Some photos aren't available: the folder for Family, Holidays is missing. Is the drive "
       "connected?",
       true},
      {"off", {.state = "off", .pending_files = 3}, "Automatic backup is off.", false},
      {"signed out after expiry",
       {.state = "signed_out", .signin_expired_at = "a while ago"},
       "Your Tessaly sign-in expired on a while ago. Click Sign in to Tessaly to keep backing up.",
       true},
      {"signed out",
       {.state = "signed_out"},
       "Backup is paused: this PC needs to sign in to Tessaly.",
       true},
      {"empty", {.state = "empty"}, "No photos yet.", false},
      {"syncing with progress",
       {.state = "syncing", .progress = progress},
       "Backing up your photos: 1,234 photo(s) and video(s), 1.5 GB, to go, about 1 h 30 min.",
       false},
      {"syncing without a rate",
       {.state = "syncing", .progress = {{"files_left", 1}, {"bytes_left", 5242880}}},
       "Backing up your photos: 1 photo(s) and video(s), 5 MB, to go.",
       false},
      {"syncing without progress",
       {.state = "syncing"},
       "Backing up your photos\xE2\x80\xA6",
       false},
      {"starting", {.state = "starting"}, "Checking your photos\xE2\x80\xA6", false},
      {"preparing",
       {.state = "preparing"},
       "Preparing old videos and RAW photos for viewing; backup continues afterwards.",
       false},
      {"importing",
       {.state = "importing"},
       "Busy for a moment; backup continues afterwards.",
       false},
      {"reorganizing",
       {.state = "reorganizing"},
       "Busy for a moment; backup continues afterwards.",
       false},
      {"restoring",
       {.state = "restoring"},
       "Busy for a moment; backup continues afterwards.",
       false},
      {"waiting", {.state = "waiting"}, "New changes will be backed up in a few minutes.", false},
      {"retrying offline with files left",
       {.state = "retrying", .retry_in_s = 110.0, .offline = true, .pending_files = 1234},
       "No internet connection. Backup continues when it's back (next try in 2 min). 1,234 "
       "photo(s) and video(s) still to go.",
       false},
      {"retrying offline, nothing pending",
       {.state = "retrying", .retry_in_s = 120.0, .offline = true},
       "No internet connection. Backup continues when it's back (next try in 2 min).",
       false},
      {"retrying soon is at least a minute",
       {.state = "retrying", .retry_in_s = 5.0},
       "Backup was interrupted; trying again in 1 min.",
       false},
      {"retrying otherwise",
       {.state = "retrying", .retry_in_s = 1790.0, .pending_files = 2},
       "Backup was interrupted; trying again in 30 min. 2 photo(s) and video(s) still to go.",
       false},
      {"error with reason",
       {.state = "error", .last_error = "PushRefused: no"},
       "Backup stopped: PushRefused: no",
       true},
      {"error without reason", {.state = "error"}, "Backup stopped: unknown error", true},
      {"quota full with known quota",
       {.state = "up_to_date",
        .pending_files = 1234,
        .pending_bytes = 2684354560,
        .quota_full = true,
        .quota_bytes = 5368709120,
        .failed_files = 2},
       "Your cloud space is full (5.0 GB). 1,234 photo(s) and video(s) (2.5 GB) aren't backed up. "
       "Add storage to back them up.",
       true},
      {"quota full, quota unknown",
       {.state = "up_to_date", .pending_files = 1, .pending_bytes = 0, .quota_full = true},
       "Your cloud space is full. 1 photo(s) and video(s) (0.0 GB) aren't backed up. Add storage "
       "to back them up.",
       true},
      {"quota full but nothing pending falls through",
       {.state = "up_to_date", .quota_full = true},
       "All your photos are backed up \xE2\x9C\x93",
       false},
      {"failed files",
       {.state = "up_to_date", .pending_files = 4, .failed_files = 1500},
       "1,500 photo(s) couldn't be backed up.",
       true},
      {"pending",
       {.state = "up_to_date", .pending_files = 1234, .pending_bytes = 1610612736},
       "1,234 photo(s) and video(s) (1.5 GB) are waiting to be backed up.",
       true},
      {"all done", {.state = "up_to_date"}, "All your photos are backed up \xE2\x9C\x93", false},
  };
  // Several rows hold two facts at once to fix which one wins: a missing folder beats a suspicious
  // one, missing libraries beat syncing, a full quota beats failed files, and failed files beat
  // pending ones. A full quota counts only while something is pending. Retry times are rounded to
  // minutes but never below one: 110 s give 2, 1790 s give 30 and 5 s give 1.
  for (const auto& c : cases) {
    auto s = summarize(c.facts);
    EXPECT_EQ(s.text, c.text) << c.name;
    EXPECT_EQ(s.needs_attention, c.attention) << c.name;
  }
}

TEST(SyncTexts, ProgressAndCurrentFile) {
  ojson p = {{"files_left", 12},
             {"bytes_left", 1610612736},
             {"bytes_total", 3221225472LL},
             {"eta_s", 300.0},
             {"rate_bps", 2097152.0},
             {"current_file", "family/Videos/2019/clip.mp4"},
             {"current_size", 20971520},
             {"current_done", 5242880}};
  // 1610612736 of 3221225472 bytes are 1.5 of 3.0 GB, and 300 s are 5 minutes.
  EXPECT_EQ(progress_text(p, false),
            "1.5 GB of 3.0 GB left \xC2\xB7 12 files \xC2\xB7 about 5 min (2.0 MB/s)");
  // While slowed down, the notice takes the place of both the time left and the rate.
  EXPECT_EQ(
      progress_text(p, true),
      "1.5 GB of 3.0 GB left \xC2\xB7 12 files \xC2\xB7 slowed down while the Organizer is in "
      "use");
  // Only the last part of the path is shown.
  EXPECT_EQ(current_text(p), "Now: clip.mp4 \xE2\x80\x94 5 MB of 20 MB");

  // Each unknown drops its own part: a total of 0 removes "of ...", and a null time and rate
  // remove the ending. One file is written in the singular.
  ojson q = {{"files_left", 1},   {"bytes_left", 2048},  {"bytes_total", 0},
             {"eta_s", nullptr},  {"rate_bps", nullptr}, {"current_file", nullptr},
             {"current_size", 0}, {"current_done", 0}};
  EXPECT_EQ(progress_text(q, false), "2 KB left \xC2\xB7 1 file");
  EXPECT_EQ(current_text(q), "");
  q["current_file"] = "orvane.db";
  EXPECT_EQ(current_text(q), "") << "size unknown";
  q["current_size"] = 4096;
  EXPECT_EQ(current_text(q), "Now: orvane.db \xE2\x80\x94 0 KB of 4 KB");

  // Null in place of the whole object, as when no backup is running, must give an empty text and
  // not throw.
  EXPECT_EQ(progress_text(nullptr, false), "");
  EXPECT_EQ(current_text(nullptr), "");
}

}  // namespace
}  // namespace orvane::cloud
