/*
 * Reports the state of cloud sync and its recent activity, both read-only.
 */
#include "cloud/cloud_sync.h"

#include "api/routes/routes.h"
#include "base/time.h"
#include "maintenance/housekeeping.h"

namespace orvane::api::routes {

namespace {
constexpr int64_t ACTIVITY_DEFAULT_LIMIT = 200;
}

void register_cloud_sync(Router& r, AppContext& ctx) {
  r.get("/api/cloud/sync/status", [&ctx](Request&) {
    // The current time is passed in from the monotonic clock, which changes to the system clock do
    // not move.
    return Response::json(cloud::sync_status(*ctx.db, monotonic_seconds()));
  });
  // A limit that is not an integer still gets 422 from query_int; a missing one becomes 200.
  r.get("/api/cloud/sync/activity", [&ctx](Request& req) {
    // Out-of-range limits are clamped by the listing, not refused.
    auto limit = req.query_int("limit").value_or(ACTIVITY_DEFAULT_LIMIT);
    return Response::json(maintenance::activity(*ctx.db, limit));
  });
}

}  // namespace orvane::api::routes
