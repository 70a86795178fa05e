#include "api/routes/routes.h"
#include "organizer/listings.h"

namespace orvane::api::routes {

namespace org = orvane::organizer;

void register_memories(Router& r, AppContext& ctx) {
  r.get("/api/memories", [&ctx](Request& req) {
    org::CalendarDate target = org::local_today();
    if (auto text = req.query_param("date")) {
      auto parsed = org::parse_iso_date(*text);
      // An unreadable date is the caller's fault: a refused request, not a failure of ours.
      if (!parsed) throw HttpError(422, "Invalid isoformat string: '" + *text + "'");
      target = *parsed;
    }
    auto lib = org::library_filter(*ctx.db, req.query_param("library"));
    return Response::text(org::memories_json(*ctx.db, target, lib), "application/json");
  });
}

}  // namespace orvane::api::routes
