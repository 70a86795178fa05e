// Small-tier thumbnails of 100 camera-sized JPEGs against `vipsthumbnail -s 200` over the same
// files in the same run, and the peak memory of one thumbnail of a 48-megapixel JPEG.
//
//   thumb_bench [count]     count defaults to 100
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "base/fs.h"
#include "base/process.h"
#include "base/time.h"
#include "indexer/capabilities.h"
#include "indexer/thumbnailer.h"

extern char** environ;

namespace fs = std::filesystem;
using vips::VImage;

namespace {

constexpr double MAX_RATIO = 1.2;
constexpr double MAX_PEAK_MB = 150.0;

// Photo-like content: broad colour waves with sensor-like grain, so the encoder and decoder
// work as hard as on a real photo (about 3-4 MB per 12-megapixel file at quality 90).
void write_photo(const fs::path& out, int width, int height, int seed) {
  VImage xy = VImage::xyz(width, height);
  VImage x = xy[0] * (360.0 / width), y = xy[1] * (360.0 / height);
  VImage r = (x * (1.0 + seed % 7 * 0.3) + seed * 37.0).sin() * 70 + (y * 0.7).cos() * 30 + 128;
  VImage g =
      (y * (1.1 + seed % 5 * 0.2) + seed * 11.0).sin() * 60 + ((x + y) * 0.5).sin() * 40 + 120;
  VImage b = ((x - y) * 0.9 + seed * 23.0).cos() * 80 + 110;
  VImage grain =
      VImage::gaussnoise(width, height, VImage::option()->set("sigma", 7.0)->set("seed", seed));
  VImage rgb = (VImage::bandjoin({r, g, b}) + grain)
                   .cast(VIPS_FORMAT_UCHAR)
                   .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  rgb.jpegsave(out.c_str(), VImage::option()->set("Q", 90));
}

struct Child {
  int exit_code = -1;
  double seconds = 0;
  long max_rss_kb = 0;
  std::string out;
};

// Runs a program and reports its own peak resident memory. posix_spawn (no copy of this
// process's memory, unlike fork) and wait4 give that child's own figure, not this process's
// and not a maximum over every child this process ever had.
Child run_measured(const std::vector<std::string>& argv) {
  int pipe_fd[2];
  if (::pipe(pipe_fd) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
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
  if (rc != 0) {
    ::close(pipe_fd[0]);
    throw std::system_error(rc, std::generic_category(), "cannot run " + argv[0]);
  }
  Child child;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fd[0], buf, sizeof buf)) > 0;) child.out.append(buf, n);
  ::close(pipe_fd[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  child.seconds = orvane::monotonic_seconds() - start;
  child.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  child.max_rss_kb = usage.ru_maxrss;
  return child;
}

long own_max_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Child mode: one thumbnail of `file` (or none, for the baseline) and this process's peak.
int peak_child(const std::string& file, const std::string& tier) {
  orvane::indexer::ensure_vips();
  std::string bytes = orvane::read_file(file);
  size_t out_size = 0;
  if (tier != "-") out_size = orvane::indexer::generate_thumbnail(bytes, tier).size();
  std::printf("%ld %zu\n", own_max_rss_kb(), out_size);
  return 0;
}

std::string fake_fingerprint(int i) {
  char text[33];
  std::snprintf(text, sizeof text, "%02x%030d", i % 256, i);
  return text;
}

double time_ours(const std::vector<fs::path>& files, const fs::path& out_dir) {
  fs::remove_all(out_dir);
  fs::create_directories(out_dir);
  double start = orvane::monotonic_seconds();
  for (size_t i = 0; i < files.size(); ++i) {
    std::string bytes = orvane::read_file(files[i]);
    std::string jpeg = orvane::indexer::generate_thumbnail(bytes, "s");
    orvane::indexer::save_thumbnail(jpeg, out_dir, fake_fingerprint(static_cast<int>(i)), "s");
  }
  return orvane::monotonic_seconds() - start;
}

double time_vipsthumbnail(const fs::path& exe, const std::vector<fs::path>& files,
                          const fs::path& out_dir) {
  fs::remove_all(out_dir);
  fs::create_directories(out_dir);
  std::vector<std::string> argv{exe.string(), "-s", "200", "-o", (out_dir / "%s.jpg").string()};
  for (const auto& f : files) argv.push_back(f.string());
  double start = orvane::monotonic_seconds();
  auto run = orvane::run_process(argv, std::chrono::minutes(10));
  double seconds = orvane::monotonic_seconds() - start;
  if (run.exit_code != 0) {
    std::fprintf(stderr, "vipsthumbnail failed: %s\n", run.err.c_str());
    std::exit(1);
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--peak-child") == 0) return peak_child(argv[2], argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--make-big") == 0) {
    orvane::indexer::ensure_vips();
    write_photo(argv[2], 8000, 6000, 4242);
    return 0;
  }
  int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;

  orvane::indexer::ensure_vips();
  auto vipsthumbnail = orvane::find_executable("vipsthumbnail");
  if (!vipsthumbnail) {
    std::fprintf(stderr, "vipsthumbnail is not installed (package libvips-tools)\n");
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "orvane-thumb-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path root = pattern;
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup{root};

  std::printf("thumb_bench: libvips %s, %u hardware threads, work folder %s\n\n",
              vips_version_string(), std::max(1u, std::thread::hardware_concurrency()),
              root.c_str());

  // ---- Memory ---------------------------------------------------------------------------
  // Measured first, while this process is still small: a child's peak as the kernel reports
  // it is never below the peak of the parent that started it, so the big picture is made in
  // a child too.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  fs::path big = root / "big_8000x6000.jpg";
  if (run_measured({self, "--make-big", big.string()}).exit_code != 0) {
    std::fprintf(stderr, "could not make the 8000x6000 picture\n");
    return 1;
  }
  long parent_kb = own_max_rss_kb();
  Child baseline = run_measured({self, "--peak-child", big.string(), "-"});
  Child small = run_measured({self, "--peak-child", big.string(), "s"});
  Child large = run_measured({self, "--peak-child", big.string(), "l"});
  Child theirs_mem = run_measured(
      {vipsthumbnail->string(), "-s", "200", "-o", (root / "%s_tn.jpg").string(), big.string()});
  if (baseline.exit_code != 0 || small.exit_code != 0 || large.exit_code != 0 ||
      theirs_mem.exit_code != 0) {
    std::fprintf(stderr, "a measuring child failed\n");
    return 1;
  }
  auto mb = [](long kb) { return kb / 1024.0; };
  char heading[96];
  std::snprintf(heading, sizeof heading, "peak resident memory, 8000x6000 JPEG of %.1f MB",
                fs::file_size(big) / 1e6);
  std::printf("%-58s %10s %8s\n", heading, "max RSS MB", "time s");
  std::printf("%-58s %10.1f %8s\n", "(this parent process, for reference)", mb(parent_kb), "");
  std::printf("%-58s %10.1f %8.2f\n", "process reading the file, no thumbnail",
              mb(baseline.max_rss_kb), baseline.seconds);
  std::printf("%-58s %10.1f %8.2f\n", "process reading the file + generate_thumbnail \"s\"",
              mb(small.max_rss_kb), small.seconds);
  std::printf("%-58s %10.1f %8.2f\n", "process reading the file + generate_thumbnail \"l\"",
              mb(large.max_rss_kb), large.seconds);
  std::printf("%-58s %10.1f %8.2f\n", "vipsthumbnail -s 200 on the same file",
              mb(theirs_mem.max_rss_kb), theirs_mem.seconds);
  double peak = std::max(mb(small.max_rss_kb), mb(large.max_rss_kb));
  std::printf("peak of a thumbnail process: %.1f MB (goal < %.0f MB) %s\n\n", peak, MAX_PEAK_MB,
              peak < MAX_PEAK_MB ? "PASS" : "FAIL");

  // ---- Data -----------------------------------------------------------------------------
  double gen_start = orvane::monotonic_seconds();
  std::vector<fs::path> files;
  uintmax_t total_bytes = 0;
  fs::create_directories(root / "photos");
  for (int i = 0; i < count; ++i) {
    fs::path f = root / "photos" / ("IMG_" + std::to_string(1000 + i) + ".jpg");
    write_photo(f, 4000, 3000, i + 1);
    total_bytes += fs::file_size(f);
    files.push_back(f);
  }
  std::printf("generated %d JPEGs of 4000x3000 at Q90 (%.1f MB average) in %.1f s\n\n", count,
              total_bytes / 1e6 / count, orvane::monotonic_seconds() - gen_start);

  // ---- Speed ----------------------------------------------------------------------------
  // Alternating rounds, best of each, so neither side profits from a warmer cache or CPU.
  const int ROUNDS = 3;
  std::vector<double> ours, theirs;
  for (int round = 0; round < ROUNDS; ++round) {
    if (round % 2 == 0) {
      ours.push_back(time_ours(files, root / "ours"));
      theirs.push_back(time_vipsthumbnail(*vipsthumbnail, files, root / "vipsthumbnail"));
    } else {
      theirs.push_back(time_vipsthumbnail(*vipsthumbnail, files, root / "vipsthumbnail"));
      ours.push_back(time_ours(files, root / "ours"));
    }
  }
  double best_ours = *std::min_element(ours.begin(), ours.end());
  double best_theirs = *std::min_element(theirs.begin(), theirs.end());
  double ratio = best_ours / best_theirs;

  std::printf("%-44s %8s %8s %8s %8s %10s\n", "small tier (200 px), all files", "round 1",
              "round 2", "round 3", "best s", "ms/image");
  std::printf("%-44s %8.2f %8.2f %8.2f %8.2f %10.1f\n", "generate_thumbnail + save_thumbnail",
              ours[0], ours[1], ours[2], best_ours, best_ours * 1000 / count);
  std::printf("%-44s %8.2f %8.2f %8.2f %8.2f %10.1f\n", "vipsthumbnail -s 200 (one invocation)",
              theirs[0], theirs[1], theirs[2], best_theirs, best_theirs * 1000 / count);
  std::printf("ratio ours / vipsthumbnail: %.2f (goal <= %.1f) %s\n", ratio, MAX_RATIO,
              ratio <= MAX_RATIO ? "PASS" : "FAIL");
  return ratio <= MAX_RATIO && peak < MAX_PEAK_MB ? 0 : 2;
}
