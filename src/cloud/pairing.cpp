/*
 * Mints, checks, lists and revokes pairing codes stored as hashes in the pairings table.
 * mint_token writes the row first and advertises the plain code afterwards; later checks hash the
 * presented code and look up that row. Revoking only stamps the row, so a revoked code stays
 * distinguishable from an unknown one. ensure_current_pair_token ties this together by minting
 * when the advertised code is not valid in this database.
 */
#include "cloud/pairing.h"

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "cloud/device.h"

namespace orvane::cloud {

// Minting and lookup must normalise alike, or stored codes stop matching. Case and outer blanks
// are forgiven, but the dashes are part of the hash: "ABCD-EFGH-JKLM" and "ABCDEFGHJKLM" differ.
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

// Without an origin, the previously stored last_origin is kept.
void touch_pairing(db::Database& db, int64_t pairing_id, const std::optional<std::string>& origin) {
  // One statement: its own transaction, never another thread's.
  if (origin && !origin->empty())
    db.execute("UPDATE pairings SET last_used_at = datetime('now'), last_origin = ? WHERE id = ?",
               {*origin, pairing_id});
  else
    db.execute("UPDATE pairings SET last_used_at = datetime('now') WHERE id = ?", {pairing_id});
}

std::string generate_pair_token() {
  static const std::string alphabet = PAIR_ALPHABET;
  std::string out;
  for (int i = 0; i < 12; ++i) {
    // Puts a dash before the symbols at index 4 and 8. Twelve draws from 32 symbols allow 2^60
    // codes.
    if (i > 0 && i % 4 == 0) out += '-';
    out += alphabet[random_below(static_cast<uint32_t>(alphabet.size()))];
  }
  return out;
}

MintResponse mint_token(db::Database& db, const std::optional<std::string>& label) {
  MintResponse m;
  m.token = generate_pair_token();
  m.label = label;
  {
    db::Transaction tx(db);
    db.execute("INSERT INTO pairings (token_hash, label) VALUES (?, ?)",
               {token_hash(m.token), label ? db::Value(*label) : db::Value()});
    // Reads back the id and creation time, which the insert leaves to the database, inside the
    // same transaction.
    auto row = db.fetchone("SELECT id, created_at FROM pairings WHERE token_hash = ?",
                           {token_hash(m.token)});
    tx.commit();
    m.id = row->get("id").as_int();
    m.created_at = row->get("created_at").as_text();
  }
  // Runs after the transaction's block has closed. A reported failure is only logged, since the
  // row is already committed and the caller still needs the plain code, which the table cannot
  // give back.
  auto pushed = push_metadata(configured_tunnel_url(db), m.token);
  if (!pushed.ok)
    log("pairing", "new pair code not advertised: " + pushed.error.value_or("unknown failure"));
  return m;
}

// The IS NOT NULL test is 0 for active rows and 1 for revoked ones, which puts active first; the
// id settles equal creation times. The hash is not selected.
ojson list_pairings(db::Database& db) {
  ojson out = ojson::array();
  for (const auto& row : db.fetchall(
           "SELECT id, label, last_origin, created_at, last_used_at, revoked_at FROM pairings "
           "ORDER BY (revoked_at IS NOT NULL), created_at DESC, id DESC"))
    out.push_back(row.to_json());
  return out;
}

// Check and update share one transaction, and a second revocation leaves the first timestamp as it
// was.
RevokeOutcome revoke_pairing(db::Database& db, int64_t pair_id) {
  db::Transaction tx(db);
  auto row = db.fetchone("SELECT revoked_at FROM pairings WHERE id = ?", {pair_id});
  if (!row) return RevokeOutcome::NotFound;
  if (!row->get("revoked_at").is_null()) return RevokeOutcome::AlreadyRevoked;
  db.execute("UPDATE pairings SET revoked_at = datetime('now') WHERE id = ?", {pair_id});
  tx.commit();
  return RevokeOutcome::Revoked;
}

bool advertised_token_is_current(db::Database& db) {
  auto reg = load_device();
  if (!reg || !reg->advertised_pair_token || reg->advertised_pair_token->empty()) return false;
  return lookup_active_pairing(db, *reg->advertised_pair_token).reason == "valid";
}

void ensure_current_pair_token(db::Database& db) {
  try {
    // Without a device registration there is nothing to advertise through, so no code is minted.
    if (!load_device()) return;
    if (advertised_token_is_current(db)) return;
    mint_token(db, std::string(LABEL_NIMBREL));
    log("pairing", "advertised pair code wasn't valid for this master folder; minted a new one");
  } catch (const std::exception& e) {
    log("pairing", std::string("could not refresh the pair code: ") + e.what());
  }
}

}  // namespace orvane::cloud
