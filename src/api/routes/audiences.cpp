/*
 * Lists the signed-in user's conversations and reads or replaces the audience of a library or
 * collection. Only the listing needs cloud credentials; the other two routes work on the local
 * database through the sharing functions.
 */
#include "sharing/audiences.h"

#include "api/routes/body_fields.h"
#include "api/routes/routes.h"
#include "cloud/auth.h"
#include "cloud/messaging.h"

namespace orvane::api::routes {

namespace {

// The reference comes from the request's own path parameters, so it must not outlive the request.
const std::string& subject_type_param(const Request& req) {
  const std::string& t = req.param("subject_type");
  if (!sharing::is_subject_type(t))
    throw HttpError(422, "subject_type must be \"library\" or \"collection\"");
  return t;
}

// A missing or null field gives an empty list, just as [] does; one item that is not text refuses
// the whole list.
std::vector<std::string> conversation_ids_field(const json& body) {
  std::vector<std::string> out;
  const json* v = field(body, "conversation_ids");
  if (!v) return out;
  auto bad = [] { return HttpError(422, "Field conversation_ids must be a list of text"); };
  if (!v->is_array()) throw bad();
  for (const auto& item : *v) {
    if (!item.is_string()) throw bad();
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

void register_audiences(Router& r, AppContext& ctx) {
  r.get("/api/audiences/conversations", [](Request&) {
    std::optional<cloud::Credentials> creds;
    try {
      creds = cloud::load_credentials();
    } catch (const std::exception&) {
      creds.reset();  // an unreadable sign-in is no sign-in
    }
    if (!creds) throw HttpError(401, "Not signed in");
    try {
      // Refreshing comes before the listing, which uses the same credentials; a refused refresh is
      // a 401, like having none.
      cloud::refresh_if_needed(*creds);
    } catch (const cloud::TessalyAuthError& e) {
      throw HttpError(401, std::string("Session expired: ") + e.what());
    }
    cloud::ConversationList list;
    try {
      list = cloud::group_conversations(cloud::list_conversations(*creds), creds->sub);
    } catch (const cloud::MessagingError& e) {
      // A messaging failure is still answered with 200: the list is emptied and the error text
      // travels inside it.
      list = {};
      list.error = e.what();
    }
    return Response::json(list.to_json());
  });

  r.get("/api/audiences/{subject_type}/{subject_id}", [&ctx](Request& req) {
    const auto& type = subject_type_param(req);
    auto id = req.param_int("subject_id");
    return Response::json(sharing::read_audience(*ctx.db, type, id).to_json());
  });

  r.put("/api/audiences/{subject_type}/{subject_id}", [&ctx](Request& req) {
    const auto& type = subject_type_param(req);
    auto id = req.param_int("subject_id");
    auto ids = conversation_ids_field(req.json_body());
    return Response::json(sharing::set_audience(*ctx.db, type, id, ids).to_json());
  });
}

}  // namespace orvane::api::routes
