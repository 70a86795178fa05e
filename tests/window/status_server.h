/*
 * Four JSON documents stand for the whole backend state: GET routes dump them and successful POSTs
 * edit them, so the window's next poll shows what a set-up call did. Request handlers run on the
 * server's threads while tests read and rewrite the same members, so both sides take `mu`. A POST
 * is recorded first, then answered from `failures` if its path is listed there, and only otherwise
 * changes state. The constructor registers the routes before it listens; the destructor lifts a
 * stall before it stops and joins.
 */
#pragma once
// A small local HTTP server answering the status and set-up endpoints the window calls, with the
// answers those endpoints give, over a real loopback socket. It records the set-up calls and can
// stall to play a backend that stopped answering.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace orvane::testing {

class StatusServer {
 public:
  struct Call {
    std::string path;
    // A discarded JSON value when the request body did not parse.
    json body;
  };

  StatusServer() {
    account = {{"connected", false}, {"email", nullptr}};
    device = {{"paired", false},
              {"paired_at", nullptr},
              {"device_name", nullptr},
              {"advertised_pair_token", false}};
    tunnel = {{"linked", false},
              {"provisioned", false},
              {"hostname", nullptr},
              {"running", false},
              {"last_error", nullptr}};
    sync = {{"enabled", true},     {"state", "signed_out"},    {"last_synced_at", nullptr},
            {"summary", ""},       {"needs_attention", false}, {"progress", nullptr},
            {"progress_text", ""}, {"current_text", ""},       {"last_error", nullptr}};
    // The handler keeps a pointer to the member, not a copy, so a document a test assigns later is
    // what the next poll gets.
    auto get = [this](const char* path, json StatusServer::*member) {
      svr_.Get(path, [this, member](const httplib::Request&, httplib::Response& res) {
        // Stalls before taking the lock, so a test can still use `mu` while requests hang.
        stall_point();
        std::lock_guard l(mu);
        res.set_content((this->*member).dump(), "application/json");
      });
    };
    get("/api/account/status", &StatusServer::account);
    get("/api/identity/device/status", &StatusServer::device);
    get("/api/cloud/tunnel/status", &StatusServer::tunnel);
    get("/api/cloud/sync/status", &StatusServer::sync);
    svr_.Post(R"(/api/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      stall_point();
      std::lock_guard l(mu);
      json body = json::parse(req.body, nullptr, false);
      calls.push_back({req.path, body});
      auto fail = failures.find(req.path);
      // Returns before any state changes, so a retry after the failure is cleared starts from the
      // same state.
      if (fail != failures.end()) {
        res.status = fail->second.first;
        res.set_content(fail->second.second, "application/json");
        return;
      }
      if (req.path == "/api/account/connect") {
        res.set_content(
            json{{"auth_url", "http://127.0.0.1:" + std::to_string(port_) + "/authorize?state=abc"},
                 {"state", "abc"}}
                .dump(),
            "application/json");
      } else if (req.path == "/api/identity/device/link") {
        device["paired"] = true;
        device["paired_at"] = "2026-12-21T07:00:00+00:00";
        device["device_name"] = body.value("device_name", "");
        tunnel["linked"] = true;
        res.set_content(json{{"ok", true}, {"device_name", device["device_name"]}}.dump(),
                        "application/json");
      } else if (req.path == "/api/cloud/tunnel/provision") {
        tunnel["provisioned"] = true;
        tunnel["hostname"] = "pc-1234.tunnel.example";
        tunnel["running"] = true;
        res.set_content(tunnel.dump(), "application/json");
      } else if (req.path == "/api/pair/token") {
        device["advertised_pair_token"] = true;
        res.set_content(json{{"id", 1}, {"token", "secret-token"}, {"label", "Nimbrel"}}.dump(),
                        "application/json");
      } else {
        res.status = 404;
        res.set_content(R"({"detail":"Not Found"})", "application/json");
      }
    });
    // What the browser reaches when the sign-in finishes.
    svr_.Get("/authorize", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard l(mu);
      account["connected"] = true;
      res.set_content("signed in", "text/plain");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    // Waits at most about a second (500 × 2 ms) for the accept loop, so callers normally meet a
    // running server.
    for (int i = 0; i < 500 && !svr_.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~StatusServer() {
    // Handlers waiting in stall_point() would otherwise hold up the join for as long as 20 s.
    stalled = false;
    svr_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Takes `mu` itself, and the mutex is not recursive: never call this with the lock held.
  std::vector<std::string> call_paths() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.path);
    return out;
  }

  // Guards the four documents, `calls` and `failures`.
  std::mutex mu;
  json account, device, tunnel, sync;
  std::vector<Call> calls;
  // Request path → HTTP status and raw JSON body of the answer.
  std::map<std::string, std::pair<int, std::string>> failures;
  // While set, every request waits (at most 20 s) before it is answered.
  std::atomic<bool> stalled{false};
  // Only grows; above zero means a request has really entered the stall.
  std::atomic<int> stalled_requests{0};

 private:
  void stall_point() {
    if (!stalled) return;
    ++stalled_requests;
    double end = monotonic_seconds() + 20;
    while (stalled && monotonic_seconds() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace orvane::testing
