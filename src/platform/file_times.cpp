#include "platform/file_times.h"

#ifdef _WIN32
#include <sys/stat.h>

#include <chrono>

#include "base/time.h"
#else
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#endif

namespace orvane::platform {

namespace fs = std::filesystem;

FileTimes read_file_times(const fs::path& p) {
  FileTimes t;
#ifdef _WIN32
  struct _stat64 st {};
  if (::_wstat64(p.c_str(), &st) != 0) return t;
  t.mtime = static_cast<double>(st.st_mtime);
  t.ctime = static_cast<double>(st.st_ctime);
  t.atime = static_cast<double>(st.st_atime);
  t.mtime_ns = static_cast<int64_t>(st.st_mtime) * 1000000000LL;
  t.atime_ns = static_cast<int64_t>(st.st_atime) * 1000000000LL;
#else
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return t;
#if defined(__APPLE__)
  const timespec &m = st.st_mtimespec, &c = st.st_ctimespec, &a = st.st_atimespec;
#else
  const timespec &m = st.st_mtim, &c = st.st_ctim, &a = st.st_atim;
#endif
  auto secs = [](const timespec& ts) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  auto nanos = [](const timespec& ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  };
  t.mtime = secs(m);
  t.ctime = secs(c);
  t.atime = secs(a);
  t.mtime_ns = nanos(m);
  t.atime_ns = nanos(a);
#endif
  return t;
}

std::error_code set_file_times(const fs::path& p, int64_t atime_ns, int64_t mtime_ns) {
#ifdef _WIN32
  (void)atime_ns;
  std::error_code ec;
  auto sys = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(mtime_ns));
  fs::last_write_time(p, sys_to_file_time(sys), ec);
  return ec;
#else
  auto split = [](int64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += 1000000000L;
      ts.tv_sec -= 1;
    }
    return ts;
  };
  timespec times[2] = {split(atime_ns), split(mtime_ns)};
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0)
    return std::error_code(errno, std::generic_category());
  return {};
#endif
}

}  // namespace orvane::platform
