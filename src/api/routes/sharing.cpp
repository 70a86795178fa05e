#include "api/routes/body_fields.h"
#include "api/routes/routes.h"
#include "base/fs.h"
#include "sharing/share_generator.h"
#include "sharing/share_publish.h"

namespace orvane::api::routes {

namespace sh = orvane::sharing;

namespace {

std::string checked_scope_type(const std::optional<std::string>& v) {
  if (!v) throw HttpError(422, "Field required: scope_type (text)");
  if (!sh::is_scope_type(*v))
    throw HttpError(422, "scope_type must be \"library\" or \"collection\"");
  return *v;
}

}  // namespace

void register_sharing(Router& r, AppContext& ctx) {
  r.post("/api/share/generate", [&ctx](Request& req) {
    auto body = req.json_body();
    auto library_id = required_int_field(body, "library_id");
    auto owner = optional_text_field(body, "owner");
    return Response::json(sh::generate_library_share(*ctx.db, library_id, owner).to_json());
  });

  r.get("/api/share/list", [&ctx](Request&) { return Response::json(sh::list_shares(*ctx.db)); });

  r.get("/api/share/readiness", [&ctx](Request& req) {
    auto type = checked_scope_type(req.query_param("scope_type"));
    auto key = req.query_param("scope_key");
    if (!key) throw HttpError(422, "Query parameter required: scope_key");
    auto ready = sh::readiness(*ctx.db, type, *key);
    if (!ready.found) throw sh::ShareNotFound("Not found");
    return Response::json(ready.to_json());
  });

  r.post("/api/share/prepare", [&ctx](Request& req) {
    auto body = req.json_body();
    auto type = checked_scope_type(optional_text_field(body, "scope_type"));
    auto key = required_text_field(body, "scope_key");
    return Response::json(sh::prepare_share(*ctx.db, type, key));
  });

  // A file name may arrive with "/" in it ("../x" once decoded); it is taken whole so that the
  // name check, not the router, refuses it. Fixed GET paths below /api/share/ go above this one.
  r.get("/api/share/{rest:path}", [&ctx](Request& req) {
    const std::string& rest = req.param("rest");
    const std::string suffix = "/download";
    if (!rest.ends_with(suffix) || rest.size() == suffix.size())
      return Response::error(404, "Not Found");
    auto file = sh::share_file(*ctx.db, rest.substr(0, rest.size() - suffix.size()));
    return Response::send_file(file, "application/x-sqlite3", path_utf8(file.filename()));
  });

  r.del("/api/share/{filename:path}", [&ctx](Request& req) {
    sh::delete_share_file(*ctx.db, req.param("filename"));
    sh::withdraw_cloud_copy(*ctx.db, req.param("filename"));
    return Response::json(ojson{{"deleted", true}});
  });
}

}  // namespace orvane::api::routes
