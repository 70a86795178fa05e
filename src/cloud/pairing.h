#pragma once
// Pairing tokens: what a caller from outside this PC must show. The index keeps only their hashes;
// the plain token is shown once when minted and advertised through the device metadata.
#include <optional>
#include <string>

#include "base/json.h"
#include "db/database.h"

namespace orvane::cloud {

inline constexpr const char* PAIR_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr const char* LABEL_FIRST_RUN = "Auto \xE2\x80\x94 first run";
inline constexpr const char* LABEL_NIMBREL = "Nimbrel";
inline constexpr const char* PAIR_REVOKED_MESSAGE =
    "This pairing code has been revoked. Mint a new one in Settings \xE2\x86\x92 Cloud access.";
inline constexpr const char* PAIR_UNKNOWN_MESSAGE =
    "Unknown pairing code. The local backend doesn't recognize this token.";
inline constexpr const char* PAIR_MISSING_MESSAGE = "Missing X-Orvane-Pair header";

struct PairingLookup {
  std::string reason;              // "valid", "unknown" or "revoked"
  std::optional<db::Row> pairing;  // id, label, revoked_at when found
};

// SHA-256 hex of the token with surrounding white space removed, upper-cased.
std::string token_hash(const std::string& token);
PairingLookup lookup_active_pairing(db::Database& db, const std::string& token);
void touch_pairing(db::Database& db, int64_t pairing_id, const std::optional<std::string>& origin);

// Twelve symbols of the alphabet from the secure random source, as XXXX-XXXX-XXXX.
std::string generate_pair_token();

struct MintResponse {
  int64_t id = 0;
  std::string token;
  std::optional<std::string> label;
  std::string created_at;
};
// Stores the new token's hash and advertises the token with the configured tunnel address; the
// token is minted even when advertising fails.
MintResponse mint_token(db::Database& db, const std::optional<std::string>& label);
// Every pairing, active ones first, newest first within each group.
ojson list_pairings(db::Database& db);
enum class RevokeOutcome { NotFound, AlreadyRevoked, Revoked };
RevokeOutcome revoke_pairing(db::Database& db, int64_t pair_id);
// True when a registration exists and its advertised token is active in this archive.
bool advertised_token_is_current(db::Database& db);
// The start-up self-heal: mints and advertises a fresh token when the advertised one is not
// valid for this archive. Never throws.
void ensure_current_pair_token(db::Database& db);

}  // namespace orvane::cloud
