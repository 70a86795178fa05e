#include "organizer/collections.h"

#include "api/routes/body_fields.h"
#include "api/routes/routes.h"
#include "base/fs.h"

namespace orvane::api::routes {

namespace org = orvane::organizer;

void register_collections(Router& r, AppContext& ctx) {
  r.get("/api/collections",
        [&ctx](Request&) { return Response::json(org::list_collections(*ctx.db)); });

  r.post("/api/collections", [&ctx](Request& req) {
    auto body = req.json_body();
    auto name = required_text_field(body, "name");
    auto description = optional_text_field(body, "description");
    return Response::json(org::create_collection(*ctx.db, name, description));
  });

  // Before "{collection_id}", so the fixed word is never read as an id.
  r.get("/api/collections/by-media/{media_id}", [&ctx](Request& req) {
    return Response::json(org::collections_of_media(*ctx.db, req.param_int("media_id")));
  });

  r.get("/api/collections/{collection_id}", [&ctx](Request& req) {
    return Response::json(org::get_collection(*ctx.db, req.param_int("collection_id")));
  });

  r.put("/api/collections/{collection_id}", [&ctx](Request& req) {
    auto id = req.param_int("collection_id");
    auto body = req.json_body();
    org::CollectionUpdate u;
    u.name = optional_text_field(body, "name");
    u.description = optional_text_field(body, "description");
    u.cover_media_id = optional_int_field(body, "cover_media_id");
    u.is_shared = optional_bool_field(body, "is_shared");
    return Response::json(org::update_collection(*ctx.db, id, u));
  });

  r.del("/api/collections/{collection_id}", [&ctx](Request& req) {
    org::delete_collection(*ctx.db, req.param_int("collection_id"));
    return Response::json(ojson{{"deleted", true}});
  });

  r.post("/api/collections/{collection_id}/items", [&ctx](Request& req) {
    auto id = req.param_int("collection_id");
    auto ids = required_int_list_field(req.json_body(), "media_ids");
    return Response::json(org::add_collection_items(*ctx.db, id, ids));
  });

  r.del("/api/collections/{collection_id}/items", [&ctx](Request& req) {
    auto id = req.param_int("collection_id");
    auto ids = required_int_list_field(req.json_body(), "media_ids");
    return Response::json(org::remove_collection_items(*ctx.db, id, ids));
  });

  r.get("/api/collections/{collection_id}/media", [&ctx](Request& req) {
    auto id = req.param_int("collection_id");
    // The page reads one row beyond the limit to know whether another page follows.
    auto limit = req.query_int("limit", 1, INT32_MAX).value_or(org::COLLECTION_PAGE_DEFAULT);
    return Response::json(
        org::collection_media_page(*ctx.db, id, req.query_param("cursor"), limit));
  });

  r.post("/api/collections/{collection_id}/share", [&ctx](Request& req) {
    auto id = req.param_int("collection_id");
    auto owner = optional_text_field(req.json_body(), "owner");
    return Response::json(org::share_collection(*ctx.db, id, owner));
  });

  r.get("/api/collections/{collection_id}/share/download", [&ctx](Request& req) {
    auto file = org::collection_share_download(*ctx.db, req.param_int("collection_id"));
    return Response::send_file(file, "application/octet-stream", path_utf8(file.filename()));
  });

  r.post("/api/collections/{collection_id}/export", [&ctx](Request& req) {
    auto id = req.param_int("collection_id");
    auto target = required_text_field(req.json_body(), "target_path");
    return Response::json(org::start_collection_export(ctx.db, id, target));
  });

  r.get("/api/collections/{collection_id}/export/status", [](Request& req) {
    return Response::json(org::collection_export_status(req.param_int("collection_id")).to_json());
  });
}

}  // namespace orvane::api::routes
