/*
 * Turns a source file or zip member into a PreparedFile: its bytes are read and fingerprinted, the
 * archive is asked whether it knows them, and only then are tags, date, destination, copy and
 * pictures made. A loose file passes through start_file and finish_prepared. A member passes
 * through start_member and finish_prepared, and is dated and placed only after unpacking, since
 * that needs a file on disk. Flags in PreparedFile keep steps from running twice and tell the
 * second part what is left to do. Read failures are stored in the result, so one bad file does not
 * stop the others.
 */
#include "organizer/import/prepare.h"

#include <array>
#include <chrono>
#include <map>
#include <system_error>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "db/paths.h"
#include "indexer/formats.h"
#include "indexer/thumbnailer.h"
#include "indexer/video_meta.h"
#include "indexer/viewing_copy.h"
#include "organizer/import/placement.h"
#include "platform/files.h"

namespace orvane::organizer {

namespace fs = std::filesystem;

namespace {

constexpr const char* TAG = "import";

// The empty case is handled apart because substr(1) on an empty string throws.
std::string ext_without_dot(const std::string& name) {
  std::string ext = indexer::extension_of(name);
  return ext.empty() ? ext : ext.substr(1);
}

// A source file opened for reading; one that is a link now, whatever it was when the source was
// listed, is refused rather than read through.
platform::InputFile open_source_file(const fs::path& p) {
  std::error_code ec;
  auto file = platform::InputFile::open_no_follow(p, ec);
  if (ec == std::errc::too_many_symbolic_link_levels)
    throw SourceFileIsLink("Not imported: " + path_text(p) +
                           " is a link now, not the file that was listed");
  if (ec == std::errc::invalid_argument)
    throw std::system_error(ec, "not a regular file: " + path_text(p));
  if (ec) throw std::system_error(ec, "cannot open " + path_text(p));
  return file;
}

// The whole file, read straight into `data` (whose room is used again).
void read_whole_file(const fs::path& p, std::string& data) {
  auto file = open_source_file(p);
  // Only a first guess at the length. If 100 bytes were measured and 130 are there, 100 go
  // straight into `data` and 30 arrive through `more`.
  data.resize(static_cast<size_t>(file.size()));
  size_t got = 0;
  std::array<char, 1 << 16> more{};
  for (;;) {
    // Into the buffer while it has room; a file that grew since it was measured is read to its
    // end all the same.
    bool room = got < data.size();
    std::error_code ec;
    // With the buffer full, the read goes to `more`: a read of zero bytes into `data` would look
    // like the end of the file and hide anything added since.
    size_t n = room ? file.read(data.data() + got, data.size() - got, ec)
                    : file.read(more.data(), more.size(), ec);
    if (ec) throw std::system_error(ec, "cannot read " + path_text(p));
    if (n == 0) break;
    if (!room) data.append(more.data(), n);
    got += n;
  }
  // Cuts off the unused tail when the file turned out shorter than measured, so that the
  // fingerprint covers only bytes really read.
  data.resize(got);
}

// MD5 of a file read in blocks, with the number of bytes read.
std::string hash_file_blocks(const fs::path& p, int64_t& bytes) {
  auto file = open_source_file(p);
  Md5Stream md5;
  std::vector<char> buf(UNPACK_CHUNK);
  bytes = 0;
  for (;;) {
    std::error_code ec;
    size_t n = file.read(buf.data(), buf.size(), ec);
    if (ec) throw std::system_error(ec, "cannot read " + path_text(p));
    if (n == 0) break;
    md5.update(buf.data(), n);
    // Counted from the blocks hashed, not taken from the file system, so size and fingerprint
    // describe the same bytes.
    bytes += static_cast<int64_t>(n);
  }
  return md5.hex_digest();
}

// An undated file gets the year "0", which becomes its folder name. Rounding down to the day
// matters before 1970: an hour before the epoch is 1969-12-31, where cutting towards zero would
// give 1970.
std::string year_of(const indexer::DateResolution& d) {
  if (!d.taken_at) return "0";
  auto ymd = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(*d.taken_at)};
  return std::to_string(static_cast<int>(ymd.year()));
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
  // The frame of the file read is the frame of its archive copy: the bytes are the same. The copy
  // made ahead holds exactly the bytes fingerprinted, whatever has become of the source's name
  // since, so the frame comes from it where there is one.
  const fs::path& video = p.staged_copy.empty() ? p.item.file : p.staged_copy;
  try {
    // A video gets no colour of its own here and keeps the default grey. A failure costs it only
    // the thumbnail.
    p.thumb_jpeg = indexer::generate_video_thumbnail(video, "s");
  } catch (const std::exception& e) {
    log("thumb", "No small thumbnail for " + path_utf8(p.item.file) + ": " + describe_exception(e));
  }
}

}  // namespace

// A media row outranks a tombstone: deleted_hashes is asked only when there is no row, so
// `tombstone` stays false whenever `row` is set. A deleted row without a reason counts as deleted
// by the user, one with a reason as set aside.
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

// Content set aside is not skipped under either setting; with `skip_deleted` off, only live
// content is.
bool should_skip(Known k, bool skip_deleted) {
  return k == Known::live || (k == Known::deleted_by_user && skip_deleted);
}

void read_tags(PreparedFile& p) {
  if (p.tags_read) return;
  // Set before the work, so a file whose metadata cannot be read is logged once and not tried
  // again.
  p.tags_read = true;
  const std::string& name = p.item.name;
  p.media_type = indexer::is_video(name) ? "video" : "photo";
  p.format = to_lower(ext_without_dot(name));
  p.mime_type = guess_mime_type(name);
  const std::string where = p.item.file.empty() ? p.item.origin_path : path_text(p.item.file);
  if (p.media_type == "photo") {
    try {
      // Photos are read from the bytes in memory, so this must run before finish_prepared lets
      // them go. Videos are read from the file on disk instead.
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

// Needs `times` and `item.file` to be set already, since both feed the choice of date. That is why
// a zip member comes here only from finish_member, after its unpacked copy exists.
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
    // A file that needs a viewing copy goes under the originals folder instead of its media
    // folder. If that cannot be told, the media folder stands.
    if (indexer::needs_copy(p.item.file, p.media_type)) folder = db::ORIGINALS_FOLDER;
  } catch (const std::exception& e) {
    log(TAG,
        "Could not tell whether " + sig.path + " needs a viewing copy: " + describe_exception(e));
  }
  // A photo named a.jpg and dated 2019 gets "Photos/2019/a.jpg". Whether that name is free is not
  // looked at here.
  p.dest_rel = folder + "/" + year + "/" + p.item.name;
}

PreparedFile start_member(const fs::path& zip, const ZipMember& member, ZipReaders& readers,
                          const PrepareContext& ctx, BudgetHold hold) {
  PreparedFile p;
  p.item = member_item(zip, member);
  // Taken over before the read, so the share of the budget lives and ends with this result.
  p.member_hold = std::move(hold);
  try {
    // The lease ends with this block, so the reader is free for another worker before the hashing
    // starts.
    auto lease = readers.borrow(zip);
    read_member(lease.get(), member, p.data);
  } catch (const std::exception& e) {
    // Stored in `item.error`, which finish_member checks before unpacking. The bytes and their
    // share of the budget are let go at once.
    p.item.error = describe_exception(e);
    p.data = std::string();
    p.member_hold.reset();
    return p;
  }
  p.size = static_cast<int64_t>(p.data.size());
  p.hash = indexer::file_hash(p.data.data(), p.data.size());
  // Without a database nothing counts as known, so the pictures are made. The tags are left to
  // finish_prepared, which reads them just before.
  p.pictures_pending =
      !(ctx.db && should_skip(lookup_hash(*ctx.db, p.hash).state, ctx.skip_deleted));
  return p;
}

// A photo of exactly 64 MiB is still read ahead; one byte more and it is not.
bool member_read_ahead(const ZipMember& member) {
  return !indexer::is_video(member.path) && member.size <= static_cast<uint64_t>(STREAM_THRESHOLD);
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

PreparedFile start_file(WorkItem item, const PrepareContext& ctx) {
  PreparedFile p;
  p.item = std::move(item);
  if (p.item.error) return p;
  try {
    p.times = platform::read_file_times(p.item.file);
    std::error_code ec;
    auto size = fs::file_size(p.item.file, ec);
    if (ec) throw fs::filesystem_error("cannot read", p.item.file, ec);
    // Only videos are streamed. A 200 MiB video holds one block's worth of the budget, while a 200
    // MiB photo holds all 200 MiB because its tags and pictures are made from memory.
    if (indexer::is_video(p.item.name) && static_cast<int64_t>(size) > STREAM_THRESHOLD) {
      p.streamed = true;
      p.data_hold = BudgetHold(ctx.budget, UNPACK_CHUNK);
      p.hash = hash_file_blocks(p.item.file, p.size);
    } else {
      // The share is taken before the buffer is filled, so that waiting for room happens before
      // the memory is used.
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
    // Has to come before the copy, which goes into the destination folder worked out here.
    place(p);
    stage_copy(p, ctx);  // first, so the disk writes it while the thumbnail is made
    p.pictures_pending = true;
  }
  return p;
}

void finish_prepared(PreparedFile& p, const PrepareContext& ctx) {
  if (p.pictures_pending) {
    // Cleared first, so a second call makes no pictures again. For content the archive already has
    // it was never set, and this function only releases the bytes.
    p.pictures_pending = false;
    // Does nothing for a loose file, whose tags were read when it was placed; for a zip member
    // this is the first reading.
    read_tags(p);
    make_previews(p, ctx);
    if (ctx.flush_copies && p.copy_unflushed) {
      if (auto ec = platform::sync_file(p.staged_copy)) {
        // A copy that may not be on the disk is not kept. The item itself goes on, with the reason
        // in `copy_error`.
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
  // The share goes back after the bytes have left this file, so the budget does not count them as
  // free too early.
  p.data_hold.reset();
}

PreparedFile prepare_file(WorkItem item, const PrepareContext& ctx) {
  PreparedFile p = start_file(std::move(item), ctx);
  finish_prepared(p, ctx);
  return p;
}

// Both records are cleared once dealt with, so a second call finds nothing to do. A copy that is
// already gone is not worth a log line.
void discard_prepared(PreparedFile& p, DestinationFolders* folders) {
  if (!p.staged_copy.empty()) {
    if (auto ec = platform::remove_file(p.staged_copy, true);
        ec && ec != std::errc::no_such_file_or_directory)
      log(TAG, "Could not remove " + path_utf8(p.staged_copy) + ": " + ec.message());
    p.staged_copy.clear();
  }
  if (!p.created_folders.empty()) {
    if (folders) {
      // Other workers may be using the same folders, so the shared register decides which can go.
      folders->remove_unused(p.created_folders);
    } else {
      // Innermost first: with "2019" made inside "Photos", "2019" must go before "Photos" can be
      // empty. The first folder that is kept ends the loop, since its parents then hold something
      // too.
      for (auto it = p.created_folders.rbegin(); it != p.created_folders.rend(); ++it) {
        std::error_code ec;
        if (!fs::is_directory(*it, ec) || !fs::is_empty(*it, ec) || ec) break;
        fs::remove(*it, ec);
      }
    }
    p.created_folders.clear();
  }
}

void ReadBuffers::take(std::string& data) {
  std::lock_guard lock(mu_);
  if (spare_.empty()) return;
  // The buffer comes with its old length and contents; read_whole_file sets the length and
  // overwrites them. With no spare buffer, `data` stays as it was.
  data.swap(spare_.back());
  spare_.pop_back();
}

void ReadBuffers::give_back(std::string& data) {
  // The caller's string ends up empty even when the buffer is not kept.
  std::string buffer = std::exchange(data, std::string());
  // One large photo must not tie up its memory for the whole run: a 40 MiB buffer is freed here,
  // while at most 16 buffers of up to 16 MiB each are kept.
  if (buffer.capacity() > KEEP_CAPACITY) return;
  std::lock_guard lock(mu_);
  if (spare_.size() < KEEP_COUNT) spare_.push_back(std::move(buffer));
}

}  // namespace orvane::organizer
