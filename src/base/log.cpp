#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvane {

static std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

// Absent until set: standard output.
static std::FILE*& chosen_stream() {
  static std::FILE* stream = nullptr;
  return stream;
}
static bool& stream_chosen() {
  static bool chosen = false;
  return chosen;
}

std::FILE* set_log_stream(std::FILE* stream) {
  std::lock_guard lock(log_mutex());
  std::FILE* before = stream_chosen() ? chosen_stream() : stdout;
  chosen_stream() = stream;
  stream_chosen() = true;
  return before;
}

void log_line(std::string_view line) {
  std::lock_guard lock(log_mutex());
  std::FILE* out = stream_chosen() ? chosen_stream() : stdout;
  if (!out) return;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void log(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 3);
  line += '[';
  line += tag;
  line += "] ";
  line += text;
  log_line(line);
}

}  // namespace orvane
