#include "support/import_fixtures.h"

#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "base/crypto.h"
#include "support/media_fixtures.h"

extern char** environ;

namespace orvane::testing {

namespace fs = std::filesystem;

std::string dated_jpeg(int year, int month, int day, int variant, int size) {
  char date[32];
  std::snprintf(date, sizeof date, "%04d:%02d:%02d 12:00:00", year, month, day);
  // One encoded picture per size; the EXIF makes each photo's bytes its own.
  static std::map<int, std::string> bases;
  auto it = bases.find(size);
  if (it == bases.end()) it = bases.emplace(size, make_image(".jpg", size, size)).first;
  return with_exif(it->second, {{"Exif.Photo.DateTimeOriginal", date},
                                {"Exif.Image.Model", "Cam " + std::to_string(variant)}});
}

void write_zip(const fs::path& out, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("cannot create zip " + out.string());
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.directory) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip reads the buffer only when the archive is closed, so it gets its own copy.
      void* copy = std::malloc(e.data.size() ? e.data.size() : 1);
      std::memcpy(copy, e.data.data(), e.data.size());
      zip_source_t* src = zip_source_buffer(z, copy, e.data.size(), 1);
      if (!src) {
        std::free(copy);
        zip_discard(z);
        throw std::runtime_error("zip source failed");
      }
      idx = zip_file_add(z, e.name.c_str(), src,
                         (e.raw_name ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8) | ZIP_FL_OVERWRITE);
      if (idx < 0) zip_source_free(src);
    }
    if (idx < 0) {
      std::string msg = zip_strerror(z);
      zip_discard(z);
      throw std::runtime_error("cannot add " + e.name + ": " + msg);
    }
    if (e.mtime) zip_file_set_mtime(z, static_cast<zip_uint64_t>(idx), *e.mtime, 0);
  }
  if (zip_close(z) != 0) {
    std::string msg = zip_strerror(z);
    zip_discard(z);
    throw std::runtime_error("cannot write zip: " + msg);
  }
}

namespace {
uint32_t le32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
         static_cast<uint8_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
uint16_t le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::string data(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}
}  // namespace

void set_declared_size(const fs::path& zip, const std::string& name, std::uint32_t size) {
  std::string s = slurp(zip);
  int patched = 0;
  for (size_t i = 0; i + 46 <= s.size(); ++i) {
    uint32_t sig = le32(s, i);
    if (sig == 0x04034b50 && i + 30 <= s.size()) {
      uint16_t n = le16(s, i + 26);
      if (s.compare(i + 30, n, name) == 0 && n == name.size()) {
        put32(s, i + 22, size);
        ++patched;
      }
    } else if (sig == 0x02014b50) {
      uint16_t n = le16(s, i + 28);
      if (s.compare(i + 46, n, name) == 0 && n == name.size()) {
        put32(s, i + 24, size);
        ++patched;
      }
    }
  }
  if (patched < 2) throw std::runtime_error("member " + name + " not found in both directories");
  std::ofstream out(zip, std::ios::binary | std::ios::trunc);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

void replace_member_name(const fs::path& zip, const std::string& name,
                         const std::string& replacement) {
  if (replacement.size() != name.size()) throw std::runtime_error("names differ in length");
  std::string s = slurp(zip);
  int patched = 0;
  for (size_t i = 0; i + 46 <= s.size(); ++i) {
    uint32_t sig = le32(s, i);
    size_t at = sig == 0x04034b50 ? i + 30 : sig == 0x02014b50 ? i + 46 : 0;
    size_t len_at = sig == 0x04034b50 ? i + 26 : i + 28;
    if (at && at + name.size() <= s.size() && le16(s, len_at) == name.size() &&
        s.compare(at, name.size(), name) == 0) {
      s.replace(at, name.size(), replacement);
      ++patched;
    }
  }
  if (patched < 2) throw std::runtime_error("member " + name + " not found in both directories");
  std::ofstream out(zip, std::ios::binary | std::ios::trunc);
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

bool iconv_accepts_utf8(const std::string& text) {
  // Decoded into UTF-32, which has no room for the forms past U+10FFFF that iconv would
  // otherwise carry from UTF-8 to UTF-8.
  iconv_t cd = ::iconv_open("UTF-32LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no iconv for UTF-8");
  std::string in = text;
  std::string out(in.size() * 4 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  size_t r = ::iconv(cd, &ip, &il, &op, &ol);
  ::iconv_close(cd);
  return r != static_cast<size_t>(-1) && il == 0;
}

std::vector<std::string> texts_not_utf8(const fs::path& db) {
  std::vector<std::string> bad;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(c);
    throw std::runtime_error("cannot open " + db.string());
  }
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(c, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW)
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  for (const auto& t : tables) {
    std::string sql = "SELECT * FROM \"" + t + "\"";
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) continue;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) != SQLITE_TEXT) continue;
        std::string v(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                      static_cast<size_t>(sqlite3_column_bytes(st, i)));
        if (!iconv_accepts_utf8(v)) bad.push_back(t + "." + sqlite3_column_name(st, i) + " = " + v);
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return bad;
}

std::string file_md5(const fs::path& p) {
  return md5_hex(slurp(p));
}

std::vector<std::string> tree_files(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path().lexically_relative(root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> tree_fingerprints(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& rel : tree_files(root)) out[rel] = file_md5(root / rel);
  return out;
}

void set_mtime(const fs::path& p, std::time_t t) {
  struct timespec times[2];
  times[0].tv_sec = t;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set time of " + p.string());
}

Child::Child(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  }
  fd_ = fds[0];
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> Child::read_line() {
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    char tmp[4096];
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (buf_.empty()) return std::nullopt;
      std::string line = std::move(buf_);
      buf_.clear();
      return line;
    }
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

std::string Child::read_rest() {
  std::string out = std::move(buf_);
  buf_.clear();
  char tmp[4096];
  for (;;) {
    ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(tmp, static_cast<size_t>(n));
  }
  return out;
}

void Child::kill_hard() {
  if (!reaped_) ::kill(pid_, SIGKILL);
}

int Child::wait() {
  if (!reaped_) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
  return -1;
}

}  // namespace orvane::testing
