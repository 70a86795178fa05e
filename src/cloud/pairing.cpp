#include "cloud/pairing.h"

#include "base/crypto.h"
#include "base/strings.h"

namespace orvane::cloud {

std::string token_hash(const std::string& token) {
  return sha256_hex(to_upper(trim(token)));
}

PairingLookup lookup_active_pairing(db::Database& db, const std::string& token) {
  auto row = db.fetchone("SELECT id, label, revoked_at FROM pairings WHERE token_hash = ?",
                         {token_hash(token)});
  if (!row) return {"unknown", std::nullopt};
  if (!row->get("revoked_at").is_null()) return {"revoked", row};
  return {"valid", row};
}

void touch_pairing(db::Database& db, int64_t pairing_id, const std::optional<std::string>& origin) {
  // One statement: its own transaction, never another thread's.
  if (origin && !origin->empty())
    db.execute("UPDATE pairings SET last_used_at = datetime('now'), last_origin = ? WHERE id = ?",
               {*origin, pairing_id});
  else
    db.execute("UPDATE pairings SET last_used_at = datetime('now') WHERE id = ?", {pairing_id});
}

}  // namespace orvane::cloud
