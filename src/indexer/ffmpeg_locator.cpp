#include "indexer/ffmpeg_locator.h"

#include <mutex>
#include <system_error>

#include "base/process.h"
#include "platform/program.h"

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
  auto self = platform::executable_path();
  if (self && self->has_parent_path()) return self->parent_path();
  return std::nullopt;
}

std::optional<fs::path> locate() {
  if (auto dir = own_executable_folder()) {
    fs::path candidate = *dir / FFMPEG_NAME;
    if (is_executable_file(candidate)) return candidate;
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
