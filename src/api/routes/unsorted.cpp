#include "organizer/unsorted.h"

#include "api/routes/body_fields.h"
#include "api/routes/routes.h"

namespace orvane::api::routes {

namespace org = orvane::organizer;

namespace {

std::string required_query(const Request& req, const char* name) {
  auto v = req.query_param(name);
  if (!v) throw HttpError(422, std::string("Query parameter required: ") + name);
  return *v;
}

std::optional<int> optional_small_int(const json& body, const char* key) {
  auto v = optional_int_field(body, key);
  if (!v) return std::nullopt;
  if (*v < INT32_MIN || *v > INT32_MAX)
    throw HttpError(422, std::string("Field ") + key + " is out of range");
  return static_cast<int>(*v);
}

org::MetadataEdit edit_from(const json& body, bool move_default) {
  org::MetadataEdit e;
  e.year = optional_small_int(body, "year");
  e.month = optional_small_int(body, "month");
  e.event_name = optional_text_field(body, "event_name");
  e.location = optional_text_field(body, "location");
  e.move = optional_bool_field(body, "move").value_or(move_default);
  e.write_exif = optional_bool_field(body, "write_exif").value_or(true);
  return e;
}

}  // namespace

void register_unsorted(Router& r, AppContext& ctx) {
  r.get("/api/unsorted", [&ctx](Request& req) {
    // Both only cut the answer; a negative count is a mistake of the caller's.
    auto limit = req.query_int("limit", 0, INT32_MAX).value_or(org::UNSORTED_DEFAULT_LIMIT);
    auto preview = req.query_int("preview", 0, INT32_MAX).value_or(org::UNSORTED_DEFAULT_PREVIEW);
    return Response::json(org::list_unsorted(*ctx.db, limit, preview, req.query_param("library")));
  });

  r.get("/api/unsorted/group", [&ctx](Request& req) {
    auto folder = required_query(req, "folder");
    auto bucket = required_query(req, "bucket");
    auto reason = required_query(req, "reason");
    return Response::json(
        org::unsorted_group(*ctx.db, folder, bucket, reason, req.query_param("library")));
  });

  r.get("/api/unsorted/summary", [&ctx](Request& req) {
    return Response::json(
        ojson{{"count", org::unsorted_count(*ctx.db, req.query_param("library"))}});
  });

  r.post("/api/media/{media_id}/metadata", [&ctx](Request& req) {
    auto id = req.param_int("media_id");
    auto edit = edit_from(req.json_body(), false);
    return Response::json(org::edit_item_metadata(*ctx.db, id, edit));
  });

  r.post("/api/metadata/batch", [&ctx](Request& req) {
    auto body = req.json_body();
    auto ids = required_int_list_field(body, "media_ids");
    auto edit = edit_from(body, true);
    return Response::json(org::batch_edit_metadata(*ctx.db, ids, edit));
  });
}

}  // namespace orvane::api::routes
