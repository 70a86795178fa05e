#pragma once
// Every log line written while it lives, in a file of its own, for a test to read.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/time.h"
#include "support/temp_dir.h"

namespace orvane::testing {

class LogCapture {
 public:
  LogCapture() : dir_("orvane-log"), path_(dir_ / "log.txt") {
    file_ = std::fopen(path_.c_str(), "w");
    std::setvbuf(file_, nullptr, _IONBF, 0);
    old_ = set_log_stream(file_);
  }
  ~LogCapture() {
    set_log_stream(old_);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return read_file(path_); }
  // Whether `needle` shows up within `seconds`.
  bool wait_for(const std::string& needle, double seconds) const {
    double end = monotonic_seconds() + seconds;
    while (text().find(needle) == std::string::npos) {
      if (monotonic_seconds() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::FILE* old_ = nullptr;
};

}  // namespace orvane::testing
