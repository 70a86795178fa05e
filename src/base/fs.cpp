#include "base/fs.h"

#ifdef _WIN32
#include "base/win32.h"
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/crypto.h"
#include "base/strings.h"

namespace orvane {

#ifdef _WIN32

std::string read_file(const fs::path& p) {
  // Shared for writing and deleting too, as POSIX readers are: an open reader must not stop
  // another process from replacing the file.
  win32::UniqueHandle h(::CreateFileW(p.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h) win32::throw_last_error("cannot read " + path_utf8(p));
  std::string data;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0)
    data.reserve(static_cast<size_t>(size.QuadPart));
  char buf[1 << 16];
  DWORD n = 0;
  while (true) {
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr))
      win32::throw_last_error("cannot read " + path_utf8(p));
    if (n == 0) break;
    data.append(buf, n);
  }
  return data;
}

// `mode` has no Windows meaning: the file takes its folder's access list. Private files (a mode
// such as 0600) are kept in the user's profile, which only that user can read.
void write_file_atomic(const fs::path& p, std::string_view content, std::optional<int>) {
  fs::path tmp = p;
  tmp += ".tmp-" + random_hex(4);
  {
    win32::UniqueHandle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) win32::throw_last_error("cannot write " + path_utf8(p));
    auto fail = [&] {
      DWORD e = ::GetLastError();
      h.reset();
      ::DeleteFileW(tmp.c_str());
      throw std::system_error(static_cast<int>(e), std::system_category(),
                              "cannot write " + path_utf8(p));
    };
    size_t off = 0;
    while (off < content.size()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - off, 1u << 30));
      DWORD n = 0;
      if (!::WriteFile(h.get(), content.data() + off, chunk, &n, nullptr)) fail();
      off += n;
    }
    if (!::FlushFileBuffers(h.get())) fail();
  }
  // Write-through: the rename is on disk when this returns, as the flushed content is.
  if (!::MoveFileExW(tmp.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    throw std::system_error(static_cast<int>(e), std::system_category(),
                            "cannot write " + path_utf8(p));
  }
}

fs::path home_dir() {
  if (auto h = win32::env(L"USERPROFILE"); h && !h->empty()) return fs::path(*h);
  PWSTR known = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &known);
  fs::path p = SUCCEEDED(hr) && known ? fs::path(known) : fs::path();
  ::CoTaskMemFree(known);  // owed whether the call succeeded or not
  return p.empty() ? fs::current_path() : p;
}

#else

std::string read_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + p.string());
  struct stat st {};
  std::string data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "cannot read " + p.string());
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

void write_file_atomic(const fs::path& p, std::string_view content, std::optional<int> mode) {
  fs::path tmp = p;
  tmp += ".tmp-" + random_hex(4);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0644));
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + p.string());
  // Any failure before the rename leaves the file in place as it was; the half-written
  // temporary goes.
  auto fail = [&](int err, bool open) {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot write " + p.string());
  };
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, true);
    }
    off += static_cast<size_t>(n);
  }
  if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) fail(errno, true);
  if (::fsync(fd) != 0) fail(errno, true);
  if (::close(fd) != 0) fail(errno, false);
  if (::rename(tmp.c_str(), p.c_str()) != 0) fail(errno, false);
  // The rename itself is durable only once the folder's entry is.
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) {
    int err = errno;
    if (dfd >= 0) ::close(dfd);
    throw std::system_error(err, std::generic_category(),
                            "cannot flush the folder of " + p.string());
  }
  ::close(dfd);
}

fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (auto* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

#endif

fs::path orvane_home() {
  return home_dir() / ".orvane";
}

fs::path resolve_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path r = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : r;
}

std::string path_utf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string path_text(const fs::path& p) {
  return utf8_text(path_utf8(p));
}

std::string generic(const fs::path& p) {
  auto u = p.generic_u8string();
  return std::string(u.begin(), u.end());
}

bool path_is_within(const fs::path& child, const fs::path& parent) {
  fs::path c = resolve_path(child), par = resolve_path(parent);
  auto rel = c.lexically_relative(par);
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != "..";
}

}  // namespace orvane
