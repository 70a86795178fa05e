#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/errors.h"
#include "base/json.h"
#include "db/database.h"
#include "indexer/viewing_copy.h"

namespace orvane::maintenance {

// Which files need a viewing copy, and where copies live, is the indexer's knowledge; the pass
// below makes them.
using indexer::BROWSER_AUDIO_CODECS;
using indexer::BROWSER_VIDEO_CODECS;
using indexer::BROWSER_VIDEO_EXTS;
using indexer::COPY_IMAGE_EXTS;
using indexer::needs_copy;
using indexer::PLAYABLE_DIR;
using indexer::playable_path;
using indexer::PROBE_TIMEOUT_S;
using indexer::probe_video;
using indexer::ProbeTimedOut;
using indexer::VideoInfo;

// The camera RAW members of COPY_IMAGE_EXTS: these are searched for an embedded preview first.
inline const std::set<std::string> RAW_COPY_EXTS = {".arw", ".cr2", ".cr3", ".crw", ".dng",
                                                    ".nef", ".nrw", ".orf", ".pef", ".raf",
                                                    ".rw2", ".sr2", ".srf", ".srw"};
inline constexpr int MAX_VIDEO_SIDE = 1920;
inline constexpr int MAX_PHOTO_SIDE = 4096;
// An embedded RAW preview is good enough from this long side on.
inline constexpr int MIN_RAW_PREVIEW_SIDE = 1600;
// A picture whose both sides are below this would make a poor viewing copy.
inline constexpr int MIN_COPY_SIDE = 400;
// A file without a video stream below this size is a fragment or a pointer, not a broken video.
inline constexpr int64_t FRAGMENT_BYTES = 2097152;
inline constexpr int CONVERT_TIMEOUT_S = 10800;
inline constexpr int PHOTO_COPY_QUALITY = 90;
// "native" statuses are written in batches of this many checked rows.
inline constexpr int NATIVE_COMMIT_EVERY = 500;

inline constexpr const char* NO_CONVERTER_MESSAGE =
    "The video converter isn't available on this PC.";
inline constexpr const char* NO_PICTURE_MESSAGE =
    "This file contains no video picture. It may be a pointer to footage stored elsewhere (made by "
    "iMovie or Final Cut), or only part of a video. If you have the full video, import it.";
inline constexpr const char* TOO_LONG_MESSAGE = "Converting this video took too long.";
inline constexpr const char* SMALL_PREVIEW_MESSAGE =
    "Only a small preview could be read from this photo; a viewing copy would look poor. Open the "
    "original in a photo program instead.";

// An explained reason why no viewing copy can be made; its message is shown to the user.
ORVANE_ERROR_KIND(CopyFailed, OrvaneError);
// Makes the viewing copy of `source` at `destination`: an MP4 for "video", a JPEG for anything else
// (`orientation` turns an embedded RAW preview). The copy appears under its final name only when
// complete. Throws CopyFailed with a message for the user; any other exception is an internal
// failure.
void make_copy(const std::filesystem::path& source, const std::filesystem::path& destination,
               const std::string& media_type, std::optional<int> orientation = std::nullopt);

// Moves the row's file into {library folder}/Originals/{year}/ under a free name, updates the row
// (and marks its cloud upload "moved") and commits. Returns the new rel_path, or absent when the
// file is not there. Move failures (organizer::FileInUse and others) propagate.
std::optional<std::string> move_to_originals(db::Database& db, const db::Row& row,
                                             const std::filesystem::path& library_folder);

struct PlayableCounts {
  int64_t checked = 0;
  int64_t moved = 0;
  int64_t copied = 0;
  int64_t failed = 0;
  ojson to_json() const;  // checked, moved, copied, failed
};

// One pass over the live rows not yet settled: marks files a browser shows as "native", moves the
// others to Originals/ and makes their viewing copies. A probe time-out or a failed move ends the
// pass with that failure; finished work is committed either way.
PlayableCounts run(db::Database& db, const std::function<bool()>& cancel = {});

}  // namespace orvane::maintenance
