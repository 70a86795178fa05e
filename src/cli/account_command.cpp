// `orvane connect` and `orvane whoami`: the sign-in from a terminal, with a listener of its own
// for the browser's return.
#include <httplib.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/fs.h"
#include "cli/command_group.h"
#include "cli/commands.h"
#include "cloud/auth.h"
#include "cloud/gateway.h"
#include "cloud/identity.h"
#include "platform/browser.h"
#include "platform/network.h"

namespace orvane::cli {

namespace {

// Seconds to wait for the browser's return, counted from when the listener is up.
constexpr int WAIT_S = 180;

// An empty field means the option was not given, and run_connect then uses the configured setting.
struct ConnectOptions {
  std::string identity_url;
  std::string gateway_url;
  std::string backend_url;
};

ConnectOptions& connect_options() {
  // Static because the parser keeps references to these strings and fills them after
  // add_account_command has returned.
  static ConnectOptions o;
  return o;
}

// What the first request to the redirect path carried. The flag any tells a request without
// parameters from no request at all.
struct Captured {
  std::optional<std::string> code, state, error, error_description;
  bool any = false;
};

// Stops the command; the console prints the message on standard error and exits 1.
[[noreturn]] void fail(const std::string& message) {
  throw OrvaneError(message);
}

const char* const SIGNED_IN_PAGE =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<title>Signed in to Tessaly</title>\n</head>\n"
    "<body style=\"font-family: system-ui, sans-serif; text-align: center; padding: 40px;\">\n"
    "<h1>Signed in to Tessaly</h1>\n<p>You can close this window and return to the terminal.</p>\n"
    "</body>\n</html>\n";

// Runs a short-lived HTTP server on its own thread while this one sleeps on cv. The handler fills
// got under mu, and the result comes back with any still false on timeout.
Captured wait_for_redirect() {
  const int port = cloud::REDIRECT_PORT;
  if (platform::tcp_port_accepts("127.0.0.1", port, 0.5))
    fail(
        "Port 8765 is in use. Stop `orvane serve` before running `orvane connect` (the OAuth "
        "redirect needs that port).");
  std::mutex mu;
  std::condition_variable cv;
  Captured got;
  httplib::Server svr;
  // One request at a time, as the browser sends them; no access log.
  svr.new_task_queue = [] { return new httplib::ThreadPool(1); };
  // With a single worker, a silent connection would hold up the real redirect, so a read without
  // data gives up after 5 seconds.
  svr.set_read_timeout(5, 0);
  svr.Get(cloud::REDIRECT_PATH, [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      // Only the first request counts, so a reload of the page cannot overwrite the captured
      // values.
      if (!got.any) {
        auto first = [&](const char* k) -> std::optional<std::string> {
          // Keeps an absent parameter apart from one that is present but empty.
          if (!req.has_param(k)) return std::nullopt;
          return req.get_param_value(k);
        };
        got.code = first("code");
        got.state = first("state");
        got.error = first("error");
        got.error_description = first("error_description");
        got.any = true;
      }
    }
    cv.notify_all();
    res.set_content(SIGNED_IN_PAGE, "text/html; charset=utf-8");
  });
  if (!svr.bind_to_port("127.0.0.1", port)) {
    // The second probe tells a port taken since the first check from any other reason for the bind
    // to fail.
    if (platform::tcp_port_accepts("127.0.0.1", port, 0.5))
      fail(
          "Port 8765 is in use. Stop `orvane serve` before running `orvane connect` (the OAuth "
          "redirect needs that port).");
    fail("Could not listen on 127.0.0.1:8765 for the sign-in redirect.");
  }
  // Binding was done on the calling thread so that its failure could be thrown from there; an
  // exception escaping this thread would end the process.
  std::thread serving([&] { svr.listen_after_bind(); });
  {
    std::unique_lock lock(mu);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(WAIT_S);
    // The flag is tested under the lock, so a notification cannot slip in between test and wait,
    // and a spurious wake-up just loops. Waiting in one-second steps may overrun the deadline by
    // about a second.
    while (!got.any && std::chrono::steady_clock::now() < deadline)
      cv.wait_for(lock, std::chrono::seconds(1));
  }
  // The browser's page is on its way before the listener goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // stop makes the serving loop return so that join can finish. Both must come before the return,
  // because the handler refers to mu, cv and got on this stack.
  svr.stop();
  serving.join();
  std::lock_guard lock(mu);
  return got;
}

void print_signed_in(const cloud::Credentials& c, const char* headline) {
  // Falls back from email to name to sub; only an absent value is skipped, not an empty one.
  std::string who = c.email.value_or(c.name.value_or(c.sub));
  std::cout << headline << who << "\n";
  std::cout << "  Gateway:     " << c.gateway_url << "\n";
  std::cout << "  Identity:    " << c.identity_url << "\n";
  std::cout << "  Credentials: " << path_utf8(cloud::credentials_path()) << "\n";
}

// Starts the flow, sends the user to the browser, waits for the redirect, checks it and only then
// exchanges the code and saves. Each failure throws through fail, so nothing is saved before the
// checks pass.
void run_connect() {
  auto& o = connect_options();
  std::string identity = o.identity_url.empty() ? cloud::identity_url_setting() : o.identity_url;
  std::string gateway = o.gateway_url.empty() ? cloud::gateway_url_setting() : o.gateway_url;
  std::optional<std::string> backend = cloud::backend_url_setting();
  if (!o.backend_url.empty()) backend = o.backend_url;
  // Built from the same constants the listener uses, so the browser comes back to the port and
  // path that wait_for_redirect serves.
  std::string redirect_uri =
      "http://127.0.0.1:" + std::to_string(cloud::REDIRECT_PORT) + cloud::REDIRECT_PATH;
  auto [url, flow] = cloud::start_flow(identity, gateway, backend, redirect_uri, std::nullopt);
  std::cout << "Opening browser to sign in: " << url << "\n";
  std::cout << "Listening for redirect on " << redirect_uri << " ..." << std::endl;
  // Not fatal: the address is already printed and the wait goes on, so the user can open it by
  // hand.
  if (!platform::open_url(url))
    std::cout << "No browser could be opened here; open the address above in a browser on this "
                 "PC."
              << std::endl;
  auto got = wait_for_redirect();
  if (!got.any) fail("Timed out waiting for the sign-in redirect.");
  // Tested first so that the user sees the provider's reason rather than a complaint about a
  // missing code.
  if (got.error)
    fail("OAuth error: " + *got.error + " \xE2\x80\x94 " + got.error_description.value_or(""));
  // The state ties the redirect to the flow started above, so this must stay ahead of the code
  // exchange. A missing state is compared as empty text.
  if (got.state.value_or("") != flow.state)
    fail("State mismatch \xE2\x80\x94 aborting (possible CSRF).");
  if (!got.code || got.code->empty()) fail("No authorization code received.");
  cloud::Credentials creds;
  try {
    creds = cloud::complete_flow(*got.code, flow);
    // Inside the same try, so a failure to write the credentials is also reported as a failed
    // sign-in.
    cloud::save_credentials(creds);
  } catch (const std::exception& e) {
    fail(std::string("Sign-in failed: ") + e.what());
  }
  print_signed_in(creds, "\xE2\x9C\x93 Signed in as ");
}

std::string gigabytes(double bytes) {
  char buf[48];
  // Binary units: 1610612736 bytes prints as "1.50".
  std::snprintf(buf, sizeof buf, "%.2f", bytes / (1024.0 * 1024.0 * 1024.0));
  return buf;
}

// A whole number from one of `keys` of `obj`, the first that holds one.
std::optional<double> number_at(const json& obj, std::initializer_list<const char*> keys) {
  // Lets callers pass any JSON value, such as a plan that is a string or null, and get "absent"
  // back.
  if (!obj.is_object()) return std::nullopt;
  for (const char* k : keys) {
    auto it = obj.find(k);
    // A key holding null or text is passed over for the next one, while a number 0 ends the
    // search.
    if (it != obj.end() && it->is_number()) return it->get<double>();
  }
  return std::nullopt;
}

// Reads two answer shapes: a nested one with plan, entitlements and usage objects, and a flat one
// with quotaBytes and usedBytes. Whatever is missing falls back to "?" or 0.
void print_usage(const json& u) {
  // A named object because plan and ent may refer to it for the rest of the function. The contains
  // tests are needed since operator[] on a const json must not be given a missing key.
  const json none = json::object();
  const json& plan = u.contains("plan") ? u["plan"] : none;
  std::string plan_name = "?";
  if (plan.is_string() && !plan.get<std::string>().empty()) {
    plan_name = plan.get<std::string>();  // the older flat answer names the plan only
  } else if (plan.is_object()) {
    // The display name wins over the slug; an empty or non-text value is skipped.
    for (const char* k : {"display_name", "slug"})
      if (plan.contains(k) && plan[k].is_string() && !plan[k].get<std::string>().empty()) {
        plan_name = plan[k].get<std::string>();
        break;
      }
  }
  const json& ent = u.contains("entitlements") ? u["entitlements"] : none;
  // The nested entitlement keys are tried in order, then the flat quotaBytes, then 0.
  double quota = number_at(ent, {"orvane_storage_bytes", "storage_default_bytes"})
                     .value_or(number_at(u, {"quotaBytes"}).value_or(0));
  double used = number_at(u.contains("usage") ? u["usage"] : none, {"used_bytes"})
                    .value_or(number_at(u, {"usedBytes"}).value_or(0));
  constexpr double UNLIMITED = 1125899906842624.0;  // 2^50 bytes
  // 5368709120 bytes prints as "5.00 GB", while 2^50 or more prints as "unlimited".
  std::string quota_text = quota >= UNLIMITED ? "unlimited" : gigabytes(quota) + " GB";
  std::cout << "Plan:         " << plan_name << "\n";
  std::cout << "Usage:        " << gigabytes(used) << " GB / " << quota_text << "\n";
  // The line is left out when no limit is found; 26214400 bytes prints as "25.0".
  if (auto limit = cloud::max_file_bytes_from_usage(u)) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(*limit) / (1024.0 * 1024.0));
    std::cout << "Max file:     " << buf << " MB / file\n";
  }
}

int run_whoami() {
  std::optional<cloud::Credentials> c;
  try {
    c = cloud::load_credentials();
  } catch (const std::exception& e) {
    fail(e.what());
  }
  if (!c) {
    // Tells a lapsed sign-in from none at all, so that the user learns when it ended.
    if (auto expired = cloud::signin_expired_info())
      fail("Not signed in: the sign-in expired at " + (*expired)["at"].get<std::string>() +
           ". Run `orvane connect` to sign in again.");
    fail(cloud::NOT_SIGNED_IN_MESSAGE);
  }
  try {
    // Done before the usage call, which uses the same credentials. Only the auth error becomes a
    // message here; other exceptions pass on to the caller.
    cloud::refresh_if_needed(*c);
  } catch (const cloud::TessalyAuthError& e) {
    fail(e.what());
  }
  std::cout << "Signed in as: " << c->email.value_or(c->name.value_or(c->sub)) << "\n";
  std::cout << "Gateway:      " << c->gateway_url << "\n";
  // The flush puts these lines out before any error text on standard error.
  std::cout << "Identity:     " << c->identity_url << std::endl;
  json u;
  try {
    u = cloud::usage(*c);
  } catch (const cloud::GatewayError& e) {
    std::cerr << "\nGateway call failed: " << e.what() << std::endl;
    // Returns instead of throwing, as the identity lines above are already a useful answer.
    return EXIT_FAILED;
  }
  print_usage(u);
  std::cout.flush();
  return EXIT_OK;
}

}  // namespace

// Only registers the subcommands and pairs each with its action; nothing runs until the caller
// invokes the stored function.
void add_account_command(CLI::App& app, CommandList& commands) {
  auto& o = connect_options();
  auto* connect = app.add_subcommand("connect", "Sign this PC in to Tessaly through the browser");
  connect->add_option("--identity-url", o.identity_url, "Identity service base URL");
  connect->add_option("--gateway-url", o.gateway_url, "Media gateway base URL");
  connect->add_option("--backend-url", o.backend_url,
                      "Base URL for the token and later identity calls");
  commands.push_back({connect, [] {
                        // run_connect reports failure by throwing, so reaching the next line means
                        // success.
                        run_connect();
                        return EXIT_OK;
                      }});
  auto* whoami = app.add_subcommand("whoami", "Show who this PC is signed in as");
  commands.push_back({whoami, [] { return run_whoami(); }});
}

}  // namespace orvane::cli
