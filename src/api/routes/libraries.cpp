#include "organizer/libraries.h"

#include "api/routes/body_fields.h"
#include "api/routes/routes.h"

namespace orvane::api::routes {

namespace org = orvane::organizer;

void register_libraries(Router& r, AppContext& ctx) {
  r.get("/api/libraries",
        [&ctx](Request&) { return Response::json(org::list_libraries(*ctx.db)); });

  r.post("/api/libraries", [&ctx](Request& req) {
    auto body = req.json_body();
    auto name = required_text_field(body, "name");
    bool is_default = optional_bool_field(body, "is_default").value_or(false);
    return Response::json(org::create_library(*ctx.db, name, is_default));
  });

  // The fixed paths come before "{library_id}" so they are never read as an id.
  r.post("/api/libraries/bulk-move", [&ctx](Request& req) {
    auto body = req.json_body();
    auto ids = required_int_list_field(body, "ids");
    auto target = required_int_field(body, "target_library_id");
    return Response::json(org::bulk_move_to_library(*ctx.db, ids, target).to_json());
  });

  r.post("/api/libraries/move/{media_id}", [&ctx](Request& req) {
    auto id = req.param_int("media_id");
    auto body = req.json_body();
    auto target = required_int_field(body, "target_library_id");
    return Response::json(org::move_to_library(*ctx.db, id, target));
  });

  r.put("/api/libraries/{library_id}", [&ctx](Request& req) {
    auto id = req.param_int("library_id");
    auto body = req.json_body();
    auto name = optional_text_field(body, "name");
    auto is_default = optional_bool_field(body, "is_default");
    return Response::json(org::update_library(*ctx.db, id, name, is_default));
  });

  r.del("/api/libraries/{library_id}", [&ctx](Request& req) {
    org::delete_library(*ctx.db, req.param_int("library_id"));
    return Response::json(ojson{{"deleted", true}});
  });
}

}  // namespace orvane::api::routes
