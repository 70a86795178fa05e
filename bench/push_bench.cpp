// The backup push against the gateway stand-in on loopback, in three parts:
//
//  1. throughput: an archive of N files (default 1,000 of about 2 MB, 2 GB in all) pushed to the
//     stand-in, against `curl` uploading the same files to the same stand-in in one process (one
//     PUT per file, each on a new connection), in the same run. Goal: push >= 0.8 x curl.
//  2. a second push of an archive of M items (default 100,000) that is already in the cloud, so
//     nothing has changed; against a plain SELECT over the same rows and their bookkeeping.
//     Goal: under 2 s.
//  3. memory: the growth of the peak resident set while a 2 GiB file goes up (in parts).
//     Goal: under 64 MB.
//
//   push_bench [--files N] [--file-mb MB] [--items M] [--big-mib MIB] [--runs R] [--skip-big]
//
// Everything lives in a temporary folder that is removed at the end. Exits 2 when a goal is
// missed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/time.h"
#include "cloud/auth.h"
#include "cloud/gateway.h"
#include "cloud/push_job.h"
#include "cloud/uplink.h"
#include "db/database.h"
#include "db/paths.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace orvane;

namespace {

const std::string TOKEN = "bench-token-8c1d";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "push_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(double t0) {
  return monotonic_seconds() - t0;
}

// Distinct bytes for file n, cheap to make.
void fill(std::string& buf, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto* p = reinterpret_cast<uint64_t*>(buf.data());
  for (size_t i = 0; i < buf.size() / 8; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = x;
  }
}

// Writes `size` bytes for `seed` to `path`; answers their MD5.
std::string write_file(const fs::path& path, int64_t size, uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  Md5Stream md5;
  int64_t left = size;
  uint64_t n = 0;
  while (left > 0) {
    fill(block, seed * 1000003 + n++);
    auto len = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    out.write(block.data(), static_cast<std::streamsize>(len));
    md5.update(block.data(), len);
    left -= static_cast<int64_t>(len);
  }
  if (!out) die("cannot write " + path.string());
  return md5.hex_digest();
}

class Gateway {
 public:
  explicit Gateway(const fs::path& dir) {
    fs::create_directories(dir / "root");
    auto port_file = dir / "port";
    std::string bin = ORVANE_BINARY_DIR "/testing/orvane-standin-gateway";
    std::vector<std::string> argv{bin,   "--root",      (dir / "root").string(), "--token",
                                  TOKEN, "--port-file", port_file.string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "gateway.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) die("cannot start " + bin + ": " + std::strerror(rc));
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::ifstream in(port_file);
      if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) die("the gateway stand-in did not start");
  }
  ~Gateway() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

struct Archive {
  fs::path master;
  std::unique_ptr<db::Database> db;
  int64_t library_id = 0;
  std::string slug;

  explicit Archive(const fs::path& where) {
    master = db::init_orvane(where);
    db = std::make_unique<db::Database>(master / ".orvane" / "orvane.db");
    db->connect();
    db->init_schema();
    auto lib = db->fetchone("SELECT id, slug FROM libraries ORDER BY id LIMIT 1");
    library_id = lib->get("id").as_int();
    slug = lib->get("slug").as_text();
  }
  fs::path root() { return *db::library_root(*db, library_id); }
  void add(const std::string& rel, const std::string& hash, int64_t size,
           const std::string& type = "photo") {
    db->execute(
        "INSERT INTO media (hash, path, filename, source_type, media_type, file_size, "
        "library_id, rel_path, taken_at) VALUES (?, ?, ?, 'local', ?, ?, ?, ?, "
        "'2019-05-01T10:00:00')",
        {hash, rel, fs::path(rel).filename().string(), type, size, library_id, rel});
  }
};

cloud::PushJobState run_push(db::Database& db) {
  cloud::start_push_job(db);
  cloud::wait_for_push();
  auto st = cloud::push_job().snapshot();
  if (st.status != "done" || st.failed_files != 0) die("push failed: " + st.to_json().dump());
  return st;
}

int64_t status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 1000;
  double file_mb = 2.0;
  int64_t items = 100000;
  int64_t big_mib = 2048;
  int runs = 2;
  bool skip_big = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc)
      files = std::stoi(argv[++i]);
    else if (a == "--file-mb" && i + 1 < argc)
      file_mb = std::stod(argv[++i]);
    else if (a == "--items" && i + 1 < argc)
      items = std::stoll(argv[++i]);
    else if (a == "--big-mib" && i + 1 < argc)
      big_mib = std::stoll(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      runs = std::stoi(argv[++i]);
    else if (a == "--skip-big")
      skip_big = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--files N] [--file-mb MB] [--items M] [--big-mib MIB] [--runs R] "
                   "[--skip-big]\n",
                   argv[0]);
      return 2;
    }
  }
  auto curl_bin = find_executable("curl");
  if (!curl_bin) die("curl is not installed");

  fs::path base = fs::temp_directory_path() / ("orvane-push-bench-" + random_hex(4));
  fs::create_directories(base / "home");
  // The sign-in lives in a home of the bench's own, never the user's; no credential store.
  setenv("HOME", (base / "home").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-orvane-bench", 1);
  int status = 0;
  {
    Gateway gw(base / "gateway");
    cloud::Credentials creds;
    creds.gateway_url = gw.url();
    creds.identity_url = "http://127.0.0.1:9";
    creds.access_token = TOKEN;
    creds.expires_at = static_cast<int64_t>(unix_now()) + 86400;
    creds.sub = "bench";
    cloud::save_credentials(creds);

    // 1. Throughput against curl.
    {
      Archive a(base / "throughput" / "Master library");
      auto size = static_cast<int64_t>(file_mb * 1000 * 1000);
      int64_t total = 0;
      std::string config;
      config += "header = \"Authorization: Bearer " + TOKEN + "\"\n";
      // As the agent's client does: without it curl waits for "100 Continue" before each body.
      config += "header = \"Expect:\"\n";
      // A kept connection to the stand-in stalls on delayed acknowledgements between requests,
      // which would slow the baseline, not measure it.
      config += "header = \"Connection: close\"\n";
      struct Made {
        std::string rel, md5;
        int64_t size;
      };
      std::vector<Made> made;
      for (int i = 0; i < files; ++i) {
        int64_t s = size + (i % 17) * 4096;  // sizes differ a little, so order matters
        std::string rel = "Photos/2019/IMG_" + std::to_string(10000 + i) + ".jpg";
        made.push_back({rel, write_file(a.root() / rel, s, static_cast<uint64_t>(i) + 1), s});
        total += s;
        config += "upload-file = \"" + (a.root() / rel).string() + "\"\n";
        config += "url = \"" + gw.url() + "/v1/media/curl/" + rel + "\"\n";
        config += "output = \"/dev/null\"\n";
      }
      {
        db::Transaction tx(*a.db);
        for (const auto& m : made) a.add(m.rel, m.md5, m.size);
        tx.commit();
      }
      auto config_path = base / "curl.conf";
      {
        // It names the token: readable by this user only, before the token is written.
        std::ofstream(config_path).close();
        fs::permissions(config_path, fs::perms::owner_read | fs::perms::owner_write);
        std::ofstream out(config_path);
        out << config;
      }
      std::printf("throughput: %d files, %.2f GB\n", files, static_cast<double>(total) / 1e9);
      std::vector<double> curl_s, push_s;
      for (int r = 0; r < runs; ++r) {
        double t0 = monotonic_seconds();
        auto res = run_process({curl_bin->string(), "-sS", "--fail", "-K", config_path.string()},
                               std::chrono::minutes(30));
        curl_s.push_back(seconds_since(t0));
        if (res.exit_code != 0) die("curl failed: " + res.err);
        cloud::wipe_account(creds);

        a.db->execute("DELETE FROM cloud_uploads");
        a.db->execute("DELETE FROM cloud_derived");
        t0 = monotonic_seconds();
        auto st = run_push(*a.db);
        push_s.push_back(seconds_since(t0));
        if (st.uploaded_files != files) die("push sent " + std::to_string(st.uploaded_files));
        cloud::wipe_account(creds);
      }
      double curl_best = *std::min_element(curl_s.begin(), curl_s.end());
      double push_best = *std::min_element(push_s.begin(), push_s.end());
      double curl_mbs = static_cast<double>(total) / 1e6 / curl_best;
      double push_mbs = static_cast<double>(total) / 1e6 / push_best;
      double ratio = push_mbs / curl_mbs;
      std::printf("  curl  %.2f s  %.0f MB/s (best of %d)\n", curl_best, curl_mbs, runs);
      std::printf("  push  %.2f s  %.0f MB/s (best of %d)\n", push_best, push_mbs, runs);
      std::printf("  ratio push/curl %.2f (goal >= 0.80) %s\n", ratio,
                  ratio >= 0.8 ? "ok" : "MISSED");
      if (ratio < 0.8) status = 2;
      a.db->close();
      fs::remove_all(base / "throughput");
    }

    // 2. A second push with nothing changed.
    {
      Archive a(base / "unchanged" / "Master library");
      {
        db::Transaction tx(*a.db);
        for (int64_t i = 0; i < items; ++i) {
          std::string rel =
              "Photos/" + std::to_string(2000 + i % 20) + "/IMG_" + std::to_string(i) + ".jpg";
          a.add(rel, md5_hex("item " + std::to_string(i)), 1000000 + i);
        }
        // Every item went up before, at its current key.
        a.db->execute(
            "INSERT INTO cloud_uploads (media_id, hash, cloud_key, size_bytes) SELECT m.id, "
            "m.hash, l.slug || '/' || m.rel_path, m.file_size FROM media m JOIN libraries l ON "
            "l.id = m.library_id");
        tx.commit();
      }
      // One real push first, so that whatever else a push publishes is in place too.
      run_push(*a.db);
      std::vector<double> push_s, select_s;
      for (int r = 0; r < std::max(runs, 3); ++r) {
        double t0 = monotonic_seconds();
        int64_t n = 0;
        a.db->for_each(
            "SELECT m.id, m.hash, m.rel_path, m.file_size, u.hash, u.cloud_key FROM media m "
            "LEFT JOIN cloud_uploads u ON u.media_id = m.id WHERE m.deleted_at IS NULL",
            {}, [&](const db::Row&) {
              ++n;
              return true;
            });
        select_s.push_back(seconds_since(t0));
        if (n != items) die("select saw " + std::to_string(n));
        t0 = monotonic_seconds();
        auto st = run_push(*a.db);
        push_s.push_back(seconds_since(t0));
        if (st.uploaded_files != 0 || st.skipped_files != items)
          die("second push was not empty: " + st.to_json().dump());
      }
      std::sort(push_s.begin(), push_s.end());
      std::sort(select_s.begin(), select_s.end());
      double push_med = push_s[push_s.size() / 2], select_med = select_s[select_s.size() / 2];
      std::printf("second push of %lld unchanged items\n", static_cast<long long>(items));
      std::printf("  plain SELECT over rows and bookkeeping  %.3f s (median)\n", select_med);
      std::printf("  push                                     %.3f s (median), %.1f x the SELECT\n",
                  push_med, push_med / select_med);
      std::printf("  goal < 2 s %s\n", push_med < 2.0 ? "ok" : "MISSED");
      if (push_med >= 2.0) status = 2;
      a.db->close();
      fs::remove_all(base / "unchanged");
      cloud::wipe_account(creds);
    }

    // 3. Peak memory while a large file goes up.
    if (!skip_big) {
      Archive a(base / "big" / "Master library");
      int64_t size = big_mib * 1024 * 1024;
      std::string rel = "Videos/2019/big.mov";
      auto md5 = write_file(a.root() / rel, size, 77);
      a.add(rel, md5, size, "video");
      // Start the peak anew from here.
      {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
      }
      int64_t before = status_kb("VmRSS:");
      double t0 = monotonic_seconds();
      run_push(*a.db);
      double took = seconds_since(t0);
      int64_t peak = status_kb("VmHWM:");
      double growth_mb = static_cast<double>(peak - before) / 1024.0;
      std::printf(
          "a %lld MiB file: pushed in %.1f s; resident %lld MB before, peak %lld MB, "
          "growth %.1f MB (goal < 64 MB) %s\n",
          static_cast<long long>(big_mib), took, static_cast<long long>(before / 1024),
          static_cast<long long>(peak / 1024), growth_mb, growth_mb < 64 ? "ok" : "MISSED");
      if (growth_mb >= 64) status = 2;
      a.db->close();
      fs::remove_all(base / "big");
      cloud::wipe_account(creds);
    }
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return status;
}
