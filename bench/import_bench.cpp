// The import of a generated camera card, on one worker and on every worker, against what the same
// work costs with the usual tools run one after another: `md5sum` (fingerprint), `cp
// --preserve=timestamps` (copy) and `vipsthumbnail -s 200` (small thumbnail) over the same files,
// each invoked on batches of files. Video frames for the baseline come from `ffmpeg` and the zip is
// unpacked by `unzip`, as the import itself needs both.
//
//   import_bench [--photos N] [--runs N] [--workers N] [--keep DIR]
//
// The source holds N photos (default 1,000 JPEGs of 4000 x 3000 with EXIF), one exact copy of every
// 50th photo under another name, a few videos (one larger than the size from which videos are
// streamed instead of read into memory) and one zip of photos. Every import runs in a child process
// of its own, into a fresh archive, so its peak resident memory is its own. Each figure is the
// median of --runs runs (default 3); the rounds alternate baseline, one worker and all workers.
// A worker is a thread making pictures; reading and fingerprinting the next files runs beside the
// workers on one thread more, so the processor seconds are shown as well as the wall-clock ones.
//
// Goals: one worker no slower than the baseline; all workers at least 0.6 x min(cores, 8) times as
// fast as one; the peak memory of an import process under 1 GB. Exits 2 when one is missed.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/time.h"
#include "db/database.h"
#include "db/paths.h"
#include "indexer/capabilities.h"
#include "organizer/import/pipeline.h"
#include "organizer/import/pool.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

extern char** environ;

namespace fs = std::filesystem;
using vips::VImage;

namespace {

constexpr int WIDTH = 4000, HEIGHT = 3000;
constexpr int DISTINCT_PICTURES = 16;  // pixel contents; every file still has bytes of its own
constexpr int DUPLICATE_EVERY = 50;
constexpr int ZIP_PHOTOS = 20;
constexpr size_t BATCH = 100;
constexpr double MAX_ONE_WORKER_RATIO = 1.0;
constexpr double MIN_SPEEDUP_PER_CORE = 0.6;
constexpr int SPEEDUP_CORES_CAP = 8;
constexpr double MAX_PEAK_MB = 1024.0;
constexpr auto TOOL_LIMIT = std::chrono::minutes(30);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "import_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- Data ---------------------------------------------------------------------------------------

// Camera-like content: broad colour waves (sky, skin, foliage) under sensor grain, which encodes
// to about the size a phone's 12-megapixel JPEG has.
std::string camera_picture(int seed) {
  VImage xy = VImage::xyz(WIDTH, HEIGHT);
  VImage x = xy[0] * (6.283 / WIDTH), y = xy[1] * (6.283 / HEIGHT);
  VImage r = (x * (1.0 + seed % 5 * 0.4) + seed * 0.7).sin() * 70 + (y * 1.3).cos() * 25 + 120;
  VImage g =
      (y * (1.2 + seed % 3 * 0.3) + seed * 0.3).sin() * 60 + ((x + y) * 2.1).sin() * 30 + 115;
  VImage b = ((x - y) * 1.7 + seed * 1.1).cos() * 75 + 105;
  VImage grain = VImage::gaussnoise(
      WIDTH, HEIGHT, VImage::option()->set("sigma", 9.0)->set("mean", 0.0)->set("seed", seed));
  VImage rgb = (VImage::bandjoin({r, g, b}) + grain)
                   .cast(VIPS_FORMAT_UCHAR)
                   .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  void* buf = nullptr;
  size_t len = 0;
  rgb.write_to_buffer(".jpg[Q=92,strip]", &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// `jpeg` with the EXIF a camera writes; `n` makes every photo's bytes and date its own.
std::string with_camera_exif(const std::string& jpeg, int n) {
  auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg.data()),
                                         static_cast<long>(jpeg.size()));
  image->readMetadata();
  Exiv2::ExifData exif;
  char date[32];
  std::snprintf(date, sizeof date, "%04d:%02d:%02d %02d:%02d:%02d", 2012 + n % 12, 1 + n % 12,
                1 + n % 28, n % 24, n % 60, (n * 7) % 60);
  exif["Exif.Image.Make"] = "Orvane Camera Works";
  exif["Exif.Image.Model"] = "Bench " + std::to_string(n % 4);
  exif["Exif.Image.Orientation"] = uint16_t(n % 10 == 0 ? 6 : 1);
  exif["Exif.Photo.DateTimeOriginal"] = date;
  exif["Exif.Photo.PixelXDimension"] = uint32_t(WIDTH);
  exif["Exif.Photo.PixelYDimension"] = uint32_t(HEIGHT);
  exif["Exif.Photo.ISOSpeedRatings"] = uint16_t(100 + n % 8 * 100);
  exif["Exif.Photo.FNumber"] = Exiv2::URational(18 + n % 10, 10);
  exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 60 + n % 200);
  exif["Exif.Photo.FocalLength"] = Exiv2::URational(42, 10);
  exif["Exif.Image.ImageDescription"] = "frame " + std::to_string(n);
  if (n % 3 == 0) {
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLatitude"] = "60/1 10/1 " + std::to_string(n % 60) + "/1";
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    exif["Exif.GPSInfo.GPSLongitude"] = "24/1 56/1 0/1";
  }
  image->setExifData(exif);
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  io.seek(0, Exiv2::BasicIo::beg);
  std::string out(static_cast<size_t>(io.size()), '\0');
  io.read(reinterpret_cast<Exiv2::byte*>(out.data()), static_cast<long>(out.size()));
  return out;
}

void make_video(const fs::path& out, const std::string& size, double seconds,
                const std::vector<std::string>& codec) {
  auto ffmpeg = orvane::find_executable("ffmpeg");
  if (!ffmpeg) fail("ffmpeg is not installed");
  std::vector<std::string> argv{ffmpeg->string(),
                                "-hide_banner",
                                "-loglevel",
                                "error",
                                "-y",
                                "-f",
                                "lavfi",
                                "-i",
                                "testsrc2=size=" + size + ":rate=30",
                                "-t",
                                std::to_string(seconds)};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.insert(argv.end(), {"-metadata", "creation_time=2019-07-01T10:00:00Z", out.string()});
  auto run = orvane::run_process(argv, TOOL_LIMIT);
  if (run.exit_code != 0) fail("ffmpeg could not make " + out.string() + ": " + run.err);
}

void write_zip(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& files) {
  int err = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) fail("cannot create " + out.string());
  for (const auto& [name, data] : files) {
    void* copy = std::malloc(data.size());
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(z, copy, data.size(), 1);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) fail("cannot add " + name);
    // Cameras' JPEGs do not deflate; zips of them are stored.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) fail("cannot write " + out.string());
}

// Child: writes the source. Runs in its own process, so that the parent stays small.
int generate(const fs::path& src, int photos) {
  orvane::indexer::ensure_vips();
  std::vector<std::string> pictures(DISTINCT_PICTURES);
  {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < n; ++t)
      threads.emplace_back([&] {
        for (int i; (i = next++) < DISTINCT_PICTURES;) pictures[i] = camera_picture(i + 1);
      });
    for (auto& t : threads) t.join();
  }
  std::vector<std::pair<std::string, std::string>> zipped;
  for (int n = 0; n < photos + ZIP_PHOTOS; ++n) {
    std::string bytes = with_camera_exif(pictures[n % DISTINCT_PICTURES], n);
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%05d.jpg", n);
    if (n >= photos) {
      zipped.emplace_back(std::string("DCIM/100PHONE/") + name, bytes);
      continue;
    }
    char folder[32];
    std::snprintf(folder, sizeof folder, "1%02dCANON", n / 250 + 10);
    fs::path dir = src / "DCIM" / folder;
    fs::create_directories(dir);
    orvane::write_file_atomic(dir / name, bytes);
    if (n % DUPLICATE_EVERY == 0) {
      fs::create_directories(src / "Copied");
      orvane::write_file_atomic(src / "Copied" / ("copy of " + std::string(name)), bytes);
    }
  }
  write_zip(src / "Phone backup.zip", zipped);
  fs::create_directories(src / "Videos");
  const std::vector<std::string> h264{"-c:v",      "libx264",  "-preset",
                                      "ultrafast", "-pix_fmt", "yuv420p"};
  for (int i = 0; i < 4; ++i)
    make_video(src / "Videos" / ("clip_" + std::to_string(i) + ".mp4"), "1280x720", 3 + i, h264);
  make_video(src / "Videos" / "old_camera.avi", "640x480", 4, {"-c:v", "mpeg4", "-q:v", "4"});
  // Larger than the size from which videos are fingerprinted and copied in blocks.
  make_video(src / "Videos" / "long_take.mp4", "1920x1080", 8,
             {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "100M", "-maxrate", "100M",
              "-bufsize", "20M", "-pix_fmt", "yuv420p"});
  return 0;
}

// ---- Child processes with their own figures -----------------------------------------------------

struct ChildRun {
  int exit_code = -1;
  double seconds = 0;
  long max_rss_kb = 0;
  double cpu_seconds = 0;  // user and system
  std::string out;
};

double cpu_seconds_of(const rusage& u) {
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// posix_spawn and wait4 give the child's own peak, not a maximum over every child of this process.
ChildRun run_measured(const std::vector<std::string>& argv) {
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fd[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fd[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  double start = orvane::monotonic_seconds();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fd[1]);
  if (rc != 0) fail("cannot run " + argv[0]);
  ChildRun child;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fd[0], buf, sizeof buf)) > 0;)
    child.out.append(buf, static_cast<size_t>(n));
  ::close(pipe_fd[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  child.seconds = orvane::monotonic_seconds() - start;
  child.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  child.max_rss_kb = usage.ru_maxrss;
  child.cpu_seconds = cpu_seconds_of(usage);
  return child;
}

// Child: one import of `src` into a fresh archive at `master` with `workers` workers; prints the
// seconds the import took and its counters.
int import_child(const fs::path& src, const fs::path& master, int workers) {
  fs::path m = orvane::db::init_orvane(master);
  orvane::db::ScopedDatabase db(m / ".orvane" / "orvane.db");
  orvane::db::Row library = orvane::organizer::resolve_library(*db);
  auto root = orvane::db::library_root_from_row(*db, library);
  if (!root) fail("the new archive has no library root");
  fs::path s = orvane::resolve_path(src);
  orvane::db::Row source = orvane::organizer::get_or_create_source(*db, s);
  orvane::indexer::ensure_vips();
  double start = orvane::monotonic_seconds();
  // The zip's members come last in the work order: the moment the item before them is done
  // splits the run into its loose files and its zip.
  double loose_done = 0;
  auto on_progress = [&](int64_t processed, int64_t total, const std::string&,
                         const orvane::organizer::ImportCounters&) {
    if (processed == total - ZIP_PHOTOS) loose_done = orvane::monotonic_seconds() - start;
  };
  auto r =
      orvane::organizer::import_source_with_db(*db, source, library, orvane::resolve_path(*root), s,
                                               false, false, on_progress, {}, {}, true, workers);
  double seconds = orvane::monotonic_seconds() - start;
  std::printf("result %.6f %.6f %lld %lld %lld %lld\n", seconds, loose_done,
              static_cast<long long>(r.imported), static_cast<long long>(r.skipped_dup),
              static_cast<long long>(r.errors), static_cast<long long>(r.total));
  return 0;
}

// ---- The baseline -------------------------------------------------------------------------------

struct Source {
  std::vector<fs::path> loose;   // every file, the zip included
  std::vector<fs::path> photos;  // loose JPEGs, copies included
  std::vector<fs::path> videos;
  fs::path zip;
  uintmax_t bytes = 0;
};

Source list_source(const fs::path& src) {
  Source s;
  for (auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    s.loose.push_back(e.path());
    s.bytes += e.file_size();
    std::string ext = e.path().extension().string();
    if (ext == ".jpg") s.photos.push_back(e.path());
    if (ext == ".mp4" || ext == ".avi") s.videos.push_back(e.path());
    if (ext == ".zip") s.zip = e.path();
  }
  std::sort(s.loose.begin(), s.loose.end());
  std::sort(s.photos.begin(), s.photos.end());
  std::sort(s.videos.begin(), s.videos.end());
  return s;
}

void run_tool(std::vector<std::string> argv) {
  auto run = orvane::run_process(argv, TOOL_LIMIT, 64 * 1024 * 1024);
  if (run.exit_code != 0) fail(argv[0] + " failed: " + run.err.substr(0, 2000));
}

// `head` followed by the files, BATCH at a time, and `tail` after them.
void in_batches(const std::vector<std::string>& head, const std::vector<fs::path>& files,
                const std::vector<std::string>& tail = {}) {
  for (size_t i = 0; i < files.size(); i += BATCH) {
    std::vector<std::string> argv = head;
    for (size_t k = i; k < std::min(files.size(), i + BATCH); ++k)
      argv.push_back(files[k].string());
    argv.insert(argv.end(), tail.begin(), tail.end());
    run_tool(argv);
  }
}

struct BaselineTimes {
  double md5 = 0, copy = 0, thumbs = 0, frames = 0, unzip = 0;
  double cpu = 0;  // of every tool together
  double total() const { return md5 + copy + thumbs + frames + unzip; }
};

BaselineTimes run_baseline(const Source& s, const fs::path& out) {
  auto md5sum = orvane::find_executable("md5sum"), cp = orvane::find_executable("cp"),
       vipsthumbnail = orvane::find_executable("vipsthumbnail"),
       ffmpeg = orvane::find_executable("ffmpeg"), unzip = orvane::find_executable("unzip");
  fs::remove_all(out);
  for (const char* d : {"copy", "thumbs", "frames", "unzipped"}) fs::create_directories(out / d);
  BaselineTimes t;
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  double t0 = orvane::monotonic_seconds();
  in_batches({md5sum->string()}, s.loose);
  double t1 = orvane::monotonic_seconds();
  // Every name in the source is its own, so one folder holds all the copies.
  in_batches({cp->string(), "--preserve=timestamps"}, s.loose, {(out / "copy").string()});
  double t2 = orvane::monotonic_seconds();
  in_batches({vipsthumbnail->string(), "-s", "200", "-o", (out / "thumbs" / "%s_s.jpg").string()},
             s.photos);
  double t3 = orvane::monotonic_seconds();
  std::vector<fs::path> frames;
  for (const auto& v : s.videos) {
    fs::path png = out / "frames" / (v.stem().string() + ".png");
    run_tool({ffmpeg->string(), "-y", "-ss", "1", "-i", v.string(), "-frames:v", "1", "-update",
              "1", png.string()});
    frames.push_back(png);
  }
  in_batches({vipsthumbnail->string(), "-s", "200", "-o", (out / "thumbs" / "%s_v.jpg").string()},
             frames);
  double t4 = orvane::monotonic_seconds();
  run_tool({unzip->string(), "-q", "-o", s.zip.string(), "-d", (out / "unzipped").string()});
  std::vector<fs::path> members;
  for (auto& e : fs::recursive_directory_iterator(out / "unzipped"))
    if (e.is_regular_file()) members.push_back(e.path());
  std::sort(members.begin(), members.end());
  in_batches({md5sum->string()}, members);
  in_batches({vipsthumbnail->string(), "-s", "200", "-o", (out / "thumbs" / "%s_z.jpg").string()},
             members);
  double t5 = orvane::monotonic_seconds();
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  t.cpu = cpu_seconds_of(after) - cpu_seconds_of(before);
  t.md5 = t1 - t0;
  t.copy = t2 - t1;
  t.thumbs = t3 - t2;
  t.frames = t4 - t3;
  t.unzip = t5 - t4;
  return t;
}

// Writes back what the last phase left dirty and drops its output, so that no phase pays for the
// one before it.
void settle(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  ::sync();
}

void warm(const Source& s) {
  std::vector<char> buf(1 << 20);
  for (const auto& f : s.loose) {
    FILE* in = std::fopen(f.c_str(), "rb");
    if (!in) fail("cannot read " + f.string());
    while (std::fread(buf.data(), 1, buf.size(), in) > 0) {
    }
    std::fclose(in);
  }
}

struct ImportRun {
  double seconds = 0;
  double zip_seconds = 0;  // of which the zip's members, which are filed one at a time
  long max_rss_kb = 0;
  double cpu_seconds = 0;
  std::string counters;  // "imported duplicates errors total"
};

ImportRun run_import(const std::string& self, const fs::path& src, const fs::path& master,
                     int workers) {
  ChildRun c = run_measured(
      {self, "--child-import", src.string(), master.string(), std::to_string(workers)});
  if (c.exit_code != 0) fail("an import child failed: " + c.out);
  // The import logs on standard output too; its figures are the line the child printed last.
  // (a line of its own: the import's log lines may hold the word too)
  size_t at = c.out.rfind("\nresult ");
  if (at != std::string::npos)
    ++at;
  else if (c.out.rfind("result ", 0) == 0)
    at = 0;
  if (at == std::string::npos) fail("an import child printed no result: " + c.out);
  std::string line = c.out.substr(at + 7);
  line = line.substr(0, line.find('\n'));
  ImportRun r;
  r.max_rss_kb = c.max_rss_kb;
  r.cpu_seconds = c.cpu_seconds;
  size_t space = line.find(' ');
  r.seconds = std::stod(line.substr(0, space));
  line = line.substr(space + 1);
  space = line.find(' ');
  r.zip_seconds = r.seconds - std::stod(line.substr(0, space));
  r.counters = line.substr(space + 1);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child-import") == 0)
    return import_child(argv[2], argv[3], std::atoi(argv[4]));
  if (argc == 4 && std::strcmp(argv[1], "--child-generate") == 0)
    return generate(argv[2], std::atoi(argv[3]));

  int photos = 1000, runs = 3, workers = 0;
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--photos" && i + 1 < argc)
      photos = std::max(1, std::atoi(argv[++i]));
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--workers" && i + 1 < argc)
      workers = std::max(0, std::atoi(argv[++i]));
    else if (a == "--keep" && i + 1 < argc)
      keep = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--photos N] [--runs N] [--workers N] [--keep DIR]\n",
                   argv[0]);
      return 2;
    }
  }
  for (const char* tool : {"md5sum", "cp", "vipsthumbnail", "ffmpeg", "unzip"})
    if (!orvane::find_executable(tool)) fail(std::string(tool) + " is not installed");

  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int all = orvane::organizer::import_worker_count(workers);
  fs::path work =
      keep ? *keep : fs::temp_directory_path() / ("orvane-import-bench-" + orvane::random_hex(4));
  fs::path src = work / ("source-" + std::to_string(photos));
  struct Cleanup {
    fs::path dir;
    bool keep;
    ~Cleanup() {
      std::error_code ec;
      if (!keep) fs::remove_all(dir, ec);
    }
  } cleanup{work, keep.has_value()};
  std::string self = fs::read_symlink("/proc/self/exe").string();

  double gen_start = orvane::monotonic_seconds();
  if (!fs::exists(src / "Phone backup.zip")) {
    fs::remove_all(src);
    ChildRun g = run_measured({self, "--child-generate", src.string(), std::to_string(photos)});
    if (g.exit_code != 0) fail("generating the source failed");
  }
  Source s = list_source(src);
  std::printf(
      "import_bench: %d photos (%dx%d JPEG with EXIF, %.1f MB average), %d copies of them, %zu "
      "videos, 1 zip of %d photos; %zu files, %.2f GB; made in %.0f s\n",
      photos, WIDTH, HEIGHT, static_cast<double>(fs::file_size(s.photos.front())) / 1e6,
      (photos + DUPLICATE_EVERY - 1) / DUPLICATE_EVERY, s.videos.size(), ZIP_PHOTOS, s.loose.size(),
      static_cast<double>(s.bytes) / 1e9, orvane::monotonic_seconds() - gen_start);
  std::printf("machine: %d hardware threads (cores); all workers = %d; work folder %s\n\n", cores,
              all, work.c_str());
  warm(s);

  std::vector<BaselineTimes> base;
  std::vector<ImportRun> one, many;
  for (int round = 0; round < runs; ++round) {
    base.push_back(run_baseline(s, work / "baseline"));
    settle(work / "baseline");
    one.push_back(run_import(self, src, work / "archive-1", 1));
    settle(work / "archive-1");
    many.push_back(run_import(self, src, work / "archive-n", all));
    settle(work / "archive-n");
    std::fprintf(stderr, "round %d: baseline %.2f s, 1 worker %.2f s, %d workers %.2f s\n",
                 round + 1, base.back().total(), one.back().seconds, all, many.back().seconds);
  }

  auto pick = [](const auto& v, auto f) {
    std::vector<double> x;
    for (const auto& e : v) x.push_back(f(e));
    return x;
  };
  auto row = [&](const std::string& label, const std::vector<double>& v, double items) {
    std::printf("%-46s", label.c_str());
    for (double x : v) std::printf(" %8.2f", x);
    for (int k = static_cast<int>(v.size()); k < 3; ++k) std::printf(" %8s", "");
    double m = median(v);
    std::printf(" %9.2f %9.1f\n", m, items / m);
  };
  const double files = static_cast<double>(s.loose.size() - 1 + ZIP_PHOTOS);
  std::printf("%-46s", "seconds (files per second over all files)");
  for (int r = 0; r < std::max(runs, 3); ++r)
    std::printf(" %8s", r < runs ? ("run " + std::to_string(r + 1)).c_str() : "");
  std::printf(" %9s %9s\n", "median", "files/s");
  row("baseline: md5sum + cp + vipsthumbnail (+ffmpeg, unzip)",
      pick(base, [](const BaselineTimes& b) { return b.total(); }), files);
  row("  md5sum", pick(base, [](const BaselineTimes& b) { return b.md5; }), files);
  row("  cp --preserve=timestamps", pick(base, [](const BaselineTimes& b) { return b.copy; }),
      files);
  row("  vipsthumbnail -s 200 (photos)",
      pick(base, [](const BaselineTimes& b) { return b.thumbs; }), files);
  row("  ffmpeg frame + vipsthumbnail (videos)",
      pick(base, [](const BaselineTimes& b) { return b.frames; }), files);
  row("  unzip + md5sum + vipsthumbnail (zip)",
      pick(base, [](const BaselineTimes& b) { return b.unzip; }), files);
  row("import, 1 worker", pick(one, [](const ImportRun& r) { return r.seconds; }), files);
  row("  of which the zip (one member at a time)",
      pick(one, [](const ImportRun& r) { return r.zip_seconds; }), files);
  row("import, " + std::to_string(all) + " workers",
      pick(many, [](const ImportRun& r) { return r.seconds; }), files);
  row("  of which the zip (one member at a time)",
      pick(many, [](const ImportRun& r) { return r.zip_seconds; }), files);
  std::printf("\nprocessor seconds (user + system)\n");
  row("baseline", pick(base, [](const BaselineTimes& b) { return b.cpu; }), files);
  row("import, 1 worker", pick(one, [](const ImportRun& r) { return r.cpu_seconds; }), files);
  row("import, " + std::to_string(all) + " workers",
      pick(many, [](const ImportRun& r) { return r.cpu_seconds; }), files);

  const double base_s = median(pick(base, [](const BaselineTimes& b) { return b.total(); }));
  const double many_s = median(pick(many, [](const ImportRun& r) { return r.seconds; }));
  // The ratios are taken within each round, whose runs follow one another closely, and their
  // median reported: this machine's speed may drift between rounds, less within one.
  std::vector<double> ratios, speedups;
  for (size_t r = 0; r < one.size(); ++r) {
    ratios.push_back(one[r].seconds / base[r].total());
    speedups.push_back(one[r].seconds / many[r].seconds);
  }
  const double ratio = median(ratios);
  const double speedup = median(speedups);
  const double goal_speedup = MIN_SPEEDUP_PER_CORE * std::min(cores, SPEEDUP_CORES_CAP);
  long peak_kb = 0, peak_one_kb = 0;
  for (const auto& r : one) peak_one_kb = std::max(peak_one_kb, r.max_rss_kb);
  for (const auto& r : many) peak_kb = std::max(peak_kb, r.max_rss_kb);
  const double peak_mb = std::max(peak_kb, peak_one_kb) / 1024.0;
  bool same = true;
  for (const auto& r : one) same = same && r.counters == one.front().counters;
  for (const auto& r : many) same = same && r.counters == one.front().counters;
  if (!same) {
    for (const auto& r : one) std::printf("  1 worker:  %s\n", r.counters.c_str());
    for (const auto& r : many) std::printf("  %d workers: %s\n", all, r.counters.c_str());
  }

  std::printf("\nimported, duplicates, errors, items (every run): %s%s\n",
              one.front().counters.c_str(), same ? "" : "  DIFFERENT BETWEEN RUNS");
  std::printf("ratio import 1 worker / baseline, median of the rounds: %.2f (goal <= %.2f) %s\n",
              ratio, MAX_ONE_WORKER_RATIO, ratio <= MAX_ONE_WORKER_RATIO ? "PASS" : "FAIL");
  std::printf(
      "speed-up, median of the rounds, %d workers / 1 worker: %.2f (goal >= %.1f x min(%d, %d) = "
      "%.1f) %s\n",
      all, speedup, MIN_SPEEDUP_PER_CORE, cores, SPEEDUP_CORES_CAP, goal_speedup,
      speedup >= goal_speedup ? "PASS" : "FAIL");
  std::printf("ratio import %d workers / baseline: %.2f\n", all, many_s / base_s);
  std::printf(
      "peak resident memory of an import process: 1 worker %.0f MB, %d workers %.0f MB (goal < "
      "%.0f MB) %s\n",
      peak_one_kb / 1024.0, all, peak_kb / 1024.0, MAX_PEAK_MB,
      peak_mb < MAX_PEAK_MB ? "PASS" : "FAIL");
  bool ok =
      same && ratio <= MAX_ONE_WORKER_RATIO && speedup >= goal_speedup && peak_mb < MAX_PEAK_MB;
  return ok ? 0 : 2;
}
