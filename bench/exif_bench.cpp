// Photo metadata reading must cost a header parse, not a decode: extract_exif on a 12-megapixel
// JPEG is timed against decoding the same bytes' pixels once (the baseline), in the same run.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vips/vips8>

#include "indexer/capabilities.h"
#include "indexer/exif.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

namespace {

std::string camera_jpeg(int width, int height) {
  vips::VImage noise = vips::VImage::gaussnoise(width, height).cast(VIPS_FORMAT_UCHAR);
  vips::VImage rgb = noise.bandjoin(noise).bandjoin(noise).copy(
      vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  void* buf = nullptr;
  size_t size = 0;
  rgb.write_to_buffer(".jpg", &buf, &size, vips::VImage::option()->set("Q", 85));
  std::unique_ptr<void, decltype(&g_free)> owner(buf, &g_free);
  std::string jpeg(static_cast<const char*>(buf), size);

  auto img = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg.data()),
                                       static_cast<long>(jpeg.size()));
  img->readMetadata();
  Exiv2::ExifData& exif = img->exifData();
  exif["Exif.Image.Make"] = "Canon";
  exif["Exif.Image.Model"] = "Canon EOS R5";
  exif["Exif.Photo.DateTimeOriginal"] = "2021:06:15 10:20:30";
  exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 250);
  exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
  Exiv2::URationalValue lat;
  lat.read("52/1 30/1 0/1");
  exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), &lat);
  img->writeMetadata();
  Exiv2::BasicIo& io = img->io();
  io.seek(0, Exiv2::BasicIo::beg);
  Exiv2::DataBuf data = io.read(static_cast<long>(io.size()));
  return std::string(reinterpret_cast<const char*>(data.pData_), static_cast<size_t>(data.size_));
}

template <typename F>
double seconds_per_call(int calls, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

}  // namespace

int main() {
  orvane::indexer::ensure_vips();
  const std::string jpeg = camera_jpeg(4000, 3000);
  std::printf("fixture: 4000x3000 JPEG, %.1f MB\n", jpeg.size() / 1e6);

  double checksum = 0;
  const double decode = seconds_per_call(3, [&] {
    vips::VImage image = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
    checksum += image.avg();  // forces every pixel through the decoder
  });
  int found = 0;
  const double extract = seconds_per_call(
      200, [&] { found += orvane::indexer::extract_exif(jpeg).latitude.has_value(); });
  std::printf("baseline full decode: %.2f ms per image\n", decode * 1e3);
  std::printf("extract_exif:         %.3f ms per image (%d/200 with GPS)\n", extract * 1e3, found);
  std::printf("ratio extract/decode: %.4f (checksum %.1f)\n", extract / decode, checksum);
  return found == 200 ? 0 : 1;
}

#pragma GCC diagnostic pop
