/*
 * Previews, starts, follows and cancels a restore from the cloud. The restore is one shared job;
 * start, status and cancel answer in the same form, so a client can read them alike.
 */
#include <chrono>
#include <thread>

#include "api/routes/routes.h"
#include "cloud/restore.h"

namespace orvane::api::routes {

namespace {
// The flag is true when no local media is counted, and it is counted again for each answer.
ojson restore_answer(db::Database& db) {
  return cloud::restore_job().to_json(cloud::local_media_count(db) == 0);
}
}  // namespace

void register_cloud_restore(Router& r, AppContext& ctx) {
  r.get("/api/cloud/restore/preview",
        [&ctx](Request&) { return Response::json(cloud::preview(*ctx.db)); });

  r.get("/api/cloud/restore/status",
        [&ctx](Request&) { return Response::json(restore_answer(*ctx.db)); });

  r.post("/api/cloud/restore", [&ctx](Request&) {
    cloud::start_restore(ctx.db);
    // The first state shows in the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Response::json(restore_answer(*ctx.db));
  });

  r.post("/api/cloud/restore/cancel", [&ctx](Request&) {
    cloud::cancel_restore();
    return Response::json(restore_answer(*ctx.db));
  });
}

}  // namespace orvane::api::routes
