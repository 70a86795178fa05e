#include "platform/trash.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// shellapi.h needs the types windows.h declares, so it must come second.
#include <shellapi.h>
#ifdef _MSC_VER
#pragma comment(lib, "shell32.lib")
#endif

#include <cstdio>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/fs.h"
#include "platform/files.h"
#endif

namespace orvane::platform {

namespace fs = std::filesystem;

#ifdef _WIN32

const char* trash_name() {
  return "Recycle Bin";
}

std::vector<std::optional<std::string>> move_to_trash(const std::vector<fs::path>& paths) {
  std::vector<std::optional<std::string>> out(paths.size());
  if (paths.empty()) return out;
  // pFrom: the paths separated by NULs and ended by two.
  std::wstring from;
  for (const auto& p : paths) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    // The shell wants backslashes and refuses the \\?\ long-path forms.
    std::wstring w = abs.make_preferred().wstring();
    if (w.rfind(L"\\\\?\\UNC\\", 0) == 0)
      w = L"\\\\" + w.substr(8);
    else if (w.rfind(L"\\\\?\\", 0) == 0)
      w = w.substr(4);
    from += w;
    from.push_back(L'\0');
  }
  from.push_back(L'\0');
  SHFILEOPSTRUCTW op{};
  op.hwnd = nullptr;
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  // FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT | FOF_NOERRORUI | FOF_WANTNUKEWARNING: into the
  // Recycle Bin without questions, except before deleting for good a file too large for it.
  op.fFlags = static_cast<FILEOP_FLAGS>(0x4454);
  int rc = ::SHFileOperationW(&op);
  if (rc != 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "SHFileOperation returned 0x%x", static_cast<unsigned>(rc));
    for (auto& o : out) o = std::string(buf);
  } else if (op.fAnyOperationsAborted) {
    // Answering "No" to the warning before a permanent delete stops the call without a failure.
    for (auto& o : out) o = std::string("cancelled before moving to the Recycle Bin");
  }
  return out;
}

#else

const char* trash_name() {
  return "Trash";
}

namespace {

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

// A folder the trash may use: it must be a real folder (never a link someone planted), and for a
// shared volume one that belongs to us.
bool usable_dir(const fs::path& p, bool must_own) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  if (must_own && st.st_uid != ::getuid()) return false;
  return true;
}

// Creates a private folder when missing; true when it is there and usable afterwards.
bool ensure_dir(const fs::path& p, bool must_own) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return usable_dir(p, must_own);
}

bool ensure_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return false;
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
  return usable_dir(p, false);
}

std::optional<dev_t> device_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_dev;
}

// The nearest folder at or above `p` that exists.
fs::path existing_ancestor(fs::path p) {
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec)) {
    if (p.parent_path() == p) break;
    p = p.parent_path();
  }
  return p;
}

// The top folder of the file system that holds `dir`: climb while the parent is on the same device.
fs::path volume_top(const fs::path& dir, dev_t dev) {
  fs::path top = dir;
  while (top.has_parent_path() && top.parent_path() != top) {
    auto d = device_of(top.parent_path());
    if (!d || *d != dev) break;
    top = top.parent_path();
  }
  return top;
}

std::string deletion_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

struct TrashPlace {
  fs::path dir;                    // holds files/ and info/
  std::optional<fs::path> topdir;  // set for a volume trash: Path= is relative to it
};

std::optional<TrashPlace> find_trash(const fs::path& file, dev_t dev, std::string& why) {
  fs::path home = home_trash_dir();
  if (auto d = device_of(existing_ancestor(home)); d && *d == dev) {
    if (!ensure_dirs(home)) {
      why = "can't create the trash folder " + home.string();
      return std::nullopt;
    }
    if (auto hd = device_of(home); hd && *hd == dev) return TrashPlace{home, std::nullopt};
  }
  fs::path top = volume_top(file.parent_path(), dev);
  std::string uid = std::to_string(::getuid());
  // An administrator's shared .Trash must be sticky, or other users could swap our folder in it.
  fs::path shared = top / ".Trash";
  struct stat st {};
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    fs::path mine = shared / uid;
    if (ensure_dir(mine, true)) return TrashPlace{mine, top};
  }
  fs::path own = top / (".Trash-" + uid);
  if (ensure_dir(own, true)) return TrashPlace{own, top};
  why = "can't use the trash folder " + own.string() + " on this drive";
  return std::nullopt;
}

std::optional<std::string> trash_one(const fs::path& given) {
  std::error_code ec;
  fs::path file = fs::absolute(given, ec);
  if (ec) return ec.message();
  file = file.lexically_normal();
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return errno_text(errno);
  std::string why;
  auto place = find_trash(file, st.st_dev, why);
  if (!place) return why;
  fs::path files_dir = place->dir / "files", info_dir = place->dir / "info";
  if (!ensure_dir(files_dir, false) || !ensure_dir(info_dir, false))
    return "can't create the trash folder " + place->dir.string();
  if (auto d = device_of(files_dir); !d || *d != st.st_dev)
    return "the trash folder " + place->dir.string() + " is on another drive";

  std::string recorded =
      place->topdir ? file.lexically_relative(*place->topdir).string() : file.string();
  std::string info = "[Trash Info]\nPath=" + trashinfo_escape(recorded) +
                     "\nDeletionDate=" + deletion_date() + "\n";

  std::string stem = file.stem().string(), ext = file.extension().string();
  if (stem.empty()) stem = file.filename().string(), ext.clear();
  for (int n = 1; n < 100000; ++n) {
    std::string name = n == 1 ? file.filename().string() : stem + "." + std::to_string(n) + ext;
    fs::path info_path = info_dir / (name + ".trashinfo");
    // The info file is created exclusively first: it reserves the name against other programs.
    int fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return "can't write " + info_path.string() + ": " + errno_text(errno);
    }
    fs::path target = files_dir / name;
    struct stat tst {};
    if (::lstat(target.c_str(), &tst) == 0) {
      ::close(fd);
      ::unlink(info_path.c_str());
      continue;
    }
    size_t off = 0;
    bool ok = true;
    while (off < info.size()) {
      ssize_t w = ::write(fd, info.data() + off, info.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      off += static_cast<size_t>(w);
    }
    int werr = errno;
    if (ok && ::fsync(fd) != 0) ok = false, werr = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(info_path.c_str());
      return "can't write " + info_path.string() + ": " + errno_text(werr);
    }
    std::error_code rec = rename_no_replace(file, target);
    if (rec) {
      ::unlink(info_path.c_str());
      if (rec == std::errc::file_exists) continue;
      return rec.message();
    }
    sync_directory(files_dir);
    return std::nullopt;
  }
  return "no free name in the trash";
}

}  // namespace

fs::path home_trash_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "Trash";
  return home_dir() / ".local" / "share" / "Trash";
}

std::string trashinfo_escape(const std::string& path) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

std::vector<std::optional<std::string>> move_to_trash(const std::vector<fs::path>& paths) {
  std::vector<std::optional<std::string>> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(trash_one(p));
  return out;
}

#endif

}  // namespace orvane::platform
