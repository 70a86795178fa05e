// Restore from the cloud against `curl`, both downloading the same objects from the gateway
// stand-in on loopback in the same run.
//
// Throughput: 1,000 files of about 2 MB each (about 2 GB). The restore includes everything it
// does (index download, verification of every file, flushing each to the disk, the index swap);
// curl fetches the same objects into a scratch folder, once over one connection and once with as
// many transfers at a time as the restore runs, best of two of each kind. A restore is done only
// when every file is on the disk, so the goal (at least 0.8 of curl's throughput) is set against
// curl timed until its files are on the disk too. Where the disk is slower than loopback, curl's
// finish with its files still in memory measures the memory rather than the download; that ratio
// is printed as well, beside the disk's own speed (one file of the same size written and flushed).
// The disk is flushed before each timed run, so that none pays for what an earlier one left.
//
// Memory: one large video restored alone. The restore's peak resident size above the process's
// size before it must stay below a small fixed bound, whatever the file's size, since downloads
// are written and hashed in 1 MiB blocks.
//
//   restore_bench [files] [mean bytes per file] [bytes of the large video]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/time.h"
#include "cloud/auth.h"
#include "cloud/restore.h"
#include "db/database.h"
#include "db/paths.h"
#include "indexer/formats.h"
#include "platform/program.h"

namespace fs = std::filesystem;
using namespace orvane;

extern char** environ;

namespace {

constexpr double MIN_RATIO = 0.8;
// A few blocks per download at once, the transfer library's buffers and the threads' stacks.
constexpr int64_t MAX_PEAK_GROWTH_KB = 64 * 1024;
const char* TOKEN = "bench-token";

double now_s() {
  return monotonic_seconds();
}

struct Gateway {
  pid_t pid = -1;
  int port = 0;
  Gateway(const fs::path& exe, const fs::path& root) {
    auto port_file = root / "port";
    std::vector<std::string> args = {exe.string(), "--root",      root.string(),     "--token",
                                     TOKEN,        "--port-file", port_file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start " + exe.string());
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 500 && port == 0; ++i) {
      std::ifstream in(port_file);
      in >> port;
      if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port == 0) throw std::runtime_error("the gateway stand-in did not start");
  }
  ~Gateway() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

struct Object {
  std::string key;
  std::string hash;
  int64_t size = 0;
};

// Objects of random content straight into the stand-in's store, with the index that lists them.
// Written in blocks, so that a large object costs the benchmark no memory of its own.
std::vector<Object> make_cloud_copy(const fs::path& gw_root, const fs::path& work,
                                    const std::vector<int64_t>& sizes) {
  auto store = gw_root / "objects" / "account";
  std::mt19937_64 rng(42);
  std::vector<Object> objects;
  std::string buf(4 << 20, '\0');
  for (size_t i = 0; i < sizes.size(); ++i) {
    Object o;
    char name[64];
    std::snprintf(name, sizeof name, "Photos/%d/IMG_%05zu.jpg", 2000 + static_cast<int>(i % 20), i);
    o.key = std::string("personal/") + name;
    o.size = sizes[i];
    fs::create_directories((store / o.key).parent_path());
    std::ofstream out(store / o.key, std::ios::binary);
    Md5Stream md5;
    for (int64_t left = o.size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      for (size_t k = 0; k < n; k += 8) {
        uint64_t v = rng();
        std::memcpy(buf.data() + k, &v, std::min<size_t>(8, n - k));
      }
      out.write(buf.data(), static_cast<std::streamsize>(n));
      md5.update(buf.data(), n);
      left -= static_cast<int64_t>(n);
    }
    if (!out) throw std::runtime_error("cannot write " + (store / o.key).string());
    o.hash = md5.hex_digest();
    objects.push_back(o);
  }
  // The index of the archive those files came from.
  auto master = work / "old-pc";
  db::init_orvane(master);
  {
    db::Database d(master / ".orvane" / "orvane.db");
    d.connect();
    d.init_schema();
    auto lib = d.fetchone("SELECT id FROM libraries WHERE slug = 'personal'")->get("id").as_int();
    db::Transaction tx(d);
    for (const auto& o : objects) {
      auto rel = o.key.substr(std::string("personal/").size());
      auto cur = d.execute(
          "INSERT INTO media (hash, filename, media_type, file_size, taken_at, library_id, "
          "rel_path) VALUES (?, ?, 'photo', ?, '2020-01-01T12:00:00', ?, ?)",
          {o.hash, fs::path(rel).filename().string(), o.size, lib, rel});
      d.execute(
          "INSERT INTO cloud_uploads (media_id, hash, cloud_key, size_bytes) VALUES (?, ?, ?, ?)",
          {cur.lastrowid, o.hash, o.key, o.size});
    }
    tx.commit();
    d.close();
  }
  auto snap = store / ".orvane" / "orvane.db";
  fs::create_directories(snap.parent_path());
  sqlite3* src = nullptr;
  sqlite3* out = nullptr;
  sqlite3_open((master / ".orvane" / "orvane.db").c_str(), &src);
  sqlite3_open(snap.c_str(), &out);
  auto* b = sqlite3_backup_init(out, "main", src, "main");
  sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  sqlite3_exec(out, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  sqlite3_close(out);
  sqlite3_close(src);
  fs::remove_all(master);
  return objects;
}

// Writes everything waiting for the disk of `folder` there. Before each timed run, so that no run
// pays for what an earlier one left waiting.
void flush_disk(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = fd >= 0 && ::syncfs(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot flush " + folder.string());
}

// One value in kB from /proc/self/status ("VmRSS", "VmHWM").
int64_t status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::string want = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(want, 0) == 0) return std::atoll(line.c_str() + want.size());
  return -1;
}

// Starts a new peak-resident count at the current size.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Seconds to write `bytes` into one new file in `folder` and flush it: what the disk alone allows.
double run_disk(const fs::path& folder, int64_t bytes) {
  auto p = folder / "disk-alone";
  std::string block(1 << 20, '\x5a');
  flush_disk(folder);
  double t0 = now_s();
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + p.string());
  for (int64_t left = bytes; left > 0;) {
    auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n))
      throw std::runtime_error("cannot write " + p.string());
    left -= static_cast<int64_t>(n);
  }
  if (::fdatasync(fd) != 0) throw std::runtime_error("cannot flush " + p.string());
  double t = now_s() - t0;
  ::close(fd);
  fs::remove(p);
  return t;
}

struct CurlRun {
  double fetched = 0;  // seconds until curl ended
  double kept = 0;     // until its files were also on the disk
};

// curl fetching every object, `parallel` transfers at a time (1: one connection).
CurlRun run_curl(const Gateway& gw, const std::vector<Object>& objects, const fs::path& out,
                 int parallel) {
  fs::create_directories(out);
  auto config = out.parent_path() / "curl.config";
  {
    std::ofstream c(config);
    c << "header = \"Authorization: Bearer " << TOKEN << "\"\n";
    c << "fail\nsilent\nshow-error\n";
    for (size_t i = 0; i < objects.size(); ++i)
      c << "url = \"" << gw.url() << "/v1/media/" << objects[i].key << "\"\noutput = \""
        << (out / ("f" + std::to_string(i))).string() << "\"\n";
  }
  flush_disk(out);
  std::vector<std::string> argv = {"curl", "--config", config.string()};
  if (parallel > 1) {
    argv.push_back("--parallel");
    argv.push_back("--parallel-max");
    argv.push_back(std::to_string(parallel));
  }
  CurlRun t;
  double t0 = now_s();
  auto r = run_process(argv, std::chrono::minutes(10));
  t.fetched = now_s() - t0;
  if (r.exit_code != 0) throw std::runtime_error("curl failed: " + r.err);
  flush_disk(out);
  t.kept = now_s() - t0;
  int64_t bytes = 0;
  for (const auto& e : fs::directory_iterator(out)) bytes += static_cast<int64_t>(e.file_size());
  fs::remove_all(out);
  fs::remove(config);
  int64_t want = 0;
  for (const auto& o : objects) want += o.size;
  if (bytes != want) throw std::runtime_error("curl fetched a different number of bytes");
  return t;
}

struct RestoreRun {
  double seconds = 0;
  int64_t peak_growth_kb = -1;  // peak resident size above the size before the start
};

RestoreRun run_restore(const Gateway& gw, const std::vector<Object>& objects,
                       const fs::path& work) {
  auto master = work / "new-pc";
  db::init_orvane(master);
  auto db = std::make_shared<db::Database>(master / ".orvane" / "orvane.db");
  db->connect();
  db->init_schema();
  cloud::Credentials creds;
  creds.gateway_url = gw.url();
  creds.identity_url = "http://127.0.0.1:9";
  creds.access_token = TOKEN;
  creds.expires_at = static_cast<int64_t>(unix_now()) + 86400;
  creds.sub = "bench";
  cloud::save_credentials(creds);
  RestoreRun run;
  bool peak = reset_peak();
  int64_t before_kb = status_kb("VmRSS");
  flush_disk(master);
  double t0 = now_s();
  cloud::start_restore(db);
  cloud::wait_for_restore();
  run.seconds = now_s() - t0;
  if (peak && before_kb >= 0) run.peak_growth_kb = status_kb("VmHWM") - before_kb;
  auto job = cloud::restore_job();
  if (job.status != "done" || job.downloaded_files != static_cast<int64_t>(objects.size()) ||
      job.failed_files != 0)
    throw std::runtime_error("the restore did not complete: " + job.status + " " +
                             job.message.value_or("") + " " +
                             (job.errors.empty() ? "" : job.errors[0].message));
  // Spot checks that the bytes arrived where they belong.
  for (size_t i = 0; i < objects.size(); i += objects.size() / 10 + 1) {
    auto p = master / "Personal" / objects[i].key.substr(std::string("personal/").size());
    if (indexer::file_hash(p) != objects[i].hash)
      throw std::runtime_error("wrong bytes in " + p.string());
  }
  db->close();
  fs::remove_all(master);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 1000;
  int64_t mean = argc > 2 ? std::atoll(argv[2]) : 2 * 1000 * 1000;
  int64_t large = argc > 3 ? std::atoll(argv[3]) : int64_t{1} << 30;
  auto exe = platform::executable_path();
  if (!exe) {
    std::fprintf(stderr, "cannot find this program's folder\n");
    return 1;
  }
  auto standin = exe->parent_path().parent_path() / "testing" / "orvane-standin-gateway";
  if (!find_executable("curl")) {
    std::fprintf(stderr, "curl is not installed\n");
    return 1;
  }
  auto work = fs::temp_directory_path() / ("orvane-restore-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  ::setenv("HOME", work.c_str(), 1);
  int status = 0;
  try {
    // Memory over one large video, first, while the process holds no memory of earlier runs.
    if (large > 0) {
      auto gw_large = work / "gateway-large";
      fs::create_directories(gw_large);
      auto one = make_cloud_copy(gw_large, work, {large});
      Gateway gw(standin, gw_large);
      auto curl_large = run_curl(gw, one, work / "curl-out", 1);
      auto run = run_restore(gw, one, work);
      double mb_large = static_cast<double>(large) / 1e6;
      std::printf("%-44s %10s %10s\n", "", "seconds", "MB/s");
      std::printf("%-44s %10.2f %10.0f\n", "curl, one large video, fetched", curl_large.fetched,
                  mb_large / curl_large.fetched);
      std::printf("%-44s %10.2f %10.0f\n", "curl, one large video, on the disk", curl_large.kept,
                  mb_large / curl_large.kept);
      std::printf("%-44s %10.2f %10.0f\n", "restore, one large video", run.seconds,
                  mb_large / run.seconds);
      if (run.peak_growth_kb < 0) {
        std::printf("peak resident size: not measurable here\n");
      } else {
        double grown = static_cast<double>(run.peak_growth_kb) / 1024.0;
        bool ok = run.peak_growth_kb <= MAX_PEAK_GROWTH_KB;
        std::printf(
            "one %.0f MB video: peak resident growth %.1f MiB, %.3f%% of the file (goal <= %lld "
            "MiB) %s\n",
            mb_large, grown, 100.0 * grown * 1048576.0 / static_cast<double>(large),
            static_cast<long long>(MAX_PEAK_GROWTH_KB / 1024), ok ? "PASS" : "FAIL");
        if (!ok) status = 1;
      }
      fs::remove_all(gw_large);
    }
    // Throughput over many photos.
    std::mt19937_64 rng(7);
    std::vector<int64_t> sizes;
    for (int i = 0; i < files; ++i)
      sizes.push_back(mean / 2 + static_cast<int64_t>(rng() % static_cast<uint64_t>(mean)));
    auto gw_root = work / "gateway";
    fs::create_directories(gw_root);
    auto objects = make_cloud_copy(gw_root, work, sizes);
    int64_t bytes = 0;
    for (const auto& o : objects) bytes += o.size;
    CurlRun one, many;
    double restore = 0;
    {
      Gateway gw(standin, gw_root);
      const int workers = cloud::RESTORE_WORKERS;
      auto best = [](CurlRun& b, const CurlRun& r) {
        b.fetched = b.fetched == 0 ? r.fetched : std::min(b.fetched, r.fetched);
        b.kept = b.kept == 0 ? r.kept : std::min(b.kept, r.kept);
      };
      best(one, run_curl(gw, objects, work / "curl-out", 1));
      best(many, run_curl(gw, objects, work / "curl-out", workers));
      restore = run_restore(gw, objects, work).seconds;
      best(one, run_curl(gw, objects, work / "curl-out", 1));
      best(many, run_curl(gw, objects, work / "curl-out", workers));
    }
    double disk = run_disk(work, bytes);
    fs::remove_all(gw_root);
    double mb = static_cast<double>(bytes) / 1e6;
    double kept = std::min(one.kept, many.kept);
    double fetched = std::min(one.fetched, many.fetched);
    double ratio = kept / restore;
    std::printf("%-44s %10s %10s\n", "best of two", "seconds", "MB/s");
    auto row = [&](const std::string& label, double seconds) {
      std::printf("%-44s %10.2f %10.0f\n", label.c_str(), seconds, mb / seconds);
    };
    std::string at_a_time = "curl, " + std::to_string(cloud::RESTORE_WORKERS) + " at a time";
    row("curl, one connection, fetched", one.fetched);
    row("curl, one connection, on the disk", one.kept);
    row(at_a_time + ", fetched", many.fetched);
    row(at_a_time + ", on the disk", many.kept);
    row("restore (every file on the disk)", restore);
    row("the disk alone: one file written and flushed", disk);
    // The restore is done only once every file is on the disk, so curl is timed until its files
    // are too; the figure against curl's memory-only finish shows how much the disk costs here.
    std::printf(
        "%d files, %.0f MB; restore / fastest curl with its files on the disk: %.2f (goal "
        ">= %.2f) %s\n",
        files, mb, ratio, MIN_RATIO, ratio >= MIN_RATIO ? "PASS" : "FAIL");
    std::printf("restore / fastest curl until it ended, its files still in memory: %.2f\n",
                fetched / restore);
    if (ratio < MIN_RATIO) status = 1;

  } catch (const std::exception& e) {
    std::fprintf(stderr, "restore_bench: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
