#include "api/routes/routes.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "cloud/auth.h"
#include "cloud/device.h"
#include "cloud/identity.h"
#include "cloud/pairing.h"

namespace orvane::api::routes {

namespace {

ojson opt(const std::optional<std::string>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

std::optional<std::string> tunnel_url(AppContext& ctx) {
  if (!ctx.db || !ctx.db->connected()) return std::nullopt;
  return cloud::configured_tunnel_url(*ctx.db);
}

std::optional<std::string> name_field(const json& body, bool required) {
  if (!body.contains("device_name") || body["device_name"].is_null()) {
    if (required) throw HttpError(422, "device_name is required.");
    return std::nullopt;
  }
  if (!body["device_name"].is_string()) throw HttpError(422, "device_name must be text");
  return body["device_name"].get<std::string>();
}

// Credentials renewed for a device call; 409 with `missing` when there are none, 409 with the
// renewal's message when renewing fails.
cloud::Credentials renewed_or_409(const std::string& missing) {
  std::optional<cloud::Credentials> c;
  try {
    c = cloud::load_credentials();
  } catch (const std::exception& e) {
    throw HttpError(409, e.what());
  }
  if (!c) throw HttpError(409, missing);
  try {
    cloud::refresh_if_needed(*c);
  } catch (const cloud::TessalyAuthError& e) {
    throw HttpError(409, e.what());
  }
  return *c;
}

}  // namespace

void register_identity_device(Router& r, AppContext& ctx) {
  r.get("/api/identity/device/status", [&ctx](Request&) {
    auto reg = cloud::load_device();
    ojson out;
    out["paired"] = reg.has_value();
    out["id"] = reg ? ojson(reg->id) : ojson(nullptr);
    out["identity_url"] = reg ? ojson(reg->identity_url) : ojson(nullptr);
    out["device_type"] = reg ? ojson(reg->device_type) : ojson(nullptr);
    out["device_name"] = reg ? ojson(reg->device_name) : ojson(nullptr);
    out["paired_at"] = reg ? ojson(reg->paired_at) : ojson(nullptr);
    out["credentials_path"] = path_utf8(cloud::device_path());
    std::error_code ec;
    out["account_connected"] = std::filesystem::exists(cloud::credentials_path(), ec);
    out["cloud_tunnel_url"] = opt(tunnel_url(ctx));
    out["advertised_tunnel_url"] = reg ? opt(reg->advertised_tunnel_url) : ojson(nullptr);
    out["advertised_at"] = reg ? opt(reg->advertised_at) : ojson(nullptr);
    bool current = false;
    try {
      current = ctx.db && cloud::advertised_token_is_current(*ctx.db);
    } catch (const std::exception&) {
      current = false;
    }
    out["advertised_pair_token"] = current;
    return Response::json(out);
  });

  r.post("/api/identity/device/link", [&ctx](Request& req) {
    auto body = req.json_body();
    auto given = name_field(body, false);
    auto creds = renewed_or_409(
        "Sign in to your Tessaly account first (Settings \xE2\x86\x92 Tessaly Account).");
    if (cloud::load_device())
      throw HttpError(409, "This organizer is already linked. Unlink it first to re-pair.");
    cloud::DeviceRegistration reg;
    try {
      reg = cloud::perform_linking(creds.identity_url, creds.access_token,
                                   cloud::device_name_or_default(given.value_or("")));
    } catch (const cloud::IdentityError& e) {
      throw HttpError(502, e.what());
    }
    log("pairing", "linked this PC as device " + reg.id);
    auto pushed = cloud::push_metadata(tunnel_url(ctx));
    ojson out;
    out["ok"] = true;
    out["id"] = reg.id;
    out["device_name"] = reg.device_name;
    out["device_type"] = reg.device_type;
    out["paired_at"] = reg.paired_at;
    out["advertised"] = pushed.ok;
    out["advertise_error"] = opt(pushed.error);
    out["advertised_at"] = opt(pushed.advertised_at);
    return Response::json(out);
  });

  r.post("/api/identity/device/metadata/refresh", [&ctx](Request&) {
    if (!cloud::load_device()) throw HttpError(404, "This organizer isn't linked yet.");
    auto pushed = cloud::push_metadata(tunnel_url(ctx), std::nullopt, true);
    if (!pushed.ok) throw HttpError(502, pushed.error.value_or("Metadata push failed."));
    ojson out;
    out["ok"] = true;
    out["advertised_at"] = opt(pushed.advertised_at);
    return Response::json(out);
  });

  r.post("/api/identity/device/rename", [](Request& req) {
    auto body = req.json_body();
    auto reg = cloud::load_device();
    if (!reg) throw HttpError(404, "This organizer isn't linked yet.");
    std::string name = trim(name_field(body, true).value_or(""));
    if (name.empty()) throw HttpError(400, "device_name is required.");
    auto creds = renewed_or_409("Sign in to your Tessaly account to rename this device.");
    ojson patch;
    patch["device_name"] = name;
    try {
      cloud::identity_json("PATCH",
                           cloud::strip_trailing_slash(reg->identity_url) + "/api/v1/devices/" +
                               cloud::percent_encode(reg->id),
                           creds.access_token, patch);
    } catch (const cloud::IdentityError& e) {
      throw HttpError(502, e.what());
    }
    // Reloaded so that an advertisement saved meanwhile is not undone.
    auto now = cloud::load_device();
    if (!now) now = reg;
    now->device_name = name;
    cloud::save_device(*now);
    ojson out;
    out["ok"] = true;
    out["device_name"] = name;
    return Response::json(out);
  });

  r.post("/api/identity/device/unlink", [](Request&) {
    ojson out;
    out["ok"] = true;
    auto reg = cloud::load_device();
    if (!reg) {
      out["removed_local"] = false;
      out["revoked_remote"] = false;
      return Response::json(out);
    }
    bool revoked = false;
    try {
      if (auto creds = cloud::load_credentials()) {
        cloud::refresh_if_needed(*creds);
        cloud::identity_json("DELETE",
                             cloud::strip_trailing_slash(reg->identity_url) + "/api/v1/devices/" +
                                 cloud::percent_encode(reg->id),
                             creds->access_token);
        revoked = true;
      }
    } catch (const std::exception& e) {
      log("pairing", std::string("device not revoked at Identity: ") + e.what());
    }
    bool removed = cloud::delete_device();
    out["removed_local"] = removed;
    out["revoked_remote"] = revoked;
    return Response::json(out);
  });
}

}  // namespace orvane::api::routes
