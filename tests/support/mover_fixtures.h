#pragma once
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace orvane::testing {

struct JpegOptions {
  int width = 64;
  int height = 48;
  bool with_exif = true;
  bool with_preview = true;  // an IFD1 thumbnail
  std::string date_original = "2019:03:04 05:06:07";
};

// A small JPEG (make_image of media_fixtures.h) with, unless switched off, EXIF written by Exiv2:
// camera, exposure, GPS, description, dates and an IFD1 preview.
void write_jpeg(const std::filesystem::path& p, const JpegOptions& opts = {});
// A small PNG (make_image of media_fixtures.h).
void write_png(const std::filesystem::path& p, int width = 32, int height = 24);

// Decoded pixels (with width, height and bands) of an image, through libvips.
std::string decode_pixels(const std::filesystem::path& p);
// Every EXIF tag as key -> text, read with Exiv2.
std::map<std::string, std::string> exif_tags(const std::filesystem::path& p);
// The embedded IFD1 preview's bytes ("" when there is none).
std::string exif_preview(const std::filesystem::path& p);
// Everything from the first start-of-scan marker on: the compressed image data.
std::string jpeg_scan_data(const std::filesystem::path& p);

std::string file_md5_hex(const std::filesystem::path& p);
dev_t device_of(const std::filesystem::path& p);

// A fresh folder below `base` (e.g. a tmpfs), removed again at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& base);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets the immutable attribute (chattr +i) on a folder for its lifetime, so nothing in it can be
// deleted or created even by root. `ok()` is false where the file system or the capabilities do not
// allow it.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const std::filesystem::path& dir);
  ~ImmutableFolder();
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

}  // namespace orvane::testing
