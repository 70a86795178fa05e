#include "api/routes/routes.h"
#include "organizer/listings.h"

namespace orvane::api::routes {

namespace org = orvane::organizer;

void register_trash(Router& r, AppContext& ctx) {
  r.get("/api/trash", [&ctx](Request& req) {
    auto limit = req.query_int("limit", 0, INT32_MAX).value_or(org::TRASH_DEFAULT_LIMIT);
    auto lib = org::library_filter(*ctx.db, req.query_param("library"));
    return Response::text(org::trash_json(*ctx.db, limit, lib), "application/json");
  });
  r.get("/api/trash/summary", [&ctx](Request& req) {
    return Response::json(
        org::trash_summary(*ctx.db, org::library_filter(*ctx.db, req.query_param("library"))));
  });
}

}  // namespace orvane::api::routes
