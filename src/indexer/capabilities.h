#pragma once

namespace orvane::indexer {
// Decided once, before any worker runs: whether HEIF files can be decoded (libvips has a
// heifload operation) and whether camera RAW files can (LibRaw is linked in).
bool HEIF_SUPPORTED();
bool RAW_SUPPORTED();
// Starts libvips (idempotent, thread-safe). Every user of libvips calls it first.
void ensure_vips();
}  // namespace orvane::indexer
