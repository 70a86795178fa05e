#include "api/routes/routes.h"
#include "organizer/listings.h"

namespace orvane::api::routes {

namespace org = orvane::organizer;

namespace {
bool is_month(const std::string& s) {
  if (s.size() != 7 || s[4] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6})
    if (s[i] < '0' || s[i] > '9') return false;
  int month = (s[5] - '0') * 10 + (s[6] - '0');
  return month >= 1 && month <= 12;
}
}  // namespace

void register_timeline(Router& r, AppContext& ctx) {
  r.get("/api/timeline", [&ctx](Request& req) {
    auto limit = req.query_int("limit").value_or(org::TIMELINE_DEFAULT_LIMIT);
    if (limit < 1 || limit > org::TIMELINE_MAX_LIMIT)
      throw HttpError(422,
                      "limit must be between 1 and " + std::to_string(org::TIMELINE_MAX_LIMIT));
    auto cursor = req.query_param("cursor");
    if (cursor && !cursor->empty() && !is_month(*cursor))
      throw HttpError(422, "cursor must be a month (YYYY-MM)");
    auto lib = org::library_filter(*ctx.db, req.query_param("library"));
    return Response::text(org::timeline_page_json(*ctx.db, cursor, static_cast<int>(limit), lib),
                          "application/json");
  });
  r.get("/api/timeline/all", [&ctx](Request& req) {
    auto lib = org::library_filter(*ctx.db, req.query_param("library"));
    return Response::streamed(org::timeline_all(ctx.db, lib));
  });
  r.get("/api/timeline/year-index", [&ctx](Request& req) {
    return Response::json(
        org::year_index(*ctx.db, org::library_filter(*ctx.db, req.query_param("library"))));
  });
  r.get("/api/timeline/year/{year}", [&ctx](Request& req) {
    auto year = req.param_int("year");
    if (year < 0 || year > 9999) throw HttpError(422, "year must be between 0 and 9999");
    auto lib = org::library_filter(*ctx.db, req.query_param("library"));
    return Response::streamed(org::year_items(ctx.db, year, lib));
  });
  r.get("/api/timeline/years", [&ctx](Request& req) {
    return Response::json(
        org::years_summary(*ctx.db, org::library_filter(*ctx.db, req.query_param("library"))));
  });
}

}  // namespace orvane::api::routes
