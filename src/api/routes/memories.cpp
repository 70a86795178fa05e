#include "api/routes/routes.h"
#include "organizer/listings.h"

namespace orvane::api::routes {

namespace org = orvane::organizer;

void register_memories(Router& r, AppContext& ctx) {
  r.get("/api/memories", [&ctx](Request& req) {
    org::CalendarDate target = org::local_today();
    if (auto text = req.query_param("date")) {
      auto parsed = org::parse_iso_date(*text);
      // An unreadable date is the caller's fault, but the answer has always been a failure of
      // the request itself; the detail says what was wrong.
      if (!parsed) throw HttpError(500, "Invalid isoformat string: '" + *text + "'");
      target = *parsed;
    }
    auto lib = org::library_filter(*ctx.db, req.query_param("library"));
    return Response::text(org::memories_json(*ctx.db, target, lib), "application/json");
  });
}

}  // namespace orvane::api::routes
