#pragma once
// Sources for the import tests: dated photos, zip files written by libzip (and zips whose directory
// lies about a member's size), snapshots of folder trees, and a child process whose output can be
// read line by line and which can be killed at any moment.
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::testing {

// A small JPEG whose EXIF DateTimeOriginal is that day at noon; `variant` makes the bytes differ
// between photos of the same day (it is written into the camera model).
std::string dated_jpeg(int year, int month, int day, int variant = 0, int size = 16);

// One entry of a zip file written by `write_zip`.
struct ZipEntry {
  ZipEntry(std::string n, std::string d, std::optional<std::time_t> t = std::nullopt,
           bool dir = false, bool raw = false)
      : name(std::move(n)), data(std::move(d)), mtime(t), directory(dir), raw_name(raw) {}
  std::string name;  // stored as given, "../" and "C:/" included
  std::string data;
  std::optional<std::time_t> mtime;  // stored date-time; libzip reads it back as local time
  bool directory = false;
  // The name's bytes stored as they are, without the UTF-8 flag, as old packers wrote names in
  // their code page (CP437); otherwise the name is UTF-8 and flagged so.
  bool raw_name = false;
};
// Writes a zip with libzip (deflated members); throws on failure.
void write_zip(const std::filesystem::path& out, const std::vector<ZipEntry>& entries);
// Rewrites the unpacked size that the zip's local header and central directory declare for member
// `name`, leaving its content alone: the member then yields more (or fewer) bytes than it claims.
void set_declared_size(const std::filesystem::path& zip, const std::string& name,
                       std::uint32_t size);

// Replaces the name of member `name` in the zip's local header and central directory by
// `replacement` of the same length, leaving the flags alone (a flagged UTF-8 name can so become
// bytes that are not UTF-8).
void replace_member_name(const std::filesystem::path& zip, const std::string& name,
                         const std::string& replacement);

// True when iconv accepts `text` as UTF-8: a validator independent of the program's own.
bool iconv_accepts_utf8(const std::string& text);
// "table.column = <text>" for every TEXT value in the SQLite file at `db` that is not UTF-8.
std::vector<std::string> texts_not_utf8(const std::filesystem::path& db);

// MD5 of every regular file below `root` (relative "/" paths, dot folders included).
std::map<std::string, std::string> tree_fingerprints(const std::filesystem::path& root);
// Relative "/" paths of every regular file below `root` (dot folders included).
std::vector<std::string> tree_files(const std::filesystem::path& root);
std::string file_md5(const std::filesystem::path& p);
// Sets a file's modification (and access) time to Unix seconds.
void set_mtime(const std::filesystem::path& p, std::time_t t);

// A child process with its standard output (and error) on a pipe.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // The next line of output without its newline; absent at the end of the output.
  std::optional<std::string> read_line();
  // Everything left on the pipe.
  std::string read_rest();
  void kill_hard();  // SIGKILL
  // Waits for the end; the exit code, or -signal when a signal ended it.
  int wait();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace orvane::testing
