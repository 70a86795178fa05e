/*
 * Exposes the cloud push settings, a combined status, and the start, cancel and wipe actions. The
 * push runs as one shared job: the start and cancel routes act on it and answer with its snapshot,
 * and a client follows it through the status route.
 */
#include <chrono>
#include <thread>

#include "api/routes/body_fields.h"
#include "api/routes/routes.h"
#include "cloud/auth.h"
#include "cloud/push_job.h"
#include "cloud/sync_state.h"
#include "cloud/uplink.h"

namespace orvane::api::routes {

namespace {

// Read afresh from the database, so the answer after a write shows what was stored, not what was
// sent.
ojson settings_json(db::Database& db) {
  auto s = cloud::read_settings(db);
  ojson out = ojson::object();
  out["mode"] = s.mode;
  out["library_ids"] = s.library_ids;
  out["auto_sync"] = cloud::is_enabled(db);
  return out;
}

bool signed_in() {
  try {
    return cloud::load_credentials().has_value();
  } catch (const std::exception&) {
    return false;  // a damaged file is no sign-in
  }
}

}  // namespace

void register_cloud(Router& r, AppContext& ctx) {
  r.get("/api/cloud/settings", [&ctx](Request&) { return Response::json(settings_json(*ctx.db)); });

  r.put("/api/cloud/settings", [&ctx](Request& req) {
    auto body = req.json_body();
    if (!body.is_object()) throw HttpError(422, "The body must be a JSON object");
    cloud::CloudSettings s;
    // A missing mode becomes "all" and missing library_ids an empty list, so a request with only
    // auto_sync resets both.
    s.mode = optional_text_field(body, "mode").value_or("all");
    if (s.mode != "all" && s.mode != "shared" && s.mode != "selected")
      throw HttpError(422, "Field mode must be one of all, shared, selected");
    s.library_ids = optional_int_list_field(body, "library_ids").value_or(std::vector<int64_t>{});
    // Unlike the other two, a missing auto_sync leaves the stored value alone. It is parsed before
    // the first write, so a field of the wrong type changes nothing.
    auto auto_sync = optional_bool_field(body, "auto_sync");
    cloud::write_settings(*ctx.db, s);
    if (auto_sync) cloud::set_enabled(*ctx.db, *auto_sync);
    return Response::json(settings_json(*ctx.db));
  });

  r.get("/api/cloud/status", [&ctx](Request&) {
    ojson out = ojson::object();
    out["signed_in"] = signed_in();
    out["settings"] = settings_json(*ctx.db);
    out["summary"] = cloud::summary(*ctx.db);
    out["job"] = cloud::push_job().snapshot().to_json();
    return Response::json(out);
  });

  r.post("/api/cloud/push", [&ctx](Request&) {
    cloud::start_push_job(*ctx.db);
    // So that the first state of the run shows in the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Response::json(cloud::push_job().snapshot().to_json());
  });

  r.post("/api/cloud/push/cancel", [](Request&) {
    {
      // The lock covers the cancel request alone and is released before the snapshot is taken. The
      // answer may still show the job running.
      std::lock_guard lock(cloud::cloud_job_lock());
      cloud::push_job().request_cancel();
    }
    return Response::json(cloud::push_job().snapshot().to_json());
  });

  r.post("/api/cloud/wipe", [&ctx](Request&) { return Response::json(cloud::wipe(*ctx.db)); });
}

}  // namespace orvane::api::routes
