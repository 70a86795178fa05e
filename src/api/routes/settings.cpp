#include "maintenance/settings.h"

#include "api/routes/routes.h"
#include "db/paths.h"
#include "maintenance/reorganize_job.h"

namespace orvane::api::routes {

namespace {

std::string required_text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string())
    throw HttpError(422, std::string("Field required: ") + key + " (text)");
  return it->get<std::string>();
}

bool optional_bool(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  if (!it->is_boolean())
    throw HttpError(422, std::string("Field ") + key + " must be true or false");
  return it->get<bool>();
}

std::optional<std::vector<std::string>> optional_texts(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_array())
    throw HttpError(422, std::string("Field ") + key + " must be a list of text");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string())
      throw HttpError(422, std::string("Field ") + key + " must be a list of text");
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

void register_settings(Router& r, AppContext& ctx) {
  r.get("/api/config",
        [&ctx](Request&) { return Response::json(maintenance::list_config(*ctx.db)); });

  r.put("/api/config/{key}", [&ctx](Request& req) {
    auto body = req.json_body();
    auto value = required_text(body, "value");
    return Response::json(maintenance::put_config(*ctx.db, req.param("key"), value));
  });

  r.get("/api/config/{key}", [&ctx](Request& req) {
    return Response::json(maintenance::get_config(*ctx.db, req.param("key")));
  });

  r.get("/api/sources", [&ctx](Request&) {
    ojson list = ojson::array();
    for (const auto& row : db::list_sources(*ctx.db)) list.push_back(row.to_json());
    ojson j;
    j["sources"] = std::move(list);
    return Response::json(j);
  });

  r.get("/api/storage",
        [&ctx](Request&) { return Response::json(maintenance::storage_summary(*ctx.db)); });

  r.get("/api/reorganize/status",
        [&ctx](Request&) { return Response::json(maintenance::reorganize_status(*ctx.db)); });

  r.post("/api/reorganize/start", [&ctx](Request& req) {
    auto body = req.json_body();
    bool dry_run = optional_bool(body, "dry_run");
    bool purge_missing = optional_bool(body, "purge_missing");
    maintenance::start_reorganize(ctx.db, dry_run, purge_missing);
    ojson j;
    j["started"] = true;
    j["dry_run"] = dry_run;
    j["purge_missing"] = purge_missing;
    return Response::json(j);
  });

  r.post("/api/reorganize/cancel", [](Request&) {
    maintenance::cancel_reorganize();
    ojson j;
    j["ok"] = true;
    return Response::json(j);
  });

  r.get("/api/master-path",
        [&ctx](Request&) { return Response::json(maintenance::master_path_state(*ctx.db)); });

  r.post("/api/master-path/initialize", [](Request& req) {
    auto body = req.json_body();
    auto path = required_text(body, "path");
    auto libraries = optional_texts(body, "libraries");
    return Response::json(maintenance::initialize_master(path, libraries));
  });

  r.post("/api/master-path/switch", [](Request& req) {
    auto body = req.json_body();
    auto path = required_text(body, "path");
    return Response::json(maintenance::switch_master(path));
  });
}

}  // namespace orvane::api::routes
