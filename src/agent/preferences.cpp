#include "agent/preferences.h"

#include "base/fs.h"
#include "base/json.h"

namespace orvane::agent {

static fs::path prefs_file() {
  return orvane_home() / "preferences.json";
}

static ojson read_all() {
  try {
    auto j = ojson::parse(read_file(prefs_file()), nullptr, false);
    if (!j.is_discarded() && j.is_object()) return j;
  } catch (...) {
  }
  return ojson::object();
}

std::optional<std::string> read_preference(const std::string& key) {
  auto j = read_all();
  if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
  return j[key].get<std::string>();
}

void write_preference(const std::string& key, const std::string& value) {
  auto j = read_all();
  j[key] = value;
  fs::create_directories(orvane_home());
  write_file_atomic(prefs_file(), j.dump(2, ' ', false, ojson::error_handler_t::replace));
}

std::optional<fs::path> load_master_preference() {
  auto v = read_preference("master_path");
  if (!v || v->empty()) return std::nullopt;
  return path_from_utf8(*v);
}

void save_master_preference(const fs::path& master) {
  write_preference("master_path", path_utf8(resolve_path(master)));
}

}  // namespace orvane::agent
