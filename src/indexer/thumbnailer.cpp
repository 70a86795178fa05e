#include "indexer/thumbnailer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>
#include <vips/vips8>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "indexer/capabilities.h"
#include "indexer/ffmpeg_locator.h"
#include "indexer/tiff_guard.h"
#include "platform/files.h"

namespace orvane::indexer {
namespace fs = std::filesystem;
using vips::VError;
using vips::VImage;
using vips::VOption;

namespace {

std::optional<int> lookup(const std::array<std::pair<std::string_view, int>, 3>& table,
                          std::string_view tier) {
  for (const auto& [key, value] : table)
    if (key == tier) return value;
  return std::nullopt;
}

struct Tier {
  int size;
  int quality;
};

Tier tier_or_throw(std::string_view tier) {
  auto size = thumb_size(tier);
  auto quality = thumb_quality(tier);
  if (!size || !quality)
    throw std::invalid_argument("Unknown thumbnail size \"" + std::string(tier) +
                                "\"; expected s, m or l");
  return {*size, *quality};
}

// A libvips blob that borrows the caller's bytes; they outlive every image made from it because
// each call finishes its pipeline (the JPEG encode pulls every pixel) before returning.
class BorrowedBlob {
 public:
  explicit BorrowedBlob(std::string_view bytes)
      : blob_(vips_blob_new(nullptr, bytes.data(), bytes.size())) {}
  ~BorrowedBlob() { vips_area_unref(VIPS_AREA(blob_)); }
  BorrowedBlob(const BorrowedBlob&) = delete;
  BorrowedBlob& operator=(const BorrowedBlob&) = delete;
  VipsBlob* get() const { return blob_; }

 private:
  VipsBlob* blob_;
};

std::string vips_message(const VError& e) {
  std::vector<std::string> lines;
  for (const auto& line : split(e.what(), '\n'))
    if (auto t = trim(line); !t.empty()) lines.push_back(t);
  std::string text = join(lines, "; ");
  // The error buffer is process-wide; leaving it full would prefix later, unrelated failures.
  vips_error_clear();
  if (text.size() > 400) text = text.substr(0, 400) + "...";
  return text.empty() ? "not a recognised image format" : text;
}

// 8-bit sRGB with exactly three bands; any alpha is dropped as it stands.
VImage to_rgb8(VImage image) {
  if (image.has_alpha() && image.bands() > 1)
    image = image.extract_band(0, VImage::option()->set("n", image.bands() - 1));
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR) {
    try {
      image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    } catch (const VError&) {
      // An interpretation libvips cannot convert (plain multiband data): keep the values.
      vips_error_clear();
    }
  }
  if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
  if (image.bands() == 2) image = image.extract_band(0);
  if (image.bands() == 1) image = VImage::bandjoin({image, image, image});
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  return image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::string encode_jpeg(const VImage& image, int quality) {
  VipsBlob* blob = image.jpegsave_buffer(VImage::option()
                                             ->set("Q", quality)
                                             ->set("optimize_coding", true)
                                             ->set("interlace", false)
                                             ->set("strip", true));
  std::string out(static_cast<const char*>(VIPS_AREA(blob)->data), VIPS_AREA(blob)->length);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

int best_short_side(int short_in, int long_in, int side) {
  double exact = static_cast<double>(short_in) * side / long_in;
  double aspect = static_cast<double>(long_in) / short_in;
  int lo = std::max(1, static_cast<int>(std::floor(exact)));
  int hi = std::max(1, static_cast<int>(std::ceil(exact)));
  return std::abs(aspect - static_cast<double>(side) / lo) <=
                 std::abs(aspect - static_cast<double>(side) / hi)
             ? lo
             : hi;
}

// --- UTF-8 text of ffmpeg's error output, undecodable bytes as U+FFFD -----------------------

// Decodes like a strict UTF-8 decoder that replaces each maximal invalid subpart by U+FFFD;
// `starts` receives the byte offset of every character of the result.
std::string decode_utf8_lossy(std::string_view in, std::vector<size_t>& starts) {
  static const std::string REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    starts.push_back(out.size());
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    size_t j = i + 1;
    int got = 0;
    while (got < need && j < in.size()) {
      auto d = static_cast<unsigned char>(in[j]);
      if (d < (got == 0 ? lo : 0x80) || d > (got == 0 ? hi : 0xBF)) break;
      ++j;
      ++got;
    }
    if (got == need)
      out.append(in.substr(i, j - i));
    else
      out += REPLACEMENT;
    i = j;
  }
  return out;
}

std::string last_characters(std::string_view bytes, size_t count) {
  std::vector<size_t> starts;
  std::string text = decode_utf8_lossy(bytes, starts);
  if (starts.size() <= count) return text;
  return text.substr(starts[starts.size() - count]);
}

// --- Frame extraction ---------------------------------------------------------------------

// A reserved, empty temporary ".png" file, removed again whatever happens.
class TempPng {
 public:
  TempPng() {
    if (auto ec =
            platform::create_unique_file(fs::temp_directory_path(), "orvane-frame-", ".png", path_))
      throw std::system_error(ec, "cannot reserve a temporary file for a video frame");
  }
  ~TempPng() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  TempPng(const TempPng&) = delete;
  TempPng& operator=(const TempPng&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  return format_fixed(limit.count() / 1000.0, 1);
}

// One ffmpeg run. Answers the frame, or the error text of a run that gave none; throws at once
// when ffmpeg cannot be started or runs out of time, since a second try would fare no better.
std::optional<std::string> try_extract(const fs::path& ffmpeg, const fs::path& video,
                                       const std::string& seek,
                                       std::chrono::milliseconds time_limit, std::string& error) {
  TempPng out;
  ProcessResult run;
  try {
    run = run_process({path_utf8(ffmpeg), "-y", "-ss", seek, "-i", path_utf8(video), "-frames:v",
                       "1", "-update", "1", path_utf8(out.path())},
                      time_limit, 1024 * 1024);
  } catch (const std::exception& e) {
    throw VideoFrameError("ffmpeg could not be started: " + std::string(e.what()));
  }
  if (run.timed_out)
    throw FfmpegTimeout("ffmpeg did not finish within " + seconds_text(time_limit) +
                        " seconds (ss=" + seek + ") and was stopped");
  std::error_code ec;
  auto size = fs::file_size(out.path(), ec);
  if (run.exit_code != 0 || ec || size == 0) {
    error = "ffmpeg failed (ss=" + seek + "): " + last_characters(run.err, 600);
    return std::nullopt;
  }
  return read_file(out.path());
}

// --- Placeholder --------------------------------------------------------------------------

constexpr std::array<std::pair<const char*, const char*>, 4> PLACEHOLDER_FONTS{{
    {"arial.ttf", "Arial"},
    {"Arial.ttf", "Arial"},
    {"DejaVuSans.ttf", "DejaVu Sans"},
    {"Helvetica.ttc", "Helvetica"},
}};

std::vector<fs::path> font_folders() {
  std::vector<fs::path> dirs;
#ifdef _WIN32
  const char* windir = std::getenv("WINDIR");
  dirs.push_back(fs::path(windir && *windir ? windir : "C:\\Windows") / "Fonts");
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
    dirs.push_back(fs::path(local) / "Microsoft" / "Windows" / "Fonts");
#elif defined(__APPLE__)
  dirs = {home_dir() / "Library" / "Fonts", "/Library/Fonts", "/System/Library/Fonts",
          "/Network/Library/Fonts"};
#else
  const char* data_home = std::getenv("XDG_DATA_HOME");
  dirs.push_back((data_home && *data_home ? fs::path(data_home) : home_dir() / ".local" / "share") /
                 "fonts");
  dirs.push_back(home_dir() / ".fonts");
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  for (const auto& d :
       split(data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share", ':'))
    if (!d.empty()) dirs.push_back(fs::path(d) / "fonts");
#endif
  return dirs;
}

std::optional<std::pair<fs::path, std::string>> find_placeholder_font() {
  std::map<std::string, fs::path> found;
  for (const auto& dir : font_folders()) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec),
        end;
    for (; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      for (const auto& [file, family] : PLACEHOLDER_FONTS)
        if (name == file && !found.count(name) && it->is_regular_file(ec)) found[name] = it->path();
    }
  }
  for (const auto& [file, family] : PLACEHOLDER_FONTS)
    if (auto hit = found.find(file); hit != found.end()) return std::make_pair(hit->second, family);
  return std::nullopt;
}

const std::optional<std::pair<fs::path, std::string>>& placeholder_font() {
  static const auto font = find_placeholder_font();
  return font;
}

std::string render_placeholder(int side) {
  const std::vector<double> BACKGROUND{30, 32, 38};
  const std::vector<double> INK{210, 215, 225};
  VImage tile = VImage::black(side, side, VImage::option()->set("bands", 3))
                    .linear({1, 1, 1}, BACKGROUND)
                    .cast(VIPS_FORMAT_UCHAR)
                    .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  int font_px = std::max(11, static_cast<int>(side * 0.07));
  try {
    const auto& font = placeholder_font();
    // The font is named by family, not passed as a file: it was found in a system font folder,
    // which the text renderer's font index covers, and libvips 8.14 keeps a freed pointer for
    // every font file handed to it (a use-after-free on the next call).
    std::string description =
        (font ? font->second : std::string("sans")) + " " + std::to_string(font_px);
    VImage mask = VImage::text("File not found",
                               VImage::option()->set("font", description.c_str())->set("dpi", 72));
    // Centre the ink itself, not the line box around it.
    int top = 0, width = 0, height = 0;
    int left = mask.find_trim(
        &top, &width, &height,
        VImage::option()->set("background", std::vector<double>{0})->set("threshold", 1.0));
    if (width > 0 && height > 0 && width <= side && height <= side) {
      mask = mask.extract_area(left, top, width, height);
      mask = mask.embed((side - width) / 2, (side - height) / 2, side, side);
      tile = mask.ifthenelse(INK, tile, VImage::option()->set("blend", true));
    }
  } catch (const VError& e) {
    // No text renderer: the bare tile still tells the web app that nothing could be shown.
    log("thumb", "placeholder drawn without its text: " + vips_message(e));
  }
  return encode_jpeg(tile, PLACEHOLDER_QUALITY);
}

// --- Dominant colour -----------------------------------------------------------------------

VOption* one_pixel_options() {
  return VImage::option()->set("height", 1)->set("size", VIPS_SIZE_FORCE)->set("no_rotate", true);
}

// "#rrggbb" of the picture's single pixel.
std::string color_text(const VImage& pixel) {
  std::vector<double> rgb = to_rgb8(pixel).getpoint(0, 0);
  if (rgb.size() < 3) return FALLBACK_COLOR;
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x",
                static_cast<unsigned>(std::clamp(std::lround(rgb[0]), 0L, 255L)),
                static_cast<unsigned>(std::clamp(std::lround(rgb[1]), 0L, 255L)),
                static_cast<unsigned>(std::clamp(std::lround(rgb[2]), 0L, 255L)));
  return text;
}

// The JPEG shrink-on-load the image library's thumbnail picks for a common shrink factor: a block
// shrink to a bit above the target, leaving at least a factor of two to the final resize.
int jpeg_load_shrink(double shrink) {
  if (shrink >= 16) return 8;
  if (shrink >= 8) return 4;
  if (shrink >= 4) return 2;
  return 1;
}

// Both results from one decode, or absent when the two would not read the same decode (then
// the caller makes each on its own).
std::optional<ThumbnailAndColor> thumbnail_and_color_one_decode(std::string_view image_bytes,
                                                                const Tier& t) {
  const char* loader = vips_foreign_find_load_buffer(image_bytes.data(), image_bytes.size());
  if (!loader || std::string_view(loader) != "VipsForeignLoadJpegBuffer") {
    vips_error_clear();
    return std::nullopt;
  }
  BorrowedBlob blob(image_bytes);
  VImage header = VImage::jpegload_buffer(blob.get());
  const int width = header.width(), height = header.height();
  const bool swap = vips_image_get_orientation_swap(header.get_image());
  auto [target_w, target_h] =
      swap ? fit_within(height, width, t.size) : fit_within(width, height, t.size);
  // The thumbnail's shrink is measured against the stored (unturned) picture.
  const int stored_w = swap ? target_h : target_w, stored_h = swap ? target_w : target_h;
  const double thumb_shrink =
      std::min(std::min(static_cast<double>(width) / stored_w, static_cast<double>(width)),
               std::min(static_cast<double>(height) / stored_h, static_cast<double>(height)));
  const double pixel_shrink = std::min(width, height);
  const int shrink = jpeg_load_shrink(thumb_shrink);
  if (shrink != jpeg_load_shrink(pixel_shrink)) return std::nullopt;

  VImage decoded =
      VImage::jpegload_buffer(blob.get(), VImage::option()->set("shrink", shrink)).copy_memory();
  ThumbnailAndColor out;
  out.jpeg = encode_jpeg(
      to_rgb8(decoded.thumbnail_image(
          target_w, VImage::option()->set("height", target_h)->set("size", VIPS_SIZE_FORCE))),
      t.quality);
  // For plain 8-bit colour or grey, the thumbnail's own one-pixel scaling is exactly a Lanczos
  // resize, which costs less without the thumbnail's checks; other kinds keep the thumbnail.
  const bool plain =
      decoded.format() == VIPS_FORMAT_UCHAR && !decoded.has_alpha() &&
      ((decoded.interpretation() == VIPS_INTERPRETATION_sRGB && decoded.bands() == 3) ||
       (decoded.interpretation() == VIPS_INTERPRETATION_B_W && decoded.bands() == 1));
  out.dominant_color =
      color_text(plain ? decoded.resize(1.0 / decoded.width(),
                                        VImage::option()->set("vscale", 1.0 / decoded.height()))
                       : decoded.thumbnail_image(1, one_pixel_options()));
  return out;
}

}  // namespace

std::optional<int> thumb_size(std::string_view tier) {
  return lookup(THUMB_SIZES, tier);
}
std::optional<int> thumb_quality(std::string_view tier) {
  return lookup(THUMB_QUALITY, tier);
}

std::pair<int, int> fit_within(int width, int height, int side) {
  if (width <= side && height <= side) return {width, height};
  if (width >= height) return {side, best_short_side(height, width, side)};
  return {best_short_side(width, height, side), side};
}

std::string generate_thumbnail(std::string_view image_bytes, std::string_view tier, int rotation) {
  const Tier t = tier_or_throw(tier);
  ensure_vips();
  if (image_bytes.empty()) throw ImageDecodeError("Cannot decode image: the file is empty");
  if (auto why = tiff_tags_outweigh_file(image_bytes); !why.empty())
    throw ImageDecodeError("Cannot decode image: " + why);
  try {
    BorrowedBlob blob(image_bytes);
    // The header gives the upright size, so the target is exact before any pixel is decoded.
    VImage header = VImage::new_from_buffer(image_bytes.data(), image_bytes.size(), "");
    if (auto why =
            oversized_picture(header.width(), header.height(), header.get_string("vips-loader"));
        !why.empty())
      throw ImageDecodeError("Cannot decode image: " + why);
    int width = header.width(), height = header.height();
    // The same reading of the orientation tag (5 to 8 turn a quarter) as the thumbnail's own.
    if (vips_image_get_orientation_swap(header.get_image())) std::swap(width, height);
    auto [target_w, target_h] = fit_within(width, height, t.size);
    // vips thumbnail decodes with shrink-on-load (JPEG DCT scaling, WebP/HEIF scaled decode),
    // applies the orientation, then finishes with Lanczos 3; "force" keeps the exact target size.
    VImage image = VImage::thumbnail_buffer(
        blob.get(), target_w,
        VImage::option()->set("height", target_h)->set("size", VIPS_SIZE_FORCE));
    image = to_rgb8(image);
    if (rotation == 90)
      image = image.rot(VIPS_ANGLE_D90);
    else if (rotation == 180)
      image = image.rot(VIPS_ANGLE_D180);
    else if (rotation == 270)
      image = image.rot(VIPS_ANGLE_D270);
    return encode_jpeg(image, t.quality);
  } catch (const VError& e) {
    throw ImageDecodeError("Cannot decode image: " + vips_message(e));
  }
}

std::string get_dominant_color(std::string_view image_bytes) {
  if (image_bytes.empty()) return FALLBACK_COLOR;
  if (auto why = tiff_tags_outweigh_file(image_bytes); !why.empty()) {
    log("thumb", "no dominant colour: " + why);
    return FALLBACK_COLOR;
  }
  try {
    ensure_vips();
    VImage header = VImage::new_from_buffer(image_bytes.data(), image_bytes.size(), "");
    if (auto why =
            oversized_picture(header.width(), header.height(), header.get_string("vips-loader"));
        !why.empty()) {
      log("thumb", "no dominant colour: " + why);
      return FALLBACK_COLOR;
    }
    BorrowedBlob blob(image_bytes);
    return color_text(VImage::thumbnail_buffer(blob.get(), 1, one_pixel_options()));
  } catch (const VError& e) {
    log("thumb", "no dominant colour: " + vips_message(e));
    return FALLBACK_COLOR;
  } catch (const std::exception& e) {
    log("thumb", "no dominant colour: " + std::string(e.what()));
    return FALLBACK_COLOR;
  }
}

ThumbnailAndColor thumbnail_and_color(std::string_view image_bytes, std::string_view tier) {
  const Tier t = tier_or_throw(tier);
  if (!image_bytes.empty()) {
    try {
      ensure_vips();
      if (auto both = thumbnail_and_color_one_decode(image_bytes, t)) return *both;
    } catch (const VError& e) {
      // A broken JPEG: the separate calls below give each result its own failure handling.
      vips_message(e);
    }
  }
  ThumbnailAndColor out;
  try {
    out.jpeg = generate_thumbnail(image_bytes, tier);
  } catch (const ImageDecodeError&) {
    out.jpeg.reset();
  }
  out.dominant_color = get_dominant_color(image_bytes);
  return out;
}

std::string extract_video_frame(const fs::path& video, std::chrono::milliseconds time_limit) {
  auto ffmpeg = ffmpeg_executable();
  if (!ffmpeg)
    throw FfmpegUnavailable(
        "The ffmpeg locator is not available: no ffmpeg executable was found on this PC");
  // An absolute path keeps ffmpeg from reading a file name such as "concat:a|b" as a protocol.
  std::error_code ec;
  fs::path input = fs::absolute(video, ec);
  if (ec) input = video;
  std::string error;
  if (auto frame = try_extract(*ffmpeg, input, "1", time_limit, error)) return *frame;
  // Shorter than a second: the frame at the start is the one there is.
  if (auto frame = try_extract(*ffmpeg, input, "0", time_limit, error)) return *frame;
  throw VideoFrameError(error);
}

std::string generate_video_thumbnail(const fs::path& video, std::string_view tier) {
  tier_or_throw(tier);
  return generate_thumbnail(extract_video_frame(video), tier);
}

fs::path get_thumbnail_path(const fs::path& thumb_folder, std::string_view fingerprint,
                            std::string_view tier) {
  std::string name = std::string(fingerprint) + "." + std::string(tier) + ".jpg";
  return thumb_folder / std::string(fingerprint.substr(0, 2)) / name;
}

namespace {
// A temporary thumbnail lives for the moment between its write and its rename; one this old
// was left by a run that was killed in between.
constexpr auto STALE_PART_AGE = std::chrono::minutes(10);

// Made while the program's statics are, so at its start.
const fs::file_time_type PROCESS_START = fs::file_time_type::clock::now();

// The thumbnail subfolders already swept by this process.
std::mutex swept_mu;
std::set<fs::path> swept;

bool first_sweep_of(const fs::path& folder) {
  std::lock_guard l(swept_mu);
  return swept.insert(folder).second;
}

// Removes the ".part" files of one thumbnail subfolder last written before `cutoff`; answers how
// many went. Only the names are looked at for the rest, so the listing stays cheap.
int64_t remove_parts_before(const fs::path& folder, fs::file_time_type cutoff) {
  int64_t removed = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() != ".part") continue;
    std::error_code e2;
    auto when = fs::last_write_time(p, e2);
    if (e2 || when >= cutoff || !it->is_regular_file(e2)) continue;
    if (fs::remove(p, e2))
      ++removed;
    else if (e2)
      log("thumb", "cannot remove stale temporary thumbnail " + path_utf8(p) + ": " + e2.message());
  }
  return removed;
}

// Removes the stale ".part" files of one thumbnail subfolder, once per folder and process, so
// the sweep costs one listing per folder however many thumbnails are written into it.
void sweep_stale_parts_once(const fs::path& folder) {
  if (!first_sweep_of(folder)) return;
  // Written before this process began, or long enough ago that no writer is still at it.
  int64_t removed = remove_parts_before(
      folder, std::max(PROCESS_START, fs::file_time_type::clock::now() - STALE_PART_AGE));
  if (removed)
    log("thumb", "removed " + std::to_string(removed) + " stale temporary thumbnails in " +
                     path_utf8(folder));
}
}  // namespace

fs::file_time_type process_start_time() {
  return PROCESS_START;
}

void sweep_leftover_parts(const std::vector<fs::path>& thumb_folders) {
  int64_t removed = 0;
  for (const auto& top : thumb_folders) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(top, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::error_code e2;
      if (!it->is_directory(e2)) continue;
      // Saving into it need not look again.
      first_sweep_of(it->path());
      removed += remove_parts_before(it->path(), PROCESS_START);
    }
  }
  if (removed)
    log("thumb",
        "removed " + std::to_string(removed) + " temporary thumbnails left by an earlier run");
}

fs::path save_thumbnail(std::string_view jpeg_bytes, const fs::path& thumb_folder,
                        std::string_view fingerprint, std::string_view tier) {
  fs::path target = get_thumbnail_path(thumb_folder, fingerprint, tier);
  fs::create_directories(target.parent_path());
  sweep_stale_parts_once(target.parent_path());
  // A name of its own per writer: two threads saving the same thumbnail never share a file.
  fs::path part = target;
  part += std::string(".").append(random_hex(6)).append(".part");
  if (auto ec = platform::write_new_file_unsynced(part, jpeg_bytes))
    throw std::system_error(ec, "cannot write " + target.string());
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) {
    fs::remove(part);
    throw std::system_error(ec, "cannot write " + target.string());
  }
  return target;
}

std::string generate_placeholder(std::string_view /*color*/, std::string_view tier) {
  const Tier t = tier_or_throw(tier);
  ensure_vips();
  // The tile never changes, so each size is drawn once per process.
  static std::mutex mutex;
  static std::map<int, std::string> cache;
  {
    std::lock_guard lock(mutex);
    if (auto hit = cache.find(t.size); hit != cache.end()) return hit->second;
  }
  std::string jpeg = render_placeholder(t.size);
  std::lock_guard lock(mutex);
  return cache.emplace(t.size, std::move(jpeg)).first->second;
}

std::optional<fs::path> placeholder_font_file() {
  const auto& font = placeholder_font();
  if (!font) return std::nullopt;
  return font->first;
}

}  // namespace orvane::indexer
