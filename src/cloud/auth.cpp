#include "cloud/auth.h"

#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "cloud/http_client.h"
#include "cloud/identity.h"
#include "platform/credentials.h"
#include "platform/files.h"

namespace orvane::cloud {

namespace {

std::mutex g_renew_mutex;

struct PendingEntry {
  PendingFlow flow;
  double created = 0;
};
std::mutex g_pending_mutex;
std::map<std::string, PendingEntry> g_pending;

std::mutex g_usage_mutex;
UsageSource g_usage_source;

int64_t now_s() {
  return static_cast<int64_t>(unix_now());
}

std::optional<std::string> opt_string(const json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  if (j[key].is_string()) return j[key].get<std::string>();
  return j[key].dump();
}

std::string required_string(const json& j, const char* key) {
  auto v = opt_string(j, key);
  if (!v) throw OrvaneError(std::string("credentials file lacks ") + key);
  return *v;
}

// Called with no lock of the pending table held by the caller.
void sweep_locked() {
  double now = monotonic_seconds();
  for (auto it = g_pending.begin(); it != g_pending.end();) {
    if (now - it->second.created > PENDING_TTL_SECONDS)
      it = g_pending.erase(it);
    else
      ++it;
  }
  while (g_pending.size() > PENDING_MAX) {
    auto oldest = g_pending.begin();
    for (auto it = g_pending.begin(); it != g_pending.end(); ++it)
      if (it->second.created < oldest->second.created) oldest = it;
    g_pending.erase(oldest);
  }
}

void write_marker(const std::string& at, const std::string& reason) {
  try {
    fs::create_directories(orvane_home());
    ojson m;
    m["at"] = at;
    m["reason"] = reason;
    if (auto ec = platform::write_private_file(signin_expired_path(), m.dump()))
      log("auth", "could not write the sign-in-expired marker: " + ec.message());
  } catch (const std::exception& e) {
    log("auth", std::string("could not write the sign-in-expired marker: ") + e.what());
  }
}

[[noreturn]] void drop_expired_signin(const std::string& reason) {
  delete_credentials();
  std::string at = utc_iso_now();
  write_marker(at, reason);
  log("auth", "Tessaly refused to renew this PC's sign-in (" + reason + "); signed out at " + at);
  throw SignInExpired(SIGN_IN_EXPIRED_MESSAGE);
}

bool valid_for(const Credentials& c, int64_t min_valid_s) {
  return now_s() + min_valid_s < c.expires_at;
}

// The file as it is now, for the renewal's second look; a damaged file counts as none.
std::optional<Credentials> reread() {
  try {
    return load_credentials();
  } catch (const std::exception& e) {
    log("auth", std::string("credentials file unreadable during renewal: ") + e.what());
    return std::nullopt;
  }
}

void adopt_tokens(Credentials& into, const Credentials& from) {
  into.access_token = from.access_token;
  into.refresh_token = from.refresh_token;
  into.expires_at = from.expires_at;
}

// Holds the cross-process renewal lock for as long as it lives, when it could be had in time.
class RenewalFileLock {
 public:
  RenewalFileLock() : lock_(credentials_lock_path()) {
    std::error_code ec;
    fs::create_directories(orvane_home(), ec);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<int>(RENEWAL_LOCK_WAIT_S * 1000));
    while (!lock_.try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        // Better a renewal without the lock than a request that hangs.
        log("auth", "renewal lock not available after 30 s; renewing without it");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

 private:
  platform::FileLock lock_;
};

}  // namespace

fs::path credentials_path() {
  return orvane_home() / "credentials.json";
}
fs::path credentials_lock_path() {
  return orvane_home() / "credentials.lock";
}
fs::path signin_expired_path() {
  return orvane_home() / "signin_expired.json";
}

std::optional<Credentials> load_credentials() {
  auto p = credentials_path();
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  std::string text = read_file(p);
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    throw OrvaneError("credentials file " + path_utf8(p) + " is not a JSON object");
  Credentials c;
  c.gateway_url = required_string(j, "gateway_url");
  c.identity_url = required_string(j, "identity_url");
  c.access_token = required_string(j, "access_token");
  c.sub = required_string(j, "sub");
  if (!j.contains("expires_at") || j["expires_at"].is_null())
    throw OrvaneError("credentials file lacks expires_at");
  const auto& e = j["expires_at"];
  if (e.is_number())
    c.expires_at = static_cast<int64_t>(e.get<double>());
  else if (e.is_string())
    try {
      c.expires_at = std::stoll(e.get<std::string>());
    } catch (...) {
      throw OrvaneError("credentials file has an unreadable expires_at");
    }
  else
    throw OrvaneError("credentials file has an unreadable expires_at");
  c.refresh_token = opt_string(j, "refresh_token");
  c.email = opt_string(j, "email");
  c.name = opt_string(j, "name");
  return c;
}

void save_credentials(const Credentials& c) {
  fs::create_directories(orvane_home());
  auto opt = [](const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); };
  ojson j;
  j["gateway_url"] = c.gateway_url;
  j["identity_url"] = c.identity_url;
  j["client_id"] = CLIENT_ID;
  j["access_token"] = c.access_token;
  j["refresh_token"] = opt(c.refresh_token);
  j["expires_at"] = c.expires_at;
  j["sub"] = c.sub;
  j["email"] = opt(c.email);
  j["name"] = opt(c.name);
  if (auto ec = platform::write_private_file(credentials_path(), j.dump(2, ' ', true)))
    throw std::system_error(ec, "cannot write " + path_utf8(credentials_path()));
  std::error_code ec;
  fs::remove(signin_expired_path(), ec);
}

bool delete_credentials() {
  std::error_code ec;
  bool removed = fs::remove(credentials_path(), ec);
  if (ec) throw std::system_error(ec, "cannot delete " + path_utf8(credentials_path()));
  if (removed) platform::sync_directory(orvane_home());
  return removed;
}

std::optional<json> signin_expired_info() {
  try {
    auto j = json::parse(read_file(signin_expired_path()), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    if (!j.contains("at") || !j["at"].is_string() || j["at"].get<std::string>().empty())
      return std::nullopt;
    json out;
    out["at"] = j["at"];
    out["reason"] = j.contains("reason") ? j["reason"] : json(nullptr);
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

Pkce make_pkce() {
  Pkce p;
  p.verifier = base64url_encode(random_bytes(32));
  p.challenge = base64url_encode(sha256_raw(p.verifier));
  return p;
}

std::string make_state() {
  return base64url_encode(random_bytes(16));
}

std::pair<std::string, PendingFlow> start_flow(const std::string& identity_url,
                                               const std::string& gateway_url,
                                               const std::optional<std::string>& backend_url,
                                               const std::string& redirect_uri,
                                               const std::optional<std::string>& redirect_to) {
  std::string identity = strip_trailing_slash(identity_url);
  std::string backend =
      backend_url && !backend_url->empty() ? strip_trailing_slash(*backend_url) : identity;
  auto pkce = make_pkce();
  PendingFlow f;
  f.state = make_state();
  f.verifier = pkce.verifier;
  f.identity_url = identity;
  f.gateway_url = gateway_url;
  f.backend_url = backend;
  f.redirect_uri = redirect_uri;
  f.redirect_to = redirect_to;
  std::string url = identity + "/authorize?" +
                    form_encode({{"response_type", "code"},
                                 {"client_id", CLIENT_ID},
                                 {"redirect_uri", redirect_uri},
                                 {"scope", SCOPES},
                                 {"state", f.state},
                                 {"code_challenge", pkce.challenge},
                                 {"code_challenge_method", "S256"}});
  return {url, f};
}

Credentials complete_flow(const std::string& code, const PendingFlow& pending) {
  HttpAnswer a;
  try {
    a = token_request(pending.backend_url, {{"grant_type", "authorization_code"},
                                            {"code", code},
                                            {"redirect_uri", pending.redirect_uri},
                                            {"client_id", CLIENT_ID},
                                            {"code_verifier", pending.verifier}});
  } catch (const HttpUnreachable& e) {
    throw OrvaneError(std::string("could not reach Tessaly: ") + e.what());
  }
  if (!a.ok())
    throw OrvaneError("Tessaly answered " + std::to_string(a.status) + ": " +
                      (a.body.empty() ? a.reason : a.body));
  auto tok = parse_token_answer(a.body);
  json info;
  try {
    info = fetch_userinfo(pending.backend_url, tok.access_token);
  } catch (const HttpUnreachable& e) {
    throw OrvaneError(std::string("could not reach Tessaly: ") + e.what());
  }
  Credentials c;
  c.gateway_url = strip_trailing_slash(pending.gateway_url);
  c.identity_url = pending.backend_url;
  c.access_token = tok.access_token;
  c.refresh_token = tok.refresh_token;
  c.expires_at = now_s() + tok.expires_in - EXPIRY_MARGIN_S;
  c.sub = info["sub"].is_string() ? info["sub"].get<std::string>() : info["sub"].dump();
  c.email = opt_string(info, "email");
  c.name = opt_string(info, "name");
  return c;
}

Credentials& refresh_if_needed(Credentials& creds, int64_t min_valid_s) {
  if (valid_for(creds, min_valid_s)) return creds;
  std::lock_guard process_lock(g_renew_mutex);
  RenewalFileLock file_lock;
  if (auto disk = reread(); disk && disk->refresh_token != creds.refresh_token) {
    adopt_tokens(creds, *disk);
    if (valid_for(creds, min_valid_s)) return creds;
  }
  if (!creds.refresh_token || creds.refresh_token->empty()) drop_expired_signin("no refresh token");
  std::string sent = *creds.refresh_token;
  HttpAnswer a;
  try {
    a = token_request(
        strip_trailing_slash(creds.identity_url),
        {{"grant_type", "refresh_token"}, {"refresh_token", sent}, {"client_id", CLIENT_ID}});
  } catch (const HttpUnreachable& e) {
    throw TessalyAuthError(std::string("Could not reach Tessaly to renew this PC's sign-in: ") +
                           e.what());
  }
  if (a.status == 400 || a.status == 401) {
    if (auto disk = reread(); disk && disk->refresh_token && *disk->refresh_token != sent) {
      adopt_tokens(creds, *disk);
      return creds;
    }
    drop_expired_signin("HTTP " + std::to_string(a.status));
  }
  if (!a.ok())
    throw TessalyAuthError("Tessaly answered " + std::to_string(a.status) +
                           " while renewing this PC's sign-in. Try again shortly.");
  TokenAnswer tok;
  try {
    tok = parse_token_answer(a.body);
  } catch (const std::exception& e) {
    throw TessalyAuthError(std::string("Could not reach Tessaly to renew this PC's sign-in: ") +
                           e.what());
  }
  creds.access_token = tok.access_token;
  if (tok.refresh_token) creds.refresh_token = tok.refresh_token;
  creds.expires_at = now_s() + tok.expires_in - EXPIRY_MARGIN_S;
  save_credentials(creds);
  return creds;
}

Credentials require_credentials() {
  auto c = load_credentials();
  if (!c) throw TessalyAuthError(NOT_SIGNED_IN_MESSAGE);
  refresh_if_needed(*c);
  return *c;
}

void remember_flow(const PendingFlow& flow) {
  std::lock_guard lock(g_pending_mutex);
  g_pending[flow.state] = PendingEntry{flow, monotonic_seconds()};
  sweep_locked();
}

std::optional<PendingFlow> take_flow(const std::string& state) {
  std::lock_guard lock(g_pending_mutex);
  sweep_locked();
  auto it = g_pending.find(state);
  if (it == g_pending.end()) return std::nullopt;
  PendingFlow f = std::move(it->second.flow);
  g_pending.erase(it);
  return f;
}

size_t pending_flow_count() {
  std::lock_guard lock(g_pending_mutex);
  return g_pending.size();
}

void age_pending_flows_for_tests(double seconds) {
  std::lock_guard lock(g_pending_mutex);
  for (auto& [k, e] : g_pending) e.created -= seconds;
}

std::string safe_redirect_to(const std::optional<std::string>& target,
                             const std::optional<std::string>& origin) {
  if (!target || target->empty()) return "/";
  const std::string& t = *target;
  if (t.starts_with("/") && !t.starts_with("//")) return t;
  auto scheme_end = t.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return "/";
  std::string scheme = t.substr(0, scheme_end);
  for (char ch : scheme)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.')
      return "/";
  std::string rest = t.substr(scheme_end + 3);
  std::string netloc = rest.substr(0, rest.find_first_of("/?#"));
  if (netloc.empty()) return "/";
  if (!origin) return "/";
  std::string o = *origin;
  if (!o.empty() && o.back() == '/') o.pop_back();
  if (o.empty()) return "/";
  return o == scheme + "://" + netloc ? t : "/";
}

void set_usage_source(UsageSource source) {
  std::lock_guard lock(g_usage_mutex);
  g_usage_source = std::move(source);
}

namespace {
ojson as_int_or_null(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return nullptr;
}
}  // namespace

ojson account_status() {
  ojson out;
  for (const char* k : {"connected", "email", "name", "sub", "gateway_url", "identity_url", "plan",
                        "used_bytes", "quota_bytes", "max_file_bytes", "usage_error"})
    out[k] = nullptr;
  out["connected"] = false;
  std::optional<Credentials> c;
  try {
    c = load_credentials();
    if (!c) return out;
    refresh_if_needed(*c);
  } catch (const std::exception& e) {
    return out;
  }
  auto opt = [](const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); };
  out["connected"] = true;
  out["email"] = opt(c->email);
  out["name"] = opt(c->name);
  out["sub"] = c->sub;
  out["gateway_url"] = c->gateway_url;
  out["identity_url"] = c->identity_url;
  UsageSource source;
  {
    std::lock_guard lock(g_usage_mutex);
    source = g_usage_source;
  }
  if (!source) {
    out["usage_error"] = "Could not reach the media gateway: no gateway client in this build.";
    return out;
  }
  try {
    json u = source(*c);
    json ent = u.contains("entitlements") && u["entitlements"].is_object() ? u["entitlements"]
                                                                           : json::object();
    json usage = u.contains("usage") && u["usage"].is_object() ? u["usage"] : json::object();
    if (u.contains("plan")) {
      const auto& p = u["plan"];
      out["plan"] =
          p.is_object() ? (p.contains("slug") ? ojson(p["slug"]) : ojson(nullptr)) : ojson(p);
    }
    if (usage.contains("used_bytes"))
      out["used_bytes"] = as_int_or_null(usage["used_bytes"]);
    else if (u.contains("usedBytes"))
      out["used_bytes"] = as_int_or_null(u["usedBytes"]);
    if (ent.contains("orvane_storage_bytes"))
      out["quota_bytes"] = as_int_or_null(ent["orvane_storage_bytes"]);
    else if (ent.contains("storage_default_bytes"))
      out["quota_bytes"] = as_int_or_null(ent["storage_default_bytes"]);
    else if (u.contains("quotaBytes"))
      out["quota_bytes"] = as_int_or_null(u["quotaBytes"]);
    if (ent.contains("max_file_bytes"))
      out["max_file_bytes"] = as_int_or_null(ent["max_file_bytes"]);
  } catch (const std::exception& e) {
    out["usage_error"] = e.what();
  }
  return out;
}

}  // namespace orvane::cloud
