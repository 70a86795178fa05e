#pragma once
// Shared core of the local stand-ins for the maker's services: an HTTP server on a loopback port
// chosen at start, a record of every request it received, and switches that make the next
// matching answers fail on purpose. Test equipment: small, and honest to the interfaces.
//
// Control endpoints (never recorded):
//   GET    /_standin/requests   every request received so far, oldest first
//   DELETE /_standin/requests   forget them
//   POST   /_standin/faults     add a fault (JSON, see Fault)
//   DELETE /_standin/faults     remove every fault
//   POST   /_standin/config     service settings (JSON object, merged)
//   GET    /_standin/state      the service's state, for tests that check what it holds
#include <httplib.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace standin {

using json = nlohmann::json;

// A planned failure: once `nth` matching calls have been counted since it was added, the next
// `times` matching calls (0: all of them) get it.
//   method, path   what matches ("*" for any method; a path ending in "*" matches a prefix)
//   status         answer with this status and `body` instead of the real answer
//   malformed      answer 200 with a body that is not JSON
//   delay_ms       wait this long first (then answer normally, unless another switch is set)
//   stall          never answer: hold the connection until the client gives up or the server
//                  stops (at most 10 minutes)
//   retry_after    with `status`: send this Retry-After header (seconds) too
//   cut            close the connection without an answer; on a streamed upload only after
//                  `cut_after` bytes of its body have arrived
struct Fault {
  std::string method = "*";
  std::string path;
  int nth = 1;
  int times = 1;
  int status = 0;
  std::string body;
  bool malformed = false;
  int delay_ms = 0;
  bool stall = false;
  int retry_after = -1;
  bool cut = false;
  long long cut_after = 0;
  int seen = 0;
  int fired = 0;
};

Fault fault_from_json(const json& j);

class Server {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit Server(std::string name);
  ~Server();

  void get(const std::string& pattern, Handler h) { route("GET", pattern, std::move(h)); }
  void post(const std::string& pattern, Handler h) { route("POST", pattern, std::move(h)); }
  void patch(const std::string& pattern, Handler h) { route("PATCH", pattern, std::move(h)); }
  void del(const std::string& pattern, Handler h) { route("DELETE", pattern, std::move(h)); }
  void put(const std::string& pattern, Handler h) { route("PUT", pattern, std::move(h)); }
  // A route whose body the handler reads itself, in pieces (large uploads). Recorded without
  // its body.
  using StreamHandler = std::function<void(const httplib::Request&, httplib::Response&,
                                           const httplib::ContentReader&)>;
  void put_streamed(const std::string& pattern, StreamHandler h);

  // Settings of the service, changed by /_standin/config and read by its handlers.
  json config() const;
  void set_config_defaults(json defaults);
  // What /_standin/state answers.
  void set_state_reporter(std::function<json()> f) { state_ = std::move(f); }

  // Binds 127.0.0.1:port (0: any free port), writes the port to `port_file` when given, prints
  // "<name> listening on http://127.0.0.1:<port>" and serves until stopped.
  int run(int port, const std::string& port_file);
  void stop();
  // The service lock: handlers take it while they touch the service's state.
  std::mutex& mutex() { return state_mu_; }
  const std::string& name() const { return name_; }

 private:
  void route(const std::string& method, const std::string& pattern, Handler h);
  bool apply_fault(const httplib::Request& req, httplib::Response& res, bool& drop,
                   Fault* chosen_out = nullptr);
  void record(const httplib::Request& req);

  std::string name_;
  httplib::Server http_;
  mutable std::mutex mu_;  // requests, faults, config
  std::mutex state_mu_;
  std::vector<json> requests_;
  std::vector<Fault> faults_;
  json config_ = json::object();
  std::function<json()> state_;
  std::atomic<bool> stopping_{false};
};

// Options every stand-in takes: --port N (default 0) and --port-file PATH. Unknown options are
// left for the service; returns false (with a message) on a malformed value.
struct CommonOptions {
  int port = 0;
  std::string port_file;
  std::vector<std::string> rest;
};
bool parse_common(int argc, char** argv, CommonOptions& out);
// Stops `server` on SIGTERM or SIGINT; call before any other thread starts.
void stop_on_signals(Server& server);

// Helpers for the services.
std::string random_token(size_t bytes);  // base64url, no padding
std::string base64url(const std::string& bytes);
std::string base64(const std::string& bytes);
std::string unbase64(const std::string& text);  // standard or url alphabet; empty when invalid
std::string sha256(const std::string& bytes);   // raw digest
std::string sha256_hex(const std::string& bytes);
std::string bearer_of(const httplib::Request& req);  // empty when absent
void send_json(httplib::Response& res, int status, const json& body);
void send_error(httplib::Response& res, int status, const std::string& error,
                const std::string& description);
// Form fields of an application/x-www-form-urlencoded body.
std::multimap<std::string, std::string> parse_form(const std::string& body);
std::string url_encode(const std::string& s);
// Closes the connection `req` came on at once, without an answer.
void cut_connection(const httplib::Request& req);
double now_seconds();

}  // namespace standin
