#pragma once
// Our thin request/response/router layer. Route code sees only these types, so the server
// library underneath can be replaced without touching a route.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"

namespace orvane::api {

// The largest request body a route takes unless it names its own limit.
inline constexpr size_t JSON_BODY_LIMIT = 1024 * 1024;

// A failure with its HTTP status; the detail is a sentence meant for the user.
class HttpError : public OrvaneError {
 public:
  HttpError(int status, std::string detail) : OrvaneError(detail), status_(status) {}
  int status() const { return status_; }
  std::string kind() const override { return "HTTPException"; }

 private:
  int status_;
};

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

struct Request {
  std::string method;
  std::string path;
  std::string body;
  std::string remote_addr;
  int local_port = -1;
  std::multimap<std::string, std::string, CaseLess> headers;
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> path_params;

  std::optional<std::string> header(const std::string& name) const;
  std::optional<std::string> query_param(const std::string& name) const;
  // Path parameter text; throws 422 when the route has no such parameter.
  const std::string& param(const std::string& name) const;
  // Integer path parameter; 422 when it is not an integer.
  int64_t param_int(const std::string& name) const;
  // Optional integer query parameter; 422 when present and not an integer, or outside
  // [min, max].
  std::optional<int64_t> query_int(const std::string& name, int64_t min = INT64_MIN,
                                   int64_t max = INT64_MAX) const;
  // Optional boolean query parameter (true/false, 1/0, yes/no, on/off); 422 otherwise.
  std::optional<bool> query_bool(const std::string& name) const;
  // The body parsed as a JSON object (an empty body counts as {}); 422 otherwise.
  json json_body() const;
};

// A file sent from disk in pieces, never read whole into memory.
struct FileBody {
  std::filesystem::path path;
  std::optional<std::string> download_name;  // sets Content-Disposition when given
  std::optional<std::string> etag;           // quoted validator; a matching If-None-Match gets 304
};

// An answer written piece by piece after the handler has returned (chunked transfer), for
// listings too long to hold whole: each call appends the next piece to `out` and returns false
// after the last one. A failure part-way ends the connection.
using StreamBody = std::function<bool(std::string& out)>;

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<FileBody> file;
  StreamBody stream;
  // Runs once the answer has left (or the connection ended before it could): work that must not
  // overtake the answer, such as ending the process.
  std::function<void()> after_sent;

  static Response json(const ojson& value, int status = 200);
  static Response error(int status, const std::string& detail);
  static Response html(std::string page, int status = 200);
  static Response text(std::string body, const std::string& content_type, int status = 200);
  // Streams the file; honours Range (206) and answers If-None-Match with 304 when `etag` is set.
  static Response send_file(const std::filesystem::path& path, const std::string& content_type,
                            std::optional<std::string> download_name = std::nullopt,
                            std::optional<std::string> etag = std::nullopt);
  static Response streamed(StreamBody next, const std::string& content_type = "application/json");
  void set_header(const std::string& name, const std::string& value);
  std::optional<std::string> header(const std::string& name) const;
};

using Handler = std::function<Response(Request&)>;
using Next = std::function<Response(Request&)>;
// A layer around the routes: it may answer itself or call `next`.
using Layer = std::function<Response(Request&, const Next&)>;

// An integer member of a JSON body; 422 when it is missing (unless optional), not an integer, or
// outside [min, max]. An unsigned value beyond the signed range is refused, never wrapped.
int64_t json_int(const json& body, const std::string& key, int64_t min = INT64_MIN,
                 int64_t max = INT64_MAX);

// The decoded path of a request target's path part, or nullopt when the target must be refused:
// not starting with "/", empty or dot segments, encoded slashes or backslashes, control bytes,
// broken escapes. Every layer sees the decoded path, and it splits into the same segments the
// router matches.
std::optional<std::string> decode_target_path(std::string_view raw);
// Whether `path` is already in the form decode_target_path gives (no empty or dot segments).
bool is_canonical_path(std::string_view path);

// Routes are tried in registration order and the first match wins. Patterns are paths with
// "{name}" segments (one path segment) or a final "{name:path}" (the rest of the path).
class Router {
 public:
  // `max_body` is the largest request body the route reads; larger ones get 413 unread.
  void add(const std::string& method, const std::string& pattern, Handler h,
           size_t max_body = JSON_BODY_LIMIT);
  void get(const std::string& p, Handler h) { add("GET", p, std::move(h)); }
  void post(const std::string& p, Handler h) { add("POST", p, std::move(h)); }
  void put(const std::string& p, Handler h) { add("PUT", p, std::move(h)); }
  void patch(const std::string& p, Handler h) { add("PATCH", p, std::move(h)); }
  void del(const std::string& p, Handler h) { add("DELETE", p, std::move(h)); }
  // Answers the request: 404 for an unknown path, 405 for a known path with another method.
  Response dispatch(Request& req) const;
  // The body limit of the route a request would reach.
  size_t body_limit(const std::string& method, const std::string& path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    bool rest_param = false;
    Handler handler;
    size_t max_body = JSON_BODY_LIMIT;
  };
  const Route* find(const std::string& method, const std::vector<std::string>& parts,
                    std::map<std::string, std::string>& params, bool& path_known) const;
  static bool match(const Route& r, const std::vector<std::string>& parts,
                    std::map<std::string, std::string>& out);
  std::vector<Route> routes_;
};

struct ServerOptions {
  size_t threads = 0;                // event loops, a thread each; 0 picks from the core count
  size_t handler_threads = 16;       // threads kept for handlers; more join while all are taken
  size_t max_handler_threads = 256;  // handlers running at once, each on a thread of its own
  size_t max_connections = 2048;     // beyond this the longest-idle connection is closed
  double header_timeout_s = 10;      // a request's header must arrive whole within this
  double idle_timeout_s = 60;        // a kept-alive connection may wait this long for a request
  double body_timeout_s = 60;        // a request's body must arrive whole within this
  double write_timeout_s = 60;       // each piece of an answer must leave within this
  size_t header_limit = 64 * 1024;
};

// Serves a handler chain over HTTP/1.1 from a few event loops: an idle, slow or waiting
// connection costs memory, never a thread; only a running handler holds one, of its own.
class Server {
 public:
  explicit Server(Next handler, ServerOptions options = {});
  ~Server();
  // The largest body for a request; the default is JSON_BODY_LIMIT for every request.
  void set_body_limit(std::function<size_t(const std::string& method, const std::string& path)>);
  // Binds to host:port (port 0 picks a free one); returns the port or throws. The port is this
  // server's alone: a second server on it fails to bind.
  int bind(const std::string& host, int port);
  // Serves until stop(); returns false when serving failed.
  bool listen();
  void stop();
  bool running() const;
  // Connections open right now.
  size_t connection_count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::api
