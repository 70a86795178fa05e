#pragma once

namespace orvane::cloud {
// Seconds after the last noted use during which the web app counts as in use.
inline constexpr double IN_USE_S = 120.0;
// A person opened something through the tunnel just now.
void note_use();
bool in_use();
// Tests place the last use at a monotonic moment (NaN: never used).
void note_use_at(double monotonic_s);
}  // namespace orvane::cloud
