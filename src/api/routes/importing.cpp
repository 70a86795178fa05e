#include "api/routes/routes.h"
#include "maintenance/duplicates.h"
#include "organizer/import/job.h"

namespace orvane::api::routes {

namespace {

std::string required_text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string())
    throw HttpError(422, std::string("Field required: ") + key + " (text)");
  return it->get<std::string>();
}

std::optional<std::string> optional_text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw HttpError(422, std::string("Field ") + key + " must be text");
  return it->get<std::string>();
}

bool optional_bool(const json& body, const char* key, bool fallback) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_boolean())
    throw HttpError(422, std::string("Field ") + key + " must be true or false");
  return it->get<bool>();
}

}  // namespace

void register_importing(Router& r, AppContext& ctx) {
  r.post("/api/import/validate-path", [](Request& req) {
    auto body = req.json_body();
    return Response::json(organizer::validate_import_path(required_text(body, "path")));
  });

  r.post("/api/import/browse", [](Request& req) {
    auto body = req.json_body();
    auto path = optional_text(body, "path");
    return Response::json(organizer::browse_folders(path));
  });

  r.post("/api/import/dry-run", [&ctx](Request& req) {
    auto body = req.json_body();
    auto source = required_text(body, "source_path");
    auto slug = optional_text(body, "library_slug");
    return Response::json(organizer::preview_import(*ctx.db, source, slug));
  });

  r.post("/api/import/start", [&ctx](Request& req) {
    auto body = req.json_body();
    organizer::ImportStartRequest start;
    start.source_path = required_text(body, "source_path");
    start.library_slug = optional_text(body, "library_slug");
    start.mode = optional_text(body, "mode").value_or("copy");
    start.label = optional_text(body, "label");
    start.skip_deleted = optional_bool(body, "skip_deleted", true);
    // The files an import reads feed the duplicate finder.
    start.source_files = maintenance::import_scan_sink;
    int64_t id = organizer::start_import(ctx.db, start);
    ojson j;
    j["ok"] = true;
    j["source_id"] = id;
    return Response::json(j);
  });

  r.get("/api/import/status",
        [](Request&) { return Response::json(organizer::import_progress().to_json()); });

  r.post("/api/import/cancel", [](Request&) {
    organizer::cancel_import();
    ojson j;
    j["ok"] = true;
    return Response::json(j);
  });
}

}  // namespace orvane::api::routes
