#include "indexer/capabilities.h"

#include <mutex>
#include <stdexcept>
#include <vips/vips8>
// Not part of the library's umbrella header.
#include <vips/vector.h>

namespace orvane::indexer {

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("orvane")) throw std::runtime_error("libvips failed to start");
    // Thumbnails are made one image at a time per worker; a big operation cache only costs memory.
    vips_cache_set_max(0);
    // The run-time compiled vector code (liborc 0.4.33) is not safe to build on several threads
    // at once: parallel thumbnails crash now and then inside its code allocator. The plain C paths
    // give the same pictures at a small cost for the sizes made here.
    vips_vector_set_enabled(FALSE);
    // No photo comes as a drawing or a document; their loaders, reached by a file's content
    // whatever its name, would render a tiny file at any size it asks for.
    vips_operation_block_set("VipsForeignLoadSvg", TRUE);
    vips_operation_block_set("VipsForeignLoadPdf", TRUE);
  });
}

std::string oversized_picture(int64_t width, int64_t height, std::string_view loader) {
  if (loader.starts_with("jpegload")) return {};
  if (width <= 0 || height <= 0 || width * height <= MAX_DECODED_PIXELS) return {};
  return "it declares " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels, more than can be decoded here";
}

bool HEIF_SUPPORTED() {
  static const bool value = [] {
    try {
      ensure_vips();
    } catch (const std::exception&) {
      return false;
    }
    return vips_type_find("VipsOperation", "heifload") != 0;
  }();
  return value;
}

bool RAW_SUPPORTED() {
  return true;
}

}  // namespace orvane::indexer
