#include "indexer/video_meta.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "base/log.h"

namespace orvane::indexer {

namespace {

using namespace std::chrono;

std::uint32_t be32(std::string_view b, size_t at) {
  auto u = [&](size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + k]));
  };
  return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

std::uint64_t be64(std::string_view b, size_t at) {
  return (static_cast<std::uint64_t>(be32(b, at)) << 32) | be32(b, at + 4);
}

struct BoxHeader {
  char type[4];
  std::uint64_t size;  // whole box, header included
  std::uint64_t header_len;
  bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

// A box header at the start of `head`; `remaining` counts the bytes from the header's start to
// the end of the enclosing space (the file, or the parent box's bytes), which a size of 0
// runs to. Absent when the header is cut off or claims less than itself.
std::optional<BoxHeader> parse_header(std::string_view head, std::uint64_t remaining) {
  if (head.size() < 8 || remaining < 8) return std::nullopt;
  BoxHeader h{};
  std::memcpy(h.type, head.data() + 4, 4);
  std::uint32_t size32 = be32(head, 0);
  if (size32 == 1) {
    if (head.size() < 16 || remaining < 16) return std::nullopt;
    h.size = be64(head, 8);
    h.header_len = 16;
  } else if (size32 == 0) {
    h.size = remaining;
    h.header_len = 8;
  } else {
    h.size = size32;
    h.header_len = 8;
  }
  if (h.size < h.header_len) return std::nullopt;
  return h;
}

// Visits each child box in `data` with its content, cut off at the end of `data`; stops at an
// unreadable header or after a child that runs past the end.
template <typename Visit>
void walk_boxes(std::string_view data, Visit&& visit) {
  std::uint64_t pos = 0;
  while (pos < data.size()) {
    const std::uint64_t avail = data.size() - pos;
    auto h = parse_header(data.substr(pos), avail);
    if (!h) break;
    const std::uint64_t end = std::min(h->size, avail);
    visit(*h, data.substr(pos + h->header_len, end - h->header_len));
    if (h->size > avail) break;
    pos += h->size;
  }
}

// Reads parts of a file; small reads share one buffered window so a walk over many tiny boxes
// does not cost a system call each.
class FileReader {
 public:
  FileReader(const std::filesystem::path& path, std::uint64_t size)
      : in_(path, std::ios::binary), size_(size) {}
  bool ok() const { return static_cast<bool>(in_); }
  std::uint64_t size() const { return size_; }

  // Up to `n` bytes at `offset`, fewer at the end of the file.
  std::string read_at(std::uint64_t offset, std::uint64_t n) {
    if (offset >= size_) return {};
    n = std::min(n, size_ - offset);
    if (n <= WINDOW) {
      if (offset < window_offset_ || offset + n > window_offset_ + window_.size()) {
        window_ = read_direct(offset, std::min<std::uint64_t>(WINDOW, size_ - offset));
        window_offset_ = offset;
      }
      const std::uint64_t from = offset - window_offset_;
      if (from >= window_.size()) return {};
      return window_.substr(from, std::min<std::uint64_t>(n, window_.size() - from));
    }
    return read_direct(offset, n);
  }

 private:
  static constexpr std::uint64_t WINDOW = 64 * 1024;

  std::string read_direct(std::uint64_t offset, std::uint64_t n) {
    std::string out(n, '\0');
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(out.data(), static_cast<std::streamsize>(n));
    out.resize(static_cast<size_t>(std::max<std::streamsize>(in_.gcount(), 0)));
    return out;
  }

  std::ifstream in_;
  std::uint64_t size_;
  std::string window_;
  std::uint64_t window_offset_ = 0;
};

// Head walk over the top-level boxes; the content of `moov` when one starts below the limit.
std::optional<std::string> moov_from_head(FileReader& file, std::uint64_t max_scan_bytes) {
  std::uint64_t pos = 0;
  while (pos < file.size()) {
    const std::uint64_t remaining = file.size() - pos;
    auto h = parse_header(file.read_at(pos, 16), remaining);
    if (!h) break;
    if (h->is("moov")) {
      const std::uint64_t content = std::min(h->size, remaining) - h->header_len;
      return file.read_at(pos + h->header_len, std::min(content, MAX_MOOV_BYTES));
    }
    if (h->size >= remaining) break;  // nothing can follow it
    pos += h->size;
    if (pos >= max_scan_bytes) break;
  }
  return std::nullopt;
}

// A `moov` written after the media data, found by its type in the file's last bytes.
std::optional<std::string> moov_from_tail(FileReader& file) {
  const std::uint64_t window_len = std::min(file.size(), TAIL_WINDOW_BYTES);
  const std::uint64_t window_start = file.size() - window_len;
  std::string window = file.read_at(window_start, window_len);
  const size_t at = window.rfind("moov");
  if (at == std::string::npos || at < 4) return std::nullopt;
  const std::uint64_t size = be32(window, at - 4);
  if (size <= 16 || size >= file.size()) return std::nullopt;
  const std::uint64_t box_start = at - 4;
  const std::uint64_t end = std::min<std::uint64_t>(box_start + size, window.size());
  return window.substr(box_start + 8, end - (box_start + 8));
}

std::optional<double> movie_duration(std::uint64_t duration, std::uint64_t time_scale) {
  if (time_scale == 0 || duration == 0) return std::nullopt;
  return static_cast<double>(duration) / static_cast<double>(time_scale);
}

}  // namespace

std::optional<local_seconds> movie_creation_time(std::uint64_t value) {
  if (value == 0) return std::nullopt;
  const std::uint64_t unix_s = value < QT_TO_UNIX_OFFSET ? value : value - QT_TO_UNIX_OFFSET;
  constexpr sys_days first{year{1990} / 1 / 1};
  constexpr sys_days past_last{year{2101} / 1 / 1};
  if (unix_s < static_cast<std::uint64_t>(first.time_since_epoch() / seconds{1}) ||
      unix_s >= static_cast<std::uint64_t>(past_last.time_since_epoch() / seconds{1}))
    return std::nullopt;
  return local_seconds{seconds{static_cast<std::int64_t>(unix_s)}};
}

void read_moov(std::string_view moov, VideoMeta& out) {
  std::optional<std::string_view> mvhd;
  walk_boxes(moov, [&](const BoxHeader& h, std::string_view content) {
    if (h.is("mvhd")) mvhd = content;
  });
  if (mvhd && !mvhd->empty()) {
    const std::string_view c = *mvhd;
    std::optional<std::uint64_t> created, scale, duration;
    if (c[0] == 1) {
      if (c.size() >= 32) created = be64(c, 4), scale = be32(c, 20), duration = be64(c, 24);
    } else if (c.size() >= 20) {
      created = be32(c, 4), scale = be32(c, 12), duration = be32(c, 16);
    }
    if (created) {
      out.taken_at = movie_creation_time(*created);
      out.duration_s = movie_duration(*duration, *scale);
    }
  }

  bool sized = false;
  walk_boxes(moov, [&](const BoxHeader& h, std::string_view trak) {
    if (sized || !h.is("trak")) return;
    walk_boxes(trak, [&](const BoxHeader& th, std::string_view c) {
      if (sized || !th.is("tkhd") || c.empty()) return;
      const size_t at = c[0] == 1 ? 88 : 76;
      if (c.size() < at + 8) return;
      const std::uint32_t w = be32(c, at) >> 16, hgt = be32(c, at + 4) >> 16;
      if (w == 0 || hgt == 0) return;
      out.width = static_cast<int>(w);
      out.height = static_cast<int>(hgt);
      sized = true;
    });
  });
}

VideoMeta extract_video_meta(const std::filesystem::path& path, std::uint64_t max_scan_bytes) {
  VideoMeta out;
  try {
    std::error_code ec;
    // Only regular files: opening a pipe or device could block or never end.
    if (!std::filesystem::is_regular_file(path, ec)) return out;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return out;
    FileReader file(path, size);
    if (!file.ok()) return out;
    auto moov = moov_from_head(file, max_scan_bytes);
    if (!moov) moov = moov_from_tail(file);
    if (moov) read_moov(*moov, out);
  } catch (const std::exception& e) {
    // Best effort by contract: whatever was read before the failure stands.
    log("video", "container partly unreadable: " + path.filename().string() + ": " + e.what());
  }
  return out;
}

}  // namespace orvane::indexer
