#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::cloud {
struct TunnelState {
  std::string tunnel_id;
  std::string hostname;
  std::string connector_token;
  std::string provisioned_at;
};
std::filesystem::path tunnel_state_path();
// This PC's saved tunnel (~/.orvane/tunnel.json); absent when the file is missing, unreadable,
// not JSON or lacks a key.
std::optional<TunnelState> load_tunnel_state();
// Writes the file pretty-printed, keys in field order, mode 0600 (the connector token's only
// copy), through a temporary sibling; the folder is flushed before this returns.
void save_tunnel_state(const TunnelState& state);
// True when a file was removed.
bool delete_tunnel_state();
}  // namespace orvane::cloud
