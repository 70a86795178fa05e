#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Builders for the media files tests feed the program: images with EXIF written through Exiv2,
// other formats encoded by libvips, MP4/QuickTime boxes assembled byte by byte, and real videos
// made by the ffmpeg executable.
namespace orvane::testing {

// ---- Images ------------------------------------------------------------------------------------

// A small gradient image encoded by libvips, without any metadata. `format` is a saver suffix:
// ".jpg", ".png", ".gif", ".webp", ".tif", ".heic" (the last only where HEIF saving exists).
std::string make_image(const std::string& format, int width = 64, int height = 48);

// One EXIF entry: an Exiv2 key ("Exif.Photo.DateTimeOriginal", "Exif.GPSInfo.GPSLatitude") and
// its value in Exiv2's text form ("2019:05:12 14:30:22", "52/1 30/1 0/1", "6"). `type` forces an
// Exiv2 type name ("Ascii", "Short", "Long", "Rational", "SRational", "Undefined", "Byte")
// instead of the tag's own. Ascii text is stored as given plus one terminating NUL, so a value
// ending in "\0" keeps that NUL in the file before the terminator.
struct ExifEntry {
  std::string key;
  std::string value;
  std::string type = {};
};

// `image` (a JPEG, PNG, TIFF or WebP) with these entries added to its EXIF.
std::string with_exif(const std::string& image, const std::vector<ExifEntry>& entries);
// A JPEG carrying these EXIF entries.
std::string jpeg_with_exif(const std::vector<ExifEntry>& entries, int width = 64, int height = 48);
// `image` re-encoded by libvips as `format`, its metadata (EXIF included) carried over. This is
// how a HEIC with EXIF is made: Exiv2 cannot write HEIF.
std::string convert_image(const std::string& image, const std::string& format);
// Offset of the TIFF header inside a JPEG's EXIF segment (just after "Exif\0\0"), or absent.
std::optional<size_t> exif_tiff_offset(const std::string& jpeg);
// `jpeg` with the 32-bit value field of main-directory entry `tag` overwritten (for instance a
// sub-directory pointer aimed past the end); throws when the entry is not there.
std::string with_ifd0_value(const std::string& jpeg, std::uint16_t tag, std::uint32_t value);

// ---- MP4 / QuickTime boxes ---------------------------------------------------------------------

std::string be16(std::uint16_t v);
std::string be32(std::uint32_t v);
std::string be64(std::uint64_t v);
// A box with a 32-bit size.
std::string box(std::string_view type, std::string_view content);
// A box with size 1 and a 64-bit size after the type.
std::string box64(std::string_view type, std::string_view content);
// A bare header claiming `size` bytes (whatever follows); `wide` writes the 16-byte form.
std::string box_header(std::string_view type, std::uint64_t size, bool wide = false);
std::string ftyp(std::string_view brand = "isom");
// Movie headers with the fields the reader uses; the rest is filled as a muxer would.
std::string mvhd_v0(std::uint32_t creation, std::uint32_t time_scale, std::uint32_t duration);
std::string mvhd_v1(std::uint64_t creation, std::uint32_t time_scale, std::uint64_t duration);
// A track header box for a track of that size (0 x 0 for sound).
std::string tkhd(std::uint32_t width, std::uint32_t height, int version = 0);
// A `trak` holding just a track header.
std::string trak(std::uint32_t width, std::uint32_t height, int version = 0);
// A `moov` holding the given child boxes (concatenated).
std::string moov(const std::vector<std::string>& children);
// A small complete fast-start file: ftyp, moov (movie header and one video track), mdat.
std::string fast_start_mp4(std::uint32_t creation, std::uint32_t width = 1920,
                           std::uint32_t height = 1080);

// Writes a file of `size` bytes that holds `pieces` (offset, bytes) and is sparse elsewhere, so
// a multi-gigabyte container costs a few blocks of disk.
void write_sparse(const std::filesystem::path& p, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::string>>& pieces);

// ---- Real videos -------------------------------------------------------------------------------

struct VideoShape {
  int width = 320;
  int height = 240;
  int rate = 10;
  double seconds = 1.0;
  std::string creation_time;  // ISO text for ffmpeg's creation_time, e.g. "2021-06-15T10:20:30Z"
  bool fast_start = false;    // moov before mdat
  bool with_audio = false;    // a silent audio track, listed before the video track
};

// The ffmpeg executable on PATH, or absent.
std::optional<std::filesystem::path> ffmpeg_path();
// Encodes a test-pattern video to `out` (container from the extension: .mp4, .mov, .mkv, .avi);
// throws std::runtime_error with ffmpeg's message when it fails.
void make_video(const std::filesystem::path& out, const VideoShape& shape = {});

}  // namespace orvane::testing
