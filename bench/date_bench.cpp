// Date resolution per call, and fingerprint throughput against `openssl dgst -md5` on the same
// file in the same run. Exits non-zero when the fingerprint falls below 0.9 of the baseline.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/process.h"
#include "base/time.h"
#include "indexer/date_resolver.h"
#include "indexer/formats.h"

using namespace orvane;
using namespace orvane::indexer;
namespace fs = std::filesystem;

namespace {

constexpr double TARGET_RATIO = 0.9;
constexpr std::size_t FILE_MIB = 256;

NaiveDateTime at(int y, int mo, int d, int h = 12) {
  return *make_naive_datetime(y, mo, d, h);
}

std::vector<DateSignals> signal_table() {
  const double now = unix_now();
  std::vector<DateSignals> v;
  auto add = [&](auto&& f) {
    DateSignals s;
    f(s);
    v.push_back(std::move(s));
  };
  add([&](DateSignals& s) {  // phone photo with GPS
    s.gps_date = at(2021, 7, 3, 9);
    s.exif_date = at(2021, 7, 3, 11);
    s.exif_date_tag = "DateTimeOriginal";
    s.filename = "IMG_20210703_110012.jpg";
    s.path = "C:\\Users\\ann\\Pictures\\2021\\Summer\\IMG_20210703_110012.jpg";
    s.file_mtime = now - 900 * 86400.0;
    s.file_ctime = now - 10 * 86400.0;
  });
  add([&](DateSignals& s) {  // camera photo, no GPS
    s.exif_date = at(2016, 2, 14);
    s.exif_date_tag = "DateTimeOriginal";
    s.filename = "DSC_0042.JPG";
    s.path = "/media/card/DCIM/100NIKON/DSC_0042.JPG";
    s.file_mtime = now - 3000 * 86400.0;
  });
  add([&](DateSignals& s) {  // wrong camera clock, old file time
    s.exif_date = at(2022, 1, 1);
    s.exif_date_tag = "DateTime";
    s.filename = "P1000123.JPG";
    s.path = "/photos/old/P1000123.JPG";
    s.file_mtime = now - 4000 * 86400.0;
  });
  add([&](DateSignals& s) {  // factory default
    s.exif_date = at(2000, 1, 1, 0);
    s.filename = "IMG_0001.JPG";
    s.path = "/photos/IMG_0001.JPG";
  });
  add([&](DateSignals& s) {  // video
    s.video_date = at(2019, 5, 12, 18);
    s.filename = "VID_20190512_180001.mp4";
    s.path = "/home/ann/Videos/VID_20190512_180001.mp4";
    s.file_mtime = now - 1500 * 86400.0;
  });
  add([&](DateSignals& s) {  // messenger export
    s.filename = "IMG-20190512-WA0003.jpg";
    s.path = "/home/ann/WhatsApp Images/IMG-20190512-WA0003.jpg";
    s.file_mtime = now - 5 * 86400.0;
  });
  add([&](DateSignals& s) {  // screenshot
    s.filename = "Screenshot_2020-03-01-10-11-12.png";
    s.path = "/sdcard/Pictures/Screenshots/Screenshot_2020-03-01-10-11-12.png";
  });
  add([&](DateSignals& s) {  // scanned, folder hint only
    s.filename = "scan0001.tif";
    s.path = "/archive/1998-2001/Grandma/scan0001.tif";
    s.file_mtime = now - 400 * 86400.0;
  });
  add([&](DateSignals& s) {  // nothing
    s.filename = "image.png";
    s.path = "/tmp/x/image.png";
    s.file_mtime = now - 3600.0;
  });
  add([&](DateSignals& s) {  // junk
    s.exif_date = at(1985, 1, 1);
    s.video_date = at(1904, 1, 1);
    s.filename = "IMG_99999999_20190512.jpg";
    s.path = "/a/b/c/d/e/f/g/IMG_99999999_20190512.jpg";
    s.file_mtime = -1e300;
  });
  return v;
}

double bench_resolve() {
  auto table = signal_table();
  const int rounds = 20000;
  std::size_t sink = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i)
    for (const auto& s : table) sink += resolve_date(s).reason.size();
  auto t1 = std::chrono::steady_clock::now();
  if (sink == 0) std::puts("(no output)");
  return std::chrono::duration<double, std::nano>(t1 - t0).count() /
         (static_cast<double>(rounds) * static_cast<double>(table.size()));
}

void write_test_file(const fs::path& p) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t mib = 0; mib < FILE_MIB; ++mib) {
    for (auto& w : block) {  // xorshift: incompressible, fast to make
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
  }
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

template <typename F>
double best_seconds(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  std::printf("%-44s %14s\n", "measure", "value");
  double ns = bench_resolve();
  std::printf("%-44s %11.0f ns\n", "resolve_date per call (10 signal mixes)", ns);

  if (!find_executable("openssl")) {
    std::printf("openssl not found: fingerprint comparison skipped\n");
    return 0;
  }
  fs::path dir = fs::temp_directory_path() / ("orvane-date-bench-" + random_hex(6));
  fs::create_directories(dir);
  fs::path file = dir / "content.bin";
  int rc = 0;
  try {
    write_test_file(file);
    std::string ours, theirs;
    // Both read the same file from the page cache: warm it once first.
    ours = file_hash(file);
    const int runs = 3;
    double t_ours = best_seconds(runs, [&] { ours = file_hash(file); });
    double t_openssl = best_seconds(runs, [&] {
      auto r = run_process({"openssl", "dgst", "-md5", file.string()}, std::chrono::minutes(5));
      if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
      auto eq = r.out.rfind("= ");
      theirs = eq == std::string::npos ? r.out : r.out.substr(eq + 2, 32);
    });
    double mib = static_cast<double>(FILE_MIB);
    double ratio = t_openssl / t_ours;
    std::printf("%-44s %10.0f MiB/s\n", "file_hash (256 MiB, best of 3)", mib / t_ours);
    std::printf("%-44s %10.0f MiB/s\n", "openssl dgst -md5 (same file, best of 3)",
                mib / t_openssl);
    std::printf("%-44s %14.3f\n", "ratio file_hash / openssl", ratio);
    if (ours != theirs) {
      std::printf("digests differ: %s vs %s\n", ours.c_str(), theirs.c_str());
      rc = 2;
    } else if (ratio < TARGET_RATIO) {
      std::printf("below the target ratio %.2f\n", TARGET_RATIO);
      rc = 1;
    } else {
      std::printf("digests agree; target ratio %.2f met\n", TARGET_RATIO);
    }
  } catch (const std::exception& e) {
    std::printf("benchmark failed: %s\n", e.what());
    rc = 3;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
