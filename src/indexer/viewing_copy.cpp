/*
 * Decides whether a browser can show a file as it is, and builds the path where its viewing copy
 * belongs. needs_copy settles what it can from the extension and calls probe_video only for a
 * video in a browser container. The probe runs ffmpeg, turns its error output into valid UTF-8
 * with converter_text, and picks the codec names out of the stream lines. Nothing is remembered
 * here between calls, so each check that gets as far as the probe runs ffmpeg again.
 */
#include "indexer/viewing_copy.h"

#include <chrono>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "indexer/ffmpeg_locator.h"

namespace orvane::indexer {

namespace stdfs = std::filesystem;

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The codec word of the first "Stream #... {label}codec" line, as the pattern
// "Stream #[^\n]*{label}(\w+)" would capture it (the greedy gap takes the line's last label).
std::optional<std::string> stream_codec(const std::string& text, std::string_view label) {
  static constexpr std::string_view STREAM = "Stream #";
  for (const auto& line : split(text, '\n')) {
    auto s = line.find(STREAM);
    if (s == std::string::npos) continue;
    size_t from = s + STREAM.size();
    // The search runs backwards from the line's end: "Stream #0:1: Audio: aac (LC)" with the label
    // "Audio: " gives "aac". A label with no word character after it sends the search on to an
    // earlier one.
    size_t pos = line.size();
    while (pos != std::string::npos && pos >= from) {
      pos = line.rfind(label, pos);
      if (pos == std::string::npos || pos < from) break;
      size_t b = pos + label.size(), e = b;
      while (e < line.size() && is_word_char(line[e])) ++e;
      if (e > b) return line.substr(b, e - b);
      if (pos == 0) break;
      --pos;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string converter_text(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = in[i];
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms. The checks below likewise refuse
    // overlong three and four byte forms, UTF-16 surrogates (0xED 0xA0 and up) and values above
    // U+10FFFF.
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      unsigned char c1 = in[i + 1];
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      unsigned char c1 = in[i + 1];
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Only one byte is passed over, so valid text right after a broken sequence survives: E2 82
      // 41 becomes two replacement characters and "A".
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string last_line(const std::string& text, const std::string& fallback) {
  std::string t = trim(text);
  if (t.empty()) return fallback;
  auto nl = t.rfind('\n');
  std::string line = trim(nl == std::string::npos ? t : t.substr(nl + 1));
  return line.empty() ? fallback : line;
}

std::string converter_path_arg(const stdfs::path& p) {
  return path_utf8(stdfs::absolute(p));
}

VideoInfo probe_video(const stdfs::path& path) {
  const auto ffmpeg = ffmpeg_executable();
  if (!ffmpeg) return {std::nullopt, std::nullopt, "ffmpeg isn't available"};
  // With an input and no output file ffmpeg prints the description to its error stream and then
  // exits with a failure code, so the exit code says nothing here and isn't looked at.
  ProcessResult r =
      run_process({path_utf8(*ffmpeg), "-hide_banner", "-i", converter_path_arg(path)},
                  std::chrono::seconds(PROBE_TIMEOUT_S));
  if (r.timed_out)
    throw ProbeTimedOut("Reading the video " + path.filename().string() + " took longer than " +
                        std::to_string(PROBE_TIMEOUT_S) + " seconds");
  std::string text = converter_text(r.err);
  VideoInfo info;
  info.video_codec = stream_codec(text, "Video: ");
  info.audio_codec = stream_codec(text, "Audio: ");
  if (!info.video_codec) info.error = last_line(text, "unreadable");
  return info;
}

bool needs_copy(const stdfs::path& path, const std::string& media_type) {
  std::string ext = to_lower(path.extension().string());
  if (media_type != "video") return COPY_IMAGE_EXTS.count(ext) > 0;
  if (!BROWSER_VIDEO_EXTS.count(ext)) return true;
  VideoInfo info = probe_video(path);
  // A video without a recognised codec, which includes a PC without ffmpeg, counts as needing a
  // copy; one without an audio stream is judged by its picture alone.
  if (!info.video_codec || !BROWSER_VIDEO_CODECS.count(*info.video_codec)) return true;
  return info.audio_codec && !BROWSER_AUDIO_CODECS.count(*info.audio_codec);
}

stdfs::path playable_path(const stdfs::path& library_folder, const std::string& hash,
                          const std::string& ext) {
  return library_folder / PLAYABLE_DIR / hash.substr(0, 2) / (hash + "." + ext);
}

}  // namespace orvane::indexer
