#include "cloud/cloud_sync.h"

#include "api/routes/routes.h"
#include "base/time.h"

namespace orvane::api::routes {

void register_cloud_sync(Router& r, AppContext& ctx) {
  r.get("/api/cloud/sync/status", [&ctx](Request&) {
    return Response::json(cloud::sync_status(*ctx.db, monotonic_seconds()));
  });
  r.get("/api/cloud/sync/activity", [&ctx](Request& req) {
    auto limit = req.query_int("limit").value_or(cloud::ACTIVITY_DEFAULT_LIMIT);
    return Response::json(cloud::sync_activity(*ctx.db, limit));
  });
}

}  // namespace orvane::api::routes
