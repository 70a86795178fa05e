#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// First executable named `name` on PATH, or absent. On Windows a name without an extension is
// also tried with each of PATHEXT's.
std::optional<std::filesystem::path> find_executable(const std::string& name);

// True for a regular file this user may run (on Windows: any regular file).
bool is_executable_file(const std::filesystem::path& p);

// One argument quoted so the Microsoft C runtime's parser (CommandLineToArgvW and every program's
// main) reads it back unchanged. Windows has no argument vector, only this one line of text.
std::string quote_windows_argument(std::string_view arg);

}  // namespace orvane
