#pragma once
// What the settings screen reads and changes that is not a plain configuration row: storage per
// library and which master folder the next start opens.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "db/database.h"

namespace orvane::maintenance {

// A master folder that cannot be initialised or switched to (400); nothing was changed.
ORVANE_ERROR_KIND(MasterPathRefused, InvalidRequest);
// A configuration key nobody has written (404).
ORVANE_ERROR_KIND(ConfigKeyNotFound, NotFound);

// {items: [{key, value, updated_at}, ...]} ordered by key.
ojson list_config(db::Database& db);
// {key, value}; throws ConfigKeyNotFound "Config key not found: {key}".
ojson get_config(db::Database& db, const std::string& key);
// Stores any key and answers {key, value}.
ojson put_config(db::Database& db, const std::string& key, const std::string& value);

// db_path, db_size_mb, orvane_path, libraries with their live item counts and sizes.
ojson storage_summary(db::Database& db);

// {current, current_exists, db_exists, suggested_default}.
ojson master_path_state(db::Database& db);

// Creates an archive at `path` ("~" is the home folder) unless one is there, and makes it the
// folder the next start opens: {path, restart_required: true}. Throws MasterPathRefused
// "Could not initialize: ..." without changing anything when the target is a file or its parent
// folder does not exist.
ojson initialize_master(const std::string& path,
                        const std::optional<std::vector<std::string>>& libraries);

// Makes the archive at `path` the folder the next start opens: {path, restart_required: true}.
// Throws MasterPathRefused "No Orvane DB at {db}. Use Initialize to create one." when it holds
// none.
ojson switch_master(const std::string& path);

// `path` with a leading "~" replaced by the home folder.
std::filesystem::path expand_home(const std::string& path);

}  // namespace orvane::maintenance
