#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

struct ProcessResult {
  int exit_code = -1;      // -1 when killed or never started
  bool timed_out = false;  // the child ran past its limit and was killed
  std::string out;
  std::string err;
};

// Runs argv[0] (a full path or a name looked up on PATH) with no shell in between, standard
// input from the null device, both outputs captured. On timeout the child is killed and reaped.
// Throws std::system_error when the program cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                          size_t max_capture = 16 * 1024 * 1024);

// First executable named `name` on PATH, or absent.
std::optional<std::filesystem::path> find_executable(const std::string& name);

}  // namespace orvane
