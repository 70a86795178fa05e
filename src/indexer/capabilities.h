#pragma once
#include <array>
#include <string_view>

namespace orvane::indexer {
// Decided once, before any worker runs: whether HEIF files can be decoded (libvips has a
// heifload operation) and whether camera RAW files can (LibRaw is linked in). A failed check
// is silent: the format is simply not offered.
bool HEIF_SUPPORTED();
bool RAW_SUPPORTED();
// Starts libvips (idempotent, thread-safe). Every user of libvips calls it first.
void ensure_vips();

// Lower-case extensions with their leading dot, compared with a file's lower-cased extension.
inline constexpr std::array<std::string_view, 2> HEIF_EXTS{".heic", ".heif"};
inline constexpr std::array<std::string_view, 14> RAW_EXTS{".arw", ".cr2", ".cr3", ".crw", ".dng",
                                                           ".nef", ".nrw", ".orf", ".pef", ".raf",
                                                           ".rw2", ".sr2", ".srf", ".srw"};
}  // namespace orvane::indexer
