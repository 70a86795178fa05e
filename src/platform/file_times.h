#pragma once
// A file's times, read and set the way each system keeps them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

namespace orvane::platform {

// Seconds since the Unix epoch for the index, exact nanoseconds for copying them. All absent
// when the file cannot be examined.
struct FileTimes {
  std::optional<double> mtime, ctime, atime;
  std::optional<int64_t> mtime_ns, atime_ns;
};

FileTimes read_file_times(const std::filesystem::path& p);

// Sets access and modification time (nanoseconds since the epoch). Windows keeps only the
// modification time here.
std::error_code set_file_times(const std::filesystem::path& p, int64_t atime_ns, int64_t mtime_ns);

}  // namespace orvane::platform
