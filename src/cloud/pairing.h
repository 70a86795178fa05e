#pragma once
#include <optional>
#include <string>

#include "db/database.h"

namespace orvane::cloud {

struct PairingLookup {
  std::string reason;              // "valid", "unknown" or "revoked"
  std::optional<db::Row> pairing;  // id, label, revoked_at when found
};

// SHA-256 hex of the token with surrounding white space removed, upper-cased.
std::string token_hash(const std::string& token);
PairingLookup lookup_active_pairing(db::Database& db, const std::string& token);
void touch_pairing(db::Database& db, int64_t pairing_id, const std::optional<std::string>& origin);

}  // namespace orvane::cloud
