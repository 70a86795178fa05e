#pragma once
#include <filesystem>
#include <optional>

namespace orvane::indexer {

// The one ffmpeg executable every video task of the agent uses (frame extraction, probing,
// viewing copies): a copy shipped beside the agent's executable wins, else the first "ffmpeg" on
// PATH. Located on first use and remembered for the life of the process; thread-safe.
std::optional<std::filesystem::path> ffmpeg_executable();

// Replaces the remembered location (absent: "no ffmpeg on this PC"), e.g. for a packaged build
// that knows where its copy lives, or a test that wants a stand-in.
void set_ffmpeg_executable(std::optional<std::filesystem::path> path);

// Forgets the remembered location; the next ffmpeg_executable() locates it again.
void reset_ffmpeg_locator();

}  // namespace orvane::indexer
