#pragma once
#include <array>
#include <filesystem>
#include <string>

#include "base/errors.h"

namespace orvane::organizer {

// Lower-cased extensions whose EXIF can be written.
inline constexpr std::array<const char*, 2> SUPPORTED_EXTS = {".jpg", ".jpeg"};

// "EXIF write unsupported for {ext}"; callers treat it as nothing written.
ORVANE_ERROR_KIND(UnsupportedFormatError, OrvaneError);

// A naive capture date and time, as EXIF stores it.
struct ExifDateTime {
  int year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// True for the extensions in SUPPORTED_EXTS (case-insensitive).
bool exif_write_supported(const std::filesystem::path& file);

// Writes `when` ("%Y:%m:%d %H:%M:%S") into DateTime, DateTimeOriginal and DateTimeDigitized of a
// JPEG, keeping every other tag and the embedded preview; the image data is not re-encoded. The new
// file is written beside the old one and renamed over it, so a crash leaves either the old or the
// new file. Throws UnsupportedFormatError for other formats, NotFoundError (organizer/mover.h) when
// the file is missing, and the failures of reading or writing the file.
void write_taken_at(const std::filesystem::path& file, const ExifDateTime& when);

}  // namespace orvane::organizer
