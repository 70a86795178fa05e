#include "indexer/formats.h"

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "indexer/capabilities.h"
#include "indexer/pcre_regex.h"

#ifdef _WIN32
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvane::indexer {

namespace {

constexpr std::size_t HASH_BLOCK = 1 << 20;

constexpr std::array<const char*, 5> SKIPPED_EVENT_FOLDERS{"DCIM", "Camera", "Photos", "Download",
                                                           "Pictures"};

// Splits at "/" and "\" alike: zip members and Windows paths use either.
template <typename F>
void for_each_component(std::string_view path, F&& f) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (f(path.substr(start, end - start))) return;
    start = end + 1;
  }
}

std::string_view last_component(std::string_view path) {
  auto pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "<32 hex digits>.<s|m|l>", any case: the stem of a generated thumbnail's name.
bool thumbnail_stem(std::string_view stem) {
  if (stem.size() != 34 || stem[32] != '.') return false;
  for (std::size_t i = 0; i < 32; ++i)
    if (!is_hex(stem[i])) return false;
  char tier = stem[33];
  return tier == 's' || tier == 'm' || tier == 'l' || tier == 'S' || tier == 'M' || tier == 'L';
}

// Folder names that are counters or dates rather than events: 100CANON stays, 2019, 2019-05,
// 2019-2020, 123 and 20190512_1 go. `\w` covers letters and digits of every script.
bool dated_or_numbered(std::string_view name) {
  static const PcreRegex counter(R"(^\d+[\p{L}\p{N}_]+\d+$)");
  static const PcreRegex year_month(R"(^\d{4}-\d{2}$)");
  static const PcreRegex years(R"(^\d{4}(-\d{4})?$)");
  return counter.find(name).found || year_month.find(name).found || years.find(name).found;
}

[[noreturn]] void throw_read_error(const char* what, const std::filesystem::path& file, int err) {
  throw std::filesystem::filesystem_error(what, file,
                                          std::error_code(err, std::generic_category()));
}

}  // namespace

ExtensionSet build_image_exts(bool heif_supported, bool raw_supported) {
  // ".nef" is so common that it counts as a photo even when it cannot be decoded here.
  ExtensionSet exts{".bmp", ".gif", ".jpg", ".png", ".tif", ".jpeg", ".tiff", ".webp", ".nef"};
  if (heif_supported)
    for (std::string_view e : HEIF_EXTS) exts.emplace(e);
  if (raw_supported)
    for (std::string_view e : RAW_EXTS) exts.emplace(e);
  return exts;
}

const ExtensionSet& IMAGE_EXTS() {
  static const ExtensionSet exts = build_image_exts(HEIF_SUPPORTED(), RAW_SUPPORTED());
  return exts;
}

const ExtensionSet& VIDEO_EXTS() {
  static const ExtensionSet exts{".3gp", ".avi", ".m4v", ".mkv", ".mov", ".mp4", ".wmv", ".webm"};
  return exts;
}

std::string extension_of(std::string_view name) {
  std::string_view base = last_component(name);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return to_lower(base.substr(dot));
}

bool is_image(std::string_view name) {
  const auto& exts = IMAGE_EXTS();
  return exts.find(extension_of(name)) != exts.end();
}

bool is_video(std::string_view name) {
  const auto& exts = VIDEO_EXTS();
  return exts.find(extension_of(name)) != exts.end();
}

bool is_media(std::string_view name) {
  return is_image(name) || is_video(name);
}

bool in_dot_folder(std::string_view path) {
  bool hidden = false;
  for_each_component(path, [&](std::string_view part) {
    hidden = part.size() > 1 && part[0] == '.' && part != "..";
    return hidden;
  });
  return hidden;
}

bool is_thumbnail(std::string_view path) {
  std::string_view name = last_component(path);
  auto dot = name.rfind('.');
  // Like a path's stem: a name that is only a leading-dot word keeps it.
  std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  if (thumbnail_stem(stem)) return true;
  bool found = false;
  for_each_component(path, [&](std::string_view part) {
    found = iequals(part, "thumbs") || iequals(part, ".thumbs");
    return found;
  });
  return found;
}

std::string file_hash(const void* data, std::size_t size) {
  Md5Stream md5;
  md5.update(data, size);
  return md5.hex_digest();
}

#ifdef _WIN32
std::string file_hash(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw_read_error("cannot open file to fingerprint it", file, errno ? errno : EIO);
  std::vector<char> block(HASH_BLOCK);
  Md5Stream md5;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.gcount() > 0) md5.update(block.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw_read_error("cannot read file to fingerprint it", file, EIO);
  return md5.hex_digest();
}
#else
std::string file_hash(const std::filesystem::path& file) {
  // Non-blocking open, so a named pipe in a walked folder cannot hang the walk.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw_read_error("cannot open file to fingerprint it", file, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_read_error("cannot read file to fingerprint it", file, errno);
  if (S_ISDIR(st.st_mode)) throw_read_error("cannot fingerprint a folder", file, EISDIR);
  // Pipes and devices have no fixed content to fingerprint, and may never end.
  if (!S_ISREG(st.st_mode))
    throw_read_error("cannot fingerprint what is not a regular file", file, EINVAL);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Read once from start to end: let the kernel read ahead generously.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<char[]> block(new char[HASH_BLOCK]);
  Md5Stream md5;
  for (;;) {
    ssize_t n = ::read(fd, block.get(), HASH_BLOCK);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_read_error("cannot read file to fingerprint it", file, errno);
    }
    if (n == 0) break;
    md5.update(block.get(), static_cast<std::size_t>(n));
  }
  return md5.hex_digest();
}
#endif

std::optional<std::string> extract_event_name(std::string_view path) {
  std::vector<std::string_view> parts;
  for_each_component(path, [&](std::string_view part) {
    parts.push_back(part);
    return false;
  });
  if (!parts.empty()) parts.pop_back();  // the file name
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    std::string_view part = *it;
    if (part.empty()) continue;
    bool skipped = false;
    for (const char* name : SKIPPED_EVENT_FOLDERS) skipped = skipped || part == name;
    if (skipped || dated_or_numbered(part)) continue;
    return std::string(part);
  }
  return std::nullopt;
}

}  // namespace orvane::indexer
