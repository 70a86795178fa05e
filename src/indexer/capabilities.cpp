#include "indexer/capabilities.h"

#include <mutex>
#include <stdexcept>
#include <vips/vips8>

namespace orvane::indexer {

void ensure_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("orvane")) throw std::runtime_error("libvips failed to start");
    // Thumbnails are made one image at a time per worker; a big operation cache only costs memory.
    vips_cache_set_max(0);
  });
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
