#include "support/duplicates_fixtures.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/crypto.h"
#include "platform/drives.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#endif

namespace orvane::testing {

namespace {
std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}
void put_env(const char* name, const std::optional<std::string>& v) {
#ifdef _WIN32
  _putenv_s(name, v ? v->c_str() : "");
#else
  if (v)
    ::setenv(name, v->c_str(), 1);
  else
    ::unsetenv(name);
#endif
}
}  // namespace

IsolatedHome::IsolatedHome(const std::filesystem::path& home)
    : home_(home), old_home_(get_env("HOME")), old_xdg_(get_env("XDG_DATA_HOME")) {
  std::filesystem::create_directories(home_);
  put_env("HOME", home_.string());
  put_env("XDG_DATA_HOME", (home_ / ".local" / "share").string());
}

IsolatedHome::~IsolatedHome() {
  put_env("HOME", old_home_);
  put_env("XDG_DATA_HOME", old_xdg_);
}

LocalScratch::LocalScratch(const std::filesystem::path& fallback) {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  auto kind = platform::drive_kind(base);
  if (!kind || *kind != platform::DriveKind::Fixed) base = fallback;
  root_ = base / ("orvane-dups-" + random_hex(6));
  std::filesystem::create_directories(root_);
  root_ = std::filesystem::canonical(root_);
  home_.emplace(root_ / "home");
}

LocalScratch::~LocalScratch() {
  home_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

void set_mtime(const std::filesystem::path& p, double unix_seconds) {
#ifdef _WIN32
  auto sys = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(unix_seconds)));
  std::filesystem::last_write_time(p, std::chrono::clock_cast<std::chrono::file_clock>(sys));
#else
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(unix_seconds);
  times[0].tv_nsec = 0;
  times[1].tv_sec = static_cast<time_t>(unix_seconds);
  times[1].tv_nsec = static_cast<long>((unix_seconds - static_cast<double>(times[1].tv_sec)) * 1e9);
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set time of " + p.string());
#endif
}

}  // namespace orvane::testing
