// Duplicate check of a large source with few duplicates: only files whose size has a possible twin
// are fingerprinted, so the check must cost about as much as listing the folder, far below reading
// every file.
//
// A source of FILES photos-sized files is written here (distinct sizes, except PAIRS pairs of
// identical copies). Three runs over it are timed: the duplicate scan itself, a baseline that
// fingerprints every file (what a naive check does), and the bare listing with sizes. The scan's
// ratio to the full fingerprint is printed with all three times.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "db/database.h"
#include "db/paths.h"
#include "maintenance/duplicates.h"

namespace stdfs = std::filesystem;
using namespace orvane;

namespace {

constexpr int FILES = 2000;
constexpr int PAIRS = 20;
constexpr size_t BASE_SIZE = 64 * 1024;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void write(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main() {
  stdfs::path dir = stdfs::temp_directory_path() / ("orvane-dups-bench-" + random_hex(6));
  stdfs::path source = dir / "source";
  auto master = db::init_orvane(dir / "Master library");

  std::string block = random_bytes(BASE_SIZE + FILES);
  for (int i = 0; i < FILES; ++i) {
    // Every file its own size; the first PAIRS files get an identical twin.
    std::string content = block.substr(0, BASE_SIZE + static_cast<size_t>(i));
    content[0] = static_cast<char>(i & 0xFF);
    write(source / ("folder" + std::to_string(i % 40)) / ("IMG_" + std::to_string(i) + ".jpg"),
          content);
    if (i < PAIRS) write(source / "copies" / ("IMG_" + std::to_string(i) + " (1).jpg"), content);
  }

  db::Database database(master / ".orvane" / "orvane.db");
  database.connect();
  database.init_schema();

  // Warm the page cache once so every run reads from memory alike.
  for (const auto& e : stdfs::recursive_directory_iterator(source))
    if (e.is_regular_file()) (void)maintenance::md5_file(e.path());

  auto t0 = std::chrono::steady_clock::now();
  size_t listed = 0;
  uintmax_t bytes = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(source))
    if (e.is_regular_file()) ++listed, bytes += e.file_size();
  double list_s = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  for (const auto& e : stdfs::recursive_directory_iterator(source))
    if (e.is_regular_file()) (void)maintenance::md5_file(e.path());
  double full_s = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  auto scan = maintenance::scan_folder(database, source);
  while (maintenance::snapshot(*scan).status == "scanning")
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double scan_s = seconds_since(t0);
  auto snap = maintenance::snapshot(*scan);
  auto analysis = maintenance::analyse(database, *scan);

  std::printf("files: %zu (%.1f MB), fingerprinted by the scan: %lld, groups: %zu\n", listed,
              bytes / 1e6, static_cast<long long>(snap.total), analysis.groups.size());
  std::printf("listing with sizes:        %8.4f s\n", list_s);
  std::printf("fingerprint every file:    %8.4f s  (baseline)\n", full_s);
  std::printf("duplicate scan:            %8.4f s\n", scan_s);
  std::printf("ratio scan / baseline:     %8.3f\n", scan_s / full_s);

  database.close();
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return snap.status == "ready" && analysis.groups.size() == static_cast<size_t>(PAIRS) ? 0 : 1;
}
