#include "api/app.h"
#include "api/routes/routes.h"
#include "api/window_hooks.h"
#include "platform/pick_folder.h"

namespace orvane::api::routes {

// The native folder dialog as a polled job: a user may keep it open longer than a tunnelled
// request may last.
static void register_agent_picker(Router& r) {
  r.post("/api/agent/pick-folder", [](Request& req) {
    std::string title = req.query_param("title").value_or(platform::PICK_DEFAULT_TITLE);
    auto initial = req.query_param("initial");
    auto id = platform::start_pick_job(title, initial);
    if (!id) throw HttpError(409, "A folder dialog is already open on this Agent.");
    ojson out;
    out["job_id"] = *id;
    return Response::json(out);
  });
  r.get("/api/agent/pick-folder/{job_id}", [](Request& req) {
    auto job = platform::take_pick_job(req.param("job_id"));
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

// Other programs on this PC bring the window forward (a second launch) or quit the agent (the
// installer). A caller through the tunnel is refused even with a valid pairing token.
static void register_agent_control(Router& r) {
  r.post("/api/agent/show", [](Request& req) {
    if (!is_trusted_local_origin(req))
      throw HttpError(403, "Only programs on this PC can do this.");
    if (!api::request_show_window()) throw HttpError(409, "No agent window in this process.");
    return Response::json(ojson{{"ok", true}});
  });
  r.post("/api/agent/quit", [](Request& req) {
    if (!is_trusted_local_origin(req))
      throw HttpError(403, "Only programs on this PC can quit the agent.");
    if (!api::window_present()) throw HttpError(409, "No agent window to quit in this process.");
    // The process ends with the quit: it starts only once the caller has its answer.
    auto res = Response::json(ojson{{"ok", true}});
    res.after_sent = [] { api::request_quit(); };
    return res;
  });
}

void register_agent(Router& r, AppContext&) {
  register_agent_control(r);
  register_agent_picker(r);
}

}  // namespace orvane::api::routes
