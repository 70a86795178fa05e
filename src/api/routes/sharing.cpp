#include "api/routes/body_fields.h"
#include "api/routes/routes.h"
#include "base/fs.h"
#include "sharing/share_generator.h"

namespace orvane::api::routes {

namespace sh = orvane::sharing;

void register_sharing(Router& r, AppContext& ctx) {
  r.post("/api/share/generate", [&ctx](Request& req) {
    auto body = req.json_body();
    auto library_id = required_int_field(body, "library_id");
    auto owner = optional_text_field(body, "owner");
    return Response::json(sh::generate_library_share(*ctx.db, library_id, owner).to_json());
  });

  r.get("/api/share/list", [&ctx](Request&) { return Response::json(sh::list_shares(*ctx.db)); });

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
    return Response::json(ojson{{"deleted", true}});
  });
}

}  // namespace orvane::api::routes
