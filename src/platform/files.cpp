#include "platform/files.h"

#ifdef _WIN32
#include "base/crypto.h"
#include "base/win32.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#endif

#include <algorithm>
#include <vector>

namespace orvane::platform {

namespace fs = std::filesystem;

namespace {
constexpr size_t COPY_BLOCK = 1 << 20;
}

#ifdef _WIN32

namespace {

std::error_code last_error() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

using Handle = win32::UniqueHandle;

constexpr DWORD KEPT_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool write_all(HANDLE h, const char* data, size_t len) {
  while (len > 0) {
    DWORD chunk = static_cast<DWORD>(len > COPY_BLOCK ? COPY_BLOCK : len);
    DWORD written = 0;
    if (!::WriteFile(h, data, chunk, &written, nullptr)) return false;
    data += written;
    len -= written;
  }
  return true;
}

}  // namespace

bool is_file_in_use_error(const std::error_code& ec) {
  return ec.category() == std::system_category() && ec.value() == ERROR_SHARING_VIOLATION;
}

bool is_cross_device_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() && ec.value() == ERROR_NOT_SAME_DEVICE) return true;
  return ec == std::errc::cross_device_link;
}

std::error_code rename_no_replace(const fs::path& src, const fs::path& dst) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails with ERROR_NOT_SAME_DEVICE, and
  // without MOVEFILE_REPLACE_EXISTING an existing destination fails with ERROR_ALREADY_EXISTS.
  if (!::MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_WRITE_THROUGH)) return last_error();
  return {};
}

std::error_code rename_replace(const fs::path& src, const fs::path& dst) {
  if (!::MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_error();
  return {};
}

std::error_code copy_file_synced(const fs::path& src, const fs::path& dst) {
  DWORD attrs = ::GetFileAttributesW(src.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return last_error();
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return std::make_error_code(std::errc::is_a_directory);
  Handle in(::CreateFileW(src.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.valid()) return last_error();
  FILETIME created{}, accessed{}, written{};
  if (!::GetFileTime(in.get(), &created, &accessed, &written)) return last_error();
  std::error_code ec;
  {
    Handle out(::CreateFileW(dst.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) return last_error();  // nothing created
    std::vector<char> buf(COPY_BLOCK);
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(in.get(), buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
        ec = last_error();
        break;
      }
      if (got == 0) break;
      if (!write_all(out.get(), buf.data(), got)) {
        ec = last_error();
        break;
      }
    }
    if (!ec && !::SetFileTime(out.get(), &created, &accessed, &written)) ec = last_error();
    if (!ec && !::FlushFileBuffers(out.get())) ec = last_error();
    if (!out.close() && !ec) ec = last_error();
  }
  if (!ec && !::SetFileAttributesW(dst.c_str(), attrs & KEPT_ATTRIBUTES ? attrs & KEPT_ATTRIBUTES
                                                                        : FILE_ATTRIBUTE_NORMAL))
    ec = last_error();
  if (ec) remove_file(dst, true);
  return ec;
}

namespace {

// A new file holding `data`, with the kept attributes of `perms_from`, flushed before it is closed
// when `flush` is set.
std::error_code write_new_file(const fs::path& dst, std::string_view data,
                               const fs::path& perms_from, bool flush) {
  std::error_code ec;
  {
    Handle out(::CreateFileW(dst.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) return last_error();
    if (!write_all(out.get(), data.data(), data.size())) ec = last_error();
    if (flush && !ec && !::FlushFileBuffers(out.get())) ec = last_error();
    if (!out.close() && !ec) ec = last_error();
  }
  if (!ec && !perms_from.empty()) {
    DWORD attrs = ::GetFileAttributesW(perms_from.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & KEPT_ATTRIBUTES) &&
        !::SetFileAttributesW(dst.c_str(), attrs & KEPT_ATTRIBUTES))
      ec = last_error();
  }
  if (ec) remove_file(dst, true);
  return ec;
}

}  // namespace

std::error_code write_new_file_synced(const fs::path& dst, std::string_view data,
                                      const fs::path& perms_from) {
  return write_new_file(dst, data, perms_from, true);
}

std::error_code write_new_file_deferred(const fs::path& dst, std::string_view data,
                                        const fs::path& perms_from) {
  // A file that takes the read-only attribute cannot be opened for the later flush: it is
  // flushed before the attribute is set.
  bool read_only = false;
  if (!perms_from.empty()) {
    DWORD attrs = ::GetFileAttributesW(perms_from.c_str());
    read_only = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY);
  }
  return write_new_file(dst, data, perms_from, read_only);
}

std::error_code write_new_file_unsynced(const fs::path& dst, std::string_view data) {
  return write_new_file(dst, data, fs::path(), false);
}

// The folders this is used for (the user's temporary folder) are the user's own; the file takes
// their access list.
std::error_code create_unique_file(const fs::path& dir, std::string_view prefix,
                                   std::string_view suffix, fs::path& out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = dir;
    candidate /= std::string(prefix) + random_hex(6) + std::string(suffix);
    Handle h(::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.valid()) {
      out = std::move(candidate);
      return {};
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) return last_error();
  }
  return std::make_error_code(std::errc::file_exists);
}

std::error_code sync_file(const fs::path& p) {
  // Flushing needs a handle that may write.
  Handle h(::CreateFileW(p.c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    auto ec = last_error();
    // A read-only file of ours was flushed before it took the attribute.
    DWORD attrs = ::GetFileAttributesW(p.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) return {};
    return ec;
  }
  if (!::FlushFileBuffers(h.get())) return last_error();
  return {};
}

std::error_code remove_file(const fs::path& p, bool clear_read_only) {
  if (clear_read_only) {
    DWORD attrs = ::GetFileAttributesW(p.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
      ::SetFileAttributesW(p.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  if (!::DeleteFileW(p.c_str())) return last_error();
  return {};
}

namespace {
// The reparse points that name another file or folder; others (cloud placeholders, deduplicated
// files) are the file itself and are read as such.
bool is_link_tag(DWORD tag) {
  constexpr DWORD LX_SYMLINK = 0xA000001D;  // a symbolic link made by the Linux subsystem
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT || tag == LX_SYMLINK;
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION ia{}, ib{};
  if (!::GetFileInformationByHandle(a, &ia) || !::GetFileInformationByHandle(b, &ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

HANDLE open_for_reading(const fs::path& p, DWORD flags) {
  return ::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | flags, nullptr);
}
}  // namespace

InputFile InputFile::open_no_follow(const fs::path& p, std::error_code& ec) {
  ec.clear();
  // The reparse point itself, not what it names, so that a link can be told from a file.
  Handle h(open_for_reading(p, FILE_FLAG_OPEN_REPARSE_POINT));
  if (!h.valid()) {
    ec = last_error();
    return {};
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    ec = last_error();
    return {};
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(tag.ReparseTag)) {
    ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return {};
  }
  if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // Opened again through its file system filter, so that a placeholder yields its content;
    // it must still be the very file judged above.
    Handle content(open_for_reading(p, 0));
    if (!content.valid()) {
      ec = last_error();
      return {};
    }
    if (!same_file(h.get(), content.get())) {
      ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return {};
    }
    h = std::move(content);
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(h.get()) != FILE_TYPE_DISK) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) {
    ec = last_error();
    return {};
  }
  InputFile f;
  f.handle_ = reinterpret_cast<std::intptr_t>(h.release());
  f.size_ = static_cast<uint64_t>(size.QuadPart);
  return f;
}

size_t InputFile::read(char* buf, size_t len, std::error_code& ec) {
  ec.clear();
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(len, 1u << 30));
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buf, want, &got, nullptr)) {
    ec = last_error();
    return 0;
  }
  return got;
}

void InputFile::close() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

OutputFile OutputFile::create(const fs::path& p, std::error_code& ec) {
  ec.clear();
  HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec = last_error();
    return {};
  }
  OutputFile f;
  f.handle_ = reinterpret_cast<std::intptr_t>(h);
  return f;
}

std::error_code OutputFile::write(std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), want, &put, nullptr))
      return last_error();
    data.remove_prefix(put);
    written_ += put;
  }
  return {};
}

std::error_code OutputFile::flush() {
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) return last_error();
  return {};
}

std::error_code OutputFile::close() {
  if (handle_ == -1) return {};
  bool ok = ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  return ok ? std::error_code{} : last_error();
}

// NTFS journals its folder entries, and the renames above are made with MOVEFILE_WRITE_THROUGH.
std::error_code sync_directory(const fs::path&) {
  return {};
}

#else  // POSIX

namespace {

std::error_code errno_code(int e) {
  return std::error_code(e, std::generic_category());
}

// Pieces of this size: one write of several megabytes into new page-cache pages runs at a
// fraction of the speed of the same bytes written a megabyte at a time.
constexpr size_t WRITE_PIECE = 1 << 20;

bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, std::min(len, WRITE_PIECE));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The last resort where neither an exclusive rename nor a hard link exists: check, then rename. A
// file that appears in between can be replaced, which only a concurrent writer into the same folder
// could cause.
std::error_code checked_rename(const fs::path& src, const fs::path& dst) {
  struct stat st {};
  if (::lstat(dst.c_str(), &st) == 0) return errno_code(EEXIST);
  if (errno != ENOENT) return errno_code(errno);
  if (::rename(src.c_str(), dst.c_str()) != 0) return errno_code(errno);
  return {};
}

std::error_code link_then_unlink(const fs::path& src, const fs::path& dst) {
  if (::link(src.c_str(), dst.c_str()) != 0) {
    int e = errno;
    // Folders, symbolic links on some systems and file systems without hard links (FAT, exFAT).
    if (e == EPERM || e == EOPNOTSUPP || e == ENOTSUP || e == EMLINK || e == ENOSYS)
      return checked_rename(src, dst);
    return errno_code(e);
  }
  if (::unlink(src.c_str()) != 0) {
    int e = errno;
    ::unlink(dst.c_str());
    return errno_code(e);
  }
  return {};
}

}  // namespace

bool is_file_in_use_error(const std::error_code&) {
  return false;
}

bool is_cross_device_error(const std::error_code& ec) {
  return ec == std::errc::cross_device_link;
}

std::error_code rename_no_replace(const fs::path& src, const fs::path& dst) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return {};
  int e = errno;
  // File systems without the flag answer EINVAL (or ENOSYS on old kernels).
  if (e != EINVAL && e != ENOSYS) return errno_code(e);
  struct stat s {};
  if (::lstat(src.c_str(), &s) != 0) return errno_code(errno);
  if (S_ISDIR(s.st_mode)) return checked_rename(src, dst);
  return link_then_unlink(src, dst);
#elif defined(__APPLE__)
  if (::renamex_np(src.c_str(), dst.c_str(), RENAME_EXCL) == 0) return {};
  int e = errno;
  if (e != ENOTSUP && e != EINVAL) return errno_code(e);
  return link_then_unlink(src, dst);
#else
  return link_then_unlink(src, dst);
#endif
}

std::error_code rename_replace(const fs::path& src, const fs::path& dst) {
  if (::rename(src.c_str(), dst.c_str()) != 0) return errno_code(errno);
  return {};
}

std::error_code copy_file_synced(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno_code(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return errno_code(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return errno_code(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return errno_code(e);  // nothing created
  }
  std::error_code ec;
  std::vector<char> buf(COPY_BLOCK);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = errno_code(errno);
      break;
    }
    if (n == 0) break;
    if (!write_all(out, buf.data(), static_cast<size_t>(n))) {
      ec = errno_code(errno);
      break;
    }
  }
  ::close(in);
  if (!ec) {
    // Ownership only where we may give it away (root); a user's own files are theirs already.
    if (::fchown(out, st.st_uid, st.st_gid) != 0 && errno != EPERM) ec = errno_code(errno);
  }
  if (!ec && ::fchmod(out, st.st_mode & 07777) != 0) ec = errno_code(errno);
  if (!ec) {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) ec = errno_code(errno);
  }
  if (!ec && ::fsync(out) != 0) ec = errno_code(errno);
  if (::close(out) != 0 && !ec) ec = errno_code(errno);
  if (ec) ::unlink(dst.c_str());
  return ec;
}

namespace {

// A new file holding `data`, with the permission bits of `perms_from`: flushed before it is
// closed, or with only its writeback started.
std::error_code write_new_file(const fs::path& dst, std::string_view data,
                               const fs::path& perms_from, bool flush) {
  mode_t mode = 0644;
  if (!perms_from.empty()) {
    struct stat st {};
    if (::stat(perms_from.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) return errno_code(errno);
  std::error_code ec;
  if (!write_all(out, data.data(), data.size())) ec = errno_code(errno);
  if (!ec && ::fchmod(out, mode) != 0) ec = errno_code(errno);
  if (flush) {
    if (!ec && ::fsync(out) != 0) ec = errno_code(errno);
  } else {
#ifdef __linux__
    // Start the writeback now, so that the later flush finds it done.
    if (!ec) ::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }
  if (::close(out) != 0 && !ec) ec = errno_code(errno);
  if (ec) ::unlink(dst.c_str());
  return ec;
}

}  // namespace

std::error_code write_new_file_synced(const fs::path& dst, std::string_view data,
                                      const fs::path& perms_from) {
  return write_new_file(dst, data, perms_from, true);
}

std::error_code write_new_file_deferred(const fs::path& dst, std::string_view data,
                                        const fs::path& perms_from) {
  return write_new_file(dst, data, perms_from, false);
}

std::error_code write_new_file_unsynced(const fs::path& dst, std::string_view data) {
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return errno_code(errno);
  std::error_code ec;
  if (!write_all(out, data.data(), data.size())) ec = errno_code(errno);
  if (::close(out) != 0 && !ec) ec = errno_code(errno);
  if (ec) ::unlink(dst.c_str());
  return ec;
}

std::error_code create_unique_file(const fs::path& dir, std::string_view prefix,
                                   std::string_view suffix, fs::path& out) {
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  // mkstemps creates it with mode 0600.
  int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return errno_code(errno);
  ::close(fd);
  out = pattern;
  return {};
}

std::error_code sync_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_code(errno);
  std::error_code ec;
#ifdef __linux__
  // The content and what it takes to read it back; a later change of times alone does not make
  // the flush wait for another journal commit.
  if (::fdatasync(fd) != 0) ec = errno_code(errno);
#else
  if (::fsync(fd) != 0) ec = errno_code(errno);
#endif
  ::close(fd);
  return ec;
}

std::error_code remove_file(const fs::path& p, bool) {
  if (::unlink(p.c_str()) != 0) return errno_code(errno);
  return {};
}

std::error_code sync_directory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_code(errno);
  std::error_code ec;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP)
    ec = errno_code(errno);
  ::close(fd);
  return ec;
}

InputFile InputFile::open_no_follow(const fs::path& p, std::error_code& ec) {
  ec.clear();
  // Non-blocking, so that a named pipe cannot hang the open; the flag goes once it is a file.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    // A final link is ELOOP on Linux and macOS; some systems say EMLINK or EFTYPE.
    int e = errno;
    ec = errno_code(e == EMLINK ? ELOOP : e);
    return {};
  }
  InputFile f;
  f.handle_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec = errno_code(errno);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    ec = errno_code(EINVAL);
    return {};
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  f.size_ = static_cast<uint64_t>(st.st_size);
  return f;
}

size_t InputFile::read(char* buf, size_t len, std::error_code& ec) {
  ec.clear();
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    ec = errno_code(errno);
    return 0;
  }
}

void InputFile::close() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

OutputFile OutputFile::create(const fs::path& p, std::error_code& ec) {
  ec.clear();
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    ec = errno_code(errno);
    return {};
  }
  OutputFile f;
  f.handle_ = fd;
  return f;
}

std::error_code OutputFile::write(std::string_view data) {
  int fd = static_cast<int>(handle_);
  if (!write_all(fd, data.data(), data.size())) return errno_code(errno);
#ifdef __linux__
  // Without this the system keeps the blocks in memory until much is waiting, and the flush at
  // the end then writes the whole file while nothing else goes on.
  ::sync_file_range(fd, static_cast<off_t>(written_), static_cast<off_t>(data.size()),
                    SYNC_FILE_RANGE_WRITE);
#endif
  written_ += data.size();
  return {};
}

std::error_code OutputFile::flush() {
  int fd = static_cast<int>(handle_);
#ifdef __linux__
  if (::fdatasync(fd) != 0) return errno_code(errno);
#else
  if (::fsync(fd) != 0) return errno_code(errno);
#endif
  return {};
}

std::error_code OutputFile::close() {
  if (handle_ == -1) return {};
  int rc = ::close(static_cast<int>(handle_));
  handle_ = -1;
  return rc == 0 ? std::error_code{} : errno_code(errno);
}

#endif

OutputFile::OutputFile(OutputFile&& o) noexcept : handle_(o.handle_), written_(o.written_) {
  o.handle_ = -1;
}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    written_ = o.written_;
    o.handle_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() {
  close();
}

InputFile::InputFile(InputFile&& o) noexcept : handle_(o.handle_), size_(o.size_) {
  o.handle_ = -1;
}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    size_ = o.size_;
    o.handle_ = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  close();
}

}  // namespace orvane::platform
