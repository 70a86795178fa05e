#pragma once
// This PC's sign-in to the maker's identity service: the browser flow with PKCE, the tokens in
// ~/.orvane/credentials.json, their renewal, and the sign-in-expired marker.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "cloud/auth_errors.h"

namespace orvane::cloud {

inline constexpr int REDIRECT_PORT = 8765;
inline constexpr const char* REDIRECT_PATH = "/oauth/callback";
inline constexpr int64_t DEFAULT_EXPIRES_IN = 3600;
inline constexpr int64_t EXPIRY_MARGIN_S = 30;
inline constexpr size_t PENDING_MAX = 64;
inline constexpr double PENDING_TTL_SECONDS = 600.0;
inline constexpr double RENEWAL_LOCK_WAIT_S = 30.0;
inline constexpr const char* SIGN_IN_EXPIRED_MESSAGE =
    "This PC's Tessaly sign-in has expired. Open Orvane Agent on this PC and click Sign in to "
    "Tessaly to sign in again.";
inline constexpr const char* NOT_SIGNED_IN_MESSAGE =
    "This PC is not signed in to Tessaly. Run `orvane connect` first.";

struct Credentials {
  std::string gateway_url;
  std::string identity_url;
  std::string access_token;
  std::optional<std::string> refresh_token;
  int64_t expires_at = 0;
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
};

struct PendingFlow {
  std::string state;
  std::string verifier;
  std::string identity_url;
  std::string gateway_url;
  std::string backend_url;
  std::string redirect_uri;
  std::optional<std::string> redirect_to;
};

struct Pkce {
  std::string verifier;
  std::string challenge;
};

std::filesystem::path credentials_path();
std::filesystem::path credentials_lock_path();
std::filesystem::path signin_expired_path();

// Absent when the file is missing; an unreadable or incomplete file throws.
std::optional<Credentials> load_credentials();
// Writes the file privately (0600) through a temporary sibling and removes the marker.
void save_credentials(const Credentials& creds);
// True when a file was removed; the marker stays as it is.
bool delete_credentials();
// {"at", "reason"} of the marker; absent when it is missing, unreadable or has no `at`.
std::optional<json> signin_expired_info();

Pkce make_pkce();
std::string make_state();

// The authorization URL and the flow to remember until the browser comes back.
std::pair<std::string, PendingFlow> start_flow(const std::string& identity_url,
                                               const std::string& gateway_url,
                                               const std::optional<std::string>& backend_url,
                                               const std::string& redirect_uri,
                                               const std::optional<std::string>& redirect_to);
// Exchanges the code and asks who signed in; throws on any failure, saves nothing.
Credentials complete_flow(const std::string& code, const PendingFlow& pending);

// Renews `creds` in place when it is not valid for another `min_valid_s` seconds and returns
// it. Throws SignInExpired (credentials deleted, marker written) or TessalyAuthError.
Credentials& refresh_if_needed(Credentials& creds, int64_t min_valid_s = 0);
// Loads and renews; TessalyAuthError with NOT_SIGNED_IN_MESSAGE when there is no file.
Credentials require_credentials();

// The process-wide table of started flows, keyed by state.
void remember_flow(const PendingFlow& flow);
// Removes and returns the flow (each state is good once); absent when unknown or expired.
std::optional<PendingFlow> take_flow(const std::string& state);
size_t pending_flow_count();
// Tests age every pending flow by `seconds` instead of waiting.
void age_pending_flows_for_tests(double seconds);

// Where the browser may be sent after sign-in: a path on this origin, or an absolute URL only
// when it belongs to the origin that asked.
std::string safe_redirect_to(const std::optional<std::string>& target,
                             const std::optional<std::string>& origin);

// What the account status answer shows from the gateway's usage answer; installed by the gateway
// client. Without one, or when it throws, `usage_error` carries the message.
using UsageSource = std::function<json(Credentials&)>;
void set_usage_source(UsageSource source);
ojson account_status();

}  // namespace orvane::cloud
