#include "cloud/tunnel_state.h"

#include "base/fs.h"
#include "base/json.h"
#include "platform/files.h"

namespace orvane::cloud {

static fs::path tunnel_file() {
  return orvane_home() / "tunnel.json";
}

fs::path tunnel_state_path() {
  return tunnel_file();
}

static void flush_folder() {
  if (auto ec = platform::sync_directory(orvane_home()))
    throw std::system_error(ec, "cannot flush " + path_utf8(orvane_home()));
}

std::optional<TunnelState> load_tunnel_state() {
  std::string text;
  try {
    text = read_file(tunnel_file());
  } catch (...) {
    return std::nullopt;
  }
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  TunnelState s;
  for (auto [key, field] :
       {std::pair{"tunnel_id", &s.tunnel_id}, std::pair{"hostname", &s.hostname},
        std::pair{"connector_token", &s.connector_token},
        std::pair{"provisioned_at", &s.provisioned_at}}) {
    if (!j.contains(key)) return std::nullopt;
    const auto& v = j[key];
    *field = v.is_string() ? v.get<std::string>() : (v.is_null() ? "" : v.dump());
  }
  return s;
}

void save_tunnel_state(const TunnelState& s) {
  fs::create_directories(orvane_home());
  ojson j;
  j["tunnel_id"] = s.tunnel_id;
  j["hostname"] = s.hostname;
  j["connector_token"] = s.connector_token;
  j["provisioned_at"] = s.provisioned_at;
  write_file_atomic(tunnel_file(), j.dump(2), 0600);
  flush_folder();
}

bool delete_tunnel_state() {
  std::error_code ec;
  bool removed = fs::remove(tunnel_file(), ec);
  if (ec) throw std::system_error(ec, "cannot remove " + path_utf8(tunnel_file()));
  if (removed) flush_folder();
  return removed;
}

}  // namespace orvane::cloud
