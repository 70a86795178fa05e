#include "api/http.h"

#include <httplib.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>

#include "base/log.h"
#include "base/strings.h"

namespace orvane::api {

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::string> Request::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::query_param(const std::string& name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

const std::string& Request::param(const std::string& name) const {
  auto it = path_params.find(name);
  if (it == path_params.end()) throw HttpError(422, "Missing path parameter " + name);
  return it->second;
}

static std::optional<int64_t> parse_int(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
  try {
    return std::stoll(s);
  } catch (...) {
    return std::nullopt;
  }
}

int64_t Request::param_int(const std::string& name) const {
  auto v = parse_int(param(name));
  if (!v) throw HttpError(422, "Path parameter " + name + " must be an integer");
  return *v;
}

std::optional<int64_t> Request::query_int(const std::string& name) const {
  auto raw = query_param(name);
  if (!raw) return std::nullopt;
  auto v = parse_int(trim(*raw));
  if (!v) throw HttpError(422, "Query parameter " + name + " must be an integer");
  return v;
}

json Request::json_body() const {
  if (trim(body).empty()) return json::object();
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) throw HttpError(422, "Request body is not valid JSON");
  if (!parsed.is_object()) throw HttpError(422, "Request body must be a JSON object");
  return parsed;
}

Response Response::json(const ojson& value, int status) {
  Response r;
  r.status = status;
  r.body = value.dump(-1, ' ', false, ojson::error_handler_t::replace);
  return r;
}

Response Response::error(int status, const std::string& detail) {
  return json(ojson{{"detail", detail}}, status);
}

Response Response::html(std::string page, int status) {
  return text(std::move(page), "text/html; charset=utf-8", status);
}

Response Response::text(std::string body, const std::string& content_type, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = content_type;
  return r;
}

Response Response::send_file(const std::filesystem::path& path, const std::string& content_type,
                             std::optional<std::string> download_name,
                             std::optional<std::string> etag) {
  Response r;
  r.content_type = content_type;
  r.file = FileBody{path, std::move(download_name), std::move(etag)};
  return r;
}

Response Response::streamed(StreamBody next, const std::string& content_type) {
  Response r;
  r.content_type = content_type;
  r.stream = std::move(next);
  return r;
}

// True when an If-None-Match value names `etag` (weakly compared) or is "*".
static bool etag_matches(const std::string& if_none_match, const std::string& etag) {
  auto strip = [](std::string t) {
    t = trim(t);
    if (t.starts_with("W/")) t = t.substr(2);
    return t;
  };
  for (auto& part : split(if_none_match, ',')) {
    auto t = strip(part);
    if (t == "*" || t == strip(etag)) return true;
  }
  return false;
}

void Response::set_header(const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) {
      v = value;
      return;
    }
  headers.emplace_back(name, value);
}

std::optional<std::string> Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// The ranges that name at least one byte of a file of `size` bytes, ends clamped to the file
// (-1 marks an open end: "first-" or "-suffix").
static httplib::Ranges usable_ranges(const httplib::Ranges& ranges, uintmax_t size) {
  httplib::Ranges out;
  auto n = static_cast<ssize_t>(size);
  for (auto [first, last] : ranges) {
    if (first < 0) {
      if (last <= 0 || n == 0) continue;
      out.emplace_back(std::max<ssize_t>(0, n - last), n - 1);
    } else if (first < n) {
      out.emplace_back(first, last < 0 || last >= n ? n - 1 : last);
    }
  }
  return out;
}

// ---- Router ------------------------------------------------------------------------------

static std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  for (auto& seg : split(path, '/'))
    if (!seg.empty()) out.push_back(seg);
  return out;
}

void Router::add(const std::string& method, const std::string& pattern, Handler h) {
  Route r;
  r.method = method;
  r.segments = split_path(pattern);
  if (!r.segments.empty() && r.segments.back().ends_with(":path}")) r.rest_param = true;
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

bool Router::match(const Route& r, const std::vector<std::string>& parts,
                   std::map<std::string, std::string>& out) {
  out.clear();
  size_t n = r.segments.size();
  if (r.rest_param) {
    if (parts.size() < n - 1) return false;
  } else if (parts.size() != n) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& seg = r.segments[i];
    bool is_param = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
    if (r.rest_param && i == n - 1) {
      std::string name = seg.substr(1, seg.size() - 2 - 5);
      std::vector<std::string> rest(parts.begin() + static_cast<long>(i), parts.end());
      out[name] = join(rest, "/");
      return true;
    }
    if (is_param) {
      out[seg.substr(1, seg.size() - 2)] = parts[i];
    } else if (seg != parts[i]) {
      return false;
    }
  }
  return true;
}

Response Router::dispatch(Request& req) const {
  auto parts = split_path(req.path);
  bool path_known = false;
  std::map<std::string, std::string> params;
  std::string method = req.method == "HEAD" ? "GET" : req.method;
  for (const auto& r : routes_) {
    if (!match(r, parts, params)) continue;
    if (r.method != method) {
      path_known = true;
      continue;
    }
    req.path_params = params;
    return r.handler(req);
  }
  if (path_known) return Response::error(405, "Method Not Allowed");
  return Response::error(404, "Not Found");
}

// ---- Compression ---------------------------------------------------------------------------

namespace {

// Below this an answer gains too little from compression to pay for it.
constexpr size_t MIN_COMPRESSED_BODY = 1024;

bool compressible_type(const std::string& type) {
  return type.rfind("application/json", 0) == 0 || type.rfind("text/", 0) == 0;
}

// Whether `accept` (an Accept-Encoding value) takes gzip: named, or "*", without "q=0".
bool accepts_gzip(const std::string& accept) {
  for (auto part : split(accept, ',')) {
    auto fields = split(part, ';');
    if (fields.empty()) continue;
    std::string coding = to_lower(trim(fields[0]));
    if (coding != "gzip" && coding != "x-gzip" && coding != "*") continue;
    bool refused = false;
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string f = to_lower(trim(fields[i]));
      if (f.rfind("q=", 0) == 0) {
        std::string q = trim(f.substr(2));
        refused = !q.empty() && q.find_first_not_of("0.") == std::string::npos;
      }
    }
    return !refused;
  }
  return false;
}

// Answers that leave through the tunnel cross the user's upload link, so they are gzipped at
// zlib's fastest level. Answers to this PC's own browser go out as they are: over loopback,
// compressing only costs time. (The server library would otherwise pick the encoding itself,
// Brotli at its slowest setting when offered, which takes seconds for a large listing.)
bool gzip_answer(const httplib::Request& hreq) {
  if (!hreq.has_header("cf-ray") && !hreq.has_header("cf-connecting-ip")) return false;
  return accepts_gzip(hreq.get_header_value("Accept-Encoding"));
}

// A gzip stream written a piece at a time.
class Gzip {
 public:
  Gzip() {
    if (deflateInit2(&z_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("cannot start compression");
  }
  ~Gzip() { deflateEnd(&z_); }
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // Appends the compressed form of `in` to `out`; `last` ends the stream.
  void add(std::string_view in, bool last, std::string& out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    int flush = last ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      size_t at = out.size();
      size_t room = std::max<size_t>(16384, in.size() / 2);
      out.resize(at + room);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z_.avail_out = static_cast<uInt>(room);
      int rc = deflate(&z_, flush);
      out.resize(at + room - z_.avail_out);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("compression failed");
      if (last ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
  }

 private:
  z_stream z_{};
};

}  // namespace

// ---- Server ------------------------------------------------------------------------------

Server::Server(Next handler, size_t workers)
    : svr_(std::make_unique<httplib::Server>()), handler_(std::move(handler)) {
  // A slow file answer must never hold up the API, so the pool is generous.
  svr_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  svr_->set_keep_alive_max_count(1000);
  // Headers and body leave in separate writes; without this a small answer waits for the
  // client's delayed acknowledgement (about 40 ms on loopback).
  svr_->set_tcp_nodelay(true);
  svr_->set_read_timeout(30, 0);
  svr_->set_write_timeout(60, 0);
  svr_->set_payload_max_length(64 * 1024 * 1024);

  auto bridge = [this](const httplib::Request& hreq, httplib::Response& hres) {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    req.body = hreq.body;
    req.remote_addr = hreq.remote_addr;
    req.local_port = hreq.local_port;
    for (const auto& [k, v] : hreq.headers) req.headers.emplace(k, v);
    for (const auto& [k, v] : hreq.params) req.query.emplace(k, v);
    Response res;
    try {
      res = handler_(req);
    } catch (const HttpError& e) {
      res = Response::error(e.status(), e.what());
    } catch (const std::exception& e) {
      log("http",
          std::string("unhandled failure in ") + req.method + " " + req.path + ": " + e.what());
      res = Response::error(500, "Internal Server Error");
    }
    hres.status = res.status;
    for (const auto& [k, v] : res.headers) hres.set_header(k, v);
    // Compression is decided here alone; the request object is the server's own, not a constant.
    bool gzip = gzip_answer(hreq) && compressible_type(res.content_type);
    const_cast<httplib::Request&>(hreq).headers.erase("Accept-Encoding");
    if (gzip) hres.set_header("Vary", "Accept-Encoding");
    if (res.stream) {
      auto next = std::make_shared<StreamBody>(std::move(res.stream));
      std::shared_ptr<Gzip> zip = gzip ? std::make_shared<Gzip>() : nullptr;
      if (zip) hres.set_header("Content-Encoding", "gzip");
      std::string where = req.method + " " + req.path;
      hres.set_chunked_content_provider(
          res.content_type, [next, zip, where](size_t, httplib::DataSink& sink) {
            std::string piece;
            bool more = false;
            try {
              more = (*next)(piece);
              if (zip) {
                std::string packed;
                zip->add(piece, !more, packed);
                piece.swap(packed);
              }
            } catch (const std::exception& e) {
              log("http", "answer to " + where + " cut short: " + describe_exception(e));
              return false;
            }
            if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
            if (!more) sink.done();
            return true;
          });
      return;
    }
    if (res.file) {
      if (res.file->etag) {
        hres.set_header("ETag", *res.file->etag);
        if (hreq.has_header("If-None-Match") &&
            etag_matches(hreq.get_header_value("If-None-Match"), *res.file->etag)) {
          hres.status = 304;
          return;
        }
      }
      std::error_code ec;
      auto size = std::filesystem::file_size(res.file->path, ec);
      auto stream = std::make_shared<std::ifstream>(res.file->path, std::ios::binary);
      if (ec || !*stream) {
        hres.status = 404;
        hres.set_content(R"({"detail":"File not found"})", "application/json");
        return;
      }
      if (res.file->download_name) {
        // RFC 5987 form keeps any name safe inside the header.
        std::string enc;
        for (unsigned char c : *res.file->download_name) {
          if (std::isalnum(c) || std::strchr("-._~", c))
            enc += static_cast<char>(c);
          else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            enc += buf;
          }
        }
        hres.set_header("Content-Disposition", "inline; filename*=utf-8''" + enc);
      }
      hres.set_header("Accept-Ranges", "bytes");
      if (!hreq.ranges.empty()) {
        // This server library neither drops unsatisfiable ranges nor clamps an end past the end
        // of the file (it would promise bytes it cannot send), so the ranges are fixed up here;
        // the request object is the server's own, not a constant.
        auto& ranges = const_cast<httplib::Request&>(hreq).ranges;
        ranges = usable_ranges(ranges, size);
        if (ranges.empty()) {
          hres.status = 416;
          hres.set_header("Content-Range", "bytes */" + std::to_string(size));
          return;
        }
      }
      // Left unset, the server answers 206 with Content-Range when the request names a range.
      if (hres.status == 200) hres.status = -1;
      hres.set_content_provider(
          size, res.content_type, [stream](size_t offset, size_t length, httplib::DataSink& sink) {
            static constexpr size_t CHUNK = 256 * 1024;
            std::vector<char> buf(std::min(length, CHUNK));
            stream->clear();
            stream->seekg(static_cast<std::streamoff>(offset));
            stream->read(buf.data(), static_cast<std::streamsize>(buf.size()));
            auto got = stream->gcount();
            if (got <= 0) return false;
            return sink.write(buf.data(), static_cast<size_t>(got));
          });
      return;
    }
    if (gzip && res.body.size() >= MIN_COMPRESSED_BODY) {
      std::string packed;
      Gzip().add(res.body, true, packed);
      res.body = std::move(packed);
      hres.set_header("Content-Encoding", "gzip");
    }
    // Moved, not copied: a large listing exists in memory once.
    hres.body = std::move(res.body);
    hres.set_header("Content-Type", res.content_type);
  };
  svr_->Get(".*", bridge);
  svr_->Post(".*", bridge);
  svr_->Put(".*", bridge);
  svr_->Delete(".*", bridge);
  svr_->Patch(".*", bridge);
  svr_->Options(".*", bridge);
}

Server::~Server() {
  stop();
}

int Server::bind(const std::string& host, int port) {
  if (port == 0) {
    int p = svr_->bind_to_any_port(host);
    if (p <= 0) throw std::runtime_error("cannot bind " + host);
    return p;
  }
  if (!svr_->bind_to_port(host, port))
    throw std::runtime_error("[Errno 98] error while attempting to bind on address ('" + host +
                             "', " + std::to_string(port) + "): address already in use");
  return port;
}

bool Server::listen() {
  return svr_->listen_after_bind();
}

void Server::stop() {
  if (svr_ && svr_->is_running()) svr_->stop();
}

bool Server::running() const {
  return svr_ && svr_->is_running();
}

}  // namespace orvane::api
