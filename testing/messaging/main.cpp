// Stand-in of the maker's messaging service: the token exchange for the signed-in user and the
// list of that user's conversations.
//
//   orvane-standin-messaging [--port N] [--port-file PATH] [--identity-url URL]
//
// With --identity-url the exchange checks the user's access token against that identity
// service's /userinfo (its `sub` must be the `account_id` sent); without it any bearer passes.
//
// Settings (POST /_standin/config, JSON):
//   expires_in          lifetime of messaging tokens (default 3600)
//   token_member        "access_token" (default) or "token": the member the token comes in
//   omit_token          the exchange answer carries no token
//   list_shape          "list" (default: a bare array), "conversations" or "items"
//   conversations       the conversations every user sees (a default set otherwise)
#include <iostream>
#include <map>

#include "../common/standin.h"

using standin::json;

namespace {

struct Session {
  std::string account_id;
  double expires = 0;
};
std::map<std::string, Session> g_sessions;

json default_conversations() {
  return json::array(
      {{{"id", "conv-direct-1"},
        {"type", "direct"},
        {"name", nullptr},
        {"participants",
         {{{"account_id", "user-ada"}, {"display_name", "Ada Lovelace"}, {"avatar_url", nullptr}},
          {{"account_id", "user-bob"}, {"display_name", "Bob"}, {"avatar_url", nullptr}}}}},
       {{"id", "conv-group-1"},
        {"type", "group"},
        {"name", "Family"},
        {"participants",
         {{{"account_id", "user-ada"}, {"display_name", "Ada Lovelace"}},
          {{"id", "user-cy"}, {"name", "Cy"}},
          {{"account_id", "user-di"}, {"display_name", "Di"}}}}},
       {{"id", "conv-event-1"},
        {"type", "event"},
        {"name", "Summer trip"},
        {"participants", {{{"account_id", "user-ada"}, {"display_name", "Ada Lovelace"}}}}}});
}

}  // namespace

int main(int argc, char** argv) {
  standin::CommonOptions opts;
  if (!standin::parse_common(argc, argv, opts)) return 2;
  std::string identity_url;
  for (size_t i = 0; i < opts.rest.size(); ++i) {
    if (opts.rest[i] == "--identity-url" && i + 1 < opts.rest.size()) {
      identity_url = opts.rest[++i];
    } else {
      std::cerr << "unknown option " << opts.rest[i] << "\n";
      return 2;
    }
  }
  standin::Server server("orvane-standin-messaging");
  server.set_config_defaults({{"expires_in", 3600},
                              {"token_member", "access_token"},
                              {"list_shape", "list"},
                              {"conversations", default_conversations()}});
  standin::stop_on_signals(server);

  server.post(
      "/api/v1/auth/token-exchange", [&](const httplib::Request& req, httplib::Response& res) {
        auto cfg = server.config();
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
          return standin::send_json(res, 415, {{"detail", "JSON body expected"}});
        std::string user_token = standin::bearer_of(req);
        if (user_token.empty())
          return standin::send_json(res, 401, {{"detail", "bearer token required"}});
        auto body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("account_id") || !body["account_id"].is_string() ||
            !body.contains("email") || !body["email"].is_string() ||
            body["email"].get<std::string>().empty())
          return standin::send_json(res, 422, {{"detail", "account_id and email required"}});
        std::string account = body["account_id"].get<std::string>();
        if (!identity_url.empty()) {
          httplib::Client id(identity_url);
          id.set_connection_timeout(5, 0);
          id.set_read_timeout(5, 0);
          auto r = id.Get("/userinfo", {{"Authorization", "Bearer " + user_token}});
          if (!r || r->status != 200)
            return standin::send_json(res, 401, {{"detail", "identity token refused"}});
          auto info = json::parse(r->body, nullptr, false);
          if (!info.is_object() || info.value("sub", std::string()) != account)
            return standin::send_json(res, 403, {{"detail", "account_id mismatch"}});
        }
        if (cfg.value("omit_token", false))
          return standin::send_json(res, 200, {{"expires_in", 3600}});
        std::string token = "mt-" + standin::random_token(24);
        int64_t ttl = cfg.value("expires_in", 3600);
        {
          std::lock_guard lock(server.mutex());
          g_sessions[token] = {account, standin::now_seconds() + static_cast<double>(ttl)};
        }
        json out = {{cfg.value("token_member", std::string("access_token")), token},
                    {"expires_in", ttl}};
        standin::send_json(res, 200, out);
      });

  server.get("/api/v1/conversations", [&](const httplib::Request& req, httplib::Response& res) {
    auto cfg = server.config();
    {
      std::lock_guard lock(server.mutex());
      auto it = g_sessions.find(standin::bearer_of(req));
      if (it == g_sessions.end() || it->second.expires <= standin::now_seconds())
        return standin::send_json(res, 401, {{"detail", "messaging token not valid"}});
    }
    json list = cfg.value("conversations", json::array());
    std::string shape = cfg.value("list_shape", std::string("list"));
    if (shape == "conversations") return standin::send_json(res, 200, {{"conversations", list}});
    if (shape == "items") return standin::send_json(res, 200, {{"items", list}});
    standin::send_json(res, 200, list);
  });

  server.set_state_reporter([] { return json{{"sessions", g_sessions.size()}}; });
  return server.run(opts.port, opts.port_file);
}
