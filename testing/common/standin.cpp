#include "standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace standin {

// Missing keys take the same defaults as Fault, so {"path": "/x", "status": 503} fails the first
// matching call once and then expires. The counters seen and fired are not read from the JSON, so
// counting starts when the fault is added.
Fault fault_from_json(const json& j) {
  Fault f;
  f.method = j.value("method", std::string("*"));
  f.path = j.value("path", std::string());
  f.nth = j.value("nth", 1);
  f.times = j.value("times", 1);
  f.status = j.value("status", 0);
  f.body = j.value("body", std::string());
  f.malformed = j.value("malformed", false);
  f.delay_ms = j.value("delay_ms", 0);
  f.stall = j.value("stall", false);
  f.retry_after = j.value("retry_after", -1);
  f.cut = j.value("cut", false);
  f.cut_after = j.value("cut_after", 0LL);
  if (f.nth < 1) f.nth = 1;
  return f;
}

static bool path_matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

Server::Server(std::string name) : name_(std::move(name)) {
  http_.Get("/_standin/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    send_json(res, 200, json(requests_));
  });
  http_.Delete("/_standin/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    requests_.clear();
    send_json(res, 200, {{"ok", true}});
  });
  http_.Post("/_standin/faults", [this](const httplib::Request& req, httplib::Response& res) {
    auto j = json::parse(req.body, nullptr, false);
    // With exceptions turned off, bad JSON parses to a discarded value, which is not an object, so
    // it gets the 400 too.
    if (!j.is_object() || !j.contains("path")) return send_json(res, 400, {{"error", "bad fault"}});
    std::lock_guard lock(mu_);
    faults_.push_back(fault_from_json(j));
    send_json(res, 200, {{"ok", true}});
  });
  http_.Delete("/_standin/faults", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    faults_.clear();
    send_json(res, 200, {{"ok", true}});
  });
  http_.Post("/_standin/config", [this](const httplib::Request& req, httplib::Response& res) {
    auto j = json::parse(req.body, nullptr, false);
    if (!j.is_object()) return send_json(res, 400, {{"error", "config must be an object"}});
    std::lock_guard lock(mu_);
    // A merge patch changes only the keys sent, and null removes one: {"a": 1, "b": 2} patched
    // with {"b": null} leaves {"a": 1}.
    config_.merge_patch(j);
    send_json(res, 200, config_);
  });
  http_.Get("/_standin/state", [this](const httplib::Request&, httplib::Response& res) {
    json s = json::object();
    if (state_) {
      // The reporter runs with the service lock already held, so it must not lock mutex() itself:
      // std::mutex is not recursive.
      std::lock_guard lock(state_mu_);
      s = state_();
    }
    send_json(res, 200, s);
  });
}

Server::~Server() {
  stop();
}

json Server::config() const {
  std::lock_guard lock(mu_);
  return config_;
}

void Server::set_config_defaults(json defaults) {
  std::lock_guard lock(mu_);
  // The current settings are laid over the defaults, so values set earlier win: {"ttl": 5} with
  // defaults {"ttl": 60, "x": 1} becomes {"ttl": 5, "x": 1}.
  defaults.merge_patch(config_);
  config_ = std::move(defaults);
}

// The entry is built before the lock is taken, so only the append is serialized. When a query name
// repeats, the last value overwrites the earlier ones.
void Server::record(const httplib::Request& req) {
  json r;
  r["method"] = req.method;
  r["path"] = req.path;
  r["target"] = req.target;  // as sent, before percent-decoding
  json q = json::object();
  for (const auto& [k, v] : req.params) q[k] = v;
  r["query"] = q;
  json h = json::object();
  for (const auto& [k, v] : req.headers) h[k] = v;
  r["headers"] = h;
  r["body"] = req.body;
  r["at"] = now_seconds();
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

// The result says whether a fault matched; `answered` says whether the caller must skip its
// handler. They differ for a fault with only a delay, which returns true with `answered` false,
// and for a cut on a streamed route, which is handed over through `chosen_out` for the caller to
// carry out.
bool Server::apply_fault(const httplib::Request& req, httplib::Response& res, bool& answered,
                         Fault* chosen_out) {
  Fault chosen;
  bool hit = false;
  {
    std::lock_guard lock(mu_);
    for (auto& f : faults_) {
      if (f.method != "*" && f.method != req.method) continue;
      if (!path_matches(f.path, req.path)) continue;
      // Calls are counted before the window is tested. With nth 2 and times 2, call 1 is passed
      // over, calls 2 and 3 fire, and call 4 finds fired at 2 and gets the normal answer.
      ++f.seen;
      if (f.seen < f.nth) continue;
      if (f.times > 0 && f.fired >= f.times) continue;
      ++f.fired;
      // The earliest added fault wins, but the loop goes on: later faults that match also count
      // this call and use up a firing.
      if (!hit) {
        // Copied, because the lock is released before the waits below and the list may be cleared
        // meanwhile. Waiting without the lock keeps the control routes responsive.
        chosen = f;
        hit = true;
      }
    }
  }
  answered = false;
  if (!hit) return false;
  if (chosen_out) *chosen_out = chosen;
  // Sleeps in 20 ms steps so that stop() can end even a ten-minute stall promptly.
  auto wait = [this](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stopping_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  if (chosen.delay_ms > 0) wait(std::chrono::milliseconds(chosen.delay_ms));
  if (chosen.stall) {
    wait(std::chrono::minutes(10));
    send_json(res, 504, {{"error", "stalled"}});
    answered = true;
    return true;
  }
  if (chosen.cut) {
    // Streamed routes cut after part of the body; the rest at once.
    if (!chosen_out) {
      cut_connection(req);
      answered = true;
    }
    return true;
  }
  // The order of the tests sets the precedence: stall, cut, malformed, then status.
  if (chosen.malformed) {
    res.status = 200;
    res.set_content("{\"this is\": not JSON", "application/json");
    answered = true;
  } else if (chosen.status) {
    res.status = chosen.status;
    res.set_content(chosen.body, chosen.body.starts_with("{") ? "application/json" : "text/plain");
    if (chosen.retry_after >= 0) res.set_header("Retry-After", std::to_string(chosen.retry_after));
    answered = true;
  }
  return true;
}

// Calls are recorded before faults apply, so a test also sees those that were failed on purpose.
// An exception from the handler becomes a 500 carrying its text.
void Server::route(const std::string& method, const std::string& pattern, Handler h) {
  auto wrapped = [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    record(req);
    bool answered = false;
    apply_fault(req, res, answered);
    if (answered) return;
    try {
      h(req, res);
    } catch (const std::exception& e) {
      send_error(res, 500, "server_error", e.what());
    }
  };
  if (method == "GET")
    http_.Get(pattern, wrapped);
  else if (method == "POST")
    http_.Post(pattern, wrapped);
  else if (method == "PATCH")
    http_.Patch(pattern, wrapped);
  else if (method == "DELETE")
    http_.Delete(pattern, wrapped);
  else if (method == "PUT")
    http_.Put(pattern, wrapped);
  else
    throw std::invalid_argument("unsupported method " + method);
}

void Server::put_streamed(const std::string& pattern, StreamHandler h) {
  http_.Put(pattern, [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res,
                                              const httplib::ContentReader& reader) {
    record(req);
    bool answered = false;
    Fault chosen;
    if (apply_fault(req, res, answered, &chosen) && chosen.cut) {
      long long got = 0;
      // The count is checked after each piece: with cut_after 1000 and pieces of 400 bytes, the
      // cut comes at the third, when got is 1200. Returning false stops the reading.
      reader([&](const char*, size_t n) {
        got += static_cast<long long>(n);
        if (got < chosen.cut_after) return true;
        cut_connection(req);
        return false;
      });
      // A body shorter than cut_after never reaches the cut inside the reader, so the connection
      // is cut once the body has ended.
      if (got < chosen.cut_after) cut_connection(req);
      return;
    }
    if (answered) {
      // The body is read before the planned answer, as the real service does: an answer that
      // overtakes its upload would reach the client as a broken pipe, not as this status.
      if (!chosen.stall) reader([](const char*, size_t) { return true; });
      return;
    }
    try {
      h(req, res, reader);
    } catch (const std::exception& e) {
      send_error(res, 500, "server_error", e.what());
    }
  });
}

// Binding is separate from serving so that a port picked by the system can be announced before the
// blocking listen call. Returns 1 when the port cannot be bound, 0 after serving ends.
int Server::run(int port, const std::string& port_file) {
  int bound = port;
  if (port == 0) {
    bound = http_.bind_to_any_port("127.0.0.1");
  } else if (!http_.bind_to_port("127.0.0.1", port)) {
    bound = -1;
  }
  if (bound <= 0) {
    std::cerr << name_ << ": cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  if (!port_file.empty()) {
    // Written whole under another name first, so a reader never sees half a number.
    std::string tmp = port_file + ".tmp";
    {
      // The inner block closes the stream, so the number is written out before the rename.
      std::ofstream out(tmp, std::ios::trunc);
      out << bound << "\n";
    }
    std::rename(tmp.c_str(), port_file.c_str());
  }
  // std::endl flushes, so a parent reading through a pipe gets the line before the next call
  // blocks.
  std::cout << name_ << " listening on http://127.0.0.1:" << bound << std::endl;
  http_.listen_after_bind();
  return 0;
}

void Server::stop() {
  // Set first, so handlers waiting on a fault finish and do not hold up the server's shutdown.
  stopping_ = true;
  http_.stop();
}

bool parse_common(int argc, char** argv, CommonOptions& out) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the value it takes, so the loop does not see that value as an option. A missing
    // value throws, as std::stoi does for text that is no number, and both end in the message and
    // false below.
    auto value = [&](const char* what) -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(std::string(what) + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--port")
        out.port = std::stoi(value("--port"));
      else if (a == "--port-file")
        out.port_file = value("--port-file");
      else
        out.rest.push_back(a);
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return false;
    }
  }
  return true;
}

void stop_on_signals(Server& server) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Threads started later inherit this mask, so the signals reach only sigwait below. A thread
  // already running would keep them unblocked, and the default action could end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The detached thread holds a reference, so `server` must outlive it. It handles one signal;
  // later ones stay blocked.
  std::thread([set, &server] {
    int sig = 0;
    sigwait(&set, &sig);
    server.stop();
  }).detach();
}

// Length is in random bytes, not characters: 12 bytes give 16 characters, 16 bytes give 22.
std::string random_token(size_t bytes) {
  std::string b(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random bytes");
  return base64url(b);
}

std::string base64(const std::string& bytes) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  while (i + 2 < bytes.size()) {
    // Three bytes form 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E and gives "TWFu".
    // The unsigned casts keep bytes from 0x80 up from sign-extending over their neighbours.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
    i += 3;
  }
  // One byte left fills two characters, "M" giving "TQ=="; two left fill three, "Ma" giving
  // "TWE=".
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64url(const std::string& bytes) {
  std::string s = base64(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (auto& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Reading stops at the first "=", and padding may be absent. Any other character outside the
// alphabets, even a line break, discards the whole result.
std::string unbase64(const std::string& text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else if (c == '=')
      break;
    else
      return "";
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // At most 12 bits are pending here, so old bits shifted out of acc do no harm. For "TQ", 19
    // and 16 make 1232 with 12 bits; shifting right by 4 gives 77, "M", and the 4 spare bits are
    // dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  // The length is passed because a digest may contain zero bytes.
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string sha256_hex(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sha256(bytes)) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string bearer_of(const httplib::Request& req) {
  auto v = req.get_header_value("Authorization");
  // The scheme must match exactly, including case and the single space; otherwise the call counts
  // as having no token.
  if (v.rfind("Bearer ", 0) != 0) return "";
  return v.substr(7);
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& error,
                const std::string& description) {
  send_json(res, status, {{"error", error}, {"error_description", description}});
}

std::multimap<std::string, std::string> parse_form(const std::string& body) {
  std::multimap<std::string, std::string> out;
  httplib::Params params;
  // Uses httplib's own query parser, an internal function that a library update may change.
  httplib::detail::parse_query_text(body, params);
  for (const auto& [k, v] : params) out.emplace(k, v);
  return out;
}

std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps isalnum and the table indexes valid for bytes from 0x80 up. A space
  // becomes "%20", not "+", and "/" becomes "%2F".
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void cut_connection(const httplib::Request& req) {
  // The server does not hand out its sockets: find ours by its two ends.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Fails for descriptors that are closed or not sockets, which are passed over.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    auto lp = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    auto pp = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    // Both ports must match in this direction, so a client's end in the same process, where they
    // are swapped, is not taken.
    if (lp == req.local_port && pp == req.remote_port) {
      // A reset, not an orderly close: the client must see the cut.
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      // Shut down but not closed: httplib owns the descriptor, and closing it here could let its
      // number be reused under the library.
      shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// Wall-clock time, so it can be compared across processes; the fault waits use the steady clock
// instead, which clock changes do not affect.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace standin
