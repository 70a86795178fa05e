#pragma once
// Client of the maker's identity service: the OAuth 2.0 token and user-info calls, the device
// registry and tunnel provisioning. Every call sends the program's User-Agent and gives up after
// 30 s of silence.
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/json.h"
#include "cloud/http_client.h"

namespace orvane::cloud {

inline constexpr const char* CLIENT_ID = "orvane-organizer";
inline constexpr const char* DEVICE_TYPE = "orvane-organizer";
inline constexpr const char* SCOPES = "openid profile email offline_access";
inline constexpr const char* DEFAULT_IDENTITY_URL = "https://id.tessaly.com";
inline constexpr const char* DEFAULT_GATEWAY_URL = "https://media.tessaly.com";
// Where a user revokes a device by hand.
inline constexpr const char* IDENTITY_SITE_HOST = "id.tessaly.com";

// Service addresses, read afresh on every call: the environment, else the built-in defaults.
std::string identity_url_setting();
std::string gateway_url_setting();
std::optional<std::string> backend_url_setting();

// An identity call of the device registry that failed: an error status or no answer, with the
// sentence "Identity {method} {url} failed ({status}): {detail}" or "... failed: {reason}".
class IdentityError : public OrvaneError {
 public:
  IdentityError(std::string message, std::optional<int> status)
      : OrvaneError(std::move(message)), status_(status) {}
  std::optional<int> status() const { return status_; }
  std::string kind() const override { return "IdentityError"; }

 private:
  std::optional<int> status_;
};

// One JSON call: `Accept` "application/json", a JSON body when given, the bearer when given.
// Returns whatever answer came; throws HttpUnreachable when none did.
HttpAnswer identity_request(const std::string& method, const std::string& url,
                            const std::optional<std::string>& bearer,
                            const std::optional<ojson>& body = std::nullopt);

// The same, for the registry calls: an error status or no answer becomes IdentityError, the
// answer body is parsed (an empty body is an empty object; a body that is not JSON is an error).
json identity_json(const std::string& method, const std::string& url,
                   const std::optional<std::string>& bearer,
                   const std::optional<ojson>& body = std::nullopt);

// POST {base}/token with the form fields; the raw answer (throws HttpUnreachable).
HttpAnswer token_request(const std::string& base, const HeaderList& form);

struct TokenAnswer {
  std::string access_token;
  std::optional<std::string> refresh_token;
  int64_t expires_in = 3600;
};
// Reads a successful token answer; throws OrvaneError when it is not JSON or has no access token.
TokenAnswer parse_token_answer(const std::string& body);

// GET {base}/userinfo with the access token; throws OrvaneError on an error status or a body
// without `sub`, HttpUnreachable when no answer came.
json fetch_userinfo(const std::string& base, const std::string& access_token);

// The device's tunnel at the identity service, with the device token and no body: POST creates
// it (or hands out the existing one), DELETE removes it. The raw answer; throws HttpUnreachable.
HttpAnswer provision_tunnel_call(const std::string& identity_url, const std::string& device_token);
HttpAnswer revoke_tunnel_call(const std::string& identity_url, const std::string& device_token);

}  // namespace orvane::cloud
