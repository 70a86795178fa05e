#include "organizer/exif_writer.h"

#include <cstdio>
#include <exiv2/exiv2.hpp>
#include <mutex>
#include <system_error>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "organizer/mover.h"
#include "platform/files.h"

namespace orvane::organizer {

namespace fs = std::filesystem;

namespace {

void xmp_lock(void* data, bool lock) {
  auto* mu = static_cast<std::recursive_mutex*>(data);
  if (lock)
    mu->lock();
  else
    mu->unlock();
}

// The XMP toolkit inside Exiv2 must be set up once before threads use it.
void init_exiv2() {
  static std::once_flag once;
  static std::recursive_mutex xmp_mutex;
  std::call_once(once, [] { Exiv2::XmpParser::initialize(xmp_lock, &xmp_mutex); });
}

std::string exif_text(const ExifDateTime& t) {
  if (t.year < 0 || t.year > 9999 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 ||
      t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 || t.second > 59)
    throw ValueError("Invalid date for EXIF");
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d:%02d:%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::string preview_bytes(const Exiv2::ExifData& exif) {
  Exiv2::ExifThumbC thumb(exif);
  Exiv2::DataBuf buf = thumb.copy();
  return std::string(reinterpret_cast<const char*>(buf.pData_), static_cast<size_t>(buf.size_));
}

std::string text_of(const Exiv2::ExifData& exif, const char* key) {
  auto it = exif.findKey(Exiv2::ExifKey(key));
  return it == exif.end() ? std::string() : it->toString();
}

// The new file's content: the same JPEG with its EXIF segment replaced.
std::string rewritten_jpeg(const fs::path& file, const std::string& original,
                           const std::string& date) {
  auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(original.data()),
                                         static_cast<long>(original.size()));
  if (!image.get() || image->imageType() != Exiv2::ImageType::jpeg)
    throw OrvaneError("Not a JPEG file: " + file.string());
  Exiv2::ExifData exif;
  try {
    image->readMetadata();
    exif = image->exifData();
  } catch (const Exiv2::AnyError&) {
    exif.clear();
  }
  std::string preview_before = preview_bytes(exif);

  exif["Exif.Image.DateTime"] = date;
  exif["Exif.Photo.DateTimeOriginal"] = date;
  exif["Exif.Photo.DateTimeDigitized"] = date;
  image->setExifData(exif);
  // The XMP packet is written back as it was read, not re-serialized.
  image->writeXmpFromPacket(true);
  image->writeMetadata();

  Exiv2::BasicIo& io = image->io();
  if (io.open() != 0) throw OrvaneError("Cannot read the rewritten image for " + file.string());
  io.seek(0, Exiv2::BasicIo::beg);
  Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
  io.close();
  std::string out(reinterpret_cast<const char*>(buf.pData_), static_cast<size_t>(buf.size_));

  // Check the result before it replaces anything: a JPEG carrying the new date and the old preview.
  auto check = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(out.data()),
                                         static_cast<long>(out.size()));
  check->readMetadata();
  const auto& written = check->exifData();
  if (check->imageType() != Exiv2::ImageType::jpeg ||
      text_of(written, "Exif.Photo.DateTimeOriginal") != date)
    throw OrvaneError("EXIF rewrite did not verify for " + file.string());
  if (preview_bytes(written) != preview_before)
    throw OrvaneError("EXIF rewrite would lose the embedded preview of " + file.string());
  return out;
}

}  // namespace

bool exif_write_supported(const fs::path& file) {
  std::string ext = to_lower(file.extension().string());
  for (const char* e : SUPPORTED_EXTS)
    if (ext == e) return true;
  return false;
}

void write_taken_at(const fs::path& given, const ExifDateTime& when) {
  if (!exif_write_supported(given))
    throw UnsupportedFormatError("EXIF write unsupported for " +
                                 to_lower(given.extension().string()));
  std::error_code ec;
  if (!fs::is_regular_file(given, ec)) throw NotFoundError("File not found: " + given.string());
  // Through a link, the file it points at is rewritten, not the link replaced by a copy.
  fs::path file = fs::is_symlink(given, ec) ? fs::canonical(given) : given;
  std::string date = exif_text(when);
  init_exiv2();

  std::string original = read_file(file);
  std::string updated;
  try {
    updated = rewritten_jpeg(file, original, date);
  } catch (const Exiv2::AnyError& e) {
    throw OrvaneError("Cannot write EXIF to " + file.string() + ": " + e.what());
  }

  // Written beside the original and renamed over it: a crash leaves the old file or the new one.
  fs::path tmp_name = ".";
  tmp_name += file.filename();
  tmp_name += "." + random_hex(4) + ".part";
  fs::path tmp = file.parent_path() / tmp_name;
  if (auto e = platform::write_new_file_synced(tmp, updated, file))
    throw fs::filesystem_error("cannot write", tmp, e);
  if (auto e = platform::rename_replace(tmp, file)) {
    platform::remove_file(tmp, true);
    throw fs::filesystem_error("cannot replace", tmp, file, e);
  }
  platform::sync_directory(file.parent_path());
}

}  // namespace orvane::organizer
