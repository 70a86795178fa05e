#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::indexer {
// Decided once, before any worker runs: whether HEIF files can be decoded (libvips has a
// heifload operation) and whether camera RAW files can (LibRaw is linked in). A failed check
// is silent: the format is simply not offered.
bool HEIF_SUPPORTED();
bool RAW_SUPPORTED();
// Starts libvips (idempotent, thread-safe). Every user of libvips calls it first.
void ensure_vips();

// A picture larger than this is not decoded: a file of a few bytes can declare 65535 x 65535
// pixels, and decoding it would take many gigabytes. JPEG is exempt, since it is decoded scaled
// down by 8 for anything made from it here.
inline constexpr int64_t MAX_DECODED_PIXELS = 256'000'000;
// The reason a picture of this size, read by this libvips loader ("gifload_buffer"), is not
// decoded; empty when it may be.
std::string oversized_picture(int64_t width, int64_t height, std::string_view loader);

// Lower-case extensions with their leading dot, compared with a file's lower-cased extension.
inline constexpr std::array<std::string_view, 2> HEIF_EXTS{".heic", ".heif"};
inline constexpr std::array<std::string_view, 14> RAW_EXTS{".arw", ".cr2", ".cr3", ".crw", ".dng",
                                                           ".nef", ".nrw", ".orf", ".pef", ".raf",
                                                           ".rw2", ".sr2", ".srf", ".srw"};
}  // namespace orvane::indexer
