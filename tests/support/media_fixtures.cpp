#include "support/media_fixtures.h"

#include <fstream>
#include <memory>
#include <stdexcept>
#include <vips/vips8>

#include "base/process.h"
#include "indexer/capabilities.h"

// Exiv2 0.27 still hands out std::auto_ptr.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace orvane::testing {

namespace {

// `strip` leaves out the minimal EXIF block libvips otherwise writes into every JPEG.
std::string vips_encode(const vips::VImage& image, const std::string& format, bool strip) {
  void* buf = nullptr;
  size_t size = 0;
  image.write_to_buffer(format.c_str(), &buf, &size, vips::VImage::option()->set("strip", strip));
  std::unique_ptr<void, decltype(&g_free)> owner(buf, &g_free);
  return std::string(static_cast<const char*>(buf), size);
}

std::string image_bytes(Exiv2::Image& img) {
  Exiv2::BasicIo& io = img.io();
  io.seek(0, Exiv2::BasicIo::beg);
  Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
  return std::string(reinterpret_cast<const char*>(buf.pData_), static_cast<size_t>(buf.size_));
}

std::string without_metadata(const std::string& image) {
  Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(
      reinterpret_cast<const Exiv2::byte*>(image.data()), static_cast<long>(image.size()));
  img->clearMetadata();
  img->writeMetadata();
  return image_bytes(*img);
}

}  // namespace

// ---- Images ------------------------------------------------------------------------------------

std::string make_image(const std::string& format, int width, int height) {
  indexer::ensure_vips();
  // A gradient rather than a flat colour, so encoders have something real to compress.
  vips::VImage xy = vips::VImage::xyz(width, height);
  vips::VImage r = (xy[0] * (255.0 / std::max(width, 1))).cast(VIPS_FORMAT_UCHAR);
  vips::VImage g = (xy[1] * (255.0 / std::max(height, 1))).cast(VIPS_FORMAT_UCHAR);
  vips::VImage b = (r * 0 + 128).cast(VIPS_FORMAT_UCHAR);
  vips::VImage rgb = r.bandjoin(g).bandjoin(b).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  std::string encoded = vips_encode(rgb, format, true);
  // libvips 8.14 writes its minimal EXIF into WebP even when told to strip; Exiv2 removes it.
  if (format == ".webp") encoded = without_metadata(encoded);
  return encoded;
}

std::string with_exif(const std::string& image, const std::vector<ExifEntry>& entries) {
  Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(
      reinterpret_cast<const Exiv2::byte*>(image.data()), static_cast<long>(image.size()));
  img->readMetadata();
  Exiv2::ExifData& exif = img->exifData();
  for (const ExifEntry& e : entries) {
    Exiv2::ExifKey key(e.key);
    Exiv2::TypeId type = e.type.empty() ? key.defaultTypeId() : Exiv2::TypeInfo::typeId(e.type);
    if (type == Exiv2::invalidTypeId) throw std::runtime_error("unknown Exiv2 type " + e.type);
    Exiv2::Value::AutoPtr value = Exiv2::Value::create(type);
    // Exiv2 adds a terminator only when the text lacks a final NUL; adding it here keeps a
    // NUL the test put at the end as part of the value.
    const std::string text = type == Exiv2::asciiString ? e.value + '\0' : e.value;
    if (value->read(text) != 0)
      throw std::runtime_error("Exiv2 cannot read '" + e.value + "' for " + e.key);
    Exiv2::ExifData::iterator old = exif.findKey(key);
    if (old != exif.end()) exif.erase(old);
    exif.add(key, value.get());
  }
  img->writeMetadata();
  return image_bytes(*img);
}

std::string jpeg_with_exif(const std::vector<ExifEntry>& entries, int width, int height) {
  return with_exif(make_image(".jpg", width, height), entries);
}

std::string convert_image(const std::string& image, const std::string& format) {
  indexer::ensure_vips();
  vips::VImage in = vips::VImage::new_from_buffer(image, "");
  return vips_encode(in, format, false);
}

std::optional<size_t> exif_tiff_offset(const std::string& jpeg) {
  const size_t at = jpeg.find(std::string("Exif\0\0", 6));
  if (at == std::string::npos) return std::nullopt;
  return at + 6;
}

std::string with_ifd0_value(const std::string& jpeg, std::uint16_t tag, std::uint32_t value) {
  auto tiff = exif_tiff_offset(jpeg);
  if (!tiff || *tiff + 8 > jpeg.size()) throw std::runtime_error("no EXIF segment");
  const bool little = jpeg[*tiff] == 'I';
  auto u = [&](size_t at, int n) {
    std::uint32_t v = 0;
    for (int k = 0; k < n; ++k) {
      auto byte = static_cast<unsigned char>(
          jpeg.at(*tiff + at + static_cast<size_t>(little ? n - 1 - k : k)));
      v = (v << 8) | byte;
    }
    return v;
  };
  const std::uint32_t ifd0 = u(4, 4);
  const std::uint32_t count = u(ifd0, 2);
  for (std::uint32_t i = 0; i < count; ++i) {
    const size_t entry = ifd0 + 2 + 12 * i;
    if (u(entry, 2) != tag) continue;
    std::string out = jpeg;
    for (int k = 0; k < 4; ++k) {
      const int shift = little ? 8 * k : 8 * (3 - k);
      out[*tiff + entry + 8 + static_cast<size_t>(k)] = static_cast<char>((value >> shift) & 0xff);
    }
    return out;
  }
  throw std::runtime_error("main directory has no entry " + std::to_string(tag));
}

// ---- MP4 / QuickTime boxes ---------------------------------------------------------------------

std::string be16(std::uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

std::string be32(std::uint32_t v) {
  return be16(static_cast<std::uint16_t>(v >> 16)) + be16(v & 0xffff);
}

std::string be64(std::uint64_t v) {
  return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}

std::string box_header(std::string_view type, std::uint64_t size, bool wide) {
  if (type.size() != 4) throw std::invalid_argument("a box type has four characters");
  if (wide) return be32(1) + std::string(type) + be64(size);
  return be32(static_cast<std::uint32_t>(size)) + std::string(type);
}

std::string box(std::string_view type, std::string_view content) {
  return box_header(type, 8 + content.size()) + std::string(content);
}

std::string box64(std::string_view type, std::string_view content) {
  return box_header(type, 16 + content.size(), true) + std::string(content);
}

std::string ftyp(std::string_view brand) {
  return box("ftyp", std::string(brand) + be32(0x200) + std::string(brand) + "mp41");
}

namespace {
// Unity matrix, as every muxer writes it.
std::string unity_matrix() {
  return be32(0x00010000) + be32(0) + be32(0) + be32(0) + be32(0x00010000) + be32(0) + be32(0) +
         be32(0) + be32(0x40000000);
}
std::string mvhd_tail() {
  return be32(0x00010000) + be16(0x0100) + std::string(10, '\0') + unity_matrix() +
         std::string(24, '\0') + be32(2);
}
}  // namespace

std::string mvhd_v0(std::uint32_t creation, std::uint32_t time_scale, std::uint32_t duration) {
  return box("mvhd", be32(0) + be32(creation) + be32(creation) + be32(time_scale) + be32(duration) +
                         mvhd_tail());
}

std::string mvhd_v1(std::uint64_t creation, std::uint32_t time_scale, std::uint64_t duration) {
  return box("mvhd", be32(0x01000000) + be64(creation) + be64(creation) + be32(time_scale) +
                         be64(duration) + mvhd_tail());
}

std::string tkhd(std::uint32_t width, std::uint32_t height, int version) {
  std::string c = be32((static_cast<std::uint32_t>(version) << 24) | 3);  // enabled, in movie
  if (version == 1)
    c += be64(0) + be64(0) + be32(1) + be32(0) + be64(0);
  else
    c += be32(0) + be32(0) + be32(1) + be32(0) + be32(0);
  c += std::string(8, '\0') + be16(0) + be16(0) + be16(width ? 0 : 0x0100) + be16(0);
  c += unity_matrix() + be32(width << 16) + be32(height << 16);
  return box("tkhd", c);
}

std::string trak(std::uint32_t width, std::uint32_t height, int version) {
  return box("trak", tkhd(width, height, version));
}

std::string moov(const std::vector<std::string>& children) {
  std::string content;
  for (const auto& c : children) content += c;
  return box("moov", content);
}

std::string fast_start_mp4(std::uint32_t creation, std::uint32_t width, std::uint32_t height) {
  return ftyp() + moov({mvhd_v0(creation, 1000, 5000), trak(width, height)}) +
         box("mdat", std::string(256, '\x5a'));
}

void write_sparse(const std::filesystem::path& p, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::string>>& pieces) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  { std::ofstream create(p, std::ios::binary | std::ios::trunc); }
  std::filesystem::resize_file(p, size);
  std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& [offset, bytes] : pieces) {
    if (offset + bytes.size() > size) throw std::invalid_argument("piece beyond the file's end");
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  if (!out) throw std::runtime_error("cannot write sparse fixture " + p.string());
}

// ---- Real videos -------------------------------------------------------------------------------

std::optional<std::filesystem::path> ffmpeg_path() {
  return find_executable("ffmpeg");
}

void make_video(const std::filesystem::path& out, const VideoShape& shape) {
  auto ffmpeg = ffmpeg_path();
  if (!ffmpeg) throw std::runtime_error("ffmpeg is not installed");
  const std::string video = "testsrc=size=" + std::to_string(shape.width) + "x" +
                            std::to_string(shape.height) + ":rate=" + std::to_string(shape.rate);
  std::vector<std::string> argv = {ffmpeg->string(), "-hide_banner", "-loglevel", "error", "-y"};
  if (shape.with_audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono"});
  argv.insert(argv.end(), {"-f", "lavfi", "-i", video, "-t", std::to_string(shape.seconds)});
  if (shape.with_audio) argv.insert(argv.end(), {"-map", "0:a", "-map", "1:v", "-c:a", "aac"});
  argv.insert(argv.end(), {"-c:v", "mpeg4", "-pix_fmt", "yuv420p"});
  if (!shape.creation_time.empty())
    argv.insert(argv.end(), {"-metadata", "creation_time=" + shape.creation_time});
  if (shape.fast_start) argv.insert(argv.end(), {"-movflags", "+faststart"});
  argv.push_back(out.string());
  ProcessResult r = run_process(argv, std::chrono::seconds(60));
  if (r.exit_code != 0)
    throw std::runtime_error("ffmpeg failed (" + std::to_string(r.exit_code) + "): " + r.err);
}

}  // namespace orvane::testing

#pragma GCC diagnostic pop
