/*
 * Keeps this PC's registration with the Identity service: linking creates it, a metadata push
 * updates it, and both store the result through save_device. The registration is split on disk,
 * with the advertised pair token in the OS credential store and the rest in the device file;
 * load_device joins the two again. A token the store refuses lives in a process-wide map until
 * exit. Code that needs both mutexes takes g_save_mutex before g_memory_mutex, and new code must
 * keep that order to avoid a deadlock.
 */
#include "cloud/device.h"

#include <map>
#include <mutex>
#include <system_error>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "cloud/auth.h"
#include "cloud/http_client.h"
#include "cloud/identity.h"
#include "platform/credentials.h"
#include "platform/host_name.h"

namespace orvane::cloud {

namespace {

// Two writers never interleave inside the file.
std::mutex g_save_mutex;

// Tokens the credential store refused, so that they stay advertised for the life of this process
// (and are gone after a restart, as nothing else may hold them).
std::mutex g_memory_mutex;
// Keyed by device id; guarded by g_memory_mutex.
std::map<std::string, std::string> g_memory_tokens;

// An absent token erases the entry, so a single call covers both a refused token and one that no
// longer needs keeping here.
void remember_in_memory(const std::string& id, const std::optional<std::string>& token) {
  std::lock_guard lock(g_memory_mutex);
  if (token)
    g_memory_tokens[id] = *token;
  else
    g_memory_tokens.erase(id);
}

std::optional<std::string> from_memory(const std::string& id) {
  std::lock_guard lock(g_memory_mutex);
  auto it = g_memory_tokens.find(id);
  if (it == g_memory_tokens.end()) return std::nullopt;
  return it->second;
}

// A store that throws looks the same to the caller as one without an entry, so load_device goes on
// to its other sources.
std::optional<std::string> store_read(const std::string& id) {
  try {
    return platform::credential_get(PAIR_TOKEN_SERVICE, id);
  } catch (const std::exception& e) {
    log("pairing",
        std::string("OS keystore read failed (") + e.what() + "); pair token unavailable.");
    return std::nullopt;
  }
}

// The result tells save_device whether to keep the token in memory, and load_device whether the
// plain copy may leave the file.
bool store_write(const std::string& id, const std::string& token) {
  try {
    platform::credential_set(PAIR_TOKEN_SERVICE, id, token);
    return true;
  } catch (const std::exception& e) {
    log("pairing", std::string("OS keystore write failed (") + e.what() +
                       "); pair token will not be persisted. Nimbrel auto-discovery will need a "
                       "fresh pair after restart.");
    return false;
  }
}

void store_delete(const std::string& id) {
  try {
    platform::credential_delete(PAIR_TOKEN_SERVICE, id);
  } catch (const std::exception& e) {
    log("pairing",
        std::string("OS keystore delete failed (") + e.what() + "); pair token may persist.");
  }
}

// Missing and null both count as absent. A value that is not a string comes back as its JSON text,
// so an id stored as the number 42 reads as "42".
std::optional<std::string> text_field(const json& j, const char* key) {
  if (!j.contains(key) || j[key].is_null()) return std::nullopt;
  if (j[key].is_string()) return j[key].get<std::string>();
  return j[key].dump();
}

void write_device_file(const DeviceRegistration& r, bool keep_plain_token) {
  // Absent values are written as null rather than left out; text_field reads null back as absent,
  // so a save and a load agree.
  auto opt = [](const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); };
  ojson j;
  j["id"] = r.id;
  j["identity_url"] = r.identity_url;
  j["device_type"] = r.device_type;
  j["device_name"] = r.device_name;
  j["device_token"] = r.device_token;
  j["paired_at"] = r.paired_at;
  j["advertised_tunnel_url"] = opt(r.advertised_tunnel_url);
  j["advertised_at"] = opt(r.advertised_at);
  // Only an older file whose token could not be moved into the store keeps it.
  if (keep_plain_token && r.advertised_pair_token)
    j["advertised_pair_token"] = *r.advertised_pair_token;
  // The home folder may not exist yet on the first link.
  fs::create_directories(orvane_home());
  if (auto ec = platform::write_private_file(device_path(), j.dump(2)))
    throw std::system_error(ec, "cannot write " + path_utf8(device_path()));
}

}  // namespace

void forget_unpersisted_tokens_for_tests() {
  std::lock_guard lock(g_memory_mutex);
  g_memory_tokens.clear();
}

fs::path device_path() {
  return orvane_home() / "device.json";
}

// The token is looked for in the credential store first, then in this process's memory, and last
// in the file itself, so a plain copy counts only when neither of the others has one.
std::optional<DeviceRegistration> load_device() {
  std::string text;
  try {
    text = read_file(device_path());
  } catch (...) {
    return std::nullopt;
  }
  // Parsing without exceptions gives a discarded value for broken JSON, which is treated like a
  // missing file.
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  DeviceRegistration r;
  // These six keys are required: one that is missing or null rejects the whole registration, and
  // the PC then counts as not linked.
  for (auto [key, field] :
       {std::pair{"id", &r.id}, std::pair{"identity_url", &r.identity_url},
        std::pair{"device_type", &r.device_type}, std::pair{"device_name", &r.device_name},
        std::pair{"device_token", &r.device_token}, std::pair{"paired_at", &r.paired_at}}) {
    auto v = text_field(j, key);
    if (!v) return std::nullopt;
    *field = *v;
  }
  r.advertised_tunnel_url = text_field(j, "advertised_tunnel_url");
  r.advertised_at = text_field(j, "advertised_at");
  if (auto stored = store_read(r.id)) {
    r.advertised_pair_token = *stored;
  } else if (auto kept = from_memory(r.id)) {
    r.advertised_pair_token = *kept;
  } else if (auto plain = text_field(j, "advertised_pair_token"); plain && !plain->empty()) {
    // An older file kept the token in plain text: move it into the store when the store works.
    r.advertised_pair_token = *plain;
    // If the store refuses the token, the file stays as it is and the next load tries the move
    // again.
    if (store_write(r.id, *plain)) {
      try {
        // The lock is not recursive, so load_device must not be called by code that already holds
        // g_save_mutex.
        std::lock_guard lock(g_save_mutex);
        write_device_file(r, false);
      } catch (const std::exception& e) {
        // A failed rewrite does not fail the load, since the registration in hand is complete.
        log("pairing", std::string("could not rewrite the device file: ") + e.what());
      }
    }
  }
  return r;
}

void save_device(const DeviceRegistration& r) {
  std::lock_guard lock(g_save_mutex);
  fs::create_directories(orvane_home());
  if (r.advertised_pair_token && !r.advertised_pair_token->empty()) {
    bool stored = store_write(r.id, *r.advertised_pair_token);
    // A token the store accepted is dropped from memory, so an older refused one cannot linger
    // beside it.
    remember_in_memory(r.id, stored ? std::nullopt : r.advertised_pair_token);
  } else {
    // Saving without a token, or with an empty one, withdraws any earlier token from both places.
    store_delete(r.id);
    remember_in_memory(r.id, std::nullopt);
  }
  write_device_file(r, false);
}

bool delete_device() {
  std::error_code ec;
  if (!fs::exists(device_path(), ec)) return false;
  try {
    // The id must be read before the file goes, because it is the key of the credential-store
    // entry. If the file cannot be parsed, that entry is left alone and the file is still deleted.
    auto j = json::parse(read_file(device_path()), nullptr, false);
    if (j.is_object())
      if (auto id = text_field(j, "id")) store_delete(*id);
  } catch (...) {
    // The file goes in any case; an entry left behind names a device that no longer exists.
  }
  std::lock_guard lock(g_save_mutex);
  {
    std::lock_guard memory(g_memory_mutex);
    g_memory_tokens.clear();
  }
  fs::remove(device_path(), ec);
  if (ec) throw std::system_error(ec, "cannot delete " + path_utf8(device_path()));
  return true;
}

std::optional<std::string> configured_tunnel_url(db::Database& db) {
  auto v = db::config_get(db, "cloud_tunnel_url");
  if (!v) return std::nullopt;
  auto t = trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// Sends the metadata first and saves locally only after Identity accepted it, so a refused or
// unreachable push leaves the stored registration as it was. Without a URL or token the matching
// member is left out of the body, and the local copy is cleared to match.
SyncResult push_metadata(const std::optional<std::string>& tunnel_url,
                         const std::optional<std::string>& pair_token,
                         bool keep_existing_pair_token) {
  SyncResult res;
  try {
    auto reg = load_device();
    if (!reg) {
      res.error = "No device registration \xE2\x80\x94 link this organizer first.";
      return res;
    }
    std::optional<std::string> token = pair_token;
    // A token that was passed in wins over the stored one. An empty string counts as passed in, so
    // it is not replaced by the stored token here and the next line turns it into no token at all.
    if (!token && keep_existing_pair_token) token = reg->advertised_pair_token;
    if (token && token->empty()) token.reset();
    std::optional<std::string> url;
    if (tunnel_url) url = strip_trailing_slash(*tunnel_url);
    ojson meta = ojson::object();
    if (url) meta["tunnel_url"] = *url;
    if (token) meta["pair_token"] = *token;
    ojson body;
    body["metadata"] = meta;
    HttpAnswer a;
    try {
      a = identity_request("PATCH",
                           strip_trailing_slash(reg->identity_url) + "/api/v1/devices/self",
                           reg->device_token, body);
    } catch (const HttpUnreachable& e) {
      res.error = std::string("Could not reach Identity: ") + e.what();
      return res;
    }
    if (!a.ok()) {
      res.error = "Identity refused update (" + std::to_string(a.status) +
                  "): " + (a.body.empty() ? a.reason : a.body);
      return res;
    }
    reg->advertised_tunnel_url = url;
    reg->advertised_pair_token = token;
    reg->advertised_at = utc_iso_now();
    // This can throw when the file cannot be written; ok is set only afterwards, so the caller
    // then gets an error although Identity has taken the metadata.
    save_device(*reg);
    res.ok = true;
    res.advertised_at = reg->advertised_at;
  } catch (const std::exception& e) {
    res.ok = false;
    res.error = std::string("Unexpected error: ") + e.what();
  }
  return res;
}

// Three calls that build on each other: the code is created without a user, claimed with the
// user's access token, and then queried without one to collect the device token. Nothing is saved
// locally until all three have answered properly, so a failure leaves any existing registration in
// place.
DeviceRegistration perform_linking(const std::string& identity_url, const std::string& access_token,
                                   const std::string& device_name) {
  std::string identity = strip_trailing_slash(identity_url);
  ojson create;
  create["device_type"] = DEVICE_TYPE;
  auto code_answer =
      identity_json("POST", identity + "/api/v1/devices/pairing-codes", std::nullopt, create);
  if (!code_answer.is_object() || !code_answer.contains("code") ||
      !code_answer["code"].is_string() || code_answer["code"].get<std::string>().empty())
    throw IdentityError("Identity did not return a pairing code.", std::nullopt);
  // The code becomes part of a URL path below, which is why both uses encode it.
  std::string code = code_answer["code"].get<std::string>();

  ojson claim;
  claim["device_name"] = device_name;
  claim["metadata"] = ojson::object();
  auto claimed = identity_json(
      "POST", identity + "/api/v1/devices/pairing-codes/" + percent_encode(code) + "/claim",
      access_token, claim);
  std::string id;
  if (claimed.is_object() && claimed.contains("device") && claimed["device"].is_object()) {
    const auto& d = claimed["device"];
    // Identity may give the id as a string or a number; a number is kept as its text, and null
    // counts as missing.
    if (d.contains("id") && !d["id"].is_null())
      id = d["id"].is_string() ? d["id"].get<std::string>() : d["id"].dump();
  }
  if (id.empty()) throw IdentityError("Identity did not return a device id.", std::nullopt);

  auto fetched = identity_json(
      "GET", identity + "/api/v1/devices/pairing-codes/" + percent_encode(code), std::nullopt);
  std::string device_token;
  if (fetched.is_object() && fetched.contains("device_token") &&
      fetched["device_token"].is_string())
    device_token = fetched["device_token"].get<std::string>();
  // By now the device is already claimed at Identity, so the message tells the user where to
  // revoke it.
  if (device_token.empty())
    throw IdentityError(std::string("Identity did not return the device token. Pairing aborted; "
                                    "revoke on ") +
                            IDENTITY_SITE_HOST + " /devices.",
                        std::nullopt);

  DeviceRegistration r;
  r.id = id;
  r.identity_url = identity;
  r.device_type = DEVICE_TYPE;
  r.device_name = device_name;
  r.device_token = device_token;
  r.paired_at = utc_iso_now();
  save_device(r);
  return r;
}

// A name of blanks only counts as empty at each step, so the result is never blank as long as the
// default is not.
std::string device_name_or_default(const std::string& given) {
  std::string name = trim(given);
  if (name.empty()) name = trim(platform::host_name());
  if (name.empty()) name = DEFAULT_DEVICE_NAME;
  return name;
}

std::optional<DeviceRegistration> auto_link_if_needed(db::Database* db) {
  try {
    // An existing registration is returned as it is, without any network call.
    if (auto existing = load_device()) return existing;
    auto creds = load_credentials();
    if (!creds) return std::nullopt;
    // Linking needs a current access token; if renewing throws, the handler below logs it and the
    // link is skipped.
    refresh_if_needed(*creds);
    auto reg =
        perform_linking(creds->identity_url, creds->access_token, device_name_or_default(""));
    std::optional<std::string> url;
    if (db) url = configured_tunnel_url(*db);
    // The link is already saved at this point, so a failed push is only logged and the device
    // stays linked.
    auto pushed = push_metadata(url);
    if (!pushed.ok)
      log("pairing", "device linked; first metadata push failed: " + pushed.error.value_or(""));
    // Read again because push_metadata saves the advertised fields through its own copy of the
    // registration.
    return load_device();
  } catch (const std::exception& e) {
    log("pairing", std::string("automatic device link skipped: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace orvane::cloud
