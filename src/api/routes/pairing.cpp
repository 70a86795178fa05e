#include "cloud/pairing.h"

#include "api/routes/routes.h"
#include "db/paths.h"

namespace orvane::api::routes {

void register_pairing(Router& r, AppContext& ctx) {
  r.post("/api/pair/token", [&ctx](Request& req) {
    auto body = req.json_body();
    std::optional<std::string> label;
    if (body.contains("label") && !body["label"].is_null()) {
      if (!body["label"].is_string()) throw HttpError(422, "label must be text");
      label = body["label"].get<std::string>();
    }
    auto m = cloud::mint_token(*ctx.db, label);
    ojson out;
    out["id"] = m.id;
    out["token"] = m.token;
    out["label"] = m.label ? ojson(*m.label) : ojson(nullptr);
    out["created_at"] = m.created_at;
    return Response::json(out);
  });

  r.get("/api/pair/list",
        [&ctx](Request&) { return Response::json(cloud::list_pairings(*ctx.db)); });

  r.get("/api/pair/check", [&ctx](Request& req) {
    auto token = req.header(PAIR_HEADER);
    if (!token || token->empty()) throw HttpError(401, cloud::PAIR_MISSING_MESSAGE);
    auto found = cloud::lookup_active_pairing(*ctx.db, *token);
    if (found.reason == "revoked") throw HttpError(401, cloud::PAIR_REVOKED_MESSAGE);
    if (found.reason != "valid") throw HttpError(401, cloud::PAIR_UNKNOWN_MESSAGE);
    cloud::touch_pairing(*ctx.db, found.pairing->get("id").as_int(), req.header("Origin"));
    auto master = db::config_get(*ctx.db, "master_path");
    if (!master) master = db::config_get(*ctx.db, "orvane_path");
    ojson out;
    out["ok"] = true;
    out["label"] = found.pairing->get("label").to_json();
    out["backend_version"] = APP_VERSION;
    out["master_path"] = master ? ojson(*master) : ojson(nullptr);
    return Response::json(out);
  });

  r.del("/api/pair/{pair_id}", [&ctx](Request& req) {
    auto outcome = cloud::revoke_pairing(*ctx.db, req.param_int("pair_id"));
    if (outcome == cloud::RevokeOutcome::NotFound) throw HttpError(404, "Pairing not found");
    ojson out;
    out["ok"] = true;
    if (outcome == cloud::RevokeOutcome::AlreadyRevoked) out["already_revoked"] = true;
    return Response::json(out);
  });
}

}  // namespace orvane::api::routes
