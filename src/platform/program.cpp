#include "platform/program.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "base/win32.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#endif

#include <system_error>

namespace orvane::platform {

#ifdef _WIN32

std::optional<std::filesystem::path> executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A name that filled the buffer may have been cut short.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return std::nullopt;  // longer than any Windows path
    buf.resize(buf.size() * 2);
  }
}

void unset_environment(const char* name) {
  // An empty value removes the variable, from the C runtime's copy (which getenv reads) and from
  // the process environment that children inherit.
  ::_putenv_s(name, "");
}

namespace {
// A program built for the desktop has no console: its streams have no file behind them.
bool stream_missing(FILE* stream) {
  int fd = ::_fileno(stream);
  return fd < 0 || ::_get_osfhandle(fd) == -1;
}

void reopen(FILE* stream, const std::filesystem::path& log_file) {
  FILE* f = nullptr;
  // Binary, so the log holds the same bytes as on other systems.
  if (::_wfreopen_s(&f, log_file.c_str(), L"ab", stream) != 0)
    ::_wfreopen_s(&f, L"NUL", L"wb", stream);
}
}  // namespace

bool standard_output_missing() {
  return stream_missing(stdout) || stream_missing(stderr);
}

void redirect_missing_output(const std::filesystem::path& log_file) {
  if (stream_missing(stdout)) reopen(stdout, log_file);
  if (stream_missing(stderr)) reopen(stderr, log_file);
}

#else

std::optional<std::filesystem::path> executable_path() {
#ifdef __linux__
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return self;
#endif
  return std::nullopt;
}

void unset_environment(const char* name) {
  ::unsetenv(name);
}

namespace {
bool stream_missing(int fd) {
  return ::fcntl(fd, F_GETFD) == -1;
}
}  // namespace

bool standard_output_missing() {
  return stream_missing(1) || stream_missing(2);
}

void redirect_missing_output(const std::filesystem::path& log_file) {
  int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (stream_missing(1)) ::dup2(fd, 1);
    if (stream_missing(2)) ::dup2(fd, 2);
  }
}

#endif

}  // namespace orvane::platform
