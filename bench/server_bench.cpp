// The local API under idle, slow and busy connections, against a thread-per-connection server
// (cpp-httplib on a 32-thread pool, the way the agent served before) running the same
// application in the same run:
//   1. 64 keep-alive clients download thumbnails and files for a few seconds: requests per
//      second, and the p99 of a new client that connects meanwhile;
//   2. 1,000 idle connections and 200 that send a header line now and then: the p99 of a normal
//      client;
//   3. resident memory before and after 100 requests with the largest body a route takes.
//
//   server_bench [seconds]     seconds of each turn of the busy phase (three turns), default 3
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "api/app.h"
#include "db/paths.h"
#include "indexer/capabilities.h"
#include "loopback_client.h"

namespace fs = std::filesystem;
using namespace orvane;
using bench::now_s;
using bench::Socket;

namespace {

constexpr int PHOTOS = 64;
constexpr int DOWNLOADERS = 64;
constexpr int IDLE = 1000;
constexpr int SLOW = 200;
constexpr int BODY_REQUESTS = 100;
constexpr int BUSY_TURNS = 3;
constexpr double MAX_IDLE_P99_MS = 50;
constexpr double MAX_BUSY_P99_MS = 100;
constexpr double MAX_MEMORY_GROWTH_MB = 100;

double rss_mb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

// The archive: PHOTOS camera-like JPEGs with their rows.
std::vector<int64_t> make_archive(const fs::path& master) {
  db::init_orvane(master);
  db::Database d(master / ".orvane" / "orvane.db");
  d.connect();
  d.init_schema();
  auto lib = d.fetchone("SELECT id FROM libraries WHERE slug = 'personal'")->get("id").as_int();
  auto root = *db::library_root(d, lib);
  indexer::ensure_vips();
  std::vector<int64_t> ids;
  for (int i = 0; i < PHOTOS; ++i) {
    std::string rel = "Photos/2020/IMG_" + std::to_string(i) + ".jpg";
    fs::create_directories((root / rel).parent_path());
    auto img = vips::VImage::gaussnoise(1600, 1200, vips::VImage::option()->set("seed", i))
                   .cast(VIPS_FORMAT_UCHAR);
    img = img.bandjoin({img, img})
              .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    img.jpegsave((root / rel).c_str(), vips::VImage::option()->set("Q", 70));
    char hash[40];
    std::snprintf(hash, sizeof hash, "%032x", i + 1);
    db::Transaction tx(d);
    auto cur = d.execute(
        "INSERT INTO media (hash, filename, rel_path, path, media_type, mime_type, library_id, "
        "source_type, file_size, taken_at) VALUES (?, ?, ?, ?, 'photo', 'image/jpeg', ?, 'local', "
        "?, '2020-05-01T10:00:00')",
        {std::string(hash), "IMG_" + std::to_string(i) + ".jpg", rel, rel, lib,
         static_cast<int64_t>(fs::file_size(root / rel))});
    tx.commit();
    ids.push_back(cur.lastrowid);
  }
  d.close();
  return ids;
}

// The server the agent used before: a thread per connection from a pool of 32.
class ThreadPerConnection {
 public:
  explicit ThreadPerConnection(api::App& app) : app_(app) {
    svr_.new_task_queue = [] { return new httplib::ThreadPool(32); };
    svr_.set_keep_alive_max_count(1000);
    svr_.set_tcp_nodelay(true);
    svr_.set_read_timeout(30, 0);
    svr_.set_write_timeout(60, 0);
    svr_.set_payload_max_length(64 * 1024 * 1024);
    auto bridge = [this](const httplib::Request& hreq, httplib::Response& hres) {
      api::Request req;
      req.method = hreq.method;
      req.path = hreq.path;
      req.body = hreq.body;
      req.remote_addr = hreq.remote_addr;
      req.local_port = hreq.local_port;
      for (const auto& [k, v] : hreq.headers) req.headers.emplace(k, v);
      for (const auto& [k, v] : hreq.params) req.query.emplace(k, v);
      auto res = app_.handle(req);
      hres.status = res.status;
      for (const auto& [k, v] : res.headers) hres.set_header(k, v);
      if (res.file) {
        // As the agent streamed files: pieces of 256 KiB from an open stream.
        std::error_code ec;
        auto size = fs::file_size(res.file->path, ec);
        auto in = std::make_shared<std::ifstream>(res.file->path, std::ios::binary);
        hres.set_content_provider(size, res.content_type,
                                  [in](size_t offset, size_t length, httplib::DataSink& sink) {
                                    std::vector<char> buf(std::min<size_t>(length, 256 * 1024));
                                    in->clear();
                                    in->seekg(static_cast<std::streamoff>(offset));
                                    in->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                    auto got = in->gcount();
                                    if (got <= 0) return false;
                                    return sink.write(buf.data(), static_cast<size_t>(got));
                                  });
      } else {
        hres.set_content(std::move(res.body), res.content_type);
      }
    };
    svr_.Get(".*", bridge);
    svr_.Post(".*", bridge);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~ThreadPerConnection() {
    svr_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  api::App& app_;
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

struct BusyFigures {
  double requests_per_s = 0;
  double new_client_p99_ms = 0;
  int failures = 0;
};

// Phase 1: DOWNLOADERS keep-alive clients fetch thumbnails and files; a new client connects
// every 20 ms and asks for the statistics.
BusyFigures busy_phase(int port, const std::vector<int64_t>& ids, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < DOWNLOADERS; ++c)
    clients.emplace_back([&, c] {
      Socket s = Socket::connect(port);
      for (long n = 0; !stop && n < 10'000'000; ++n) {
        if (!s.open()) s = Socket::connect(port);
        int64_t id = ids[static_cast<size_t>(c * 7 + n) % ids.size()];
        const char* what[] = {"/thumb/s", "/thumb/m", "/thumb/s", "/file"};
        auto r = s.get("/api/media/" + std::to_string(id) + what[n % 4], 10);
        if (r.status != 200) {
          ++failures;
          s.reset();
          continue;
        }
        if (!r.keep_alive) s.reset();
        ++done;
      }
    });
  std::vector<double> lat;
  double start = now_s();
  while (now_s() - start < seconds) {
    double t0 = now_s();
    Socket s = Socket::connect(port);
    auto r = s.open() ? s.get("/api/stats", 2, true) : Socket::Reply{};
    lat.push_back(r.status == 200 ? (now_s() - t0) * 1000 : 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double took = now_s() - start;
  stop = true;
  for (auto& t : clients) t.join();
  return {static_cast<double>(done) / took, percentile(lat, 0.99), failures.load()};
}

// Phase 2: IDLE silent connections and SLOW ones that never finish their header; `probes`
// normal requests on new connections meanwhile. Returns their p99 in milliseconds.
double idle_phase(int port, int probes, double probe_timeout_s) {
  std::vector<Socket> idle, slow;
  for (int i = 0; i < IDLE; ++i) idle.push_back(Socket::connect(port));
  for (int i = 0; i < SLOW; ++i) {
    slow.push_back(Socket::connect(port));
    slow.back().send("GET /api/stats HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int round = 0; !stop && round < 600; ++round) {
      for (auto& s : slow)
        if (s.open() && !s.send("X-Slow: 1\r\n")) s.reset();
      for (int k = 0; k < 10 && !stop; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> lat;
  int timeouts_in_a_row = 0;
  for (int i = 0; i < probes && timeouts_in_a_row < 3; ++i) {
    double t0 = now_s();
    Socket s = Socket::connect(port);
    auto r = s.open() ? s.get("/api/stats", probe_timeout_s, true) : Socket::Reply{};
    lat.push_back(r.status == 200 ? (now_s() - t0) * 1000 : probe_timeout_s * 1000);
    timeouts_in_a_row = r.status == 200 ? 0 : timeouts_in_a_row + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  trickle.join();
  return percentile(lat, 0.99);
}

// Each figure's median over the turns; failures are summed.
BusyFigures median_of(const std::vector<BusyFigures>& turns) {
  auto median = [&](auto field) {
    std::vector<double> v;
    for (const auto& t : turns) v.push_back(t.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  BusyFigures m;
  m.requests_per_s = median(&BusyFigures::requests_per_s);
  m.new_client_p99_ms = median(&BusyFigures::new_client_p99_ms);
  for (const auto& t : turns) m.failures += t.failures;
  return m;
}

struct MemoryFigures {
  double idle_mb = 0, after_mb = 0;
  size_t body_bytes = 0;
  int accepted = 0;
};

// Phase 3: BODY_REQUESTS requests, four at a time, each with a JSON body of the largest size a
// route takes, plus a few announcing far more than that.
MemoryFigures memory_phase(int port, size_t body_bytes) {
  MemoryFigures m;
  m.idle_mb = rss_mb();
  m.body_bytes = body_bytes;
  std::string head = R"({"ids": [], "pad": ")";
  std::string body = head + std::string(body_bytes - head.size() - 2, 'x') + "\"}";
  std::atomic<int> accepted{0};
  std::vector<std::thread> t;
  for (int w = 0; w < 4; ++w)
    t.emplace_back([&, w] {
      for (int i = w; i < BODY_REQUESTS; i += 4) {
        Socket s = Socket::connect(port);
        s.send(
            "POST /api/media/bulk-delete HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
            "close\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n");
        s.send(body);
        if (s.read_reply(now_s() + 30).status == 200) ++accepted;
      }
      for (int i = 0; i < 2; ++i) {
        Socket s = Socket::connect(port);
        s.send(
            "POST /api/media/bulk-delete HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
            "close\r\nContent-Type: application/json\r\nContent-Length: 2000000000\r\n\r\n");
        s.send(std::string(1 << 20, ' '));
        s.read_reply(now_s() + 5);
      }
    });
  for (auto& x : t) x.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  m.after_mb = rss_mb();
  m.accepted = accepted;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 3.0;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  auto dir = fs::temp_directory_path() / ("orvane-server-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  auto ids = make_archive(dir / "Master library");
  auto app = api::create_app(dir / "Master library" / ".orvane" / "orvane.db");
  int port = app->bind("127.0.0.1", 0);
  std::thread serving([&] { app->serve(); });
  for (int i = 0; i < 200; ++i) {
    Socket s = Socket::connect(port);
    if (s.open() && s.get("/api/stats", 1, true).status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Thumbnails are made on first request; both servers then serve them from disk.
  for (auto id : ids)
    for (const char* size : {"s", "m"}) {
      Socket s = Socket::connect(port);
      s.get("/api/media/" + std::to_string(id) + "/thumb/" + size, 30, true);
    }

  // The busy phase runs in turns, baseline then agent, and each figure is the median of its
  // turns: the machine's drift over a run then weighs on both alike.
  BusyFigures base_busy, busy;
  double base_idle_p99 = 0;
  {
    ThreadPerConnection baseline(*app);
    std::vector<BusyFigures> base_turns, agent_turns;
    for (int turn = 0; turn < BUSY_TURNS; ++turn) {
      base_turns.push_back(busy_phase(baseline.port(), ids, seconds));
      agent_turns.push_back(busy_phase(port, ids, seconds));
    }
    base_busy = median_of(base_turns);
    busy = median_of(agent_turns);
    // The old server can be stopped by the idle connections alone, so few probes are sent.
    base_idle_p99 = idle_phase(baseline.port(), 5, 1.0);
  }
  double idle_p99 = idle_phase(port, 200, 2.0);
  auto mem = memory_phase(port, api::JSON_BODY_LIMIT);

  std::printf("%-44s %12s %12s %8s\n", "figure", "agent", "baseline", "ratio");
  std::printf("%-44s %12.0f %12.0f %8.2f\n", "busy: requests/s (64 keep-alive downloaders)",
              busy.requests_per_s, base_busy.requests_per_s,
              busy.requests_per_s / std::max(1.0, base_busy.requests_per_s));
  std::printf("%-44s %12.1f %12.1f %8.2f\n", "busy: new client p99 ms", busy.new_client_p99_ms,
              base_busy.new_client_p99_ms,
              busy.new_client_p99_ms / std::max(0.001, base_busy.new_client_p99_ms));
  std::printf("%-44s %12.1f %12.1f %8.2f\n", "1000 idle + 200 slow: client p99 ms", idle_p99,
              base_idle_p99, idle_p99 / std::max(0.001, base_idle_p99));
  std::printf("%-44s %12d %12d\n", "busy: failed requests", busy.failures, base_busy.failures);
  std::printf(
      "memory: idle %.1f MB, after %d x %zu-byte bodies (%d accepted) %.1f MB, growth %.1f MB\n",
      mem.idle_mb, BODY_REQUESTS, mem.body_bytes, mem.accepted, mem.after_mb,
      mem.after_mb - mem.idle_mb);

  bool ok = true;
  auto check = [&](bool cond, const char* what) {
    std::printf("%s: %s\n", cond ? "PASS" : "FAIL", what);
    ok = ok && cond;
  };
  check(idle_p99 < MAX_IDLE_P99_MS, "p99 under 50 ms with 1000 idle and 200 slow connections");
  check(busy.new_client_p99_ms < MAX_BUSY_P99_MS, "new client p99 under 100 ms while 64 download");
  check(busy.requests_per_s >= base_busy.requests_per_s * 0.95,
        "throughput at least the thread-per-connection server's");
  check(mem.after_mb - mem.idle_mb < MAX_MEMORY_GROWTH_MB,
        "resident memory within 100 MB of idle after maximal bodies");
  app->stop();
  serving.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::fflush(stdout);
  std::_Exit(ok ? 0 : 1);
}
