// Stand-in of the maker's identity service: OAuth 2.0 authorization code with PKCE (S256), token
// renewal with rotating refresh tokens, /userinfo, the device registry with its metadata, and
// tunnel provisioning. Everything lives in memory for the life of the process.
//
//   orvane-standin-identity [--port N] [--port-file PATH] [--sub S] [--email E] [--name N]
//
// Settings (POST /_standin/config, JSON):
//   sub, email, name          the user who "signs in" at /authorize
//   authorize_error           redirect back with this `error` instead of a code
//   code_ttl_s                authorization codes expire after this (default 60)
//   refuse_codes              every code exchange answers 400 invalid_grant
//   access_ttl_s              `expires_in` of access tokens (default 3600)
//   omit_expires_in           leave `expires_in` out of token answers
//   omit_refresh_token        leave `refresh_token` out of token answers
//   refresh_status            renewal answers this status (400, 401, 500 ...) instead
//   omit_pairing_code, omit_device_id, omit_device_token   leave that member out
//   tunnels_enabled           false: provisioning answers 503 (default true)
//   omit_connector_token, omit_provisioned_at              leave that member out
//   tunnel_hostname_suffix    host names are "<device id><suffix>" (default ".tunnel.test")
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "../common/standin.h"

using standin::json;

namespace {

// What /authorize promised and /token has to check. A used code is marked and not erased, so a
// second attempt can be told apart from an unknown code.
struct Code {
  std::string client_id, redirect_uri, challenge, sub, scope;
  double created = 0;
  bool used = false;
};
// The expiry is a point in time on the clock of standin::now_seconds(), not a duration.
struct Access {
  std::string sub;
  double expires = 0;
};
// A spent token stays in the map with its mark; /token answers it just like an unknown one.
struct Refresh {
  std::string sub;
  bool spent = false;
};
// Moves from pending (device_id empty) to claimed (device_id set) to fetched, and does not go
// back.
struct PairingCode {
  std::string device_type;
  std::string device_id;  // empty until claimed
  bool fetched = false;
};
struct Tunnel {
  std::string tunnel_id, hostname, connector_token, provisioned_at;
};
// Two credentials lead to a device: its own device_token on the "self" routes, and the access
// token of the user in sub on the others. metadata starts as an empty object, so answers show {}
// and not null.
struct Device {
  std::string id, sub, device_name, device_type, device_token, created_at;
  json metadata = json::object();
  std::optional<Tunnel> tunnel;
};

// Each map is keyed by the secret or id that a request presents. The handlers hold server.mutex()
// while using them; the helpers below take no lock and rely on their caller for it. Only devices
// are ever erased.
std::map<std::string, Code> g_codes;
std::map<std::string, Access> g_access;
std::map<std::string, Refresh> g_refresh;
std::map<std::string, PairingCode> g_pairing_codes;
std::map<std::string, Device> g_devices;
// The running number keeps device ids distinct even if their random ends should coincide.
int g_next_device = 1;

const char* CLIENT_ID = "orvane-organizer";

// gmtime_r gives UTC, which is why the offset can be written as fixed text.
std::string iso_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// The view of a device that clients get. It leaves out the device token, the owner and the tunnel,
// so a listing does not hand out the credential.
json device_json(const Device& d) {
  return {{"id", d.id},
          {"device_name", d.device_name},
          {"device_type", d.device_type},
          {"metadata", d.metadata},
          {"created_at", d.created_at}};
}

bool is_loopback_redirect(const std::string& uri) {
  // The colon belongs to each prefix, so the host name must end there and a port has to follow; a
  // host that merely begins with "localhost" does not match.
  for (const char* p : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"})
    if (uri.rfind(p, 0) == 0) return true;
  return false;
}

bool is_base64url(const std::string& s) {
  for (char c : s)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// The user an access token belongs to, when it is live.
std::optional<std::string> user_of(const std::string& token) {
  auto it = g_access.find(token);
  // A token is dead from the very second it expires. Its entry stays in the map and simply stops
  // matching.
  if (it == g_access.end() || it->second.expires <= standin::now_seconds()) return std::nullopt;
  return it->second.sub;
}

Device* device_of_token(const std::string& token) {
  // A request without a bearer must not match a device whose token is empty.
  if (token.empty()) return nullptr;
  // Searches all devices, as the map is keyed by id and not by token. The pointer leads into the
  // map and is good until that device is erased, so callers keep the lock while they use it.
  for (auto& [id, d] : g_devices)
    if (d.device_token == token) return &d;
  return nullptr;
}

json issue_tokens(const json& cfg, const std::string& sub) {
  std::string access = "at-" + standin::random_token(24);
  // A lifetime of 0 or less gives a token that is already expired when it is handed out, which
  // allows renewal to be tried without waiting.
  int64_t ttl = cfg.value("access_ttl_s", 3600);
  g_access[access] = {sub, standin::now_seconds() + static_cast<double>(ttl)};
  json out = {{"access_token", access}, {"token_type", "Bearer"}};
  // Leaving the member out changes only the answer; the token still expires after the same time.
  if (!cfg.value("omit_expires_in", false)) out["expires_in"] = ttl;
  // When the refresh token is left out, none is recorded either, so it does not show up among the
  // live ones.
  if (!cfg.value("omit_refresh_token", false)) {
    std::string refresh = "rt-" + standin::random_token(24);
    g_refresh[refresh] = {sub, false};
    out["refresh_token"] = refresh;
  }
  out["scope"] = "openid profile email offline_access";
  return out;
}

std::string form_value(const std::multimap<std::string, std::string>& f, const std::string& k) {
  // A missing field and an empty one look the same to the callers, and both fail their
  // comparisons.
  auto it = f.find(k);
  return it == f.end() ? "" : it->second;
}

}  // namespace

int main(int argc, char** argv) {
  standin::CommonOptions opts;
  if (!standin::parse_common(argc, argv, opts)) return 2;
  standin::Server server("orvane-standin-identity");
  json defaults = {{"sub", "user-ada"},
                   {"email", "ada@example.test"},
                   {"name", "Ada Lovelace"},
                   {"code_ttl_s", 60},
                   {"access_ttl_s", 3600},
                   {"tunnels_enabled", true},
                   {"tunnel_hostname_suffix", ".tunnel.test"}};
  // Options come in pairs of name and value, hence the step of 2. Cutting off the two dashes turns
  // "--email" into the settings key "email".
  for (size_t i = 0; i + 1 < opts.rest.size(); i += 2) {
    const auto& k = opts.rest[i];
    if (k == "--sub" || k == "--email" || k == "--name") {
      defaults[k.substr(2)] = opts.rest[i + 1];
    } else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  server.set_config_defaults(defaults);
  standin::stop_on_signals(server);

  server.get("/authorize", [&](const httplib::Request& req, httplib::Response& res) {
    auto cfg = server.config();
    // A missing parameter reads as an empty string, so the checks below need no separate test for
    // presence.
    auto p = [&](const char* k) { return req.has_param(k) ? req.get_param_value(k) : ""; };
    std::string redirect_uri = p("redirect_uri");
    // Never send a browser to an address that was not checked.
    if (!is_loopback_redirect(redirect_uri) || p("client_id") != CLIENT_ID) {
      res.status = 400;
      res.set_content("<h1>Bad authorization request</h1><p>unknown client or redirect_uri</p>",
                      "text/html");
      return;
    }
    auto back = [&](const std::string& query) {
      // The client's address may already carry a query: "/cb?x=1" continues with "&code=", while
      // "/cb" gets "?code=".
      std::string sep = redirect_uri.find('?') == std::string::npos ? "?" : "&";
      res.status = 302;
      res.set_header("Location", redirect_uri + sep + query);
    };
    std::string state = p("state");
    auto fail = [&](const std::string& error, const std::string& why) {
      // Values are encoded because they become part of a query. The state goes back with errors
      // too, so the client can match them to its request.
      back("error=" + standin::url_encode(error) +
           "&error_description=" + standin::url_encode(why) +
           (state.empty() ? "" : "&state=" + standin::url_encode(state)));
    };
    std::set<std::string> scopes;
    {
      std::string s = p("scope");
      size_t pos = 0;
      // Splits at spaces and skips the empty pieces that doubled spaces leave: "openid  email"
      // gives two scopes. An empty text runs through once and gives none.
      while (pos <= s.size()) {
        auto sp = s.find(' ', pos);
        auto part = s.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
        if (!part.empty()) scopes.insert(part);
        if (sp == std::string::npos) break;
        pos = sp + 1;
      }
    }
    if (p("response_type") != "code") return fail("unsupported_response_type", "code only");
    if (!scopes.count("openid")) return fail("invalid_scope", "openid is required");
    if (state.empty()) return fail("invalid_request", "state is required");
    if (p("code_challenge_method") != "S256")
      return fail("invalid_request", "code_challenge_method must be S256");
    std::string challenge = p("code_challenge");
    // A SHA-256 digest has 32 bytes, which is 43 characters in base64url without padding. Any
    // other length could not match a verifier at /token.
    if (challenge.size() != 43 || !is_base64url(challenge))
      return fail("invalid_request", "code_challenge must be a base64url SHA-256 digest");
    // Comes after the checks, so a malformed request still gets its own error and not the
    // configured one. No code is created on this path.
    if (cfg.contains("authorize_error") && cfg["authorize_error"].is_string())
      return fail(cfg["authorize_error"].get<std::string>(),
                  cfg.value("authorize_error_description", std::string("The user said no.")));
    std::string code = "code-" + standin::random_token(18);
    {
      std::lock_guard lock(server.mutex());
      // The redirect address and challenge are kept for comparison at /token. The user is fixed
      // here, so changing the "sub" setting later does not alter a code that is already out.
      g_codes[code] = {
          CLIENT_ID,  redirect_uri,           challenge, cfg.value("sub", std::string()),
          p("scope"), standin::now_seconds(), false};
    }
    back("code=" + standin::url_encode(code) + "&state=" + standin::url_encode(state));
  });

  server.post("/token", [&](const httplib::Request& req, httplib::Response& res) {
    auto cfg = server.config();
    // Compares only the beginning, so a charset after the type is accepted.
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
      return standin::send_error(res, 400, "invalid_request", "form body expected");
    auto f = standin::parse_form(req.body);
    std::string grant = form_value(f, "grant_type");
    if (form_value(f, "client_id") != CLIENT_ID)
      return standin::send_error(res, 401, "invalid_client", "unknown client");
    // Held from the lookup to the issuing of tokens, so two requests with the same code or refresh
    // token cannot both succeed. issue_tokens writes to the maps and depends on this lock.
    std::lock_guard lock(server.mutex());
    if (grant == "authorization_code") {
      // Tested before the lookup, so a code refused by this setting is not spent and works once
      // the setting is gone.
      if (cfg.value("refuse_codes", false))
        return standin::send_error(res, 400, "invalid_grant", "code refused");
      auto it = g_codes.find(form_value(f, "code"));
      if (it == g_codes.end())
        return standin::send_error(res, 400, "invalid_grant", "unknown code");
      Code& c = it->second;
      if (c.used) return standin::send_error(res, 400, "invalid_grant", "code already used");
      c.used = true;  // spent by any attempt, as a replayed or guessed one must not get a second
      // The age may equal the limit: with 60 seconds, a code exactly 60 seconds old still passes.
      if (standin::now_seconds() - c.created > cfg.value("code_ttl_s", 60.0))
        return standin::send_error(res, 400, "invalid_grant", "code expired");
      // Must be the same text as at /authorize, character for character; a different port or path
      // fails.
      if (form_value(f, "redirect_uri") != c.redirect_uri)
        return standin::send_error(res, 400, "invalid_grant", "redirect_uri mismatch");
      std::string verifier = form_value(f, "code_verifier");
      // The PKCE check: hashing the verifier must give the challenge from /authorize, so holding
      // the code alone is not enough. The length is tested first, with 43 to 128 characters
      // allowed.
      if (verifier.size() < 43 || verifier.size() > 128 ||
          standin::base64url(standin::sha256(verifier)) != c.challenge)
        return standin::send_error(res, 400, "invalid_grant", "code_verifier mismatch");
      return standin::send_json(res, 200, issue_tokens(cfg, c.sub));
    }
    if (grant == "refresh_token") {
      // A status other than 0 answers before the token is looked up, so the token stays unspent
      // and can still be used after the setting is cleared.
      int status = cfg.value("refresh_status", 0);
      if (status) return standin::send_error(res, status, "refused", "renewal refused");
      auto it = g_refresh.find(form_value(f, "refresh_token"));
      if (it == g_refresh.end() || it->second.spent)
        return standin::send_error(res, 400, "invalid_grant", "refresh token unknown or spent");
      // Each renewal spends the token it was given, and the answer carries its successor. With
      // omit_refresh_token set there is no successor, and the user has to sign in again.
      it->second.spent = true;
      // issue_tokens adds to g_refresh while it reads this sub by reference. That works because
      // inserting into a std::map leaves existing entries where they are.
      return standin::send_json(res, 200, issue_tokens(cfg, it->second.sub));
    }
    standin::send_error(res, 400, "unsupported_grant_type", grant);
  });

  server.get("/userinfo", [&](const httplib::Request& req, httplib::Response& res) {
    auto cfg = server.config();
    std::lock_guard lock(server.mutex());
    // The sub comes from the token, while email and name come from the current settings, so a
    // change to those shows at once for tokens already issued.
    auto sub = user_of(standin::bearer_of(req));
    if (!sub) return standin::send_error(res, 401, "invalid_token", "access token not valid");
    json out = {{"sub", *sub}};
    // Setting the member to null leaves it out of the answer, as a user without an email would
    // appear.
    if (cfg.contains("email") && !cfg["email"].is_null()) out["email"] = cfg["email"];
    if (cfg.contains("name") && !cfg["name"].is_null()) out["name"] = cfg["name"];
    standin::send_json(res, 200, out);
  });

  server.post("/api/v1/devices/pairing-codes",
              [&](const httplib::Request& req, httplib::Response& res) {
                auto cfg = server.config();
                auto body = json::parse(req.body, nullptr, false);
                // This request needs no bearer: the new device has no credential yet, and the code
                // is tied to a user only when it is claimed.
                if (!body.is_object() || !body.contains("device_type"))
                  return standin::send_json(res, 422, {{"detail", "device_type required"}});
                // Answers an empty object before anything is stored, so no code exists that could
                // be claimed later.
                if (cfg.value("omit_pairing_code", false))
                  return standin::send_json(res, 200, json::object());
                std::string code = standin::random_token(6);
                std::lock_guard lock(server.mutex());
                // The empty device_id marks the code as pending; the claim and the polling route
                // both test it.
                g_pairing_codes[code] = {body["device_type"].get<std::string>(), "", false};
                standin::send_json(res, 200, {{"code", code}, {"expires_in", 600}});
              });

  server.post(R"(/api/v1/devices/pairing-codes/([^/]+)/claim)",
              [&](const httplib::Request& req, httplib::Response& res) {
                auto cfg = server.config();
                std::lock_guard lock(server.mutex());
                auto sub = user_of(standin::bearer_of(req));
                if (!sub) return standin::send_json(res, 401, {{"detail", "not signed in"}});
                auto it = g_pairing_codes.find(req.matches[1]);
                if (it == g_pairing_codes.end())
                  return standin::send_json(res, 404, {{"detail", "no such pairing code"}});
                // A code makes one device. A second claim gets 409, even from the user who made
                // the first.
                if (!it->second.device_id.empty())
                  return standin::send_json(res, 409, {{"detail", "code already claimed"}});
                // The body is checked before anything is changed, so a malformed claim leaves the
                // code free for another try.
                auto body = json::parse(req.body, nullptr, false);
                if (!body.is_object() || !body.contains("device_name"))
                  return standin::send_json(res, 422, {{"detail", "device_name required"}});
                Device d;
                // Gives ids such as "dev-1-" followed by a random end; the counter moves on under
                // the lock.
                d.id = "dev-" + std::to_string(g_next_device++) + "-" + standin::random_token(4);
                d.sub = *sub;
                d.device_name = body["device_name"].get<std::string>();
                d.device_type = it->second.device_type;
                d.device_token = "dt-" + standin::random_token(24);
                d.created_at = iso_now();
                // Metadata that is missing or not an object is passed over, and the device keeps
                // its empty one.
                if (body.contains("metadata") && body["metadata"].is_object())
                  d.metadata = body["metadata"];
                // Linking the code to the device ends the pending state, so the next poll of the
                // code gets the device token.
                it->second.device_id = d.id;
                g_devices[d.id] = d;
                json dev = device_json(d);
                // Only the answer loses the id; the registry keeps it, and the device can still be
                // used through its token.
                if (cfg.value("omit_device_id", false)) dev.erase("id");
                standin::send_json(res, 200, {{"device", dev}});
              });

  server.get(R"(/api/v1/devices/pairing-codes/([^/]+))",
             [&](const httplib::Request& req, httplib::Response& res) {
               auto cfg = server.config();
               std::lock_guard lock(server.mutex());
               auto it = g_pairing_codes.find(req.matches[1]);
               if (it == g_pairing_codes.end())
                 return standin::send_json(res, 404, {{"detail", "no such pairing code"}});
               // The device asks here again and again until a user has claimed its code; asking
               // while it is pending changes nothing.
               if (it->second.device_id.empty())
                 return standin::send_json(res, 200, {{"status", "pending"}});
               // The device token leaves once, to whoever holds the code.
               if (it->second.fetched)
                 return standin::send_json(res, 410, {{"detail", "device token already fetched"}});
               // Marked even when omit_device_token keeps the token out of the answer, so the next
               // request gets 410 in that case too.
               it->second.fetched = true;
               const auto& d = g_devices[it->second.device_id];
               json out = {{"status", "claimed"}, {"device_id", d.id}};
               if (!cfg.value("omit_device_token", false)) out["device_token"] = d.device_token;
               standin::send_json(res, 200, out);
             });

  server.get("/api/v1/devices", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(server.mutex());
    auto sub = user_of(standin::bearer_of(req));
    if (!sub) return standin::send_json(res, 401, {{"detail", "not signed in"}});
    // An empty or missing type lists all devices of the user.
    std::string type = req.has_param("device_type") ? req.get_param_value("device_type") : "";
    json list = json::array();
    // The map orders ids as text, so "dev-10-" comes before "dev-2-" and the list is not in order
    // of creation.
    for (const auto& [id, d] : g_devices)
      if (d.sub == *sub && (type.empty() || d.device_type == type)) list.push_back(device_json(d));
    standin::send_json(res, 200, {{"devices", list}});
  });

  server.patch("/api/v1/devices/self", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(server.mutex());
    // The device acts for itself here and must send its device token; a user's access token gets
    // 401. The pattern route for device names further down would match "self" as well, so this one
    // is registered ahead of it.
    Device* d = device_of_token(standin::bearer_of(req));
    if (!d) return standin::send_json(res, 401, {{"detail", "unknown device token"}});
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("metadata") || !body["metadata"].is_object())
      return standin::send_json(res, 422, {{"detail", "metadata object required"}});
    // The object is replaced whole: a member left out is no longer advertised.
    d->metadata = body["metadata"];
    standin::send_json(res, 200, {{"device", device_json(*d)}});
  });

  server.post(
      "/api/v1/devices/self/tunnel", [&](const httplib::Request& req, httplib::Response& res) {
        auto cfg = server.config();
        std::lock_guard lock(server.mutex());
        Device* d = device_of_token(standin::bearer_of(req));
        if (!d) return standin::send_json(res, 401, {{"detail", "unknown device token"}});
        if (!cfg.value("tunnels_enabled", true))
          return standin::send_json(res, 503, {{"detail", "tunnels are not enabled"}});
        // Provisioning can be repeated: a device that has a tunnel gets the same id, host name and
        // token back. A changed suffix setting therefore takes effect only for tunnels made
        // afterwards.
        if (!d->tunnel) {
          Tunnel t;
          t.tunnel_id = "tun-" + standin::random_token(8);
          t.hostname = d->id + cfg.value("tunnel_hostname_suffix", std::string(".tunnel.test"));
          json tok = {{"a", "standin-account"},
                      {"t", t.tunnel_id},
                      {"s", standin::base64(standin::random_token(24))}};
          // The connector token is the JSON object above in base64. It carries the tunnel's id and
          // a random secret, so it differs from tunnel to tunnel.
          t.connector_token = standin::base64(tok.dump());
          t.provisioned_at = iso_now();
          d->tunnel = t;
        }
        json out = {{"tunnel_id", d->tunnel->tunnel_id}, {"hostname", d->tunnel->hostname}};
        // The omit settings act on the answer alone. The values stay stored and appear again when
        // the setting is cleared.
        if (!cfg.value("omit_connector_token", false))
          out["connector_token"] = d->tunnel->connector_token;
        if (!cfg.value("omit_provisioned_at", false))
          out["provisioned_at"] = d->tunnel->provisioned_at;
        standin::send_json(res, 200, out);
      });

  server.del("/api/v1/devices/self/tunnel",
             [&](const httplib::Request& req, httplib::Response& res) {
               std::lock_guard lock(server.mutex());
               Device* d = device_of_token(standin::bearer_of(req));
               if (!d) return standin::send_json(res, 401, {{"detail", "unknown device token"}});
               if (!d->tunnel) return standin::send_json(res, 404, {{"detail", "no tunnel"}});
               // Forgets the id, host name and token together; provisioning again creates a tunnel
               // with a new id and token.
               d->tunnel.reset();
               res.status = 204;
             });

  server.patch(
      R"(/api/v1/devices/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(server.mutex());
        auto sub = user_of(standin::bearer_of(req));
        if (!sub) return standin::send_json(res, 401, {{"detail", "not signed in"}});
        auto it = g_devices.find(req.matches[1]);
        // A device of another user is answered like one that does not exist, so ids cannot be
        // probed.
        if (it == g_devices.end() || it->second.sub != *sub)
          return standin::send_json(res, 404, {{"detail", "no such device"}});
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("device_name") || !body["device_name"].is_string())
          return standin::send_json(res, 422, {{"detail", "device_name required"}});
        // Changes the name only; the metadata belongs to the device, which replaces it through its
        // own route.
        it->second.device_name = body["device_name"].get<std::string>();
        standin::send_json(res, 200, {{"device", device_json(it->second)}});
      });

  server.del(R"(/api/v1/devices/([^/]+))",
             [&](const httplib::Request& req, httplib::Response& res) {
               std::lock_guard lock(server.mutex());
               auto sub = user_of(standin::bearer_of(req));
               if (!sub) return standin::send_json(res, 401, {{"detail", "not signed in"}});
               auto it = g_devices.find(req.matches[1]);
               if (it == g_devices.end() || it->second.sub != *sub)
                 return standin::send_json(res, 404, {{"detail", "no such device"}});
               // The tunnel is part of the entry and goes with it. The device token stops matching
               // from here on, so later calls by the device itself get 401.
               g_devices.erase(it);
               res.status = 204;
             });

  server.set_state_reporter([] {
    json devices = json::array();
    for (const auto& [id, d] : g_devices) {
      // Starts from the client view and adds the owner and whether there is a tunnel. Tokens are
      // left out here as well.
      json j = device_json(d);
      j["sub"] = d.sub;
      j["has_tunnel"] = d.tunnel.has_value();
      devices.push_back(j);
    }
    int live_refresh = 0;
    // Spent tokens stay in the map and have to be skipped. Codes are not erased either, so
    // codes_issued also counts the used and expired ones.
    for (const auto& [k, r] : g_refresh)
      if (!r.spent) ++live_refresh;
    return json{{"devices", devices},
                {"codes_issued", g_codes.size()},
                {"live_refresh_tokens", live_refresh}};
  });

  return server.run(opts.port, opts.port_file);
}
