#include "agent/pick_folder.h"
#include "api/routes/routes.h"

namespace orvane::api::routes {

// The native folder dialog as a polled job: a user may keep it open longer than a tunnelled
// request may last.
static void register_agent_picker(Router& r) {
  r.post("/api/agent/pick-folder", [](Request& req) {
    std::string title = req.query_param("title").value_or(agent::PICK_DEFAULT_TITLE);
    auto initial = req.query_param("initial");
    auto id = agent::start_pick_job(title, initial);
    if (!id) throw HttpError(409, "A folder dialog is already open on this Agent.");
    ojson out;
    out["job_id"] = *id;
    return Response::json(out);
  });
  r.get("/api/agent/pick-folder/{job_id}", [](Request& req) {
    auto job = agent::take_pick_job(req.param("job_id"));
    if (!job) throw HttpError(404, "Unknown pick-folder job");
    if (job->status == "error")
      throw HttpError(503, "Folder picker unavailable on this Agent: " + job->error.value_or(""));
    ojson out;
    out["status"] = job->status;
    out["cancelled"] = job->cancelled ? ojson(*job->cancelled) : ojson(nullptr);
    out["path"] = job->path ? ojson(*job->path) : ojson(nullptr);
    out["error"] = nullptr;
    return Response::json(out);
  });
}

void register_agent(Router& r, AppContext&) {
  register_agent_picker(r);
}

}  // namespace orvane::api::routes
