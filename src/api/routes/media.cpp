#include <chrono>
#include <vector>

#include "api/routes/body_fields.h"
#include "api/routes/routes.h"
#include "base/strings.h"
#include "base/time.h"
#include "organizer/media_items.h"
#include "organizer/trash_ops.h"
#include "platform/reveal.h"

namespace orvane::api::routes {

namespace org = orvane::organizer;
namespace stdfs = std::filesystem;

namespace {

bool query_bool(const Request& req, const std::string& name) {
  return req.query_bool(name).value_or(false);
}

std::vector<int64_t> body_ids(const Request& req) {
  auto body = req.json_body();
  auto it = body.find("ids");
  if (it == body.end() || !it->is_array()) throw HttpError(422, "ids must be a list of integers");
  std::vector<int64_t> ids;
  for (const auto& v : *it) {
    if (!is_int64(v)) throw HttpError(422, "ids must be a list of integers");
    ids.push_back(v.get<int64_t>());
  }
  return ids;
}

db::Row require_row(AppContext& ctx, int64_t id, bool include_deleted) {
  auto row = org::media_row(*ctx.db, id, include_deleted);
  if (!row) throw HttpError(404, "Media not found");
  return *row;
}

// Modification time in whole seconds, as the validators of file answers use it.
int64_t mtime_seconds(const stdfs::path& p) {
  std::error_code ec;
  auto t = stdfs::last_write_time(p, ec);
  if (ec) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(file_time_to_sys(t).time_since_epoch())
      .count();
}

}  // namespace

void register_media(Router& r, AppContext& ctx) {
  // The two fixed paths come before "{media_id}" so they are never read as an id.
  r.get("/api/media/needs-attention",
        [&ctx](Request&) { return Response::json(org::needs_attention(*ctx.db)); });
  r.get("/api/media/converted",
        [&ctx](Request&) { return Response::json(org::converted_items(*ctx.db)); });

  r.post("/api/media/bulk-delete", [&ctx](Request& req) {
    return Response::json(org::bulk_delete(*ctx.db, body_ids(req)).to_json());
  });
  r.post("/api/media/bulk-restore", [&ctx](Request& req) {
    return Response::json(org::bulk_restore(*ctx.db, body_ids(req)).to_json());
  });

  r.get("/api/media/{media_id}", [&ctx](Request& req) {
    return Response::json(
        require_row(ctx, req.param_int("media_id"), query_bool(req, "include_deleted")).to_json());
  });

  r.get("/api/media/{media_id}/thumb/{size}", [&ctx](Request& req) {
    auto id = req.param_int("media_id");
    const auto& size = req.param("size");
    if (size != "s" && size != "m" && size != "l") throw HttpError(400, "Size must be s, m, or l");
    auto row = require_row(ctx, id, query_bool(req, "include_deleted"));
    auto thumb = org::ensure_thumbnail(*ctx.db, row, size);
    if (!thumb.file) {
      auto res = Response::text(std::move(thumb.placeholder), "image/jpeg");
      res.set_header("Cache-Control", "no-store");
      return res;
    }
    std::string etag = "\"" + row.get("hash").as_text() + "-" + size + "-" +
                       std::to_string(mtime_seconds(*thumb.file)) + "\"";
    auto res = Response::send_file(*thumb.file, "image/jpeg", std::nullopt, etag);
    res.set_header("Cache-Control", "public, max-age=300, must-revalidate");
    return res;
  });

  r.get("/api/media/{media_id}/file", [&ctx](Request& req) {
    auto id = req.param_int("media_id");
    bool include_deleted = query_bool(req, "include_deleted");
    bool original = query_bool(req, "original");
    auto row = require_row(ctx, id, include_deleted);
    org::FileAnswer file = org::item_file(*ctx.db, row, original);
    std::error_code ec;
    auto size = stdfs::file_size(file.path, ec);
    std::string etag =
        "\"" + row.get("hash").as_text() + "-" + (file.viewing_copy ? "copy" : "file") + "-" +
        std::to_string(mtime_seconds(file.path)) + "-" + std::to_string(ec ? 0 : size) + "\"";
    return Response::send_file(file.path, file.content_type, file.download_name, etag);
  });

  r.get("/api/media/{media_id}/duplicates", [&ctx](Request& req) {
    return Response::json(org::duplicates_of(*ctx.db, req.param_int("media_id")));
  });

  r.post("/api/media/{media_id}/reveal", [&ctx](Request& req) {
    auto row = require_row(ctx, req.param_int("media_id"), false);
    auto which = req.query_param("which").value_or("original");
    if (which != "original" && which != "copy")
      throw HttpError(422, "which must be \"original\" or \"copy\"");
    auto target = org::present_file(*ctx.db, row, which == "copy");
    if (!target) throw HttpError(404, "The file isn't on this PC");
    if (!platform::reveal_in_file_manager(*target)) throw HttpError(501, "Only on Windows");
    return Response::json(ojson{{"opened", true}, {"path", target->string()}});
  });

  r.post("/api/media/{media_id}/restore", [&ctx](Request& req) {
    auto result = org::restore_item(*ctx.db, req.param_int("media_id"));
    return Response::json(result.to_json());
  });

  r.post("/api/media/{media_id}/rotate", [&ctx](Request& req) {
    auto id = req.param_int("media_id");
    auto rotation = json_int(req.json_body(), "rotation");
    return Response::json(ojson{{"rotation", org::rotate_item(*ctx.db, id, rotation)}});
  });

  r.del("/api/media/{media_id}", [&ctx](Request& req) {
    return Response::json(org::delete_item(*ctx.db, req.param_int("media_id")).to_json());
  });
}

}  // namespace orvane::api::routes
