#include "organizer/ingest.h"

#include <vips/vips.h>
#include <zip.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "db/paths.h"
#include "indexer/capabilities.h"
#include "indexer/formats.h"
#include "indexer/media_rows.h"
#include "indexer/thumbnailer.h"
#include "indexer/video_meta.h"
#include "maintenance/playable.h"
#include "organizer/mover.h"
#include "platform/files.h"

namespace orvane::organizer {

namespace fs = std::filesystem;

namespace detail {
std::function<uint64_t(const fs::path&)> free_space_for_testing;
}

namespace {

constexpr const char* TAG = "import";
// The file in each staging folder that names the process unpacking into it.
constexpr const char* STAGING_OWNER_FILE = ".owner";

// ---- Text and path helpers ----------------------------------------------------------------------

std::string ext_without_dot(const std::string& name) {
  std::string ext = indexer::extension_of(name);
  return ext.empty() ? ext : ext.substr(1);
}

uint64_t free_space(const fs::path& p) {
  if (detail::free_space_for_testing) return detail::free_space_for_testing(p);
  std::error_code ec;
  auto info = fs::space(p, ec);
  if (ec) return UINT64_MAX;  // unknown: the declared size still bounds the unpacking
  return info.available;
}

int64_t current_pid() {
#ifdef _WIN32
  return static_cast<int64_t>(::GetCurrentProcessId());
#else
  return static_cast<int64_t>(::getpid());
#endif
}

// Whether another process with this id still runs (a zombie counts as running until reaped).
bool process_alive(int64_t pid) {
  if (pid <= 0) return false;
  if (pid == current_pid()) return true;
#ifdef _WIN32
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
  bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return alive;
#else
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
#endif
}

// ---- File times ---------------------------------------------------------------------------------

FileTimes read_file_times(const fs::path& p) {
  FileTimes t;
#ifdef _WIN32
  struct _stat64 st {};
  if (::_wstat64(p.c_str(), &st) != 0) return t;
  t.mtime = static_cast<double>(st.st_mtime);
  t.ctime = static_cast<double>(st.st_ctime);
  t.atime = static_cast<double>(st.st_atime);
  t.mtime_ns = static_cast<int64_t>(st.st_mtime) * 1000000000LL;
  t.atime_ns = static_cast<int64_t>(st.st_atime) * 1000000000LL;
#else
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return t;
#if defined(__APPLE__)
  const timespec &m = st.st_mtimespec, &c = st.st_ctimespec, &a = st.st_atimespec;
#else
  const timespec &m = st.st_mtim, &c = st.st_ctim, &a = st.st_atim;
#endif
  auto secs = [](const timespec& ts) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  auto nanos = [](const timespec& ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
  };
  t.mtime = secs(m);
  t.ctime = secs(c);
  t.atime = secs(a);
  t.mtime_ns = nanos(m);
  t.atime_ns = nanos(a);
#endif
  return t;
}

// Sets access and modification time (nanoseconds since the epoch); false when the system refused.
bool set_file_times(const fs::path& p, int64_t atime_ns, int64_t mtime_ns) {
#ifdef _WIN32
  (void)atime_ns;
  std::error_code ec;
  auto sys = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(mtime_ns));
  fs::last_write_time(p, sys_to_file_time(sys), ec);
  return !ec;
#else
  auto split = [](int64_t ns) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    if (ts.tv_nsec < 0) {
      ts.tv_nsec += 1000000000L;
      ts.tv_sec -= 1;
    }
    return ts;
  };
  timespec times[2] = {split(atime_ns), split(mtime_ns)};
  return ::utimensat(AT_FDCWD, p.c_str(), times, 0) == 0;
#endif
}

// ---- Reading ------------------------------------------------------------------------------------

#ifdef _WIN32
void read_whole_file(const fs::path& p, std::string& data) {
  std::ifstream in(p, std::ios::binary);
  if (!in)
    throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                            "cannot open " + path_utf8(p));
  in.seekg(0, std::ios::end);
  auto end = in.tellg();
  in.seekg(0, std::ios::beg);
  data.clear();
  if (end > 0) data.reserve(static_cast<size_t>(end));
  std::array<char, 1 << 16> buf{};
  while (in) {
    in.read(buf.data(), buf.size());
    auto got = in.gcount();
    if (got > 0) data.append(buf.data(), static_cast<size_t>(got));
  }
  if (in.bad())
    throw std::system_error(EIO, std::generic_category(), "cannot read " + path_utf8(p));
}
#else
// The whole file, read straight into `data` (whose room is used again).
void read_whole_file(const fs::path& p, std::string& data) {
  // Non-blocking open, so that a named pipe put in place of a listed file cannot hang the run.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot open " + path_utf8(p));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read " + path_utf8(p));
  if (!S_ISREG(st.st_mode))
    throw std::system_error(EINVAL, std::generic_category(), "not a regular file: " + path_utf8(p));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  std::array<char, 1 << 16> more{};
  for (;;) {
    // Into the buffer while it has room; a file that grew since it was measured is read to its
    // end all the same.
    bool room = got < data.size();
    ssize_t n = room ? ::read(fd, data.data() + got, data.size() - got)
                     : ::read(fd, more.data(), more.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path_utf8(p));
    }
    if (n == 0) break;
    if (!room) data.append(more.data(), static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  data.resize(got);
}
#endif

// MD5 of a file read in blocks, with the number of bytes read.
std::string hash_file_blocks(const fs::path& p, int64_t& bytes) {
  std::ifstream in(p, std::ios::binary);
  if (!in)
    throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                            "cannot open " + path_utf8(p));
  Md5Stream md5;
  std::vector<char> buf(UNPACK_CHUNK);
  bytes = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto got = in.gcount();
    if (got > 0) {
      md5.update(buf.data(), static_cast<size_t>(got));
      bytes += got;
    }
  }
  if (in.bad())
    throw std::system_error(EIO, std::generic_category(), "cannot read " + path_utf8(p));
  return md5.hex_digest();
}

// ---- What the archive knows about a fingerprint -------------------------------------------------

enum class Known { none, live, deleted_by_user, set_aside };

struct HashLookup {
  Known state = Known::none;
  std::optional<db::Row> row;  // the media row, live or deleted
  bool tombstone = false;      // in deleted_hashes
};

HashLookup lookup_hash(db::Database& db, const std::string& hash) {
  HashLookup lk;
  lk.row = db.fetchone(
      "SELECT id, deleted_at, deleted_reason, trashed_path FROM media WHERE hash = ?", {hash});
  if (lk.row) {
    if ((*lk.row)["deleted_at"].is_null())
      lk.state = Known::live;
    else if ((*lk.row)["deleted_reason"].as_text().empty())
      lk.state = Known::deleted_by_user;
    else
      lk.state = Known::set_aside;
    return lk;
  }
  lk.tombstone = db.fetchone("SELECT 1 FROM deleted_hashes WHERE hash = ?", {hash}).has_value();
  if (lk.tombstone) lk.state = Known::deleted_by_user;
  return lk;
}

bool should_skip(Known k, bool skip_deleted) {
  return k == Known::live || (k == Known::deleted_by_user && skip_deleted);
}

// ---- Enumeration --------------------------------------------------------------------------------

bool is_dot_name(const std::string& name) {
  return !name.empty() && name[0] == '.' && name != "." && name != "..";
}

struct ZipPlan {
  fs::path path;
  std::vector<ZipMember> members;
  std::optional<std::string> error;  // listing failed
};

struct SourcePlan {
  std::vector<fs::path> loose;
  std::vector<fs::path> unreadable_dirs;
  std::vector<ZipPlan> zips;
};

// Every media file below `root` outside dot folders and thumbnails, every zip, and every folder
// whose listing was refused. Folder links are not followed, so a loop of links cannot trap the
// walk.
SourcePlan walk_source(const fs::path& root) {
  SourcePlan plan;
  std::vector<fs::path> zips;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
      plan.unreadable_dirs.push_back(dir);
      continue;
    }
    for (; it != end; it.increment(ec)) {
      const auto& entry = *it;
      std::string name = path_utf8(entry.path().filename());
      if (is_dot_name(name)) continue;
      std::error_code sec;
      auto link = entry.symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(link)) {
        pending.push_back(entry.path());
        continue;
      }
      if (!entry.is_regular_file(sec)) continue;
      if (to_lower(indexer::extension_of(name)) == ".zip") {
        zips.push_back(entry.path());
      } else if (indexer::is_media(name) && !indexer::is_thumbnail(path_utf8(entry.path()))) {
        plan.loose.push_back(entry.path());
      }
    }
    if (ec) plan.unreadable_dirs.push_back(dir);
  }
  std::sort(plan.loose.begin(), plan.loose.end());
  std::sort(zips.begin(), zips.end());
  std::sort(plan.unreadable_dirs.begin(), plan.unreadable_dirs.end());
  for (auto& z : zips) plan.zips.push_back(ZipPlan{z, {}, std::nullopt});
  return plan;
}

// ---- Zip access ---------------------------------------------------------------------------------

struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

ZipHandle open_zip(const fs::path& path) {
  int err = 0;
  zip_t* z = zip_open(path_utf8(path).c_str(), ZIP_RDONLY, &err);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw ZipError("Cannot read zip file " + path_utf8(path) + ": " + msg);
  }
  return ZipHandle(z);
}

std::vector<ZipMember> list_media_members(zip_t* z) {
  std::vector<ZipMember> out;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    if (!(st.valid & ZIP_STAT_NAME) || !st.name) continue;
    std::string name = st.name;
    if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
    if (!(st.valid & ZIP_STAT_SIZE) || st.size == 0) continue;
    std::string norm = replace_all(name, "\\", "/");
    auto parts = split(norm, '/');
    if (std::find(parts.begin(), parts.end(), "__MACOSX") != parts.end()) continue;
    std::string last = parts.empty() ? norm : parts.back();
    if (!indexer::is_media(last) || indexer::in_dot_folder(norm) || indexer::is_thumbnail(norm))
      continue;
    ZipMember m;
    m.index = i;
    m.name = name;
    m.path = norm;
    m.size = st.size;
    if (st.valid & ZIP_STAT_MTIME) m.mtime = static_cast<int64_t>(st.mtime);
    out.push_back(std::move(m));
  }
  return out;
}

// ---- Staging ------------------------------------------------------------------------------------

void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) log(TAG, "Could not remove " + path_utf8(p) + ": " + ec.message());
}

void remove_if_empty(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec) && fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
}

std::optional<int64_t> read_owner_pid(const fs::path& file) {
  std::ifstream in(file);
  int64_t pid = 0;
  if (in >> pid) return pid;
  return std::nullopt;
}

// Parses "<prefix><pid>-<random>.part".
std::optional<int64_t> temp_copy_owner(const std::string& name) {
  std::string prefix = COPY_TEMP_PREFIX;
  if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 6 || !name.ends_with(".part"))
    return std::nullopt;
  size_t dash = name.find('-', prefix.size());
  if (dash == std::string::npos) return std::nullopt;
  try {
    return std::stoll(name.substr(prefix.size(), dash - prefix.size()));
  } catch (...) {
    return std::nullopt;
  }
}

ZipError too_long(const ZipMember& member) {
  return ZipError("Member " + member.name + " unpacks to more than its declared " +
                  std::to_string(member.size) + " bytes");
}

ZipError cut_off(const ZipMember& member, uint64_t got) {
  return ZipError("Member " + member.name + " is cut off (" + std::to_string(got) + " of " +
                  std::to_string(member.size) + " bytes)");
}

// The item of a zip member: its name and folder as unpacked, its origin in the zip.
WorkItem member_item(const fs::path& zip, const ZipMember& member) {
  WorkItem item;
  item.from_zip = true;
  item.origin_path = path_utf8(zip) + "!/" + member.name;
  fs::path safe = safe_member_path(member.name);
  item.name = path_utf8(safe.filename());
  item.source_folder =
      safe.has_parent_path() ? path_utf8(safe.parent_path().filename()) : path_utf8(zip.stem());
  return item;
}

// A member's content, read whole into memory with the checks of unpacking: a member that yields
// more than it declared, or less, is refused.
void read_member(zip_t* z, const ZipMember& member, std::string& out) {
  zip_file_t* zf = zip_fopen_index(z, static_cast<zip_uint64_t>(member.index), 0);
  if (!zf) throw ZipError("Cannot unpack " + member.name + ": " + zip_strerror(z));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(zf, zip_fclose);
  out.resize(static_cast<size_t>(member.size));
  uint64_t got = 0;
  for (;;) {
    char probe = 0;
    // Into the buffer while the declared size leaves room; one byte more means a lie.
    bool room = got < member.size;
    zip_uint64_t want = room ? std::min<uint64_t>(member.size - got, UNPACK_CHUNK) : 1;
    zip_int64_t n = zip_fread(zf, room ? out.data() + got : &probe, want);
    if (n < 0) throw ZipError("Cannot unpack " + member.name + ": " + zip_file_strerror(zf));
    if (n == 0) break;
    if (!room) throw too_long(member);
    got += static_cast<uint64_t>(n);
  }
  if (got != member.size) throw cut_off(member, got);
}

// Handles on the zips of a run for the workers that read members ahead: libzip's handles are not
// shared between threads, so each worker borrows one of its own.
class ZipReaders {
 public:
  class Lease {
   public:
    Lease(ZipReaders& owner, fs::path zip, ZipHandle handle)
        : owner_(owner), zip_(std::move(zip)), handle_(std::move(handle)) {}
    ~Lease() { owner_.give_back(zip_, std::move(handle_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    zip_t* get() const { return handle_.get(); }

   private:
    ZipReaders& owner_;
    fs::path zip_;
    ZipHandle handle_;
  };

  Lease borrow(const fs::path& zip) {
    {
      std::lock_guard lock(mu_);
      auto& free = free_[zip];
      if (!free.empty()) {
        ZipHandle h = std::move(free.back());
        free.pop_back();
        return Lease(*this, zip, std::move(h));
      }
    }
    return Lease(*this, zip, open_zip(zip));
  }

 private:
  void give_back(const fs::path& zip, ZipHandle h) {
    std::lock_guard lock(mu_);
    free_[zip].push_back(std::move(h));
  }

  std::mutex mu_;
  std::map<fs::path, std::vector<ZipHandle>> free_;
};

// The unpacking of one zip file after another, one member at a time. Whatever ends the run, the
// staging folder goes with this object.
class ZipUnpacker {
 public:
  explicit ZipUnpacker(fs::path library_root)
      : staging_root_(std::move(library_root) / ZIP_STAGING) {}
  ~ZipUnpacker() { close(); }
  ZipUnpacker(const ZipUnpacker&) = delete;
  ZipUnpacker& operator=(const ZipUnpacker&) = delete;

  // Unpacks `member` of `zip` into the staging folder (from `ahead`, its bytes when they were read
  // from the zip before its turn); an item with `error` when that fails.
  WorkItem produce(const fs::path& zip, const ZipMember& member,
                   const std::string* ahead = nullptr) {
    WorkItem item = member_item(zip, member);
    try {
      if (zip != zip_path_) {
        close();
        zip_path_ = zip;
        zip_ = open_zip(zip);
      }
      if (!zip_) throw ZipError("Cannot read zip file " + path_utf8(zip));
      ensure_staging();
      fs::path dest = staging_ / safe_member_path(member.name);
      if (!path_is_within(dest, staging_)) throw ZipError("Unsafe member name " + member.name);
      item.file = dest;
      if (ahead)
        unpack_bytes(member, dest, *ahead);
      else
        unpack(member, dest);
    } catch (const std::exception& e) {
      item.error = describe_exception(e);
      std::error_code ec;
      if (!item.file.empty()) fs::remove(item.file, ec);
    }
    return item;
  }

  // Deletes the current zip's staging folder and, when nothing else is left in it, the staging
  // root.
  void close() {
    zip_.reset();
    zip_path_.clear();
    if (!staging_.empty()) {
      remove_tree_quietly(staging_);
      staging_.clear();
    }
    remove_if_empty(staging_root_);
  }

 private:
  void ensure_staging() {
    if (!staging_.empty()) return;
    fs::path dir = staging_root_ / random_hex(16);
    fs::create_directories(dir);
    staging_ = dir;
    std::ofstream(dir / STAGING_OWNER_FILE) << current_pid() << "\n";
  }

  // Streams the member out in blocks and counts what it yields: a member that yields more than it
  // declared (a zip bomb), or more than the disk can spare, stops at once and leaves nothing
  // behind.
  void unpack(const ZipMember& member, const fs::path& dest) {
    check_free_space(member);
    fs::create_directories(dest.parent_path());
    zip_file_t* zf = zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(member.index), 0);
    if (!zf) throw ZipError("Cannot unpack " + member.name + ": " + zip_strerror(zip_.get()));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(zf, zip_fclose);
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) throw ZipError("Cannot write " + path_utf8(dest));
    std::vector<char> buf(UNPACK_CHUNK);
    uint64_t written = 0;
    for (;;) {
      zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
      if (n < 0) throw ZipError("Cannot unpack " + member.name + ": " + zip_file_strerror(zf));
      if (n == 0) break;
      written += static_cast<uint64_t>(n);
      if (written > member.size) throw too_long(member);
      out.write(buf.data(), n);
      if (!out) throw ZipError("Cannot write " + path_utf8(dest));
    }
    out.close();
    if (!out) throw ZipError("Cannot write " + path_utf8(dest));
    if (written != member.size) throw cut_off(member, written);
    set_member_times(member, dest);
  }

  // Writes bytes read from the member before, which passed the same checks.
  void unpack_bytes(const ZipMember& member, const fs::path& dest, const std::string& bytes) {
    check_free_space(member);
    fs::create_directories(dest.parent_path());
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) throw ZipError("Cannot write " + path_utf8(dest));
    // A megabyte at a time: the same bytes in one large write reach the page cache far slower.
    for (size_t at = 0; at < bytes.size() && out; at += UNPACK_CHUNK)
      out.write(bytes.data() + at,
                static_cast<std::streamsize>(std::min<size_t>(UNPACK_CHUNK, bytes.size() - at)));
    out.close();
    if (!out) throw ZipError("Cannot write " + path_utf8(dest));
    set_member_times(member, dest);
  }

  void check_free_space(const ZipMember& member) {
    uint64_t free = free_space(staging_);
    if (free < ZIP_FREE_SPACE_RESERVE || member.size > free - ZIP_FREE_SPACE_RESERVE)
      throw ZipError("Not enough free space to unpack " + member.name + " (" +
                     std::to_string(member.size) + " bytes)");
  }

  static void set_member_times(const ZipMember& member, const fs::path& dest) {
    if (member.mtime) {
      int64_t ns = *member.mtime * 1000000000LL;
      set_file_times(dest, ns, ns);  // a member without its date keeps the unpacking time
    }
  }

  fs::path staging_root_;
  fs::path staging_;
  fs::path zip_path_;
  ZipHandle zip_;
};

// ---- Per-file work helpers ----------------------------------------------------------------------

std::string year_of(const indexer::DateResolution& d) {
  if (!d.taken_at) return "0";
  auto ymd = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(*d.taken_at)};
  return std::to_string(static_cast<int>(ymd.year()));
}

// A hidden name of this process for an unfinished copy in `dir`.
fs::path temp_name(const fs::path& dir) {
  return dir / (std::string(COPY_TEMP_PREFIX) + std::to_string(current_pid()) + "-" +
                random_hex(8) + ".part");
}

// A copy of the file on disk under a hidden name in `dir`, flushed, with its times, checked against
// the fingerprint taken when it was read.
fs::path copy_from_disk(const PreparedFile& p, const fs::path& dir) {
  fs::path tmp = temp_name(dir);
  if (auto ec = platform::copy_file_synced(p.item.file, tmp))
    throw std::system_error(ec, "cannot copy");
  std::string check;
  try {
    check = indexer::file_hash(tmp);
  } catch (...) {
    platform::remove_file(tmp, true);
    throw;
  }
  if (check != p.hash) {
    platform::remove_file(tmp, true);
    throw OrvaneError("The file changed while it was being imported");
  }
  return tmp;
}

// What the file says about itself: type, EXIF or movie header, size in pixels.
void read_tags(PreparedFile& p) {
  if (p.tags_read) return;
  p.tags_read = true;
  const std::string& name = p.item.name;
  p.media_type = indexer::is_video(name) ? "video" : "photo";
  p.format = to_lower(ext_without_dot(name));
  p.mime_type = guess_mime_type(name);
  const std::string where = p.item.file.empty() ? p.item.origin_path : path_utf8(p.item.file);
  if (p.media_type == "photo") {
    try {
      p.exif = indexer::extract_exif(p.data);
    } catch (const std::exception& e) {
      log(TAG, "No metadata for " + where + ": " + describe_exception(e));
    }
    p.width = p.exif.width;
    p.height = p.exif.height;
  } else {
    try {
      auto vm = indexer::extract_video_meta(p.item.file);
      p.width = vm.width;
      p.height = vm.height;
      if (vm.taken_at) p.video_date = indexer::NaiveDateTime(*vm.taken_at);
      if (vm.taken_at) p.video_date_read_by = vm.read_by;
    } catch (const std::exception& e) {
      log(TAG, "No metadata for " + where + ": " + describe_exception(e));
    }
  }
}

// The capture date and the destination, from the tags, the name, the path and the file's times.
void place(PreparedFile& p) {
  if (p.has_metadata) return;
  read_tags(p);
  p.has_metadata = true;
  indexer::DateSignals sig;
  sig.filename = p.item.name;
  sig.path = path_utf8(p.item.file);
  sig.file_mtime = p.times.mtime;
  sig.file_ctime = p.times.ctime;
  if (p.media_type == "photo") {
    if (p.exif.taken_at) sig.exif_date = indexer::NaiveDateTime(*p.exif.taken_at);
    sig.exif_date_tag = p.exif.taken_at_source;
    if (p.exif.gps_taken_at) sig.gps_date = indexer::NaiveDateTime(*p.exif.gps_taken_at);
  } else {
    sig.video_date = p.video_date;
    sig.video_date_read_by = p.video_date_read_by;
  }
  p.date = indexer::resolve_date(sig);
  std::string year = year_of(p.date);
  std::string folder = db::media_subfolder(p.media_type);
  try {
    if (maintenance::needs_copy(p.item.file, p.media_type)) folder = db::ORIGINALS_FOLDER;
  } catch (const std::exception& e) {
    log(TAG,
        "Could not tell whether " + sig.path + " needs a viewing copy: " + describe_exception(e));
  }
  p.dest_rel = folder + "/" + year + "/" + p.item.name;
}

// The dominant colour and the small thumbnail; nothing of them is kept in a dry run.
void make_previews(PreparedFile& p, const PrepareContext& ctx) {
  if (ctx.dry_run || !p.tags_read) return;
  if (p.media_type == "photo") {
    // One decode serves both; an undecodable photo is imported without a thumbnail.
    auto both = indexer::thumbnail_and_color(p.data, "s");
    p.thumb_jpeg = std::move(both.jpeg);
    p.dominant_color = std::move(both.dominant_color);
    return;
  }
  // The frame of the file read is the frame of its archive copy: the bytes are the same.
  try {
    p.thumb_jpeg = indexer::generate_video_thumbnail(p.item.file, "s");
  } catch (const std::exception& e) {
    log("thumb", "No small thumbnail for " + path_utf8(p.item.file) + ": " + describe_exception(e));
  }
}

// The archive copy of a loose file, made ahead of the ordered step: written under a hidden name in
// its destination folder, so that the ordered step only has to rename it into place (or throw it
// away), and an interruption never leaves a partial file under a real name. It is flushed before
// that rename: by the worker once the thumbnail is made, or by the ordered step.
void stage_copy(PreparedFile& p, const PrepareContext& ctx) {
  if (!ctx.copy_ahead || p.item.from_zip || p.error || !p.has_metadata) return;
  fs::path dest = (ctx.root / path_from_utf8(p.dest_rel)).lexically_normal();
  if (!path_is_within(dest, ctx.master)) return;  // the ordered step counts the error
  fs::path dir = dest.parent_path();
  bool entered = false;
  try {
    if (ctx.folders) {
      p.created_folders = ctx.folders->enter(dir);
      entered = true;
    } else {
      fs::create_directories(dir);
    }
    if (p.streamed) {
      p.staged_copy = copy_from_disk(p, dir);
    } else {
      // The bytes already read are the ones fingerprinted, so the copy is exactly the content
      // recorded.
      fs::path tmp = temp_name(dir);
      if (auto ec = platform::write_new_file_deferred(tmp, p.data, p.item.file))
        throw std::system_error(ec, "cannot write");
      if (p.times.mtime_ns)
        set_file_times(tmp, p.times.atime_ns.value_or(*p.times.mtime_ns), *p.times.mtime_ns);
      p.staged_copy = tmp;
      p.copy_unflushed = true;
    }
  } catch (const std::exception& e) {
    p.copy_error = describe_exception(e);
  }
  if (entered) ctx.folders->leave(dir);
}

// The per-file work on a zip member, read from the zip ahead of its turn by a worker: everything
// that needs only its bytes. The date and the destination depend on its unpacked copy, which is
// made at its turn (finish_member), one member at a time. Its tags, colour and thumbnail are made
// by finish_prepared.
PreparedFile start_member(const fs::path& zip, const ZipMember& member, ZipReaders& readers,
                          const PrepareContext& ctx, BudgetHold hold) {
  PreparedFile p;
  p.item = member_item(zip, member);
  p.member_hold = std::move(hold);
  try {
    auto lease = readers.borrow(zip);
    read_member(lease.get(), member, p.data);
  } catch (const std::exception& e) {
    p.item.error = describe_exception(e);
    p.data = std::string();
    p.member_hold.reset();
    return p;
  }
  p.size = static_cast<int64_t>(p.data.size());
  p.hash = indexer::file_hash(p.data.data(), p.data.size());
  p.pictures_pending =
      !(ctx.db && should_skip(lookup_hash(*ctx.db, p.hash).state, ctx.skip_deleted));
  return p;
}

// A member read ahead at its turn: unpacked into the staging folder from the bytes read (the very
// bytes fingerprinted), then dated and placed by that copy like any other member.
template <class Unpack>
void finish_member(PreparedFile& p, Unpack&& unpack) {
  if (!p.item.error) {
    WorkItem unpacked = unpack(p.data);
    p.item.file = unpacked.file;
    p.item.error = unpacked.error;
    if (!p.item.error) {
      p.times = read_file_times(p.item.file);
      if (p.tags_read) place(p);
    }
  }
  p.data = std::string();
  p.member_hold.reset();
}

// Photos are read from the zip ahead; videos need their unpacked file for everything.
bool member_read_ahead(const ZipMember& member) {
  return !indexer::is_video(member.path) && member.size <= static_cast<uint64_t>(STREAM_THRESHOLD);
}

// ---- The run ------------------------------------------------------------------------------------

// The pictures of an import are small and made one per worker: threads of the image library's own
// would only compete with the workers for the same cores. Its default comes back afterwards.
class ImageLibraryThreads {
 public:
  ImageLibraryThreads() {
    indexer::ensure_vips();
    previous_ = vips_concurrency_get();
    vips_concurrency_set(1);
  }
  ~ImageLibraryThreads() { vips_concurrency_set(previous_); }
  ImageLibraryThreads(const ImageLibraryThreads&) = delete;
  ImageLibraryThreads& operator=(const ImageLibraryThreads&) = delete;

 private:
  int previous_ = 0;
};

struct Entry {
  enum Kind { loose, member, bad_zip, bad_dir } kind = loose;
  fs::path path;  // loose file, zip, or unreadable folder
  size_t zip = 0, member_index = 0;
  std::string error;
};

class Importer {
 public:
  Importer(db::Database& db, const db::Row& source, const std::optional<db::Row>& library,
           fs::path master, fs::path root, fs::path thumbs, bool do_move, bool dry_run,
           const SourceFileCallback& on_source_file, bool skip_deleted, const PrepareContext& ctx)
      : ctx_(ctx),
        db_(db),
        source_(source),
        library_id_(library ? (*library)["id"].opt_int() : std::nullopt),
        master_(std::move(master)),
        root_(std::move(root)),
        thumbs_(std::move(thumbs)),
        do_move_(do_move),
        dry_run_(dry_run),
        on_source_file_(on_source_file),
        skip_deleted_(skip_deleted) {}

  ImportCounters counters;

  // The ordered step for one prepared file, and what became of it for the progress call.
  void apply(PreparedFile& p) {
    const ImportCounters before = counters;
    file(p);
    if (counters.errors != before.errors)
      counters.last_outcome = ItemOutcome::error;
    else if (counters.skipped_dup != before.skipped_dup)
      counters.last_outcome = ItemOutcome::duplicate;
    else if (counters.skipped_deleted != before.skipped_deleted)
      counters.last_outcome = ItemOutcome::deleted_before;
    else
      counters.last_outcome = ItemOutcome::imported;
  }

 private:
  // Duplicate and deletion rules, placement, the row, the counters. What the per-file work made
  // for an item that is not filed goes again.
  void file(PreparedFile& p) {
    struct Leftovers {
      PreparedFile& p;
      DestinationFolders* folders;
      ~Leftovers() {
        try {
          discard_prepared(p, folders);
        } catch (const std::exception& e) {
          log(TAG, "Could not clear away the copy of " + p.item.origin_path + ": " +
                       describe_exception(e));
        }
      }
    } leftovers{p, ctx_.folders};
    const std::string where =
        p.item.origin_path.empty() ? path_utf8(p.item.file) : p.item.origin_path;
    counters.last_origin = where;
    counters.last_error.clear();
    if (p.item.error || p.error) return fail(where, p.item.error ? *p.item.error : *p.error);
    if (!p.item.from_zip && on_source_file_) on_source_file_(p.item.file, p.size, p.hash);

    if (pending_hashes_.count(p.hash)) {
      ++counters.skipped_dup;  // filed earlier in this batch, its row not yet written
      counters.last_outcome = ItemOutcome::duplicate;
      return;
    }
    HashLookup lk = lookup_hash(db_, p.hash);
    if (lk.state == Known::live) {
      ++counters.skipped_dup;
      return;
    }
    if (lk.state == Known::deleted_by_user && skip_deleted_) {
      ++counters.skipped_deleted;
      return;
    }
    // A set-aside item (or one the user asked to bring back) gives way to the good copy found now,
    // but only in the transaction that records that copy: until then its row and its file stay.
    PendingRow pending;
    pending.hash = p.hash;
    if (lk.row) {
      pending.replaces = (*lk.row)["id"].as_int();
      pending.trashed = (*lk.row)["trashed_path"].as_text();
    }

    if (!p.has_metadata) {
      if (auto failure = prepare_again(p)) return fail(where, *failure);
    }
    fs::path dest = (root_ / path_from_utf8(p.dest_rel)).lexically_normal();
    if (!path_is_within(dest, master_))
      return fail(where, "destination " + path_utf8(dest) + " lies outside " + path_utf8(master_));

    fs::path final_path;
    bool taken_over = false;
    try {
      if (dry_run_) {
        final_path = resolve_collision(dest);
      } else if (auto orphan = find_orphan_copy(dest, p)) {
        final_path = *orphan;
        taken_over = true;
      } else {
        final_path = resolve_collision(dest);
      }
    } catch (const std::exception& e) {
      return fail(where, describe_exception(e));
    }

    if (dry_run_) {
      ++counters.imported;
      return;
    }
    if (!taken_over && !do_move_ && !p.item.from_zip && p.copy_error)
      return fail(where, *p.copy_error);

    try {
      fs::create_directories(final_path.parent_path());
      if (taken_over) {
        log(TAG, "Taking over the complete copy " + path_utf8(final_path) + " that no row knows");
        // In move mode the source goes only now that its archive copy is known to be complete, and
        // never when the source is that very file (a source folder inside the library).
        std::error_code same_ec;
        if (do_move_ && !p.item.from_zip && !fs::equivalent(p.item.file, final_path, same_ec)) {
          if (auto ec = platform::remove_file(p.item.file);
              ec && ec != std::errc::no_such_file_or_directory)
            log(TAG, "Could not remove " + path_utf8(p.item.file) + ": " + ec.message());
        }
      } else if (do_move_ || p.item.from_zip) {
        final_path = move_into_place(p.item.file, final_path);
      } else {
        final_path = copy_into_place(p, final_path);
      }
    } catch (const std::exception& e) {
      return fail(where, describe_exception(e));
    }
    touched_dirs_.insert(final_path.parent_path());

    bool has_thumb = save_small_thumbnail(p, final_path);
    std::string rel = generic(final_path.lexically_relative(root_));
    pending.row = record(p, rel, has_thumb);
    pending_hashes_.insert(p.hash);
    pending_rels_.insert(rel);
    pending_.push_back(std::move(pending));
    ++counters.imported;
    // A moved file has no other copy than the archive's, so its row must not wait for the batch.
    if ((do_move_ && !p.item.from_zip) || counters.imported % COMMIT_EVERY == 0) commit();
  }

 public:
  // Flushes the folder entries of the copies made so far, then writes their rows in one short
  // transaction, so that a committed row never points at a name the disk has not recorded yet and
  // no other writer waits behind the batch's file work. A copy whose row fails to be written stays
  // on disk, where the next run takes it over.
  void commit() {
    for (const auto& d : touched_dirs_) {
      if (auto ec = platform::sync_directory(d))
        throw std::system_error(ec, "cannot flush the folder " + path_utf8(d));
    }
    touched_dirs_.clear();
    if (pending_.empty()) return;
    {
      db::Transaction tx(db_);
      for (const auto& row : pending_) {
        if (row.replaces) db_.execute("DELETE FROM media WHERE id = ?", {*row.replaces});
        db_.execute("DELETE FROM deleted_hashes WHERE hash = ?", {row.hash});
        indexer::insert_media_row(db_, row.row);
      }
      tx.commit();
    }
    db_.checkpoint();
    // The replaced items' files go only now that their content is recorded in its new place.
    for (const auto& row : pending_) {
      if (row.trashed.empty()) continue;
      if (auto ec = platform::remove_file(path_from_utf8(row.trashed));
          ec && ec != std::errc::no_such_file_or_directory)
        log(TAG, "Could not remove the replaced " + row.trashed + ": " + ec.message());
    }
    pending_.clear();
    pending_hashes_.clear();
    pending_rels_.clear();
  }

 private:
  // A complete copy of this content under the destination name (or one of its "_N" forms) that no
  // row knows: what an interrupted run leaves between the rename and its commit.
  std::optional<fs::path> find_orphan_copy(const fs::path& dest, const PreparedFile& p) {
    std::error_code ec;
    fs::path parent = dest.parent_path();
    fs::path stem = dest.stem(), ext = dest.extension();
    for (int n = 0; n <= 999; ++n) {
      fs::path cand =
          n == 0
              ? dest
              : parent / path_from_utf8(path_utf8(stem) + "_" + std::to_string(n) + path_utf8(ext));
      auto st = fs::symlink_status(cand, ec);
      if (ec || st.type() == fs::file_type::not_found) return std::nullopt;
      if (st.type() != fs::file_type::regular) continue;
      auto size = fs::file_size(cand, ec);
      if (ec || static_cast<int64_t>(size) != p.size) continue;
      std::string rel = generic(cand.lexically_relative(root_));
      if (pending_rels_.count(rel)) continue;
      if (db_.fetchone("SELECT 1 FROM media WHERE library_id IS ? AND rel_path = ?",
                       {library_id_, rel}))
        continue;
      try {
        if (indexer::file_hash(cand) == p.hash) return cand;
      } catch (const std::exception&) {
        continue;
      }
    }
    return std::nullopt;
  }

  // Renames a finished temporary copy to a free name; another file taking the name first only moves
  // it on.
  fs::path publish(const fs::path& tmp, fs::path dest) {
    for (int attempt = 0;; ++attempt) {
      auto ec = platform::rename_no_replace(tmp, dest);
      if (!ec) return dest;
      if (ec != std::errc::file_exists || attempt >= 20) {
        platform::remove_file(tmp, true);
        throw std::system_error(ec, "cannot place " + path_utf8(dest));
      }
      dest = resolve_collision(dest);
    }
  }

  // The archive copy of a loose file under its final name: the copy made ahead, renamed into
  // place, or (when there is none) a copy from disk made now.
  fs::path copy_into_place(PreparedFile& p, const fs::path& dest) {
    if (p.staged_copy.empty()) {
      p.staged_copy = copy_from_disk(p, dest.parent_path());
      p.copy_unflushed = false;
    }
    if (p.copy_unflushed) {
      if (auto ec = platform::sync_file(p.staged_copy)) throw std::system_error(ec, "cannot flush");
      p.copy_unflushed = false;
    }
    fs::path tmp = std::exchange(p.staged_copy, fs::path());
    fs::path placed = publish(tmp, dest);
    p.created_folders.clear();  // they hold the copy now
    return placed;
  }

  // Reads and describes the file once more: the per-file work left it alone because the archive
  // had its content then, and now it must be filed. It must still be the content fingerprinted.
  // Answers why that failed, or nothing when `p` is ready.
  std::optional<std::string> prepare_again(PreparedFile& p) {
    PrepareContext ctx = ctx_;
    ctx.db = nullptr;
    ctx.budget = nullptr;
    PreparedFile again = prepare_file(p.item, ctx);
    std::optional<std::string> failure = again.error;
    if (!failure && again.hash != p.hash) failure = "The file changed while it was being imported";
    if (failure) {
      discard_prepared(again, ctx_.folders);
      return failure;
    }
    p = std::move(again);
    return std::nullopt;
  }

  // One item that could not be filed: logged, counted, and its reason kept for the progress call.
  void fail(const std::string& where, const std::string& reason) {
    log(TAG, "Error: " + where + ": " + reason);
    ++counters.errors;
    counters.last_error = reason;
  }

  fs::path move_into_place(const fs::path& src, fs::path dest) {
    for (int attempt = 0;; ++attempt) {
      try {
        move_file(src, dest);
        return dest;
      } catch (const fs::filesystem_error& e) {
        if (e.code() != std::errc::file_exists || attempt >= 20) throw;
        dest = resolve_collision(dest);
      }
    }
  }

  bool save_small_thumbnail(const PreparedFile& p, const fs::path& archived) {
    if (!p.thumb_jpeg) return false;
    try {
      indexer::save_thumbnail(*p.thumb_jpeg, thumbs_, p.hash, "s");
      return true;
    } catch (const std::exception& e) {
      log("thumb", "No small thumbnail for " + path_utf8(archived) + ": " + describe_exception(e));
      return false;
    }
  }

  indexer::MediaRecord record(const PreparedFile& p, const std::string& rel, bool has_thumb) {
    indexer::MediaRecord r;
    r.hash = p.hash;
    r.path = rel;
    r.rel_path = rel;
    r.filename = p.item.name;
    r.media_type = p.media_type;
    r.mime_type = p.mime_type;
    r.format = p.format;
    r.file_size = p.size;
    r.width = p.width;
    r.height = p.height;
    r.dominant_color =
        p.media_type == "photo" ? p.dominant_color : std::string(indexer::FALLBACK_COLOR);
    r.date = p.date;
    r.exif = p.exif;
    r.source_folder = p.item.source_folder;
    r.origin_source_id = source_.get("id").opt_int();
    r.origin_path = p.item.origin_path;
    r.has_thumb_s = has_thumb;
    r.file_mtime = p.times.mtime;
    r.file_ctime = p.times.ctime;
    r.library_id = library_id_;
    return r;
  }

  PrepareContext ctx_;
  db::Database& db_;
  const db::Row& source_;
  std::optional<int64_t> library_id_;
  fs::path master_, root_, thumbs_;
  bool do_move_, dry_run_;
  const SourceFileCallback& on_source_file_;
  bool skip_deleted_;
  std::set<fs::path> touched_dirs_;
  // Rows of files already in place, written at the next commit.
  struct PendingRow {
    std::string hash;
    indexer::MediaRecord row;
    std::optional<int64_t> replaces;  // the set-aside or deleted row this one takes over from
    std::string trashed;              // its file in the trash, removed once the new row is in
  };
  std::vector<PendingRow> pending_;
  std::set<std::string> pending_hashes_, pending_rels_;
};

// Loose-file item of the work order.
WorkItem loose_item(const fs::path& file, const fs::path& src_root) {
  WorkItem item;
  item.file = file;
  item.name = path_utf8(file.filename());
  item.origin_path = path_utf8(file);
  fs::path parent = file.parent_path();
  item.source_folder =
      path_utf8(parent.filename().empty() ? src_root.filename() : parent.filename());
  return item;
}

// The per-file work of the loose files (they come first) and then of the zips' photos, done on
// the workers ahead of the ordered step, a bounded window at a time. Even with one worker the
// ordered step (flushes, renames, rows) runs beside it rather than after it, and one flush covers
// several copies.
class ReadAhead {
 public:
  ReadAhead(int threads, const PrepareContext& ctx, DestinationFolders& folders,
            const std::vector<ZipPlan>& zips, ByteBudget& budget)
      : ctx_(ctx),
        zips_(zips),
        budget_(budget),
        window_(threads > 1 ? static_cast<size_t>(threads) * READ_AHEAD_PER_WORKER
                            : SEQUENTIAL_READ_AHEAD) {
    pool_.emplace(threads, [&folders](PreparedFile& p) { discard_prepared(p, &folders); });
  }
  ~ReadAhead() { close(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts the work from position `i` on, up to the window: loose files, and the photos of zips
  // once every loose file is done (their bytes wait in memory, so they count against the budget
  // until their turn).
  void fill(size_t i, const std::vector<Entry>& work, const fs::path& src_root) {
    // Positions passed over were worked on in the ordered step.
    next_ = std::max(next_, i);
    for (; next_ < work.size() && next_ < i + window_; ++next_) {
      const Entry& entry = work[next_];
      if (entry.kind == Entry::member && work[i].kind != Entry::loose) {
        const ZipMember& member = zips_[entry.zip].members[entry.member_index];
        if (!member_read_ahead(member)) break;
        // Nothing is held when the member is the one whose turn it is, so it always fits.
        auto hold = std::make_shared<BudgetHold>(BudgetHold::try_take(&budget_, member.size));
        if (!hold->held()) break;
        pool_->submit(
            static_cast<int64_t>(next_),
            [this, zip = entry.path, &member, hold] {
              return start_member(zip, member, readers_, ctx_, std::move(*hold));
            },
            finish_);
        continue;
      }
      if (entry.kind != Entry::loose) break;
      pool_->submit(
          static_cast<int64_t>(next_),
          [this, item = loose_item(entry.path, src_root)]() mutable {
            return start_file(std::move(item), ctx_);
          },
          finish_);
    }
  }

  // Whether fill() started position `i`.
  bool started(size_t i) const { return i < next_; }

  // The result for position `i`, which fill() must have started. A failure that ends the run
  // reaches the caller here, at that item's turn, after the ones before it were filed.
  PreparedFile take(size_t i) { return pool_->take(static_cast<int64_t>(i)); }

  // Stops the workers and clears away what was made for positions not taken.
  void close() { pool_.reset(); }

 private:
  const PrepareContext& ctx_;
  const std::vector<ZipPlan>& zips_;
  ByteBudget& budget_;
  ZipReaders readers_;  // outlives the pool, whose workers borrow from it
  PreparePool::Finish finish_ = [this](PreparedFile& p) { finish_prepared(p, ctx_); };
  size_t window_;
  size_t next_ = 0;
  std::optional<PreparePool> pool_;
};

}  // namespace

// ---- Public helpers -----------------------------------------------------------------------------

ojson ImportResult::to_json() const {
  ojson j;
  j["imported"] = imported;
  j["skipped_dup"] = skipped_dup;
  j["skipped_deleted"] = skipped_deleted;
  j["errors"] = errors;
  j["total"] = total;
  j["source_id"] = source_id ? ojson(*source_id) : ojson(nullptr);
  return j;
}

db::Row get_or_create_source(db::Database& db, const fs::path& root_path, const std::string& kind,
                             const std::optional<std::string>& label, const std::string& mode) {
  std::string root = path_utf8(resolve_path(root_path));
  const char* select =
      "SELECT * FROM sources WHERE source_type = ? AND root_path = ? ORDER BY id LIMIT 1";
  auto row = db.fetchone(select, {kind, root});
  if (!row) {
    std::string name = label && !label->empty() ? *label : root;
    db.execute(
        "INSERT INTO sources (source_type, name, label, root_path, mode, created_at, total_files) "
        "VALUES (?, ?, ?, ?, ?, datetime('now'), 0)",
        {kind, name, label, root, mode});
  } else {
    if ((*row)["mode"].as_text() != mode)
      db.execute("UPDATE sources SET mode = ? WHERE id = ?", {mode, (*row)["id"]});
    if (label && !label->empty() && (*row)["label"].as_text() != *label)
      db.execute("UPDATE sources SET label = ? WHERE id = ?", {*label, (*row)["id"]});
  }
  return *db.fetchone(select, {kind, root});
}

db::Row resolve_library(db::Database& db, const std::optional<std::string>& slug) {
  if (slug && !slug->empty()) {
    if (auto row = db.fetchone("SELECT * FROM libraries WHERE slug = ?", {*slug})) return *row;
    throw LibraryError("Library not found: " + *slug);
  }
  if (auto row = db.fetchone("SELECT * FROM libraries WHERE is_default = 1 ORDER BY id LIMIT 1"))
    return *row;
  if (auto row = db.fetchone("SELECT * FROM libraries ORDER BY id LIMIT 1")) return *row;
  throw LibraryError("No libraries are configured. Add a library first.");
}

bool is_zip(const fs::path& path) {
  if (to_lower(path_utf8(path.extension())) != ".zip") return false;
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::vector<ZipMember> zip_media_members(const fs::path& zip_path) {
  auto z = open_zip(zip_path);
  return list_media_members(z.get());
}

fs::path safe_member_path(const std::string& member_name) {
  fs::path out;
  for (auto& comp : split(replace_all(member_name, "\\", "/"), '/')) {
    if (comp.empty() || comp == "." || comp == ".." || comp.back() == ':') continue;
#ifdef _WIN32
    // Elsewhere in a Windows name a colon names a drive or a stream; neither may come from a zip.
    std::replace(comp.begin(), comp.end(), ':', '_');
#endif
    out /= path_from_utf8(comp);
  }
  return out.empty() ? fs::path("file") : out;
}

std::optional<std::string> guess_mime_type(const std::string& filename) {
  static const std::map<std::string, std::string, std::less<>> TYPES = {
      {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
      {".jpe", "image/jpeg"},          {".png", "image/png"},
      {".gif", "image/gif"},           {".bmp", "image/bmp"},
      {".tif", "image/tiff"},          {".tiff", "image/tiff"},
      {".webp", "image/webp"},         {".heic", "image/heic"},
      {".heif", "image/heif"},         {".dng", "image/x-adobe-dng"},
      {".nef", "image/x-nikon-nef"},   {".nrw", "image/x-nikon-nrw"},
      {".cr2", "image/x-canon-cr2"},   {".cr3", "image/x-canon-cr3"},
      {".crw", "image/x-canon-crw"},   {".arw", "image/x-sony-arw"},
      {".sr2", "image/x-sony-sr2"},    {".srf", "image/x-sony-srf"},
      {".orf", "image/x-olympus-orf"}, {".pef", "image/x-pentax-pef"},
      {".raf", "image/x-fuji-raf"},    {".rw2", "image/x-panasonic-rw2"},
      {".srw", "image/x-samsung-srw"}, {".mp4", "video/mp4"},
      {".m4v", "video/x-m4v"},         {".mov", "video/quicktime"},
      {".avi", "video/x-msvideo"},     {".mkv", "video/x-matroska"},
      {".wmv", "video/x-ms-wmv"},      {".webm", "video/webm"},
      {".3gp", "video/3gpp"},          {".zip", "application/zip"}};
  auto it = TYPES.find(indexer::extension_of(filename));
  if (it == TYPES.end()) return std::nullopt;
  return it->second;
}

void remove_stale_import_leftovers(const fs::path& library_root) {
  std::error_code ec;
  fs::path staging_root = library_root / ZIP_STAGING;
  if (fs::is_directory(staging_root, ec)) {
    for (fs::directory_iterator it(staging_root, ec), end; !ec && it != end; it.increment(ec)) {
      auto owner = read_owner_pid(it->path() / STAGING_OWNER_FILE);
      if (owner && *owner != current_pid() && process_alive(*owner)) continue;
      log(TAG, "Removing staging folder left by an interrupted import: " + path_utf8(it->path()));
      remove_tree_quietly(it->path());
    }
    remove_if_empty(staging_root);
  }
  for (const char* kind : {db::PHOTO_FOLDER, db::VIDEO_FOLDER, db::ORIGINALS_FOLDER}) {
    fs::path top = library_root / kind;
    std::error_code kec;
    if (!fs::is_directory(top, kec)) continue;
    for (fs::directory_iterator years(top, kec), end; !kec && years != end; years.increment(kec)) {
      std::error_code yec;
      if (!years->is_directory(yec)) continue;
      for (fs::directory_iterator f(years->path(), yec), fend; !yec && f != fend;
           f.increment(yec)) {
        auto owner = temp_copy_owner(path_utf8(f->path().filename()));
        if (!owner || (*owner != current_pid() && process_alive(*owner))) continue;
        std::error_code rec;
        fs::remove(f->path(), rec);
      }
    }
  }
}

// ---- Per-file work ------------------------------------------------------------------------------

PreparedFile start_file(WorkItem item, const PrepareContext& ctx) {
  PreparedFile p;
  p.item = std::move(item);
  if (p.item.error) return p;
  try {
    p.times = read_file_times(p.item.file);
    std::error_code ec;
    auto size = fs::file_size(p.item.file, ec);
    if (ec) throw fs::filesystem_error("cannot read", p.item.file, ec);
    if (indexer::is_video(p.item.name) && static_cast<int64_t>(size) > STREAM_THRESHOLD) {
      p.streamed = true;
      p.data_hold = BudgetHold(ctx.budget, UNPACK_CHUNK);
      p.hash = hash_file_blocks(p.item.file, p.size);
    } else {
      p.data_hold = BudgetHold(ctx.budget, size);
      if (ctx.buffers) ctx.buffers->take(p.data);
      read_whole_file(p.item.file, p.data);
      p.size = static_cast<int64_t>(p.data.size());
      p.hash = indexer::file_hash(p.data.data(), p.data.size());
    }
  } catch (const std::exception& e) {
    p.error = describe_exception(e);
    p.data_hold.reset();
    if (ctx.buffers) ctx.buffers->give_back(p.data);
    p.data = std::string();
    return p;
  }
  // Content the archive already has needs no more work; the ordered step decides for good.
  if (!(ctx.db && should_skip(lookup_hash(*ctx.db, p.hash).state, ctx.skip_deleted))) {
    place(p);
    stage_copy(p, ctx);  // first, so the disk writes it while the thumbnail is made
    p.pictures_pending = true;
  }
  return p;
}

void finish_prepared(PreparedFile& p, const PrepareContext& ctx) {
  if (p.pictures_pending) {
    p.pictures_pending = false;
    read_tags(p);
    make_previews(p, ctx);
    if (ctx.flush_copies && p.copy_unflushed) {
      if (auto ec = platform::sync_file(p.staged_copy)) {
        discard_prepared(p, ctx.folders);
        p.copy_error = describe_exception(std::system_error(ec, "cannot flush"));
      }
      p.copy_unflushed = false;
    }
  }
  // A member read ahead keeps its bytes for its turn; any other file's are no longer needed.
  if (p.member_hold.held()) return;
  if (ctx.buffers)
    ctx.buffers->give_back(p.data);
  else
    p.data = std::string();
  p.data_hold.reset();
}

PreparedFile prepare_file(WorkItem item, const PrepareContext& ctx) {
  PreparedFile p = start_file(std::move(item), ctx);
  finish_prepared(p, ctx);
  return p;
}

void discard_prepared(PreparedFile& p, DestinationFolders* folders) {
  if (!p.staged_copy.empty()) {
    if (auto ec = platform::remove_file(p.staged_copy, true);
        ec && ec != std::errc::no_such_file_or_directory)
      log(TAG, "Could not remove " + path_utf8(p.staged_copy) + ": " + ec.message());
    p.staged_copy.clear();
  }
  if (!p.created_folders.empty()) {
    if (folders) {
      folders->remove_unused(p.created_folders);
    } else {
      for (auto it = p.created_folders.rbegin(); it != p.created_folders.rend(); ++it) {
        std::error_code ec;
        if (!fs::is_directory(*it, ec) || !fs::is_empty(*it, ec) || ec) break;
        fs::remove(*it, ec);
      }
    }
    p.created_folders.clear();
  }
}

// ---- The run ------------------------------------------------------------------------------------

ImportResult import_source_with_db(db::Database& db, const db::Row& source,
                                   const std::optional<db::Row>& library, const fs::path& master,
                                   const fs::path& src_root, bool do_move, bool dry_run,
                                   const ProgressCallback& on_progress,
                                   const CancelFlag& cancel_flag,
                                   const SourceFileCallback& on_source_file, bool skip_deleted,
                                   int workers) {
  // 1. Where things go.
  fs::path root = master;
  fs::path thumbs;
  if (library) {
    if (auto r = db::library_root_from_row(db, *library)) root = resolve_path(*r);
    thumbs = root / db::THUMBS_FOLDER;
  } else {
    thumbs = orvane_home() / "thumbs";
  }
  // A dry run leaves the library as it found it: nothing would use the folder, and the leftovers
  // of a killed run are for a real run to clear.
  if (!dry_run) {
    fs::create_directories(thumbs);
    remove_stale_import_leftovers(root);
  }

  // 2. The work order: loose files, folders that could not be read, then every zip's members.
  SourcePlan plan;
  if (is_zip(src_root)) {
    plan.zips.push_back(ZipPlan{src_root, {}, std::nullopt});
  } else {
    plan = walk_source(src_root);
  }
  std::vector<Entry> work;
  for (const auto& f : plan.loose) work.push_back(Entry{Entry::loose, f, 0, 0, ""});
  for (const auto& d : plan.unreadable_dirs)
    work.push_back(Entry{Entry::bad_dir, d, 0, 0, "Cannot read folder " + path_utf8(d)});
  for (size_t z = 0; z < plan.zips.size(); ++z) {
    auto& zp = plan.zips[z];
    try {
      zp.members = zip_media_members(zp.path);
      for (size_t m = 0; m < zp.members.size(); ++m)
        work.push_back(Entry{Entry::member, zp.path, z, m, ""});
    } catch (const std::exception& e) {
      zp.error = describe_exception(e);
      work.push_back(Entry{Entry::bad_zip, zp.path, z, 0, *zp.error});
    }
  }

  ImportResult result;
  result.total = static_cast<int64_t>(work.size());
  result.source_id = source.get("id").opt_int();

  const int threads = import_worker_count(workers);
  ImageLibraryThreads image_threads;
  ByteBudget budget(IN_FLIGHT_BYTES);
  DestinationFolders folders;
  ReadBuffers buffers;
  PrepareContext ctx;
  ctx.db = &db;
  ctx.skip_deleted = skip_deleted;
  ctx.dry_run = dry_run;
  ctx.copy_ahead = !dry_run && !do_move;
  ctx.root = root;
  ctx.master = master;
  ctx.budget = &budget;
  // Many workers wait for their own copies to reach the disk; with one, the ordered step does, a
  // few items later, beside the worker.
  ctx.flush_copies = threads > 1;
  ctx.folders = &folders;
  ctx.buffers = &buffers;

  // Zip members are worked on here, one at a time, after every loose file is done.
  PrepareContext member_ctx = ctx;
  member_ctx.budget = nullptr;

  Importer importer(db, source, library, master, root, thumbs, do_move, dry_run, on_source_file,
                    skip_deleted, ctx);
  ZipUnpacker unpacker(root);
  int64_t processed = 0;
  try {
    ReadAhead ahead(threads, ctx, folders, plan.zips, budget);
    for (size_t i = 0; i < work.size(); ++i) {
      if (cancel_flag && cancel_flag()) break;
      ahead.fill(i, work, src_root);
      const Entry& entry = work[i];
      PreparedFile prepared;
      switch (entry.kind) {
        case Entry::loose:
          prepared = ahead.take(i);
          break;
        case Entry::member: {
          const ZipMember& member = plan.zips[entry.zip].members[entry.member_index];
          if (ahead.started(i)) {
            prepared = ahead.take(i);
            finish_member(prepared, [&](const std::string& bytes) {
              return unpacker.produce(entry.path, member, &bytes);
            });
          } else {
            prepared = prepare_file(unpacker.produce(entry.path, member), member_ctx);
          }
          break;
        }
        case Entry::bad_zip:
        case Entry::bad_dir:
          prepared.item.file = entry.path;
          prepared.item.name = path_utf8(entry.path.filename());
          prepared.item.origin_path = path_utf8(entry.path);
          prepared.item.error = entry.error;
          break;
      }
      importer.apply(prepared);
      if (prepared.item.from_zip && !prepared.item.file.empty()) {
        std::error_code ec;
        fs::remove(prepared.item.file, ec);
      }
      ++processed;
      if (on_progress) on_progress(processed, result.total, prepared.item.name, importer.counters);
    }
    ahead.close();  // waits for the workers and clears away what they made for items not reached
    unpacker.close();
  } catch (...) {
    // Rows of copies already in place are worth keeping even when the run cannot go on.
    try {
      importer.commit();
    } catch (const std::exception& e) {
      log(TAG, "Could not record the files already placed: " + describe_exception(e));
    }
    throw;
  }

  importer.commit();
  if (!dry_run && result.source_id) {
    db.execute(
        "UPDATE sources SET last_scan_at = datetime('now'), total_files = COALESCE(total_files, 0) "
        "+ ? WHERE id = ?",
        {importer.counters.imported, *result.source_id});
  }
  result.imported = importer.counters.imported;
  result.skipped_dup = importer.counters.skipped_dup;
  result.skipped_deleted = importer.counters.skipped_deleted;
  result.errors = importer.counters.errors;
  return result;
}

}  // namespace orvane::organizer
