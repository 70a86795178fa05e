#include "maintenance/duplicates.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include "api/routes/routes.h"
#include "base/fs.h"

namespace orvane::api::routes {

namespace {

namespace stdfs = std::filesystem;
namespace dup = orvane::maintenance;

dup::ScanPtr find_scan(const Request& req) {
  auto scan = dup::get_scan(req.param("scan_id"));
  if (!scan) throw HttpError(404, dup::SCAN_GONE_MESSAGE);
  return scan;
}

void require_ready(const dup::Scan& scan) {
  if (dup::snapshot(scan).status != "ready") throw HttpError(409, dup::SCAN_NOT_READY_MESSAGE);
}

// "~" and "~/..." name the user's home folder, as in a shell.
stdfs::path expand_home(const std::string& sent) {
  if (sent == "~") return home_dir();
  if (sent.size() >= 2 && sent[0] == '~' && (sent[1] == '/' || sent[1] == '\\'))
    return home_dir() / sent.substr(2);
  return stdfs::path(sent);
}

ojson optional_text(const std::optional<std::string>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

}  // namespace

void register_duplicates(Router& r, AppContext& ctx) {
  auto db = ctx.db;

  r.post("/api/duplicates/scan", [db](Request& req) {
    json body = req.json_body();
    if (!body.contains("path") || !body["path"].is_string())
      throw HttpError(422, "path is required and must be text");
    const std::string sent = body["path"].get<std::string>();
    stdfs::path folder = expand_home(sent);
    std::error_code ec;
    if (sent.empty() || !stdfs::is_directory(folder, ec))
      throw HttpError(400, "Not a folder: " + sent);
    stdfs::path root = resolve_path(folder);
    if (dup::inside_archive(*db, root)) throw HttpError(400, dup::INSIDE_ARCHIVE_MESSAGE);
    auto scan = dup::scan_folder(db, root);
    ojson out = ojson::object();
    out["scan_id"] = scan->id;
    return Response::json(out);
  });

  r.get("/api/duplicates/scans/{scan_id}", [db](Request& req) {
    auto scan = find_scan(req);
    auto snap = dup::snapshot(*scan);
    ojson out = ojson::object();
    out["id"] = scan->id;
    out["root"] = scan->root;
    out["kind"] = scan->kind;
    out["status"] = snap.status;
    out["done"] = snap.done;
    out["total"] = snap.total;
    out["error"] = optional_text(snap.error);
    out["removal"] = snap.removal ? snap.removal->to_json() : ojson(nullptr);
    out["removal_blocked"] = optional_text(dup::removal_blocked(scan->root));
    if (snap.status == "ready") {
      auto analysis = dup::analyse(*db, *scan);
      out["summary"] = analysis.summary_json();
      out["groups"] = analysis.groups.size();
    }
    return Response::json(out);
  });

  r.get("/api/duplicates/scans/{scan_id}/groups", [db](Request& req) {
    auto scan = find_scan(req);
    require_ready(*scan);
    // The page size is held in its range; a negative offset is refused.
    int64_t offset = req.query_int("offset", 0).value_or(0);
    int64_t limit = std::clamp<int64_t>(req.query_int("limit").value_or(100), 1, 500);
    auto analysis = dup::analyse(*db, *scan);
    const auto total = static_cast<int64_t>(analysis.groups.size());
    ojson page = ojson::array();
    // Counted from the offset, so that no offset near the largest integer can overflow.
    for (int64_t i = offset; i < total && i - offset < limit; ++i)
      page.push_back(analysis.groups[i].to_json());
    ojson out = ojson::object();
    out["total"] = total;
    out["offset"] = offset;
    out["groups"] = std::move(page);
    return Response::json(out);
  });

  r.post("/api/duplicates/scans/{scan_id}/remove", [db](Request& req) {
    auto scan = find_scan(req);
    require_ready(*scan);
    json body = req.json_body();
    if (!body.contains("choice") || !body["choice"].is_string())
      throw HttpError(422, "choice is required and must be text");
    dup::KeepOverrides keep;
    if (body.contains("keep") && !body["keep"].is_null()) {
      if (!body["keep"].is_object()) throw HttpError(422, "keep must map fingerprints to paths");
      for (auto it = body["keep"].begin(); it != body["keep"].end(); ++it) {
        if (!it.value().is_string()) throw HttpError(422, "keep must map fingerprints to paths");
        keep[it.key()] = it.value().get<std::string>();
      }
    }
    dup::start_removal(db, scan, body["choice"].get<std::string>(), keep);
    ojson out = ojson::object();
    out["ok"] = true;
    return Response::json(out);
  });
}

}  // namespace orvane::api::routes
