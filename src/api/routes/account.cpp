/*
 * Carries a sign-in from its start to its end over HTTP and answers for the account it leaves
 * behind. The connect route starts a flow, remembers it and answers with the address to open; the
 * redirect route takes that flow back by its state, exchanges the code and saves the credentials.
 * Device linking and the first pairing token come after the save, so their failure leaves the
 * sign-in standing. The redirect route reports its failures as HTML pages because a browser lands
 * there, while the other routes answer in JSON.
 */
#include "api/routes/routes.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "cloud/auth.h"
#include "cloud/device.h"
#include "cloud/gateway.h"
#include "cloud/identity.h"
#include "cloud/pairing.h"

namespace orvane::api::routes {

namespace {

// Works one input character at a time, so the "&" of an entity just added is not escaped again:
// "a<b" becomes "a&lt;b". Other bytes pass unchanged, which keeps UTF-8 sequences whole.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Callers pass plain text, never markup: the message may hold query text from the redirect, and it
// is escaped here.
Response error_page(const std::string& message) {
  std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Sign-in failed</title>\n</head>\n"
      "<body style=\"font-family: system-ui, -apple-system, 'Segoe UI', Roboto, sans-serif; "
      "text-align: center; padding: 40px;\">\n"
      "<h1>Sign-in failed</h1>\n<p>" +
      html_escape(message) + "</p>\n<p><a href=\"/\">Back to Orvane</a></p>\n</body>\n</html>\n";
  return Response::html(page, 400);
}

// The port of the address this request was sent to, as its Host header names it.
int request_port(const Request& req) {
  auto host = req.header("Host");
  if (!host) return cloud::REDIRECT_PORT;
  std::string h = trim(*host);
  auto colon = h.rfind(':');
  auto bracket = h.rfind(']');
  // In "[::1]" the last colon lies inside the brackets and starts no port; in "[::1]:8123" it
  // follows them and the port is 8123.
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
    return cloud::REDIRECT_PORT;
  auto digits = h.substr(colon + 1);
  // Digits only, five at most, so std::stoi can neither throw nor overflow.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return cloud::REDIRECT_PORT;
  return std::stoi(digits);
}

// After a sign-in: link the PC and hand out a first pairing token, each best effort.
void after_sign_in(AppContext& ctx) {
  // Two separate try blocks, so a failed link does not keep the pairing token from being minted.
  try {
    cloud::auto_link_if_needed(ctx.db.get());
  } catch (const std::exception& e) {
    log("auth", std::string("device link after sign-in skipped: ") + e.what());
  }
  try {
    if (ctx.db && ctx.db->connected()) {
      // One unrevoked pairing is enough to skip minting, so signing in again adds no further
      // token.
      auto active = ctx.db->fetchone("SELECT 1 FROM pairings WHERE revoked_at IS NULL LIMIT 1");
      if (!active) cloud::mint_token(*ctx.db, std::string(cloud::LABEL_FIRST_RUN));
    }
  } catch (const std::exception& e) {
    log("auth", std::string("first pair code not minted: ") + e.what());
  }
}

}  // namespace

void register_account(Router& r, AppContext& ctx) {
  cloud::install_usage_source();
  r.get("/api/account/status", [](Request&) { return Response::json(cloud::account_status()); });

  r.post("/api/account/connect", [](Request& req) {
    auto body = req.json_body();
    std::optional<std::string> redirect_to;
    if (body.contains("redirect_to") && !body["redirect_to"].is_null()) {
      if (!body["redirect_to"].is_string()) throw HttpError(422, "redirect_to must be text");
      redirect_to = body["redirect_to"].get<std::string>();
    }
    // The browser must come back to the port it is using now, and the path is the one the redirect
    // route below is registered under.
    std::string redirect_uri =
        "http://127.0.0.1:" + std::to_string(request_port(req)) + cloud::REDIRECT_PATH;
    auto [url, flow] = cloud::start_flow(
        cloud::identity_url_setting(), cloud::gateway_url_setting(), cloud::backend_url_setting(),
        redirect_uri, cloud::safe_redirect_to(redirect_to, req.header("Origin")));
    // The flow has to be remembered before its address is handed out, or the redirect would find
    // no flow for its state.
    cloud::remember_flow(flow);
    ojson out;
    out["auth_url"] = url;
    out["state"] = flow.state;
    return Response::json(out);
  });

  r.get(cloud::REDIRECT_PATH, [&ctx](Request& req) {
    if (auto error = req.query_param("error"))
      return error_page(*error + ": " + req.query_param("error_description").value_or(""));
    auto state = req.query_param("state");
    std::optional<cloud::PendingFlow> flow;
    if (state) flow = cloud::take_flow(*state);
    // A missing state and one that take_flow does not know end the same way, before any code is
    // exchanged.
    if (!flow)
      return error_page("State mismatch \xE2\x80\x94 please start sign-in again from Settings.");
    auto code = req.query_param("code");
    if (!code || code->empty()) return error_page("No authorization code received.");
    cloud::Credentials creds;
    try {
      creds = cloud::complete_flow(*code, *flow);
    } catch (const std::exception& e) {
      return error_page(std::string("Token exchange failed: ") + e.what());
    }
    cloud::save_credentials(creds);
    log("auth", "signed in as " + creds.email.value_or(creds.name.value_or(creds.sub)));
    after_sign_in(ctx);
    Response res;
    res.status = 302;
    res.content_type = "text/plain; charset=utf-8";
    // The target went through safe_redirect_to when the flow was started; without one the browser
    // goes to "/".
    res.set_header("Location", flow->redirect_to.value_or("/"));
    return res;
  });

  r.get("/api/account/credentials-path", [](Request&) {
    ojson out;
    out["path"] = path_utf8(cloud::credentials_path());
    return Response::json(out);
  });

  r.post("/api/account/disconnect", [](Request&) {
    bool removed = cloud::delete_credentials();
    if (removed) log("auth", "signed out on request");
    ojson out;
    out["ok"] = true;
    out["removed"] = removed;
    return Response::json(out);
  });
}

}  // namespace orvane::api::routes
