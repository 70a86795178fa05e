/*
 * Gives library items whose originals a browser can't show a viewing copy, and keeps the originals
 * unchanged in a folder of their own. run pages through the media rows; for a row that needs a
 * copy it calls move_to_originals and then make_copy, which goes to ffmpeg for a video and to
 * libvips or LibRaw for anything else. Both makers write to a PartFile beside the destination and
 * rename it at the end. The exception type carries the outcome back: CopyFailed settles the row as
 * failed, while another error from make_copy leaves its status alone for a later pass. The
 * original is moved before it is converted, so the copy is made from the new place.
 */
#include "maintenance/playable.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>
#include <vector>
#include <vips/vips8>

#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "db/paths.h"
#include "indexer/capabilities.h"
#include "indexer/ffmpeg_locator.h"
#include "indexer/thumbnailer.h"
#include "indexer/tiff_guard.h"
#include "organizer/mover.h"

namespace orvane::maintenance {

namespace stdfs = std::filesystem;
using vips::VImage;

namespace {

// The result keeps its leading dot, as the entries of RAW_COPY_EXTS do, so "IMG_1.CR2" gives
// ".cr2" and is found there.
std::string lower_ext(const stdfs::path& p) {
  return to_lower(p.extension().string());
}

// A temporary sibling that is removed unless it was renamed into place.
class PartFile {
 public:
  explicit PartFile(stdfs::path p) : path_(std::move(p)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { discard(); }
  const stdfs::path& path() const { return path_; }
  // The error code is ignored because this also runs from the destructor, where nothing may be
  // thrown, and the file may never have been written. An empty path means that the file was
  // already renamed into place.
  void discard() {
    if (path_.empty()) return;
    std::error_code ec;
    stdfs::remove(path_, ec);
  }
  // The path is cleared only after the rename has succeeded. If the rename throws, path_ is still
  // set and the destructor removes the temporary file.
  void commit_to(const stdfs::path& dst) {
    stdfs::rename(path_, dst);
    path_.clear();
  }

 private:
  stdfs::path path_;
};

// Swaps the last extension, so "ab12.mp4" with ".part.mp4" becomes "ab12.part.mp4". The file stays
// in the destination's folder, so the later rename does not cross drives, and it still ends in
// .mp4, from which ffmpeg picks the container format.
stdfs::path part_path(const stdfs::path& destination, const char* ext) {
  stdfs::path p = destination;
  p.replace_extension(ext);
  return p;
}

// ---- video ----

void make_video_copy(const stdfs::path& source, const stdfs::path& destination) {
  const auto ffmpeg = indexer::ffmpeg_executable();
  if (!ffmpeg) throw CopyFailed(NO_CONVERTER_MESSAGE);
  VideoInfo info = probe_video(source);
  if (!info.video_codec) {
    // With no video stream, size decides the message: a file of 1,500,000 bytes is under the
    // 2,097,152 limit and is explained as a fragment or pointer, while one of 3,000,000 bytes is
    // reported as unreadable with the probe's own error.
    if (static_cast<int64_t>(stdfs::file_size(source)) < FRAGMENT_BYTES)
      throw CopyFailed(NO_PICTURE_MESSAGE);
    throw CopyFailed("This video can't be read: " + info.error.value_or("unreadable"));
  }
  PartFile part(part_path(destination, ".part.mp4"));
  // Limits the longer side to 1920 without enlarging. A 3840x2160 video takes width min(1920,
  // 3840) and becomes 1920x1080; a 1080x2400 one takes height 1920 and becomes 864x1920. The -2
  // derives the other side from the aspect ratio and makes it even. The second scale trims a side
  // that was kept as it was, such as 641 to 640, because yuv420p with libx264 needs even sides.
  static const std::string SCALE = "scale='if(gt(iw,ih),min(" + std::to_string(MAX_VIDEO_SIDE) +
                                   ",iw),-2)':'if(gt(iw,ih),-2,min(" +
                                   std::to_string(MAX_VIDEO_SIDE) +
                                   ",ih))',scale=trunc(iw/2)*2:trunc(ih/2)*2";
  // The question mark in "0:a:0?" makes the sound track optional, so a silent video still
  // converts. "-y" overwrites a temporary file left by an interrupted run instead of asking.
  // "+faststart" puts the index at the front of the MP4, so a browser can begin playing before it
  // has the whole file.
  std::vector<std::string> argv = {path_utf8(*ffmpeg),
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-i",
                                   indexer::converter_path_arg(source),
                                   "-map",
                                   "0:v:0",
                                   "-map",
                                   "0:a:0?",
                                   "-vf",
                                   SCALE,
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "veryfast",
                                   "-crf",
                                   "23",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-c:a",
                                   "aac",
                                   "-b:a",
                                   "128k",
                                   "-movflags",
                                   "+faststart",
                                   indexer::converter_path_arg(part.path())};
  ProcessResult r = run_process(argv, std::chrono::seconds(CONVERT_TIMEOUT_S));
  // Tested before the exit code, so that a conversion stopped after 10800 seconds (three hours)
  // gets its own message and not the converter's last line of output.
  if (r.timed_out) {
    part.discard();
    throw CopyFailed(TOO_LONG_MESSAGE);
  }
  std::error_code ec;
  // An exit code of zero is not enough: the output must exist and hold data. When file_size fails
  // it returns the largest possible number, which would pass the test for more than zero, so the
  // error code is tested last.
  bool written =
      stdfs::is_regular_file(part.path(), ec) && stdfs::file_size(part.path(), ec) > 0 && !ec;
  if (r.exit_code != 0 || !written) {
    part.discard();
    throw CopyFailed("This video couldn't be converted: " +
                     indexer::last_line(indexer::converter_text(r.err), "unknown error"));
  }
  part.commit_to(destination);
}

// ---- photo ----

// The whole file in one sized read: RAW files run to tens of megabytes.
std::string read_whole(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A stream that fails to open need not set errno, so ENOENT stands in when it is zero; otherwise
  // the exception would carry a code that means success.
  if (!in)
    throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                            "cannot read " + p.string());
  std::string data(static_cast<size_t>(stdfs::file_size(p)), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A short read, for instance of a file that shrank after its size was taken, is an error.
  // Otherwise the rest of the string would remain zero bytes and pass for picture data.
  if (in.gcount() != static_cast<std::streamsize>(data.size()))
    throw std::system_error(EIO, std::generic_category(), "cannot read " + p.string());
  return data;
}

// libvips keeps its error text in a process-wide buffer; each failure we handle is cleared from it.
std::string vips_failure_text(const vips::VError& e) {
  std::string text = trim(e.what());
  vips_error_clear();
  return text;
}

// The largest JPEG embedded in a RAW file that decodes completely, or absent. Candidates are ranked
// by the size in their headers so that only the winner (or, when it is damaged, the next) is
// decoded in full.
std::optional<VImage> largest_embedded_jpeg(const std::string& bytes) {
  struct Candidate {
    size_t offset;
    int64_t area;
  };
  static constexpr std::string_view SOI = "\xFF\xD8\xFF";
  std::vector<Candidate> found;
  // The search moves on by one byte, so a JPEG nested inside another one's header is found too.
  // Where an embedded JPEG ends is not known here, so each attempt gets the rest of the file. The
  // three marker bytes can also occur by chance in sensor data; libvips then throws and the
  // position is skipped.
  for (size_t pos = bytes.find(SOI); pos != std::string::npos; pos = bytes.find(SOI, pos + 1)) {
    try {
      VImage head = VImage::new_from_buffer(bytes.data() + pos, bytes.size() - pos, "");
      if (std::string(head.get_string("vips-loader")) != "jpegload_buffer") continue;
      // One factor is widened first so that the area is computed in 64 bits; two large int sides
      // could overflow.
      found.push_back({pos, int64_t(head.width()) * head.height()});
    } catch (const vips::VError& e) {
      vips_failure_text(e);
    }
  }
  // Largest first, with equal areas left in file order. With previews of 160x120, 1620x1080 and
  // 6000x4000, the last is tried first, and the 1620x1080 one is decoded only if that fails.
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.area > b.area; });
  for (const auto& c : found) {
    try {
      // libvips decodes lazily and by default tolerates a JPEG that is cut short, filling in the
      // missing part. With fail_on set, the copy_memory call below throws for such a file, inside
      // this try, and the next candidate gets its turn.
      VImage img =
          VImage::new_from_buffer(bytes.data() + c.offset, bytes.size() - c.offset, "",
                                  VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
      return img.copy_memory();  // decoded now, while the bytes it points into still exist
    } catch (const vips::VError& e) {
      vips_failure_text(e);
    }
  }
  return std::nullopt;
}

// Takes EXIF orientation values: 3 is a half turn, 6 a quarter turn clockwise, 8 a quarter turn
// anticlockwise. A missing value counts as 1, and the values not listed return the picture as it
// is.
VImage turn(const VImage& img, std::optional<int> orientation) {
  switch (orientation.value_or(1)) {
    case 3:
      return img.rot(VIPS_ANGLE_D180);
    case 6:
      return img.rot(VIPS_ANGLE_D90);
    case 8:
      return img.rot(VIPS_ANGLE_D270);
    default:
      return img;
  }
}

// A full RAW decode with the camera's white balance, 8 bits per sample, turned as shot; absent when
// LibRaw cannot read the file.
std::optional<VImage> decode_with_libraw(std::string& bytes) {
  if (!indexer::RAW_SUPPORTED()) return std::nullopt;
  try {
    auto raw = std::make_unique<LibRaw>();
    if (raw->open_buffer(bytes.data(), bytes.size()) != LIBRAW_SUCCESS) return std::nullopt;
    raw->imgdata.params.use_camera_wb = 1;
    raw->imgdata.params.output_bps = 8;
    if (raw->unpack() != LIBRAW_SUCCESS) return std::nullopt;
    if (raw->dcraw_process() != LIBRAW_SUCCESS) return std::nullopt;
    int err = 0;
    // The bitmap is allocated by LibRaw and has to be released by LibRaw's own function, hence the
    // custom deleter, which covers the early returns as well.
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> out(
        raw->dcraw_make_mem_image(&err), &LibRaw::dcraw_clear_mem);
    // The bitmap is handed to libvips as plain 8-bit samples, so anything but one or three colours
    // at 8 bits is refused here; other layouts would not match the size and format given below.
    if (!out || err != LIBRAW_SUCCESS || out->type != LIBRAW_IMAGE_BITMAP || out->bits != 8 ||
        (out->colors != 1 && out->colors != 3) || out->width == 0 || out->height == 0)
      return std::nullopt;
    // The pixels are copied because the returned picture outlives both the LibRaw object and its
    // bitmap, which are freed when this function returns.
    VipsImage* im = vips_image_new_from_memory_copy(out->data, out->data_size, out->width,
                                                    out->height, out->colors, VIPS_FORMAT_UCHAR);
    if (!im) {
      vips_error_clear();
      return std::nullopt;
    }
    return VImage(im);
  } catch (const vips::VError& e) {
    vips_failure_text(e);
    return std::nullopt;
  } catch (const std::exception&) {
    // Out of memory on a damaged file: no picture, as for any other LibRaw failure.
    return std::nullopt;
  }
}

// 8-bit, three-band sRGB; an alpha channel is dropped without blending.
VImage to_rgb8(VImage img) {
  // The alpha band is the last one, so RGBA keeps three bands and grey with alpha keeps one. The
  // colour conversion comes before the cast because it scales a 16-bit picture down to 8 bits,
  // whereas a cast clips values at 255. A picture still left with one band is joined with itself
  // twice to make three.
  if (img.has_alpha()) img = img.extract_band(0, VImage::option()->set("n", img.bands() - 1));
  if (img.interpretation() != VIPS_INTERPRETATION_sRGB)
    img = img.colourspace(VIPS_INTERPRETATION_sRGB);
  if (img.bands() == 1) img = img.bandjoin({img, img});
  if (img.bands() > 3) img = img.extract_band(0, VImage::option()->set("n", 3));
  if (img.format() != VIPS_FORMAT_UCHAR) img = img.cast(VIPS_FORMAT_UCHAR);
  return img;
}

// Fits within MAX_PHOTO_SIDE on both sides, never enlarging.
VImage fit(const VImage& img) {
  int long_side = std::max(img.width(), img.height());
  if (long_side <= MAX_PHOTO_SIDE) return img;
  // A 6000x4000 picture gets the scale 4096 / 6000, about 0.683, and becomes 4096x2731.
  double scale = double(MAX_PHOTO_SIDE) / long_side;
  return img.resize(scale, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
}

// A RAW file has up to three chances: its embedded preview, a LibRaw decode, then the general
// libvips reader, which is where other photos start. The orientation argument applies to the
// preview alone, since LibRaw turns its own result and the libvips route uses the orientation
// stored in the file.
void make_photo_copy(const stdfs::path& source, const stdfs::path& destination,
                     std::optional<int> orientation) {
  indexer::ensure_vips();
  std::string bytes = read_whole(source);
  std::optional<VImage> picture;
  if (RAW_COPY_EXTS.count(lower_ext(source))) {
    picture = largest_embedded_jpeg(bytes);
    // A preview of 1620x1080 is kept, while one of 1536x1024 is dropped in favour of the slower
    // full decode, even if that decode then fails.
    if (picture && std::max(picture->width(), picture->height()) < MIN_RAW_PREVIEW_SIDE)
      picture.reset();
    if (picture)
      picture = turn(*picture, orientation);
    else
      picture = decode_with_libraw(bytes);
  }
  if (!picture) {
    try {
      // The checks run from cheap to costly: first the raw bytes, before libvips sees them, then
      // the dimensions from the header, before any pixels are decoded. An empty answer means no
      // objection.
      if (auto why = indexer::tiff_tags_outweigh_file(bytes); !why.empty())
        throw CopyFailed("This photo couldn't be read: " + why);
      VImage head = VImage::new_from_buffer(bytes, "");
      if (auto why = indexer::oversized_picture(head.width(), head.height(),
                                                head.get_string("vips-loader"));
          !why.empty())
        throw CopyFailed("This photo couldn't be read: " + why);
      VImage img = head.autorot();
      if (img.width() < MIN_COPY_SIDE && img.height() < MIN_COPY_SIDE)
        throw CopyFailed(SMALL_PREVIEW_MESSAGE);
      // Decoded here, so a damaged file is reported as unreadable, not as a failed write.
      picture = fit(to_rgb8(img)).copy_memory();
    } catch (const vips::VError& e) {
      throw CopyFailed("This photo couldn't be read: " + vips_failure_text(e));
    }
  }
  // Catches a small LibRaw result: an accepted preview is at least 1600 on its long side, and a
  // picture read by libvips has passed the same test above. Both sides must be below 400 to fail,
  // so 1000x300 passes and 399x399 does not.
  if (picture->width() < MIN_COPY_SIDE && picture->height() < MIN_COPY_SIDE)
    throw CopyFailed(SMALL_PREVIEW_MESSAGE);
  VImage out = fit(to_rgb8(*picture));
  PartFile part(part_path(destination, ".part.jpg"));
  try {
    // Stripping removes the orientation tag with the other metadata. The pixels are already
    // turned, so a viewer that obeyed a remaining tag would turn them again.
    out.jpegsave(path_utf8(part.path()).c_str(),
                 VImage::option()->set("Q", PHOTO_COPY_QUALITY)->set("strip", true));
  } catch (const vips::VError& e) {
    // Deliberately not a CopyFailed: a full disk says nothing about the photo, and run leaves the
    // row's status unchanged after this error, so a later pass can try again.
    throw std::runtime_error("writing " + part.path().string() +
                             " failed: " + vips_failure_text(e));
  }
  part.commit_to(destination);
}

// ---- the pass ----

void log_action(db::Database& db, const char* action, int64_t media_id, const std::string& filename,
                const std::string& detail) {
  try {
    db.execute(
        "INSERT INTO housekeeping_log (action, media_id, filename, detail) VALUES (?, ?, ?, ?)",
        {action, media_id, filename, detail});
  } catch (const std::exception& e) {
    // The activity log is a courtesy; a row that cannot be written changes nothing about the copy.
    log("playable", std::string("could not log ") + action + ": " + describe_exception(e));
  }
}

// Prefers the year already in the path: "Camera/2019/a.jpg" gives "2019". "2019/a.jpg" has only
// two parts, so the date decides, and "2021-05-03" gives "2021"; without a usable date the answer
// is "0". The result consists of digits alone, so it is a single folder name.
std::string year_folder(const std::string& rel_path, const std::string& taken_at) {
  auto parts = split(rel_path, '/');
  auto all_digits = [](const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (parts.size() >= 3 && all_digits(parts[1])) return parts[1];
  // A date that does not start with a year must not turn into a folder name.
  if (taken_at.size() >= 4 && all_digits(taken_at.substr(0, 4))) return taken_at.substr(0, 4);
  return "0";
}

}  // namespace

void make_copy(const stdfs::path& source, const stdfs::path& destination,
               const std::string& media_type, std::optional<int> orientation) {
  if (destination.has_parent_path()) stdfs::create_directories(destination.parent_path());
  if (media_type == "video")
    make_video_copy(source, destination);
  else
    make_photo_copy(source, destination, orientation);
}

std::optional<std::string> move_to_originals(db::Database& db, const db::Row& row,
                                             const stdfs::path& library_folder) {
  std::string rel = replace_all(row.get("rel_path").as_text(), "\\", "/");
  // An empty path would name the library folder itself.
  if (rel.empty()) return std::nullopt;
  stdfs::path source = library_folder / rel;
  std::error_code ec;
  if (!stdfs::is_regular_file(source, ec)) return std::nullopt;

  std::string year = year_folder(rel, row.get("taken_at").as_text());
  // Only the last component of the stored name: a name is never a path.
  std::string filename = stdfs::path(row.get("filename").as_text()).filename().string();
  if (filename.empty() || filename == "." || filename == "..")
    filename = path_utf8(source.filename());

  stdfs::path folder = library_folder / db::ORIGINALS_FOLDER / year;
  stdfs::create_directories(folder);
  stdfs::path destination = organizer::resolve_collision(folder / filename);
  // The file is moved before the row is touched, so a move that throws leaves the row pointing at
  // the old place, where the file still is.
  organizer::move_file(source, destination);

  // Built from the destination, not from the filename, because resolve_collision may have chosen a
  // different name to avoid an existing file.
  std::string new_rel =
      std::string(db::ORIGINALS_FOLDER) + "/" + year + "/" + path_utf8(destination.filename());
  int64_t id = row.get("id").as_int();
  // The new path and the "moved" mark on the upload are committed together, so the one is never
  // recorded without the other.
  db::Transaction tx(db);
  db.execute("UPDATE media SET rel_path = ?, path = ? WHERE id = ?", {new_rel, new_rel, id});
  db.execute("UPDATE cloud_uploads SET hash = 'moved' WHERE media_id = ?", {id});
  tx.commit();
  return new_rel;
}

ojson PlayableCounts::to_json() const {
  ojson j;
  j["checked"] = checked;
  j["moved"] = moved;
  j["copied"] = copied;
  j["failed"] = failed;
  return j;
}

PlayableCounts run(db::Database& db, const std::function<bool()>& cancel) {
  PlayableCounts counts;
  // Library folders are looked up once per pass. An absent folder is remembered too, so the rows
  // of that library are skipped without asking again.
  std::map<int64_t, std::optional<stdfs::path>> libraries;
  int64_t last_id = 0;
  bool stopped = false;
  // Items that need no copy are many and cheap to record: they are written in batches.
  std::vector<int64_t> native;
  // The list is cleared only after the commit. If the write throws, the ids are still there for
  // the second attempt in the outer catch.
  auto record_native = [&] {
    if (native.empty()) return;
    db::Transaction tx(db);
    for (int64_t nid : native)
      db.execute("UPDATE media SET playable_status = 'native' WHERE id = ?", {nid});
    tx.commit();
    native.clear();
  };
  try {
    // Read in pages so that a large archive is never held in memory whole; rows settled on the way
    // drop out of later pages by themselves.
    while (!stopped) {
      // Pages continue from the last id, not from an offset: settled rows leave the result, and an
      // offset would then skip unsettled ones. Rows marked "ok" are read again so that a vanished
      // copy is noticed; "native" and "failed" rows are not selected.
      auto rows = db.fetchall(
          "SELECT id, library_id, rel_path, filename, media_type, hash, taken_at, orientation, "
          "playable_status, playable_ext FROM media "
          "WHERE id > ? AND deleted_at IS NULL AND library_id IS NOT NULL AND rel_path IS NOT NULL "
          "AND rel_path <> '' AND (playable_status IS NULL OR playable_status = 'ok') "
          "ORDER BY id LIMIT 1000",
          {last_id});
      if (rows.empty()) break;
      for (const auto& row : rows) {
        int64_t id = row.get("id").as_int();
        last_id = id;
        // Asked between rows, so a conversion already running is finished first. The native rows
        // collected so far are still recorded after the loop.
        if (cancel && cancel()) {
          stopped = true;
          break;
        }
        int64_t library_id = row.get("library_id").as_int();
        auto lib_it = libraries.find(library_id);
        if (lib_it == libraries.end())
          lib_it = libraries.emplace(library_id, db::library_root(db, library_id)).first;
        if (!lib_it->second) continue;
        const stdfs::path& library = *lib_it->second;
        std::string rel = replace_all(row.get("rel_path").as_text(), "\\", "/");
        std::error_code ec;
        // A missing file is housekeeping's matter.
        if (!stdfs::is_regular_file(library / rel, ec)) continue;

        std::string hash = row.get("hash").as_text();
        std::string filename = row.get("filename").as_text();
        std::string media_type = row.get("media_type").as_text();
        bool is_video = media_type == "video";
        std::string ext = is_video ? "mp4" : "jpg";

        // An "ok" row whose copy is in place is done. One whose copy is gone goes straight on to
        // being made again, without a new needs_copy test and without counting as checked.
        if (row.get("playable_status").as_text() == "ok") {
          std::string have = row.get("playable_ext").as_text();
          if (!have.empty() && hash.size() >= 2 &&
              stdfs::exists(playable_path(library, hash, have), ec))
            continue;
        } else {
          ++counts.checked;
          if (!needs_copy(library / rel, media_type)) {
            native.push_back(id);
            if (native.size() >= static_cast<size_t>(NATIVE_COMMIT_EVERY)) record_native();
            continue;
          }
        }
        // Copies are named by fingerprint; a row without one cannot have a copy yet.
        if (hash.size() < 2) continue;

        // The folder's own name, also for an old root path written with a trailing separator.
        std::string library_name = library.filename().empty()
                                       ? path_utf8(library.parent_path().filename())
                                       : path_utf8(library.filename());
        // An original that already lies there stays put, which is the normal case when an earlier
        // pass moved it but could not finish the copy. The move sits outside the try below, so its
        // failure ends the pass.
        if (!db::is_originals_rel(rel)) {
          if (auto moved = move_to_originals(db, row, library)) {
            ++counts.moved;
            log_action(db, "original_moved", id, filename,
                       "original kept unchanged as " + library_name + "/" + *moved);
            rel = *moved;
          }
        }

        stdfs::path copy = playable_path(library, hash, ext);
        try {
          std::optional<int> orientation;
          if (auto o = row.get("orientation").opt_int()) orientation = static_cast<int>(*o);
          make_copy(library / rel, copy, media_type, orientation);
        } catch (const CopyFailed& e) {
          // The failed status takes the row out of later passes, so the same file is not converted
          // in vain each time. The log row shares the transaction, but log_action swallows its own
          // errors and cannot stop the status from being saved.
          db::Transaction tx(db);
          db.execute(
              "UPDATE media SET playable_status = 'failed', playable_note = ?, playable_ext = NULL "
              "WHERE id = ?",
              {std::string(e.what()), id});
          log_action(db, "playable_failed", id, filename, e.what());
          tx.commit();
          ++counts.failed;
          continue;
        } catch (const std::exception& e) {
          log_line("[playable] " + filename + ": " + describe_exception(e));
          continue;
        }
        // Opened only once the copy exists under its final name. If the program stops before the
        // commit, the row keeps its old status and the next pass deals with it again.
        db::Transaction tx(db);
        db.execute(
            "UPDATE media SET playable_status = 'ok', playable_ext = ?, playable_note = NULL "
            "WHERE id = ?",
            {ext, id});
        std::string copy_rel = stdfs::path(PLAYABLE_DIR)
                                   .append(hash.substr(0, 2))
                                   .append(copy.filename().string())
                                   .generic_string();
        log_action(db, "playable_made", id, filename,
                   "viewing copy (" + to_upper(ext) + ") made as " + library_name + "/" + copy_rel +
                       "; the original stays as " + library_name + "/" + rel);
        tx.commit();
        if (!is_video) {
          // Thumbnails of the original go; they are made again from the copy when asked for.
          for (const char* tier : {"s", "m", "l"}) {
            // Removed after the commit, so they go only when the copy is on record. Errors are
            // ignored because a size may never have been made.
            stdfs::remove(indexer::get_thumbnail_path(library / db::THUMBS_FOLDER, hash, tier), ec);
          }
        }
        ++counts.copied;
      }
    }
  } catch (...) {
    // Whatever was finished stays recorded, so the next pass starts after it.
    try {
      // A failure here is logged and not thrown, so the exception that ended the pass is the one
      // the caller receives.
      record_native();
    } catch (const std::exception& e) {
      log("playable", "could not record finished work: " + describe_exception(e));
    }
    throw;
  }
  // Writes the last, partly filled batch: of 1,230 native rows, two batches of 500 went out in the
  // loop and the other 230 go here.
  record_native();
  db.checkpoint();
  // A pass that merely marked rows as native writes no log line.
  if (counts.moved || counts.copied || counts.failed)
    log("playable", "checked " + std::to_string(counts.checked) + ", moved " +
                        std::to_string(counts.moved) + ", copied " + std::to_string(counts.copied) +
                        ", failed " + std::to_string(counts.failed));
  return counts;
}

}  // namespace orvane::maintenance
