#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvane {

static std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

void log_line(std::string_view line) {
  std::lock_guard lock(log_mutex());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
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
