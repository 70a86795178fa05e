/*
 * Builds the agent's HTTP application and decides which requests reach its routes. Construction
 * opens the database, repairs stored addresses, installs the backup hooks and then registers the
 * routes. Each request passes the pairing gate, the cross-origin layer and the error layer before
 * the router, and its answer travels back through them in reverse. Serving blocks until the server
 * stops; the registered stop steps then run while the database is still open, and it is closed
 * after them.
 */
#include "api/app.h"

#include <cmath>
#include <thread>

#include "api/routes/routes.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "cloud/activity.h"
#include "cloud/auth_errors.h"
#include "cloud/pairing.h"
#include "cloud/restore.h"
#include "cloud/sync_state.h"
#include "cloud/tunnel_state.h"
#include "cloud/uplink.h"
#include "db/paths.h"
#include "indexer/thumbnailer.h"
#include "maintenance/duplicates.h"
#include "maintenance/purge_trash.h"
#include "maintenance/sync_hooks.h"
#include "organizer/import/job.h"
#include "organizer/libraries.h"
#include "organizer/media_items.h"
#include "organizer/mover.h"
#include "organizer/trash_ops.h"
#include "platform/program.h"
#include "sharing/share_publish.h"

namespace orvane::api {

namespace stdfs = std::filesystem;

static const char* const kLoopbackHosts[] = {"localhost", "::1", "127.0.0.1"};
// These are accepted by is_trusted_local_origin whatever port the request was sent to, and
// allowed_origins adds them to the cross-origin list as well.
static const char* const kLocalDevOrigins[] = {"http://localhost:5173", "http://127.0.0.1:5173"};
// Plain prefixes: "/api/trash" also covers "/api/trash/12", while "/api/media/" needs its slash.
// gate_layer uses them to tell use of the archive from other paired calls.
static const char* const kInUsePrefixes[] = {"/api/media/",   "/api/timeline",  "/api/memories",
                                             "/api/unsorted", "/api/metadata/", "/api/collections",
                                             "/api/trash",    "/api/duplicates"};
static const char* const kAllowedMethods = "GET, POST, PUT, DELETE, PATCH, OPTIONS";
// The pairing header has to be listed here, or a browser would not send it from a page of another
// origin.
static const char* const kAllowedHeaders = "Content-Type, X-Orvane-Pair, Authorization";

static bool is_loopback_name(std::string host) {
  host = to_lower(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  for (const char* h : kLoopbackHosts)
    if (host == h) return true;
  return false;
}

std::vector<std::string> allowed_origins() {
  std::vector<std::string> out = {CLOUD_WEB_ORIGIN, "http://localhost:5174",
                                  "http://127.0.0.1:5174", "http://localhost:5175",
                                  "http://127.0.0.1:5175"};
  for (const char* o : kLocalDevOrigins) out.emplace_back(o);
  // The variable holds a comma-separated list; blanks around entries are trimmed and empty entries
  // dropped, so "a, ,b" adds two origins. cors_layer compares entries as exact text, so a trailing
  // slash would keep one from ever matching.
  if (const char* extra = std::getenv("ORVANE_CLOUD_ORIGIN")) {
    for (auto& part : split(extra, ',')) {
      auto t = trim(part);
      if (!t.empty()) out.push_back(t);
    }
  }
  return out;
}

namespace {

// Starts one walk of the libraries' thumbnail folders that removes the temporary thumbnails a
// killed run left behind, in a thread of its own so that no archive size delays serving.
void start_thumbnail_sweep(db::Database& db) {
  // The list is read on the caller's thread and moved into the worker, so the detached thread
  // holds no reference to the database. A failure here only skips the sweep; the start goes on.
  std::vector<std::filesystem::path> folders;
  try {
    for (const auto& lib : db.fetchall("SELECT id FROM libraries ORDER BY id"))
      if (auto dir = db::thumb_dir_for_library(db, lib.get("id").as_int())) folders.push_back(*dir);
  } catch (const std::exception& e) {
    log("thumb", std::string("cannot list the thumbnail folders to sweep: ") + e.what());
    return;
  }
  if (!folders.empty())
    std::thread([folders = std::move(folders)] {
      indexer::sweep_leftover_parts(folders);
    }).detach();
}

// Host and port of a "Host" header value or of an origin's authority.
struct HostPort {
  std::string host;
  // Absent when the text names no port, so the caller can tell that from an explicit one and apply
  // its default.
  std::optional<int> port;
};

// Splits "localhost:8000" into the name and 8000, and "[::1]:8000" into "::1" and 8000. Text after
// a closing bracket must begin with a colon, and a colon must be followed by digits, so
// "localhost:" gives nothing rather than a host without a port.
std::optional<HostPort> split_host_port(const std::string& authority) {
  if (authority.empty()) return std::nullopt;
  HostPort hp;
  std::string rest;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    hp.host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    auto colon = authority.rfind(':');
    // Only a single colon can separate a port. Several without brackets, as in "::1", belong to
    // the address itself.
    if (colon != std::string::npos && authority.find(':') == colon) {
      hp.host = authority.substr(0, colon);
      rest = authority.substr(colon);
    } else if (colon != std::string::npos) {
      hp.host = authority;  // a bare IPv6 address
    } else {
      hp.host = authority;
    }
  }
  if (!rest.empty()) {
    if (rest[0] != ':') return std::nullopt;
    auto digits = rest.substr(1);
    // At most five digits keeps the conversion below from overflowing; 99999 still converts and is
    // then refused by the range check.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    int p = std::stoi(digits);
    if (p > 65535) return std::nullopt;
    hp.port = p;
  }
  return hp;
}
}  // namespace

// Every condition must hold: one Host header naming this machine, no tunnel headers, a loopback
// peer where an address is known, and an Origin that is missing, a listed development origin, or a
// loopback origin on the request's own port. A false result does not refuse the request by itself;
// gate_layer then asks for a pairing token.
bool is_trusted_local_origin(const Request& req) {
  // Two Host headers name two hosts; neither can be believed.
  if (req.headers.count("Host") != 1) return false;
  auto host_header = req.header("Host");
  auto hp = split_host_port(trim(*host_header));
  if (!hp || !is_loopback_name(hp->host)) return false;
  // Present is enough: an empty or blank value still came through the tunnel.
  if (req.headers.count("cf-ray") || req.headers.count("cf-connecting-ip")) return false;
  if (!req.remote_addr.empty()) {
    std::string peer = req.remote_addr;
    if (peer.starts_with("::ffff:")) peer = peer.substr(7);
    if (!is_loopback_name(peer)) return false;
  }
  // An empty Origin is an origin that cannot be parsed, not a missing one.
  if (req.headers.count("Origin") > 1) return false;
  auto origin = req.header("Origin");
  if (!origin) return true;
  for (const char* o : kLocalDevOrigins)
    if (*origin == o) return true;
  // An Origin of "null", which browsers send for opaque origins, has no scheme separator and ends
  // here.
  auto scheme_end = origin->find("://");
  if (scheme_end == std::string::npos) return false;
  std::string scheme = to_lower(origin->substr(0, scheme_end));
  std::string authority = origin->substr(scheme_end + 3);
  // An origin is only scheme, host and port. Refusing these characters also rules out user
  // information, so "x@localhost" never reaches the host comparison.
  if (authority.find_first_of("/?#@") != std::string::npos) return false;
  auto ohp = split_host_port(authority);
  if (!ohp || !is_loopback_name(ohp->host)) return false;
  int origin_port = ohp->port.value_or(scheme == "https" ? 443 : 80);
  // The port in the Host header wins, then the socket's local port, then 80. A page on
  // localhost:5180 calling localhost:8000 compares 5180 with 8000 and fails, so another local web
  // server's pages do not pass as this one's.
  int request_port = req.local_port > 0 ? req.local_port : hp->port.value_or(80);
  if (hp->port) request_port = *hp->port;
  return origin_port == request_port;
}

// Derives the archive's folder from where the database file lies and corrects the stored one after
// the archive was moved. A database directly inside an INDEX_FOLDER directory belongs to the
// folder above it.
void heal_master_path(db::Database& db, const stdfs::path& db_path) {
  auto resolved = resolve_path(db_path);
  // A database kept elsewhere says nothing about the archive's place, so the stored path is left
  // as it is.
  if (resolved.parent_path().filename() != db::INDEX_FOLDER) return;
  auto actual = resolved.parent_path().parent_path();
  auto stored = db::master_path(db);
  // Both sides are resolved first, so another spelling of the same folder causes no write.
  if (stored && resolve_path(*stored) == actual) return;
  // Both keys must carry the same folder, so they are written together.
  db::config_set(db, "master_path", path_utf8(actual));
  db::config_set(db, "orvane_path", path_utf8(actual));
  log("startup", "master_path corrected: " + (stored ? stored->string() : std::string("(none)")) +
                     " -> " + actual.string());
}

// Copies the tunnel's hostname into the database as an https address. With no state or an empty
// hostname the stored address stays, and an equal value is not written again.
void sync_tunnel_url(db::Database& db) {
  auto state = cloud::load_tunnel_state();
  if (!state || state->hostname.empty()) return;
  std::string url = "https://" + state->hostname;
  if (db::config_get(db, "cloud_tunnel_url") != url) {
    db::config_set(db, "cloud_tunnel_url", url);
    log("startup", "cloud_tunnel_url set to " + url);
  }
}

std::string landing_page() {
  return std::string(
             "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
             "<title>Orvane Agent</title>\n<style>\n"
             "body { font-family: system-ui, -apple-system, \"Segoe UI\", Roboto, sans-serif; "
             "max-width: 32rem; "
             "margin: 4rem auto 0; color: #222; line-height: 1.5; }\n"
             "a { color: #2563eb; }\n</style>\n</head>\n<body>\n"
             "<h1>Orvane Agent is running \xE2\x9C\x93</h1>\n"
             "<p>This is the local backend on your PC. The actual organizer lives in your browser "
             "at <a href=\"") +
         CLOUD_WEB_ORIGIN + "\">" + CLOUD_WEB_ORIGIN +
         "</a>.</p>\n<p>Sign in there to manage your photos.</p>\n</body>\n</html>\n";
}

// ---- App ---------------------------------------------------------------------------------

App::App(AppContext ctx, std::vector<std::string> cors_origins)
    : ctx_(std::move(ctx)), cors_origins_(std::move(cors_origins)) {}

// Only asks the server to stop. The stop steps and the closing of the database belong to serve().
App::~App() {
  stop();
}

Response App::handle(Request& req) {
  // The server hands over decoded, canonical paths; anything else would let the gate and the
  // router read one path two ways.
  if (!is_canonical_path(req.path)) return Response::error(400, "The request path is not valid.");
  // Built from the inside out, since each layer captures the next by reference; the references
  // hold because the whole chain runs before this function returns. The error layer sits inside
  // the cross-origin layer so that error answers also get its headers, without which a page of an
  // allowed origin could not read the reason.
  Next routes = [this](Request& r) { return router_.dispatch(r); };
  Next errors = [this, &routes](Request& r) { return error_layer(r, routes); };
  Next cors = [this, &errors](Request& r) { return cors_layer(r, errors); };
  Next gate = [this, &cors](Request& r) { return gate_layer(r, cors); };
  Response res = gate(req);
  // Change marker, outermost: only successful changing requests count.
  if ((req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
       req.method == "DELETE") &&
      req.path.starts_with("/api/") && res.status < 400)
    cloud::mark_dirty(req.path);
  return res;
}

namespace {

// The HTTP status of each error kind a subsystem throws, with the text put before its message.
// The first row whose kind the failure is (or derives from) wins, so a kind comes before its base.
struct ErrorStatus {
  // A plain function pointer, one instance of the template below for each row's kind.
  bool (*is)(const std::exception&);
  int status;
  const char* prefix = "";
};

template <typename Kind>
bool is(const std::exception& e) {
  // The pointer form of the cast gives null on a mismatch instead of throwing, and it also matches
  // kinds derived from `Kind`.
  return dynamic_cast<const Kind*>(&e) != nullptr;
}

const ErrorStatus ERROR_STATUSES[] = {
    {is<cloud::SignInExpired>, 401},
    {is<cloud::TessalyAuthError>, 503},
    {is<cloud::CloudSignInRequired>, 401},
    {is<cloud::GatewayRefused>, 502},
    {is<cloud::RestoreNotSignedIn>, 401},
    {is<cloud::CloudCopyUnreadable>, 502},
    {is<organizer::MediaNotFound>, 404},
    {is<organizer::MediaFileMissing>, 404},
    {is<organizer::RestoreFailed>, 404},
    {is<organizer::TrashInUse>, 409},
    {is<organizer::TrashMoveFailed>, 500, "Couldn't move the file to the Trash: "},
    {is<organizer::ImportInProgress>, 409},
    {is<organizer::ImportRequestError>, 400},
    {is<organizer::FolderUnreadable>, 403},
    {is<maintenance::InvalidChoice>, 400},
    {is<maintenance::RemovalBlocked>, 403},
    {is<maintenance::AlreadyRemoving>, 409},
    {is<maintenance::ScanNotReady>, 409},
    {is<organizer::FileInUse>, 409},
    {is<sharing::ShareNotSignedIn>, 401},
    {is<sharing::ShareSessionExpired>, 401, "Session expired: "},
    {is<sharing::ShareCloudUnreachable>, 502, "Couldn't reach Tessaly: "},
    // The general kinds last, so that a more particular kind above wins.
    {is<NotFound>, 404},
    {is<InvalidRequest>, 400},
    {is<Conflict>, 409},
};

}  // namespace

// Turns exceptions from the routes into answers. An HttpError brings its own status and is caught
// first; other kinds are looked up in the table, and statuses from 500 up are logged as well.
Response App::error_layer(Request& req, const Next& next) {
  try {
    return next(req);
  } catch (const HttpError& e) {
    return Response::error(e.status(), e.what());
  } catch (const std::exception& e) {
    for (const auto& row : ERROR_STATUSES) {
      if (!row.is(e)) continue;
      if (row.status >= 500)
        log("api", req.method + " " + req.path + " failed: " + describe_exception(e));
      return Response::error(row.status, std::string(row.prefix) + e.what());
    }
    // A failure without a row keeps its details in the log; the client gets only the general text.
    log("api", req.method + " " + req.path + " failed: " + describe_exception(e));
    return Response::error(500, "Internal Server Error");
  }
}

// An origin must equal a list entry exactly. A request from an origin not on the list still runs,
// but its answer lacks the allowing header, so the browser withholds it from the page.
Response App::cors_layer(Request& req, const Next& next) {
  auto origin = req.header("Origin");
  bool allowed = false;
  if (origin)
    for (const auto& o : cors_origins_)
      if (o == *origin) allowed = true;
  // A preflight is answered here and never reaches the router. An OPTIONS request missing either
  // header is not a preflight and goes on like any other.
  if (req.method == "OPTIONS" && origin && req.header("Access-Control-Request-Method")) {
    if (!allowed) return Response::error(400, "Disallowed CORS origin");
    Response pre = Response::text("OK", "text/plain; charset=utf-8", 200);
    pre.set_header("Access-Control-Allow-Origin", *origin);
    pre.set_header("Access-Control-Allow-Methods", kAllowedMethods);
    pre.set_header("Access-Control-Allow-Headers", kAllowedHeaders);
    // The browser may reuse this answer for 600 seconds, or ten minutes, before it asks again.
    pre.set_header("Access-Control-Max-Age", "600");
    pre.set_header("Vary", "Origin");
    return pre;
  }
  Response res = next(req);
  if (allowed) {
    res.set_header("Access-Control-Allow-Origin", *origin);
    // The answer names one origin, so a cache must not hand it to a page of another.
    res.set_header("Vary", "Origin");
  }
  return res;
}

Response App::gate_layer(Request& req, const Next& next) {
  // A preflight cannot carry the pairing header's value, so demanding a token here would block
  // every paired call from another origin before it was sent.
  if (req.method == "OPTIONS") return next(req);
  // The slash in the prefix matters: "/apiary" is not part of the API and passes without a token.
  bool api = req.path == "/api" || req.path.starts_with("/api/");
  if (!api || is_trusted_local_origin(req)) return next(req);
  // The pairing check is let through without a token, with or without a trailing slash.
  if (req.path == PAIR_CHECK_PATH || req.path == std::string(PAIR_CHECK_PATH) + "/")
    return next(req);
  auto token = req.header(PAIR_HEADER);
  // An empty header counts as missing. The query form serves requests that cannot set headers,
  // such as those of an image element.
  if (!token || token->empty()) token = req.query_param("pair");
  if (!token || token->empty()) return Response::error(401, "Missing X-Orvane-Pair header");
  auto found = cloud::lookup_active_pairing(*ctx_.db, *token);
  if (found.reason == "unknown")
    return Response::error(401,
                           "Unknown pairing code. The local backend doesn't recognize this token.");
  if (found.reason == "revoked")
    return Response::error(401,
                           "This pairing code has been revoked. Mint a new one in Settings "
                           "\xE2\x86\x92 Cloud access.");
  // Both refusals have returned by now; the row is dereferenced here, so this must stay below
  // them.
  cloud::touch_pairing(*ctx_.db, found.pairing->get("id").as_int(), req.header("Origin"));
  // Only paired requests get this far, so calls let through earlier as local are not counted as
  // use. One matching prefix is enough, hence the break.
  for (const char* p : kInUsePrefixes)
    if (req.path.starts_with(p)) {
      cloud::note_use();
      break;
    }
  return next(req);
}

int App::bind(const std::string& host, int port, ServerOptions options) {
  // The server is built once, so `options` counts only on the first call. Its callbacks capture
  // this object, which therefore must stay at the same address for as long as the server lives.
  if (!server_) {
    server_ = std::make_unique<Server>([this](Request& r) { return handle(r); }, options);
    server_->set_body_limit([this](const std::string& method, const std::string& path) {
      return router_.body_limit(method, path);
    });
  }
  return server_->bind(host, port);
}

bool App::serve() {
  bool ok = server_ && server_->listen();
  // The server only returns from listen when it was stopped or failed.
  for (auto& step : stop_steps_) {
    // Each step has its own handler, so one that throws does not keep the later ones from running
    // or the database from being closed.
    try {
      step();
    } catch (const std::exception& e) {
      log("agent", "stop step failed: " + describe_exception(e));
    }
  }
  if (ctx_.db) ctx_.db->close();
  return ok;
}

void App::add_stop_step(std::function<void()> step) {
  // Steps run in the order they were added, on the thread that called serve().
  stop_steps_.push_back(std::move(step));
}

void App::stop() {
  // Does nothing before the first bind, when there is no server yet.
  if (server_) server_->stop();
}

// ---- Statistics and the front end --------------------------------------------------------

static void register_stats(Router& router, AppContext& ctx) {
  router.get("/api/stats", [&ctx](Request& req) {
    auto& db = *ctx.db;
    std::string where = "deleted_at IS NULL";
    db::Params params;
    if (auto slug = req.query_param("library")) {
      if (auto lib = db.fetchone("SELECT id FROM libraries WHERE slug = ?", {*slug})) {
        where += " AND library_id = ?";
        params.push_back(lib->get("id"));
      }
    }
    // A comparison yields 1 or 0, so summing it counts the rows of that media type.
    auto totals = db.fetchone(
        "SELECT COUNT(*) AS total, SUM(media_type = 'photo') AS photos, SUM(media_type = 'video') "
        "AS videos, "
        "COALESCE(SUM(file_size), 0) AS size FROM media WHERE " +
            where,
        params);
    // The years come from the trigger-kept totals (a year is known exactly when it can be read
    // from a capture time), so neither query reads the media table itself.
    std::string year_sql = "SELECT year FROM media_year_counts WHERE year >= 0";
    // `params` is filled exactly when the library was found, so placeholder and value stay in step
    // in both queries.
    if (params.size()) year_sql += " AND library_id = ?";
    ojson years = ojson::array();
    // Grouping merges the rows that several libraries hold for one year, and the HAVING clause
    // drops years whose count has gone back to zero.
    for (const auto& row :
         db.fetchall(year_sql + " GROUP BY year HAVING SUM(n) > 0 ORDER BY year", params))
      years.push_back(row[0].as_int());
    // Multiplying by ten around the rounding keeps one decimal: 1600000 bytes are 1.526 MiB, which
    // becomes 15.26, then 15, then 1.5.
    double mb = std::round(totals->get("size").as_double() / 1048576.0 * 10.0) / 10.0;
    ojson out;
    out["total"] = totals->get("total").as_int();
    out["photos"] = totals->get("photos").as_int();
    out["videos"] = totals->get("videos").as_int();
    out["total_size_mb"] = mb;
    out["years"] = years;
    return Response::json(out);
  });
}

static std::string guess_type(const stdfs::path& p) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"}};
  // Only the last extension counts, in any case: "app.js.map" is looked up as ".map" and
  // "LOGO.PNG" as ".png".
  auto ext = to_lower(p.extension().string());
  for (auto [e, t] : kTypes)
    if (ext == e) return t;
  return "application/octet-stream";
}

// A file of the front end named by a request path, only when it stays inside the folder.
static std::optional<stdfs::path> frontend_file(const stdfs::path& root, const std::string& rel) {
  if (rel.empty()) return std::nullopt;
  std::error_code ec;
  // The root is resolved as well, since comparing a resolved file with an unresolved root would
  // fail wherever the root contains a link.
  auto base = stdfs::canonical(root, ec);
  if (ec) return std::nullopt;
  // Resolves ".." and links before the comparison. An absolute `rel` replaces the base in this
  // join, and the check below catches that too. The weak form tolerates a missing file, which the
  // regular-file test then turns away.
  auto candidate = stdfs::weakly_canonical(base / rel, ec);
  if (ec) return std::nullopt;
  auto inside = candidate.lexically_relative(base);
  if (inside.empty() || *inside.begin() == ".." || inside == ".") return std::nullopt;
  if (!stdfs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

static void register_frontend(Router& router, AppContext& ctx) {
  // Without a built front end only the landing page is served; other paths are left to the API's
  // routes.
  if (!ctx.frontend_dir) {
    router.get("/", [](Request&) { return Response::html(landing_page()); });
    return;
  }
  // Copied because the handlers outlive this function.
  stdfs::path root = *ctx.frontend_dir;
  router.get("/assets/{file_path:path}", [root](Request& req) {
    auto f = frontend_file(root / "assets", req.param("file_path"));
    // A missing asset has to be a 404. Falling back to index.html as below would hand HTML to a
    // request for a script or style sheet.
    if (!f) return Response::error(404, "Not Found");
    return Response::send_file(*f, guess_type(*f));
  });
  auto spa = [root](Request& req) {
    // The "/" route has no such parameter, so the empty name finds no file and index.html is sent.
    // Paths that belong to the front end's own navigation take the same fallback.
    std::string rel = req.path_params.count("full_path") ? req.param("full_path") : "";
    if (auto f = frontend_file(root, rel)) return Response::send_file(*f, guess_type(*f));
    return Response::send_file(root / "index.html", "text/html; charset=utf-8");
  };
  router.get("/", spa);
  router.get("/{full_path:path}", spa);
}

static std::optional<stdfs::path> find_frontend() {
  auto exe = platform::executable_path();
  if (!exe) return std::nullopt;
  std::error_code ec;
  auto dir = exe->parent_path() / "frontend" / "dist";
  // The folder counts only when index.html is in it, because the front end's handler falls back to
  // that file.
  if (stdfs::is_regular_file(dir / "index.html", ec)) return dir;
  return std::nullopt;
}

std::unique_ptr<App> create_app(const stdfs::path& db_path,
                                std::optional<stdfs::path> frontend_dir) {
  AppContext ctx;
  ctx.db_path = db_path;
  ctx.frontend_dir = frontend_dir ? frontend_dir : find_frontend();
  auto origins = allowed_origins();
  // Shared ownership lets the detached pair check below keep the database object alive even if the
  // application is destroyed first.
  auto db = std::make_shared<db::Database>(db_path);
  db->connect();
  db->init_schema();
  ctx.db = db;
  // Comes before the purge and the move repair, which may rely on the stored archive folder.
  heal_master_path(*db, db_path);
  // A restored index names the old PC's folder and tunnel; the same repairs settle it.
  cloud::set_restore_heals([](db::Database& restored) {
    heal_master_path(restored, restored.db_path());
    try {
      sync_tunnel_url(restored);
    } catch (const std::exception& e) {
      log("cloud", std::string("tunnel address not copied after the restore: ") + e.what());
    }
  });
  try {
    sync_tunnel_url(*db);
  } catch (const std::exception& e) {
    log("startup", std::string("tunnel address not copied: ") + e.what());
  }
  // The advertised pair code may belong to another archive; the check calls the identity
  // service, so it never holds up the start.
  std::thread([db] { cloud::ensure_current_pair_token(*db); }).detach();
  // Runs before the application is returned, so a large purge lengthens the start; a failure is
  // logged and the start goes on.
  try {
    auto purged = maintenance::purge_trash(*db, organizer::RETENTION_DAYS);
    if (purged.purged > 0)
      log("trash", "startup purge removed " + std::to_string(purged.purged) + " items (" +
                       format_fixed(static_cast<double>(purged.bytes) / 1048576.0, 1) + " MiB)");
  } catch (const std::exception& e) {
    log("trash", std::string("startup purge failed: ") + e.what());
  }
  try {
    // A move between libraries that a killed process left half done gets its row now, before
    // anything reads or repairs the tree; a move running in another process is left to finish.
    organizer::heal_library_moves(*db, false);
  } catch (const std::exception& e) {
    log("mover", std::string("interrupted library moves not settled: ") + e.what());
  }
  // The moment to clear the temporary thumbnails an earlier run left.
  start_thumbnail_sweep(*db);
  // Every backup, from this agent or a test's application, refreshes the share files.
  sharing::install_share_refresher();
  // The backup loop runs the viewing-copy pass and housekeeping from below. The agent starts it
  // once it serves, not here, so that an application built for a test keeps its archive to
  // itself.
  maintenance::install_sync_hooks();
  // The context is moved into the application, so the routes must register with the application's
  // copy. Handlers keep references to it, and the heap allocation keeps its address fixed when the
  // pointer is returned.
  auto app = std::make_unique<App>(std::move(ctx), std::move(origins));
  auto& router = app->router();
  auto& c = app->context();
  using namespace routes;
  register_timeline(router, c);
  register_media(router, c);
  register_memories(router, c);
  register_trash(router, c);
  register_unsorted(router, c);
  register_libraries(router, c);
  register_importing(router, c);
  register_duplicates(router, c);
  register_settings(router, c);
  register_sharing(router, c);
  register_collections(router, c);
  register_account(router, c);
  register_cloud(router, c);
  register_cloud_restore(router, c);
  register_cloud_sync(router, c);
  register_audiences(router, c);
  register_pairing(router, c);
  register_identity_device(router, c);
  register_cloud_tunnel(router, c);
  register_agent(router, c);
  register_stats(router, c);
  // The front end's pattern takes in any path, so it is registered after the API's routes.
  register_frontend(router, c);
  return app;
}

}  // namespace orvane::api
