#include "indexer/ffmpeg_locator.h"

#include <unistd.h>

#include <mutex>
#include <system_error>

#include "base/process.h"

namespace orvane::indexer {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr const char* FFMPEG_NAME = "ffmpeg.exe";
#else
constexpr const char* FFMPEG_NAME = "ffmpeg";
#endif

std::mutex g_mutex;
bool g_located = false;
std::optional<fs::path> g_path;

std::optional<fs::path> own_executable_folder() {
#ifdef __linux__
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) return self.parent_path();
#endif
  return std::nullopt;
}

std::optional<fs::path> locate() {
  if (auto dir = own_executable_folder()) {
    fs::path candidate = *dir / FFMPEG_NAME;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return find_executable(FFMPEG_NAME);
}

}  // namespace

std::optional<fs::path> ffmpeg_executable() {
  std::lock_guard lock(g_mutex);
  if (!g_located) {
    g_path = locate();
    g_located = true;
  }
  return g_path;
}

void set_ffmpeg_executable(std::optional<fs::path> path) {
  std::lock_guard lock(g_mutex);
  g_path = std::move(path);
  g_located = true;
}

void reset_ffmpeg_locator() {
  std::lock_guard lock(g_mutex);
  g_path.reset();
  g_located = false;
}

}  // namespace orvane::indexer
