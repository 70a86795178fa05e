/*
 * Builds HTTP calls to the identity service and turns the answers into JSON or typed results. The
 * registry and userinfo calls go through identity_request, while token_request builds its own
 * form-encoded call. Failures surface in two ways: the raw calls return error statuses for the
 * caller to judge, while the parsing helpers throw. No state is kept between calls; addresses are
 * looked up in the environment again each time.
 */
#include "cloud/identity.h"

#include <cstdlib>

#include "base/strings.h"

namespace orvane::cloud {

namespace {
// A variable holding only white space counts as unset, so the built-in default still applies to
// it.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string t = trim(v);
  if (t.empty()) return std::nullopt;
  return t;
}

// Prefers the server's own text; the reason phrase stands in when the body is empty, so messages
// do not end in a bare colon.
std::string answer_detail(const HttpAnswer& a) {
  return a.body.empty() ? a.reason : a.body;
}
}  // namespace

std::string identity_url_setting() {
  return env_text("ORVANE_IDENTITY_URL").value_or(DEFAULT_IDENTITY_URL);
}

std::string gateway_url_setting() {
  return env_text("ORVANE_GATEWAY_URL").value_or(DEFAULT_GATEWAY_URL);
}

std::optional<std::string> backend_url_setting() {
  return env_text("ORVANE_BACKEND_URL");
}

HttpAnswer identity_request(const std::string& method, const std::string& url,
                            const std::optional<std::string>& bearer,
                            const std::optional<ojson>& body) {
  HttpCall call;
  call.method = method;
  call.url = url;
  call.headers.emplace_back("Accept", "application/json");
  if (bearer) call.headers.emplace_back("Authorization", "Bearer " + *bearer);
  if (body) {
    call.headers.emplace_back("Content-Type", "application/json");
    call.body = body->dump();
  }
  return http_send(call);
}

json identity_json(const std::string& method, const std::string& url,
                   const std::optional<std::string>& bearer, const std::optional<ojson>& body) {
  HttpAnswer a;
  try {
    a = identity_request(method, url, bearer, body);
  } catch (const HttpUnreachable& e) {
    // HttpBroken derives from HttpUnreachable, so a body cut short ends here too. The empty status
    // tells the caller that no HTTP status is available.
    throw IdentityError("Identity " + method + " " + url + " failed: " + e.what(), std::nullopt);
  }
  if (!a.ok())
    throw IdentityError("Identity " + method + " " + url + " failed (" + std::to_string(a.status) +
                            "): " + answer_detail(a),
                        a.status);
  // A success without content, such as a 204, becomes {} because parsing empty text would fail.
  if (trim(a.body).empty()) return json::object();
  // With exceptions turned off, the parser marks bad input as discarded, which has to be checked
  // before the value is used. Valid JSON of any type is returned, not just objects.
  auto j = json::parse(a.body, nullptr, false);
  if (j.is_discarded())
    throw IdentityError("Identity " + method + " " + url + " failed: the answer is not JSON",
                        std::nullopt);
  return j;
}

// The path is appended to `base` as it stands, so `base` must come without a trailing slash.
HttpAnswer token_request(const std::string& base, const HeaderList& form) {
  HttpCall call;
  call.method = "POST";
  call.url = base + "/token";
  call.headers.emplace_back("Accept", "application/json");
  call.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  call.body = form_encode(form);
  return http_send(call);
}

TokenAnswer parse_token_answer(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    throw OrvaneError("the token answer is not a JSON object");
  if (!j.contains("access_token") || !j["access_token"].is_string() ||
      j["access_token"].get<std::string>().empty())
    throw OrvaneError("the token answer has no access_token");
  TokenAnswer t;
  t.access_token = j["access_token"].get<std::string>();
  // A missing, empty or non-string refresh token is not an error; the field just stays absent.
  if (j.contains("refresh_token") && j["refresh_token"].is_string() &&
      !j["refresh_token"].get<std::string>().empty())
    t.refresh_token = j["refresh_token"].get<std::string>();
  // An absent or null lifetime keeps the default of 3600 seconds from TokenAnswer.
  if (j.contains("expires_in") && !j["expires_in"].is_null()) {
    const auto& e = j["expires_in"];
    // Going through double accepts fractions and drops them: 3599.7 becomes 3599.
    if (e.is_number())
      t.expires_in = static_cast<int64_t>(e.get<double>());
    else if (e.is_string())
      try {
        // Takes a lifetime sent as text, "3600" for example. stoll throws on text without a number
        // or out of range, and the catch turns that into the error type callers expect.
        t.expires_in = std::stoll(e.get<std::string>());
      } catch (...) {
        throw OrvaneError("the token answer has an unreadable expires_in");
      }
    else
      throw OrvaneError("the token answer has an unreadable expires_in");
  }
  return t;
}

json fetch_userinfo(const std::string& base, const std::string& access_token) {
  auto a = identity_request("GET", base + "/userinfo", access_token);
  if (!a.ok())
    throw OrvaneError("userinfo answered " + std::to_string(a.status) + ": " + answer_detail(a));
  auto j = json::parse(a.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw OrvaneError("the userinfo answer is not JSON");
  // Only a missing, null or empty-string `sub` is refused. A numeric one passes, so callers must
  // not assume a string.
  if (!j.contains("sub") || j["sub"].is_null() ||
      (j["sub"].is_string() && j["sub"].get<std::string>().empty()))
    throw OrvaneError("the userinfo answer has no sub");
  return j;
}

HttpAnswer provision_tunnel_call(const std::string& identity_url, const std::string& device_token) {
  return identity_request(
      "POST", strip_trailing_slash(identity_url) + "/api/v1/devices/self/tunnel", device_token);
}

HttpAnswer revoke_tunnel_call(const std::string& identity_url, const std::string& device_token) {
  return identity_request(
      "DELETE", strip_trailing_slash(identity_url) + "/api/v1/devices/self/tunnel", device_token);
}

}  // namespace orvane::cloud
