/*
 * Provisions, starts, stops and revokes the cloud tunnel of this PC. The address is kept in the
 * local config and advertised through the device metadata, so provisioning and revoking update
 * both, while start and stop touch only the runner. These routes answer with the same status
 * object once their work is done.
 */
#include "api/routes/routes.h"
#include "base/log.h"
#include "cloud/device.h"
#include "cloud/tunnel.h"
#include "db/database.h"

namespace orvane::api::routes {

namespace {

ojson opt(const std::optional<std::string>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

// The override replaces the runner's last error in this one answer and is not stored.
ojson tunnel_status(const std::optional<std::string>& last_error_override = std::nullopt) {
  auto& runner = cloud::tunnel_runner();
  auto state = cloud::load_tunnel_state();
  ojson out;
  out["linked"] = cloud::load_device().has_value();
  out["provisioned"] = state.has_value();
  out["hostname"] = state ? ojson(state->hostname) : ojson(nullptr);
  out["tunnel_url"] = state ? ojson(cloud::tunnel_url_for(*state)) : ojson(nullptr);
  out["running"] = runner.is_running();
  out["last_error"] = last_error_override ? ojson(*last_error_override) : opt(runner.last_error());
  out["cloudflared_available"] = cloud::find_cloudflared().has_value();
  return out;
}

// Without a connected database the address is not stored and the caller carries on.
void store_tunnel_url(AppContext& ctx, const std::string& url) {
  if (!ctx.db || !ctx.db->connected()) return;
  db::config_set(*ctx.db, "cloud_tunnel_url", url);
}

}  // namespace

void register_cloud_tunnel(Router& r, AppContext& ctx) {
  r.get("/api/cloud/tunnel/status", [](Request&) { return Response::json(tunnel_status()); });

  r.post("/api/cloud/tunnel/provision", [&ctx](Request&) {
    if (!cloud::load_device())
      throw HttpError(409, "Link this organizer to Tessaly before enabling cloud access.");
    auto result = cloud::provision_tunnel();
    // Success needs both the ok flag and a state, since the state is dereferenced below.
    if (!result.ok || !result.state)
      throw HttpError(502, result.error.value_or("Tunnel provisioning failed."));
    std::string url = cloud::tunnel_url_for(*result.state);
    store_tunnel_url(ctx, url);
    // A child already running keeps its token until the next start; its outcome shows in the
    // status.
    cloud::tunnel_runner().start(result.state);
    // A failed push is only logged: the tunnel is already provisioned and its address stored, so
    // the request still succeeds.
    auto pushed = cloud::push_metadata(url, std::nullopt, true);
    if (!pushed.ok) log("tunnel", "tunnel address not advertised: " + pushed.error.value_or(""));
    return Response::json(tunnel_status());
  });

  r.post("/api/cloud/tunnel/start", [](Request&) {
    if (!cloud::load_tunnel_state())
      throw HttpError(409, "No tunnel provisioned. Run provision first.");
    cloud::tunnel_runner().start();
    return Response::json(tunnel_status());
  });

  r.post("/api/cloud/tunnel/stop", [](Request&) {
    cloud::tunnel_runner().stop();
    return Response::json(tunnel_status());
  });

  r.post("/api/cloud/tunnel/revoke", [&ctx](Request&) {
    // The runner stops before the revoke is tried. When the revoke fails, the 502 leaves the
    // stored address as it was and the runner stopped.
    cloud::tunnel_runner().stop();
    auto result = cloud::revoke_tunnel();
    if (!result.ok) throw HttpError(502, result.error.value_or("Tunnel revoke failed."));
    store_tunnel_url(ctx, "");
    auto pushed = cloud::push_metadata(std::nullopt, std::nullopt, true);
    // Without a linked device a failed push is expected and not logged.
    if (!pushed.ok && cloud::load_device())
      log("tunnel", "cleared tunnel address not advertised: " + pushed.error.value_or(""));
    // A revoke that succeeded with a warning shows it as last_error; without one the runner's own
    // error appears.
    return Response::json(tunnel_status(result.warning));
  });
}

}  // namespace orvane::api::routes
