#include "db/preferences.h"

#include <cerrno>
#include <system_error>

#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"

namespace orvane::db {

static fs::path prefs_file() {
  return orvane_home() / "preferences.json";
}

// The preferences as stored: empty for a missing file or one that does not hold a JSON object.
// A file that is there but cannot be read throws: a writer must not replace what it could not
// read with a single key.
static ojson read_all() {
  std::string text;
  try {
    text = read_file(prefs_file());
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return ojson::object();
    throw;
  }
  auto j = ojson::parse(text, nullptr, false);
  if (!j.is_discarded() && j.is_object()) return j;
  return ojson::object();
}

std::optional<std::string> read_preference(const std::string& key) {
  ojson j;
  try {
    j = read_all();
  } catch (const std::exception& e) {
    log("agent", "Could not read the preferences: " + describe_exception(e));
    return std::nullopt;
  }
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

}  // namespace orvane::db
