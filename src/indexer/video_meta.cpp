#include "indexer/video_meta.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "indexer/ffmpeg_locator.h"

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

// Top-level box types an MP4/QuickTime file begins with; any other start is another container.
bool starts_like_iso_bmff(FileReader& file) {
  auto h = parse_header(file.read_at(0, 16), file.size());
  if (!h) return false;
  for (const char* t : {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "uuid", "styp",
                        "sidx", "moof", "junk"})
    if (h->is(t)) return true;
  return false;
}

std::optional<std::filesystem::path> ffprobe_executable() {
  auto ffmpeg = ffmpeg_executable();
  if (!ffmpeg) return std::nullopt;  // no ffmpeg on this PC, or it is meant not to be used
  if (ffmpeg->has_parent_path()) {
    auto sibling = ffmpeg->parent_path() / ("ffprobe" + ffmpeg->extension().string());
    if (is_executable_file(sibling)) return sibling;
  }
  return find_executable("ffprobe");
}

std::string container_label(const std::string& format_name) {
  if (format_name.find("matroska") != std::string::npos ||
      format_name.find("webm") != std::string::npos)
    return "Matroska/WebM";
  if (format_name == "avi") return "AVI";
  if (format_name == "asf") return "ASF/WMV";
  return format_name.empty() ? "unknown" : format_name;
}

std::optional<std::string> text_at(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int> positive_int(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<std::int64_t>();
  if (v <= 0 || v > 1000000) return std::nullopt;
  return static_cast<int>(v);
}

// What ffprobe says about a container the box reader does not know. The file is named with the
// "file:" protocol and an absolute path, so no name can read as an option or another protocol.
void probe_other_container(const std::filesystem::path& path, VideoMeta& out) {
  auto exe = ffprobe_executable();
  if (!exe) return;
  ProcessResult r = run_process(
      {path_utf8(*exe), "-v", "error", "-show_entries",
       "format=format_name,duration:format_tags=creation_time:stream=codec_type,width,height:"
       "stream_tags=creation_time",
       "-of", "json", "file:" + path_utf8(std::filesystem::absolute(path))},
      FFPROBE_TIMEOUT, 1 << 20);
  if (r.timed_out) {
    log("video", "ffprobe gave no answer in time for " + path_utf8(path.filename()));
    return;
  }
  if (r.exit_code != 0) return;
  json j = json::parse(r.out, nullptr, false);
  if (!j.is_object()) return;
  const json format = j.value("format", json::object());
  const json streams = j.value("streams", json::array());
  if (!format.is_object() || !streams.is_array()) return;

  std::optional<std::string> created;
  if (auto tags = format.find("tags"); tags != format.end() && tags->is_object())
    created = text_at(*tags, "creation_time");
  for (const auto& st : streams) {
    if (!st.is_object()) continue;
    if (!created)
      if (auto tags = st.find("tags"); tags != st.end() && tags->is_object())
        created = text_at(*tags, "creation_time");
    if (!out.width && st.value("codec_type", "") == "video") {
      auto w = positive_int(st, "width"), h = positive_int(st, "height");
      if (w && h) out.width = w, out.height = h;
    }
  }
  if (created) out.taken_at = probe_creation_time(*created);
  if (auto d = text_at(format, "duration")) {
    char* end = nullptr;
    double v = std::strtod(d->c_str(), &end);
    if (end && *end == '\0' && v > 0 && std::isfinite(v)) out.duration_s = v;
  }
  if (out.taken_at || out.width || out.duration_s)
    out.read_by = container_label(format.value("format_name", "")) + " container, read by ffprobe";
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

std::optional<local_seconds> probe_creation_time(std::string_view text) {
  size_t i = 0;
  auto number = [&](size_t digits, int& v) {
    if (i + digits > text.size()) return false;
    v = 0;
    for (size_t k = 0; k < digits; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += digits;
    return true;
  };
  auto literal = [&](char c) {
    if (i < text.size() && text[i] == c) return ++i, true;
    return false;
  };
  int y, mo, d, h, mi, se;
  if (!number(4, y) || !literal('-') || !number(2, mo) || !literal('-') || !number(2, d))
    return std::nullopt;
  if (!literal('T') && !literal(' ')) return std::nullopt;
  if (!number(2, h) || !literal(':') || !number(2, mi) || !literal(':') || !number(2, se))
    return std::nullopt;
  if (literal('.'))
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  int offset_min = 0;
  if (literal('Z') || literal('z')) {
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const int sign = text[i++] == '-' ? -1 : 1;
    int oh, om;
    if (!number(2, oh)) return std::nullopt;
    literal(':');
    if (!number(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset_min = sign * (oh * 60 + om);
  }
  if (i != text.size()) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  const local_seconds t =
      local_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offset_min};
  if (t < local_days{year{1990} / 1 / 1} || t >= local_days{year{2101} / 1 / 1})
    return std::nullopt;
  return t;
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
    if (!starts_like_iso_bmff(file)) {
      probe_other_container(path, out);
      return out;
    }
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
