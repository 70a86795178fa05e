#include "support/mover_fixtures.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exiv2/exiv2.hpp>
#include <stdexcept>
#include <vips/vips8>

#include "base/crypto.h"
#include "base/fs.h"
#include "indexer/capabilities.h"
#include "support/media_fixtures.h"
#include "support/temp_dir.h"

namespace orvane::testing {

namespace fs = std::filesystem;
using vips::VImage;

void write_jpeg(const fs::path& p, const JpegOptions& opts) {
  indexer::ensure_vips();
  write_bytes(p, make_image(".jpg", opts.width, opts.height));
  auto image = Exiv2::ImageFactory::open(p.string());
  if (!opts.with_exif) {
    image->readMetadata();
    image->clearExifData();
    image->writeMetadata();
    return;
  }
  Exiv2::ExifData exif;
  exif["Exif.Image.Make"] = "Orvane Test Camera Co.";
  exif["Exif.Image.Model"] = "Model T-1";
  exif["Exif.Image.Orientation"] = uint16_t(1);
  exif["Exif.Image.ImageDescription"] = "Beach day";
  exif["Exif.Image.Artist"] = "A. Tester";
  exif["Exif.Image.DateTime"] = opts.date_original;
  exif["Exif.Photo.DateTimeOriginal"] = opts.date_original;
  exif["Exif.Photo.DateTimeDigitized"] = opts.date_original;
  exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 250);
  exif["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
  exif["Exif.Photo.ISOSpeedRatings"] = uint16_t(200);
  exif["Exif.Photo.UserComment"] = "charset=Ascii kept as it is";
  exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  exif["Exif.GPSInfo.GPSLatitude"] = "60/1 10/1 0/1";
  exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
  exif["Exif.GPSInfo.GPSLongitude"] = "24/1 56/1 0/1";
  if (opts.with_preview) {
    std::string thumb = make_image(".jpg", 16, 12);
    Exiv2::ExifThumb(exif).setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(thumb.data()),
                                            static_cast<long>(thumb.size()));
  }
  image->setExifData(exif);
  image->writeMetadata();
}

void write_png(const fs::path& p, int width, int height) {
  write_bytes(p, make_image(".png", width, height));
}

std::string decode_pixels(const fs::path& p) {
  indexer::ensure_vips();
  VImage img = VImage::new_from_file(p.c_str());
  size_t len = 0;
  void* mem = img.write_to_memory(&len);
  std::string out = std::to_string(img.width()) + "x" + std::to_string(img.height()) + "x" +
                    std::to_string(img.bands()) + ":" +
                    std::string(static_cast<const char*>(mem), len);
  g_free(mem);
  return out;
}

std::map<std::string, std::string> exif_tags(const fs::path& p) {
  auto image = Exiv2::ImageFactory::open(p.string());
  image->readMetadata();
  std::map<std::string, std::string> out;
  for (const auto& d : image->exifData()) out[d.key()] = d.toString();
  return out;
}

std::string exif_preview(const fs::path& p) {
  auto image = Exiv2::ImageFactory::open(p.string());
  image->readMetadata();
  Exiv2::DataBuf buf = Exiv2::ExifThumbC(image->exifData()).copy();
  return std::string(reinterpret_cast<const char*>(buf.pData_), static_cast<size_t>(buf.size_));
}

std::string jpeg_scan_data(const fs::path& p) {
  std::string bytes = read_file(p);
  // Walk the marker segments up to the first SOS so that bytes inside metadata cannot be mistaken
  // for it.
  size_t i = 2;
  while (i + 4 <= bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) != 0xFF) throw std::runtime_error("bad JPEG marker");
    unsigned char marker = static_cast<unsigned char>(bytes[i + 1]);
    if (marker == 0xDA) return bytes.substr(i);
    size_t len =
        (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
    i += 2 + len;
  }
  throw std::runtime_error("no start of scan in " + p.string());
}

std::string file_md5_hex(const fs::path& p) {
  return md5_hex(read_file(p));
}

dev_t device_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
  return st.st_dev;
}

ScratchDir::ScratchDir(const fs::path& base) {
  path_ = base / ("orvane-test-" + random_hex(6));
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {
bool set_flag(const fs::path& dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}
}  // namespace

ImmutableFolder::ImmutableFolder(const fs::path& dir) : dir_(dir) {
  ok_ = set_flag(dir, true);
}

ImmutableFolder::~ImmutableFolder() {
  if (ok_) set_flag(dir_, false);
}

}  // namespace orvane::testing
