/*
 * Serves HTTP/1.x on Boost.Asio and Beast, and holds the request parsing, routing and answer
 * building that go with it. The acceptor hands each new socket to the event loop with the fewest
 * connections; there a Connection reads the header, checks target and size, reads the body and
 * submits the request to the HandlerPool. A pool thread runs the handler and turns its Response
 * into bytes, then posts the result back to the connection's loop, which writes it and waits for
 * the next request. The loops share the list of open connections, guarded by a mutex, and read
 * each other's progress through atomics. set_body_limit and bind come before listen, which blocks
 * until stop.
 */
#include "api/http.h"

#include <zlib.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <list>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "platform/network.h"

namespace orvane::api {

// Orders names without regard to case, so "Host" and "host" count as the same key. The casts
// matter: tolower is undefined for a negative char, which a byte above 0x7f can be.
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

// The reference points into path_params and holds as long as that map is left alone.
// Router::dispatch fills the map just before it calls the handler, so a miss means the handler
// asks for a name its pattern lacks.
const std::string& Request::param(const std::string& name) const {
  auto it = path_params.find(name);
  if (it == path_params.end()) throw HttpError(422, "Missing path parameter " + name);
  return it->second;
}

// Checks the whole text before converting, because stoll by itself would take "12abc" as 12 and
// skip leading blanks. A lone sign is refused, and a number too large for 64 bits throws inside
// stoll and comes back as nullopt too.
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

// An absent parameter gives nullopt, leaving the default to the caller, but one that is present
// must be right: "?n=" has an empty value and is answered with 422. Both bounds are inclusive.
std::optional<int64_t> Request::query_int(const std::string& name, int64_t min, int64_t max) const {
  auto raw = query_param(name);
  if (!raw) return std::nullopt;
  auto v = parse_int(trim(*raw));
  if (!v) throw HttpError(422, "Query parameter " + name + " must be an integer");
  if (*v < min || *v > max)
    throw HttpError(422, "Query parameter " + name + " must be between " + std::to_string(min) +
                             " and " + std::to_string(max));
  return v;
}

// Absent and false stay distinct: nullopt means the parameter was not sent. A value outside the
// two word lists, the empty one included, is a 422 and not a silent false.
std::optional<bool> Request::query_bool(const std::string& name) const {
  auto raw = query_param(name);
  if (!raw) return std::nullopt;
  auto v = to_lower(trim(*raw));
  if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off") return false;
  throw HttpError(422, "Query parameter " + name + " must be a boolean");
}

int64_t json_int(const json& body, const std::string& key, int64_t min, int64_t max) {
  auto it = body.find(key);
  // is_number_integer also holds for unsigned values, and one above INT64_MAX would turn negative
  // in the int64_t read below: 9223372036854775808 would become the lowest int64_t. A float such
  // as 3.0 is refused as well.
  bool fits = it != body.end() && it->is_number_integer() &&
              !(it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX));
  if (!fits) throw HttpError(422, key + " must be an integer");
  auto v = it->get<int64_t>();
  if (v < min || v > max)
    throw HttpError(
        422, key + " must be between " + std::to_string(min) + " and " + std::to_string(max));
  return v;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; nullopt for a broken escape. `plus_is_space` for query text.
static std::optional<std::string> percent_decode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Two characters must follow the percent sign: in "%41" i is 0 and 2 is still inside the
      // size of 3, while "%4" ends too early and is refused.
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The result can be any byte, control characters and separators included: "%2F" gives 2 * 16
      // + 15 = 47, a slash. A caller for whom that matters has to look at the decoded text.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Splits the raw path at its slashes first and decodes each segment afterwards, so an escaped
// slash can never create a new segment. "/a%20b/" becomes "/a b/"; "/a//b", "/%2e%2e/x" and
// "/a%2Fb" are all refused. Decoding happens once: "%252e" ends as the literal text "%2e".
std::optional<std::string> decode_target_path(std::string_view raw) {
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  if (raw == "/") return std::string("/");
  std::string out;
  size_t at = 1;
  for (;;) {
    size_t slash = raw.find('/', at);
    std::string_view seg = raw.substr(at, slash == std::string_view::npos ? raw.npos : slash - at);
    bool last = slash == std::string_view::npos;
    if (seg.empty()) {
      // Only a single trailing slash may leave a segment empty.
      if (!last) return std::nullopt;
      out += '/';
      break;
    }
    auto dec = percent_decode(seg, false);
    // The dot check has to look at the decoded segment, or "%2e%2e" would slip past as an ordinary
    // name.
    if (!dec || *dec == "." || *dec == "..") return std::nullopt;
    for (unsigned char c : *dec)
      if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return std::nullopt;
    out += '/';
    out += *dec;
    if (last) break;
    at = slash + 1;
  }
  return out;
}

// Holds an already decoded path to the same rules as decode_target_path, without decoding
// anything: a percent sign is plain text here. One trailing slash is allowed, since only an empty
// segment followed by another slash is refused.
bool is_canonical_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return false;
  size_t at = 1;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    auto seg = path.substr(at, slash == std::string_view::npos ? path.npos : slash - at);
    if (seg.empty() && slash != std::string_view::npos) return false;
    if (seg == "." || seg == "..") return false;
    if (seg.find('\\') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return true;
}

json Request::json_body() const {
  // A missing or blank body counts as an empty object, so a handler whose fields are all optional
  // needs no special case for it.
  if (trim(body).empty()) return json::object();
  // With exceptions turned off, a syntax error yields a discarded value, which becomes a 422
  // below; a thrown parse error would end as a 500 in run_handler.
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) throw HttpError(422, "Request body is not valid JSON");
  if (!parsed.is_object()) throw HttpError(422, "Request body must be a JSON object");
  return parsed;
}

Response Response::json(const ojson& value, int status) {
  Response r;
  r.status = status;
  // Invalid UTF-8 in a string, for instance from a file name, is written as the replacement
  // character. The default mode would throw and lose the whole answer.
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

// Only records what to send. The file is opened later by Connection::build_file, so a path that
// has vanished by then becomes a 404 there, and the ranges and the ETag are handled there too.
Response Response::send_file(const std::filesystem::path& path, const std::string& content_type,
                             std::optional<std::string> download_name,
                             std::optional<std::string> etag) {
  Response r;
  r.content_type = content_type;
  r.file = FileBody{path, std::move(download_name), std::move(etag)};
  return r;
}

// `next` is called again and again on pool threads, one call at a time, each filling a piece. It
// returns false with the last piece, and that piece is still sent.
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
    // Both sides lose a leading W/ before they are compared, so W/"a" and "a" name the same
    // content.
    if (t == "*" || t == strip(etag)) return true;
  }
  return false;
}

// Keeps at most one header per name when used throughout: an existing one is overwritten in place,
// whatever its case.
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

// ---- Router ------------------------------------------------------------------------------

static std::vector<std::string> split_path(const std::string& path) {
  // Empty segments are dropped, so "/api/x" and "/api/x/" give the same parts and reach the same
  // route. Patterns and request paths both pass through here, which keeps them comparable.
  std::vector<std::string> out;
  for (auto& seg : split(path, '/'))
    if (!seg.empty()) out.push_back(seg);
  return out;
}

// The order of registration counts: find returns the first route that fits, so a literal pattern
// must be added before a parameter pattern that would also take its path.
void Router::add(const std::string& method, const std::string& pattern, Handler h,
                 size_t max_body) {
  Route r;
  r.method = method;
  r.max_body = max_body;
  r.segments = split_path(pattern);
  // A last segment such as "{file:path}" takes all the remaining parts of the path, slashes
  // included. The marker has this effect only in the last position.
  if (!r.segments.empty() && r.segments.back().ends_with(":path}")) r.rest_param = true;
  r.handler = std::move(h);
  routes_.push_back(std::move(r));
}

// Compares segment by segment and collects the parameters in `out`. After a failed match `out` may
// hold leftovers, which is why every call starts by clearing it.
bool Router::match(const Route& r, const std::vector<std::string>& parts,
                   std::map<std::string, std::string>& out) {
  out.clear();
  size_t n = r.segments.size();
  if (r.rest_param) {
    // The rest parameter may be empty: a pattern of two segments ending in one also matches a
    // single part, and the parameter is then "".
    if (parts.size() < n - 1) return false;
  } else if (parts.size() != n) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    const auto& seg = r.segments[i];
    bool is_param = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
    if (r.rest_param && i == n - 1) {
      // Takes off the two braces and the five characters of ":path": "{file:path}" has 11
      // characters, and 11 - 2 - 5 leaves the 4 of "file".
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

// Returns the first route that fits both path and method, or nullptr. `path_known` then tells
// whether the path fitted a route of another method, which dispatch needs to choose between 405
// and 404.
const Router::Route* Router::find(const std::string& method_in,
                                  const std::vector<std::string>& parts,
                                  std::map<std::string, std::string>& params,
                                  bool& path_known) const {
  path_known = false;
  // HEAD runs the GET handler; Connection::build leaves the body out afterwards but keeps the
  // headers a GET would have had.
  std::string method = method_in == "HEAD" ? "GET" : method_in;
  for (const auto& r : routes_) {
    if (!match(r, parts, params)) continue;
    if (r.method != method) {
      path_known = true;
      continue;
    }
    return &r;
  }
  return nullptr;
}

Response Router::dispatch(Request& req) const {
  bool path_known = false;
  std::map<std::string, std::string> params;
  if (const Route* r = find(req.method, split_path(req.path), params, path_known)) {
    req.path_params = std::move(params);
    return r->handler(req);
  }
  if (path_known) return Response::error(405, "Method Not Allowed");
  return Response::error(404, "Not Found");
}

// Asked after the header and before the body is read. It uses the same find as dispatch, so the
// limit is that of the route that will get the request; a path without a route has the JSON limit.
size_t Router::body_limit(const std::string& method, const std::string& path) const {
  bool path_known = false;
  std::map<std::string, std::string> params;
  const Route* r = find(method, split_path(path), params, path_known);
  return r ? r->max_body : JSON_BODY_LIMIT;
}

// ---- Compression ---------------------------------------------------------------------------

namespace {

// Below this an answer gains too little from compression to pay for it.
constexpr size_t MIN_COMPRESSED_BODY = 1024;

// Compares the start only, so a type with a parameter, such as "text/html; charset=utf-8", counts
// too.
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
        // Any weight made up of only zeros and dots is zero: "q=0" and "q=0.000" refuse, while
        // "q=0.5" contains a 5 and accepts.
        refused = !q.empty() && q.find_first_not_of("0.") == std::string::npos;
      }
    }
    // The first entry that names gzip or "*" decides and later ones are not looked at, so
    // "gzip;q=0, *" is a refusal.
    return !refused;
  }
  return false;
}

// Answers that leave through the tunnel cross the user's upload link, so they are gzipped at
// zlib's fastest level. Answers to this PC's own browser go out as they are: over loopback,
// compressing only costs time. (The server library would otherwise pick the encoding itself,
// Brotli at its slowest setting when offered, which takes seconds for a large listing.)
bool gzip_answer(const Request& req) {
  if (!req.header("cf-ray") && !req.header("cf-connecting-ip")) return false;
  auto accept = req.header("Accept-Encoding");
  return accept && accepts_gzip(*accept);
}

// A gzip stream written a piece at a time.
class Gzip {
 public:
  Gzip() {
    // The 16 added to the window bits makes zlib write a gzip header and trailer, which
    // "Content-Encoding: gzip" promises; 15 alone would give the zlib format.
    if (deflateInit2(&z_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("cannot start compression");
  }
  ~Gzip() { deflateEnd(&z_); }
  // Not copyable, because zlib's internal state points back at the z_stream it was set up with.
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;

  // Appends the compressed form of `in` to `out`; `last` ends the stream.
  void add(std::string_view in, bool last, std::string& out) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    int flush = last ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      size_t at = out.size();
      // Grows the output by at least 16 KiB a round; the resize after deflate cuts off the part
      // that stayed unused.
      size_t room = std::max<size_t>(16384, in.size() / 2);
      out.resize(at + room);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z_.avail_out = static_cast<uInt>(room);
      int rc = deflate(&z_, flush);
      out.resize(at + room - z_.avail_out);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("compression failed");
      // The last piece is done only when zlib reports the end of the stream. An earlier one is
      // done when its input is used up and room is left over; a full buffer may mean more output
      // is waiting. Empty input ends here at once, as zlib's "no progress" code is not treated as
      // a failure.
      if (last ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
  }

 private:
  z_stream z_{};
};

}  // namespace

// ---- Server ------------------------------------------------------------------------------

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

const char* reason_phrase(int status) {
  const char* p = http_reason_phrase(status);
  // A status with an unknown phrase comes back from the library as an empty text, and the status
  // line gets a word in its place.
  return *p ? p : "Unknown";
}

// More ranges than this in one request are not worth answering piecemeal.
constexpr size_t MAX_RANGES = 100;
// A file is read and written in pieces of this size, so an answer holds one piece in memory
// whatever the file's length. A 600 KiB file leaves as 256 KiB together with the header, then 256,
// then 88.
constexpr size_t FILE_CHUNK = 256 * 1024;

// What a Range header asks of a file of `size` bytes. Ranges are merged; when more than one
// disjoint range remains, or the header is malformed or in another unit, the whole file is
// answered, so an answer never carries more bytes than the file.
struct RangePlan {
  // For Part, `first` and `last` are both inclusive, as in the header itself: the length is last -
  // first + 1. For the other kinds they mean nothing.
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  uint64_t first = 0, last = 0;
};

std::optional<uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Saturates: a position past any file is as good as the largest one.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

// Unclear or malformed requests fall back to the whole file, which a client must accept in any
// case. Well-formed ranges that all lie outside the file give Unsatisfiable. For 1000 bytes,
// "bytes=0-99,50-149" becomes the one part 0-149, while "bytes=0-0,-1" stays two parts and is
// answered whole.
RangePlan plan_range(const std::string& header, uint64_t size) {
  RangePlan whole;
  auto eq = header.find('=');
  if (eq == std::string::npos || to_lower(trim(header.substr(0, eq))) != "bytes") return whole;
  auto asked = split(header.substr(eq + 1), ',');
  if (asked.size() > MAX_RANGES) return whole;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (auto& raw : asked) {
    auto range_part = trim(raw);
    if (range_part.empty()) continue;
    auto dash = range_part.find('-');
    if (dash == std::string::npos) return whole;
    auto a = trim(range_part.substr(0, dash)), b = trim(range_part.substr(dash + 1));
    if (a.empty()) {
      auto n = parse_digits(b);
      if (!n) return whole;
      // "-0" asks for no bytes, and an empty file has none to give. Skipping these also keeps size
      // - 1 below from wrapping around.
      if (*n == 0 || size == 0) continue;
      // A range without a start counts from the end: "-500" of 1000 bytes is 500-999. Asking for
      // more than there is gives the whole file, 0-199 for one of 200 bytes.
      ranges.emplace_back(size - std::min(*n, size), size - 1);
      continue;
    }
    auto f = parse_digits(a);
    if (!f) return whole;
    std::optional<uint64_t> l;
    if (!b.empty()) {
      l = parse_digits(b);
      if (!l || *l < *f) return whole;
    }
    // A start past the end is dropped without spoiling the other ranges. An end past the file is
    // clipped below, so the stored ends are at most size - 1.
    if (*f >= size) continue;
    ranges.emplace_back(*f, l ? std::min(*l, size - 1) : size - 1);
  }
  if (ranges.empty()) return RangePlan{RangePlan::Unsatisfiable};
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (auto& r : ranges) {
    // The + 1 also joins ranges that merely touch: 0-99 and 100-199 become 0-199. It relies on the
    // sort above, and cannot overflow because the ends are clipped to the file.
    if (!merged.empty() && r.first <= merged.back().second + 1)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }
  if (merged.size() != 1) return whole;
  return RangePlan{RangePlan::Part, merged[0].first, merged[0].second};
}

std::string content_disposition(const std::string& name) {
  // RFC 5987 form keeps any name safe inside the header.
  std::string enc;
  for (unsigned char c : name) {
    if (std::isalnum(c) || std::strchr("-._~", c)) {
      enc += static_cast<char>(c);
    } else {
      // Room for exactly a percent sign, two hex digits and the closing zero: a space becomes
      // "%20".
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      enc += buf;
    }
  }
  return "inline; filename*=utf-8''" + enc;
}

// A line break inside a name or value would end the header early and start another one of the
// value's choosing. head_text leaves such a header out.
bool header_value_safe(const std::string& v) {
  return v.find_first_of("\r\n") == std::string::npos;
}

// Taken from the steady clock, so that setting the system time does not change how long a
// connection seems to have waited.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::chrono::steady_clock::duration seconds_of(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

class Connection;

}  // namespace

namespace {

// Runs handlers and streamed answers off the event loops, so a handler that waits on ffmpeg, a
// slow drive or the network never holds a loop that other connections share. A core of threads
// serves quick handlers with little contention; when every thread is taken and work has waited
// a moment, more are added (up to a cap), so slow handlers cannot starve quick ones. Threads
// beyond the core leave after a spell without work.
class HandlerPool {
 public:
  // At least one thread, and a cap never below the core. The second clamp reads core_, so core_
  // has to stay declared before max_.
  HandlerPool(size_t core, size_t max)
      : core_(std::max<size_t>(1, core)), max_(std::max(core_, max)) {}
  ~HandlerPool() {
    std::deque<Task> dropped;
    {
      std::lock_guard l(mu_);
      closed_ = true;
      dropped.swap(queue_);
    }
    cv_.notify_all();
    monitor_cv_.notify_all();
    // The monitor goes first because it adds workers; once it is joined, no thread changes the
    // worker list while the next line walks it. A task that is already running is waited for,
    // however long it takes.
    if (monitor_.joinable()) monitor_.join();
    for (auto& w : workers_) w.thread.join();
    // Dropped tasks release what they hold here, once no thread runs any more.
  }
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void submit(std::function<void()> run) {
    std::unique_lock l(mu_);
    if (closed_) return;
    queue_.push_back(Task{std::chrono::steady_clock::now(), std::move(run)});
    // The queue already counts the new task. A worker that was notified but has not woken still
    // counts as idle, and its task still counts as queued, so the comparison stays right: with two
    // idle and two queued both are covered, and a third task needs another thread.
    if (idle_ >= queue_.size()) {
      l.unlock();
      cv_.notify_one();
      return;
    }
    if (live_ < core_) {
      spawn_locked();
      return;
    }
    // The monitor starts the first time a task finds the core fully grown and no thread free for
    // it. If it cannot start, the core's threads still work the queue off.
    if (!monitor_.joinable()) {
      try {
        monitor_ = std::thread([this] { watch(); });
      } catch (const std::system_error& e) {
        log("http", std::string("the handler pool cannot grow: ") + e.what());
      }
    }
    l.unlock();
    monitor_cv_.notify_one();
  }

 private:
  struct Task {
    std::chrono::steady_clock::time_point queued;
    std::function<void()> run;
  };
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  static constexpr auto GROW_AFTER = std::chrono::milliseconds(50);
  static constexpr auto SPARE_FOR = std::chrono::seconds(10);

  // The caller holds mu_. Workers that have left are cleared away first, since a thread cannot
  // join itself and the list would otherwise keep growing.
  void spawn_locked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();  // it has left its loop: the join is immediate
      it = workers_.erase(it);
    }
    try {
      auto& w = workers_.emplace_back();
      // The reference to `w` stays valid because a list never moves its elements. The new thread
      // blocks on mu_ until the caller lets go, so it cannot look at `w` before the assignment is
      // done.
      w.thread = std::thread([this, &w] { work(w); });
      ++live_;
    } catch (const std::system_error& e) {
      workers_.pop_back();
      // A running thread takes the task when it is free.
      log("http", std::string("no handler thread could start: ") + e.what());
    }
  }

  // Holds mu_ except while a task runs. On closing it leaves at once, even with tasks queued; the
  // destructor has taken those out already.
  void work(Worker& self) {
    std::unique_lock l(mu_);
    while (true) {
      ++idle_;
      bool got = cv_.wait_for(l, SPARE_FOR, [this] { return closed_ || !queue_.empty(); });
      --idle_;
      if (closed_) break;
      if (!got) {
        // Checked under the lock, so threads that time out together leave one by one and never
        // take the pool below its core.
        if (live_ > core_) break;
        continue;
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      task.run();
      // Releases what the task captured while the lock is off. It may hold the last reference to a
      // connection, whose destructor does work and takes another lock.
      task.run = nullptr;
      l.lock();
    }
    --live_;
    self.done = true;
  }

  // Adds a thread for each task that has waited too long while every thread was taken.
  void watch() {
    std::unique_lock l(mu_);
    while (!closed_) {
      // Asleep while every task has a thread; then looks every few milliseconds.
      monitor_cv_.wait(l, [this] { return closed_ || queue_.size() > idle_; });
      if (closed_) break;
      monitor_cv_.wait_for(l, std::chrono::milliseconds(10));
      if (closed_) break;
      auto late = std::chrono::steady_clock::now() - GROW_AFTER;
      size_t waiting = 0;
      for (const auto& t : queue_) {
        // Tasks are queued in order of time, so the first one that is young enough ends the count.
        if (t.queued > late) break;
        ++waiting;
      }
      while (waiting > idle_ && live_ < max_) {
        spawn_locked();
        // A new thread does not count as idle until it runs, so each start is set off against one
        // waiting task here. With 3 late tasks and 1 idle thread two are started. It also ends the
        // loop when threads fail to start.
        --waiting;
      }
    }
  }

  const size_t core_;
  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable monitor_cv_;
  std::deque<Task> queue_;
  std::list<Worker> workers_;
  std::thread monitor_;
  size_t live_ = 0;
  size_t idle_ = 0;
  bool closed_ = false;
};

}  // namespace

struct Server::Impl {
  Next handler;
  ServerOptions opt;
  // Called from all loops without a lock, so it has to be in place before listen.
  std::function<size_t(const std::string&, const std::string&)> body_limit;
  std::atomic<bool> running{false};
  std::atomic<bool> stopped{false};
  // The open connections, oldest first; each removes itself when it ends.
  mutable std::mutex mu;
  // Plain pointers that own nothing; a connection is kept alive by its pending callbacks. The list
  // and its mutex are declared before the loops because destroying a loop destroys its
  // connections, which still take themselves out of here.
  std::list<Connection*> conns;
  // One event loop per thread, each with its own connections: an I/O event wakes exactly the
  // thread that serves it. A new connection goes to the loop holding the fewest; handlers run
  // in the pool, never on a loop.
  struct Loop {
    std::atomic<int> connections{0};
    net::io_context ctx{1};  // last, so its connections go before the counters they update
  };
  std::vector<std::unique_ptr<Loop>> loops;  // loops[0] also runs the acceptor
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::steady_timer> retry_timer;
  // Last, so it is gone (its threads joined) before the loops its tasks post back to.
  std::unique_ptr<HandlerPool> pool;

  Impl(Next h, ServerOptions o)
      : handler(std::move(h)),
        opt(o),
        pool(std::make_unique<HandlerPool>(o.handler_threads, o.max_handler_threads)) {}

  // Waits for one connection and calls itself again afterwards, so a single accept is pending at a
  // time. Its callback runs on loops[0], whichever loop the socket is given to.
  void accept();
  bool make_room();
  Response run_handler(Request& req);
};

namespace {

// Runs a handler's after-sent work when the last holder lets go.
struct AfterSent {
  std::function<void()> fn;
  explicit AfterSent(std::function<void()> f) : fn(std::move(f)) {}
  AfterSent(const AfterSent&) = delete;
  // Runs the step once, whether the answer was sent in full or the client went away midway. An
  // exception leaving a destructor would end the program, hence the catch.
  ~AfterSent() {
    try {
      fn();
    } catch (const std::exception& e) {
      log("http", "after-answer step failed: " + describe_exception(e));
    }
  }
};

// One client connection, from its accept to its close. Its steps run on the one thread of its
// loop, so its members need no lock; during a handler the pool thread has them to itself. Each
// pending operation holds a shared_ptr to the connection, and it is destroyed when the last one is
// gone.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum State { Idle, Header, Body, Handling, Writing, Closed };

  Connection(Server::Impl& srv, Server::Impl::Loop& loop, tcp::socket sock)
      : srv_(srv), loop_(loop), stream_(std::move(sock)) {
    ++loop_.connections;
    std::lock_guard l(srv_.mu);
    where_ = srv_.conns.insert(srv_.conns.end(), this);
  }
  ~Connection() {
    --loop_.connections;
    std::lock_guard l(srv_.mu);
    srv_.conns.erase(where_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = peer.address();
      // An IPv4 client on an IPv6 listener shows up as a mapped address; it is reduced to its
      // plain IPv4 form so that handlers see one spelling per client.
      if (addr.is_v6() && addr.to_v6().is_v4_mapped())
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      remote_addr_ = addr.to_string();
    }
    auto local = stream_.socket().local_endpoint(ec);
    if (!ec) local_port_ = local.port();
    stream_.socket().set_option(tcp::no_delay(true), ec);
    // start runs on the acceptor's thread. From here on the connection works on its own loop.
    net::dispatch(stream_.get_executor(),
                  [self = shared_from_this()] { self->wait_for_request(); });
  }

  State state() const { return static_cast<State>(state_.load()); }
  int64_t since() const { return since_ms_.load(); }

  // Closes the connection from outside its own strand (room for a newer one).
  void evict() {
    // Posted, because the socket may be touched only from its own loop. Closing it makes the
    // pending operation fail, and its callback then lets go of the connection.
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      // It may have started a request since it was picked; then it stays.
      auto s = self->state();
      if (s != Idle && s != Header && s != Body && s != Closed) return;
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.socket().close(ec);
      self->set_state(Closed);
    });
  }

 private:
  void set_state(State s) {
    state_ = s;
    since_ms_ = now_ms();
  }

  void wait_for_request() {
    set_state(Idle);
    if (buffer_.size() > 0) {
      // The next request came with the previous one.
      header_deadline_ = std::chrono::steady_clock::now() + seconds_of(srv_.opt.header_timeout_s);
      return read_header();
    }
    auto started = std::chrono::steady_clock::now();
    // A fresh connection must deliver its header within one timeout counted from here. A kept
    // connection may sit idle for the longer or shorter idle timeout, and its header time starts
    // with the first byte that arrives.
    if (first_) {
      // A new connection has the header timeout for its whole first header.
      header_deadline_ = started + seconds_of(srv_.opt.header_timeout_s);
      stream_.expires_at(header_deadline_);
    } else {
      stream_.expires_after(seconds_of(srv_.opt.idle_timeout_s));
    }
    stream_.async_read_some(
        buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
          if (ec) return self->close_now();
          self->buffer_.commit(n);
          if (!self->first_)
            self->header_deadline_ =
                std::chrono::steady_clock::now() + seconds_of(self->srv_.opt.header_timeout_s);
          self->read_header();
        });
  }

  void read_header() {
    set_state(Header);
    // A fixed point in time and not a span: a client that sends its header byte by byte gains
    // nothing by it, since arriving bytes do not move the deadline.
    stream_.expires_at(header_deadline_);
    header_parser_.emplace();
    header_parser_->header_limit(static_cast<std::uint32_t>(srv_.opt.header_limit));
    // The limit depends on the route, which is not known until the header is parsed. The parser
    // compares a declared length with its own limit while it reads the header, so its default must
    // be out of the way until on_header has set the real one.
    header_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::async_read_header(
        stream_, buffer_, *header_parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
  }

  // Checks the header, builds the Request and decides how the body is read. Each refusal goes
  // through fail, which ends the connection, because after a broken request the start of the next
  // one cannot be found.
  void on_header(beast::error_code ec) {
    if (ec) {
      // The stream has closed itself on a timeout: there is nobody left to answer.
      if (ec == beast::error::timeout) return close_now();
      if (ec == bhttp::error::header_limit) return fail(431, "The request's header is too large.");
      if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
          ec == net::error::connection_reset || ec == net::error::operation_aborted ||
          ec == bhttp::error::partial_message)
        return close_now();
      return fail(400, "The request is not valid HTTP.");
    }
    auto& h = header_parser_->get();
    keep_alive_ = h.keep_alive();
    http10_ = h.version() < 11;
    if (h.count(bhttp::field::host) > 1) return fail(400, "A request may name only one Host.");
    std::string target(h.target());
    auto q = target.find('?');
    // The query is cut off before decoding, so an escaped question mark stays part of the path.
    // Without a query q is npos and the whole target is taken.
    auto path = decode_target_path(std::string_view(target).substr(0, q));
    if (!path) return fail(400, "The request path is not valid.");
    auto req = std::make_shared<Request>();
    req->method = std::string(h.method_string());
    req->path = std::move(*path);
    if (q != std::string::npos) {
      for (auto& pair : split(target.substr(q + 1), '&')) {
        if (pair.empty()) continue;
        // Splits at the first equals sign: "a=b=c" is a with the value "b=c", and a bare "a" has
        // an empty value.
        auto eq = pair.find('=');
        auto k = percent_decode(pair.substr(0, eq), true);
        auto v = percent_decode(eq == std::string::npos ? "" : pair.substr(eq + 1), true);
        if (!k || !v) return fail(400, "The request's query is not valid.");
        req->query.emplace(std::move(*k), std::move(*v));
      }
    }
    for (const auto& f : h)
      req->headers.emplace(std::string(f.name_string()), std::string(f.value()));
    req->remote_addr = remote_addr_;
    req->local_port = local_port_;
    size_t limit = srv_.body_limit ? srv_.body_limit(req->method, req->path) : JSON_BODY_LIMIT;
    auto length = header_parser_->content_length();
    // Turns away a body that announces itself as too large before any of it is read. One sent in
    // chunks has no declared length and is caught by the parser's limit during the read.
    if (length && *length > limit) return fail(413, "The request body is too large.");
    bool expects = iequals(std::string(h[bhttp::field::expect]), "100-continue");
    req_ = std::move(req);
    // Takes over the parsed header, so reading goes on at the body. Body bytes that came along
    // with the header are still in buffer_ and are used first.
    body_parser_.emplace(std::move(*header_parser_));
    header_parser_.reset();
    body_parser_->body_limit(limit);
    if (body_parser_->is_done()) return dispatch();
    set_state(Body);
    stream_.expires_after(seconds_of(srv_.opt.body_timeout_s));
    // The client holds its body back until this line arrives. It is sent only after the length
    // check, so a refused upload never starts.
    if (expects && !http10_) {
      // Static because the write finishes after this function has returned, and the buffer only
      // points at the text.
      static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      return net::async_write(stream_, net::buffer(CONTINUE),
                              [self = shared_from_this()](beast::error_code ec, size_t) {
                                if (ec) return self->close_now();
                                self->read_body();
                              });
    }
    read_body();
  }

  void read_body() {
    bhttp::async_read(
        stream_, buffer_, *body_parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
          if (ec) {
            if (ec == bhttp::error::body_limit)
              return self->fail(413, "The request body is too large.");
            if (ec == beast::error::timeout)
              return self->fail(408, "The request took too long to arrive.");
            if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
                ec == bhttp::error::partial_message || ec == net::error::connection_reset)
              return self->close_now();
            return self->fail(400, "The request is not valid HTTP.");
          }
          self->dispatch();
        });
  }

  void dispatch() {
    set_state(Handling);
    // A handler may take as long as it needs; the time limits start again with the first write.
    stream_.expires_never();
    req_->body = std::move(body_parser_->get().body());
    body_parser_.reset();
    std::shared_ptr<Request> req = std::move(req_);
    // Nothing else touches this connection until the answer is posted back to its loop.
    srv_.pool->submit([self = shared_from_this(), req]() mutable {
      Response res = self->srv_.run_handler(*req);
      // Stored before the answer is built, so the step runs even when building fails and the
      // client gets a 500.
      if (res.after_sent)
        self->after_sent_ = std::make_unique<AfterSent>(std::move(res.after_sent));
      std::shared_ptr<Outgoing> out;
      try {
        // Building happens on the pool thread as well, since it may open a file, read its first
        // piece or compress the body, none of which belongs on a loop.
        out = std::make_shared<Outgoing>(self->build(*req, res));
      } catch (const std::exception& e) {
        log("http",
            "answer to " + req->method + " " + req->path + " failed: " + describe_exception(e));
        Response failed = Response::error(500, "Internal Server Error");
        out = std::make_shared<Outgoing>(self->build(*req, failed));
      }
      req.reset();
      auto ex = self->stream_.get_executor();
      // The reference is moved on, not copied, so the pool thread keeps none and cannot be the one
      // to destroy the connection. The executor is fetched first, as `self` is empty after the
      // move.
      net::post(ex, [self = std::move(self), out = std::move(out)] { self->send(out); });
    });
  }

  struct StreamState {
    StreamBody next;
    std::unique_ptr<Gzip> zip;
    // Method and path for the log; the Request itself has been released by the time the pieces are
    // pulled.
    std::string where;
  };

  // An answer ready to leave: its first bytes, then what is still to be read from a file or
  // pulled from a stream.
  struct Outgoing {
    std::string data;
    std::shared_ptr<std::ifstream> file;
    // Bytes still to follow after `data`. UINT64_MAX marks a file that was shorter than its
    // announced length, and send then closes without sending anything.
    uint64_t file_left = 0;
    std::shared_ptr<StreamState> stream;
  };

  std::string head_text(int status, const Response& res, std::optional<uint64_t> length,
                        bool chunked, bool with_type = true) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    for (const auto& [k, v] : res.headers)
      if (header_value_safe(k) && header_value_safe(v)) out += k + ": " + v + "\r\n";
    if (with_type && !res.content_type.empty() && status != 304 && status != 204)
      out += "Content-Type: " + res.content_type + "\r\n";
    if (length) out += "Content-Length: " + std::to_string(*length) + "\r\n";
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    // HTTP/1.1 keeps a connection open unless told otherwise, while an HTTP/1.0 client expects it
    // to close and has to be told that it stays open.
    if (!keep_alive_)
      out += "Connection: close\r\n";
    else if (http10_)
      out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
  }

  // Turns a Response into its first bytes and a source for the rest: a file, a stream or nothing.
  // It runs on the pool thread and may change keep_alive_ and chunked_, which is allowed because
  // the loop leaves the connection alone until the result is posted.
  Outgoing build(const Request& req, Response& res) {
    bool head_only = req.method == "HEAD";
    bool gzip = gzip_answer(req) && compressible_type(res.content_type);
    if (gzip) res.set_header("Vary", "Accept-Encoding");
    if (res.file) return build_file(req, res, head_only);
    Outgoing out;
    if (res.stream) {
      out.stream = std::make_shared<StreamState>();
      out.stream->next = std::move(res.stream);
      out.stream->where = req.method + " " + req.path;
      if (gzip) {
        out.stream->zip = std::make_unique<Gzip>();
        res.set_header("Content-Encoding", "gzip");
      }
      // An HTTP/1.0 client cannot read chunks; its answer ends with the connection.
      chunked_ = !http10_;
      // Has to come before head_text, which writes the matching Connection header.
      if (!chunked_) keep_alive_ = false;
      out.data = head_text(res.status, res, std::nullopt, chunked_);
      if (head_only) out.stream.reset();
      return out;
    }
    if (gzip && res.body.size() >= MIN_COMPRESSED_BODY) {
      std::string packed;
      // Done for HEAD as well, so that its Content-Length is the one a GET would announce.
      Gzip().add(res.body, true, packed);
      res.body = std::move(packed);
      res.set_header("Content-Encoding", "gzip");
    }
    bool bodiless = res.status == 304 || res.status == 204;
    out.data = head_text(res.status, res,
                         bodiless ? std::nullopt : std::optional<uint64_t>(res.body.size()), false);
    if (!head_only && !bodiless) out.data.append(res.body);
    return out;
  }

  Outgoing build_file(const Request& req, Response& res, bool head_only) {
    const auto f = *res.file;
    res.file.reset();
    if (f.etag) {
      res.set_header("ETag", *f.etag);
      auto inm = req.header("If-None-Match");
      // Decided from the recorded tag alone: a client with a current copy is answered without the
      // file being opened.
      if (inm && etag_matches(*inm, *f.etag)) {
        Outgoing out;
        out.data = head_text(304, res, std::nullopt, false, false);
        return out;
      }
    }
    std::error_code ec;
    uint64_t size = std::filesystem::file_size(f.path, ec);
    auto in = std::make_shared<std::ifstream>(f.path, std::ios::binary);
    if (ec || !*in) {
      Response missing = Response::error(404, "File not found");
      // The substitute carries no file, so this call back into build goes no deeper.
      return build(req, missing);
    }
    if (f.download_name)
      res.set_header("Content-Disposition", content_disposition(*f.download_name));
    res.set_header("Accept-Ranges", "bytes");
    RangePlan plan;
    auto range = req.header("Range");
    auto if_range = req.header("If-Range");
    // If-Range asks for a part only if the file is still the one the client knows. When the tag
    // differs, is missing or a date was sent, the range is ignored and the whole file goes out, so
    // that parts of two versions are never joined.
    if (range && (!if_range || (f.etag && trim(*if_range) == *f.etag)))
      plan = plan_range(*range, size);
    if (plan.kind == RangePlan::Unsatisfiable) {
      Response refused = Response::error(416, "The requested range is not in the file.");
      refused.set_header("Content-Range", "bytes */" + std::to_string(size));
      return build(req, refused);
    }
    int status = res.status;
    uint64_t first = 0, count = size;
    if (plan.kind == RangePlan::Part) {
      status = 206;
      first = plan.first;
      // Both ends belong to the range: bytes 0-499 are 499 - 0 + 1 = 500.
      count = plan.last - plan.first + 1;
      res.set_header("Content-Range", "bytes " + std::to_string(plan.first) + "-" +
                                          std::to_string(plan.last) + "/" + std::to_string(size));
    }
    Outgoing out;
    out.data = head_text(status, res, count, false);
    if (head_only || count == 0) return out;
    if (first) in->seekg(static_cast<std::streamoff>(first));
    // The first piece travels with the header: a small file leaves in one write.
    size_t piece = static_cast<size_t>(std::min<uint64_t>(count, FILE_CHUNK));
    size_t at = out.data.size();
    out.data.resize(at + piece);
    in->read(out.data.data() + at, static_cast<std::streamsize>(piece));
    auto got = static_cast<size_t>(std::max<std::streamsize>(0, in->gcount()));
    out.data.resize(at + got);
    out.file = in;
    out.file_left = count - got;
    if (got < piece) out.file_left = UINT64_MAX;  // shrank: the promised length cannot be kept
    return out;
  }

  void send(std::shared_ptr<Outgoing> out) {
    set_state(Writing);
    auto data = std::make_shared<std::string>(std::move(out->data));
    if (out->file && out->file_left > 0) {
      // The header in `data` promises a length that cannot be delivered. None of it has been sent,
      // so the client sees a closed connection and no false answer.
      if (out->file_left == UINT64_MAX) return close_now();
      file_ = out->file;
      file_left_ = out->file_left;
      return write(data, [self = shared_from_this()] { self->next_file_piece(); });
    }
    if (out->stream)
      return write(data, [self = shared_from_this(), st = out->stream] { self->pull_piece(st); });
    write(data, [self = shared_from_this()] { self->finished(); });
  }

  // Reads one piece and comes back when it is written, so a slow client slows the reading down. A
  // short read is sent and subtracted; if the file really has ended, the next read gives nothing
  // and the connection is closed before the announced length.
  void next_file_piece() {
    if (file_left_ == 0) {
      file_.reset();
      return finished();
    }
    auto piece = std::make_shared<std::string>();
    piece->resize(static_cast<size_t>(std::min<uint64_t>(file_left_, FILE_CHUNK)));
    file_->read(piece->data(), static_cast<std::streamsize>(piece->size()));
    auto got = file_->gcount();
    if (got <= 0) {
      // The file shrank under the answer; the promised length cannot be kept.
      file_.reset();
      return close_now();
    }
    piece->resize(static_cast<size_t>(got));
    file_left_ -= static_cast<uint64_t>(got);
    write(piece, [self = shared_from_this()] { self->next_file_piece(); });
  }

  void pull_piece(std::shared_ptr<StreamState> st) {
    // Counts as being handled between pieces, which keeps make_room from cutting a long download.
    set_state(Handling);
    // A stream may take its time over each piece (a zip being packed): not on the loop.
    srv_.pool->submit([self = shared_from_this(), st]() mutable {
      auto piece = std::make_shared<std::string>();
      bool more = false, failed = false;
      try {
        more = st->next(*piece);
        if (st->zip) {
          std::string packed;
          // `more` is inverted into "last", so the final piece also writes the end of the gzip
          // stream, even when it is empty itself.
          st->zip->add(*piece, !more, packed);
          piece->swap(packed);
        }
      } catch (const std::exception& e) {
        log("http", "answer to " + st->where + " cut short: " + describe_exception(e));
        failed = true;
      }
      auto ex = self->stream_.get_executor();
      net::post(ex, [self = std::move(self), st = std::move(st), piece, more, failed] {
        self->write_piece(st, piece, more, failed);
      });
    });
  }

  void write_piece(std::shared_ptr<StreamState> st, std::shared_ptr<std::string> piece, bool more,
                   bool failed) {
    set_state(Writing);
    // Closes without the ending chunk, which tells a client reading chunks that the answer is
    // incomplete.
    if (failed) return close_now();
    // An empty piece cannot be sent as a chunk, because a chunk of length zero means the end. It
    // is common with gzip, where the compressor holds small input back.
    if (piece->empty() && more) return pull_piece(st);
    auto out = piece;
    if (chunked_) {
      out = std::make_shared<std::string>();
      if (!piece->empty()) {
        char len[32];
        // The length is in hex: a piece of 26 bytes goes out as "1a", a line break, the bytes and
        // another line break.
        std::snprintf(len, sizeof len, "%zx\r\n", piece->size());
        out->append(len);
        out->append(*piece);
        out->append("\r\n");
      }
      if (!more) out->append("0\r\n\r\n");
    }
    if (more)
      write(out, [self = shared_from_this(), st] { self->pull_piece(st); });
    else
      write(out, [self = shared_from_this()] { self->finished(); });
  }

  template <class Then>
  void write(std::shared_ptr<std::string> data, Then then) {
    // The time limit starts anew for each write, so a large answer may take long in total as long
    // as every piece gets through in time.
    stream_.expires_after(seconds_of(srv_.opt.write_timeout_s));
    net::async_write(stream_, net::buffer(*data),
                     [self = shared_from_this(), data, then](beast::error_code ec, size_t) {
                       if (ec) return self->close_now();
                       then();
                     });
  }

  void finished() {
    // Runs the handler's after-sent step now, on the loop and before the next request is read.
    after_sent_.reset();
    if (!keep_alive_) return linger_close();
    first_ = false;
    wait_for_request();
  }

  // An error answer, then the connection ends: what follows in the stream cannot be trusted.
  void fail(int status, const std::string& detail) {
    // Set before head_text is called, so that the answer announces the close.
    keep_alive_ = false;
    header_parser_.reset();
    body_parser_.reset();
    set_state(Writing);
    Response res = Response::error(status, detail);
    auto data = std::make_shared<std::string>(head_text(status, res, res.body.size(), false));
    data->append(res.body);
    write(data, [self = shared_from_this()] { self->linger_close(); });
  }

  // Stops sending, then reads and drops what the client still sends for a moment, so that an
  // unread body does not turn the close into a reset that loses the answer.
  void linger_close() {
    after_sent_.reset();
    // Marked as closed while it still drains, which makes it the first to go when room is needed.
    set_state(Closed);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close_now();
    // Set once for the whole drain and not renewed per read: together with the 8 MiB in drain it
    // bounds what a client that keeps sending can cost.
    stream_.expires_after(std::chrono::seconds(2));
    drain(0);
  }

  void drain(size_t drained) {
    if (drained > 8 * 1024 * 1024) return close_now();
    auto buf = std::make_shared<std::array<char, 16384>>();
    stream_.async_read_some(net::buffer(*buf), [self = shared_from_this(), buf, drained](
                                                   beast::error_code ec, size_t n) {
      if (ec) return self->close_now();
      self->drain(drained + n);
    });
  }

  // The end of every failed path. It can be called more than once and on a socket that is already
  // closed, since the errors are ignored and a released step does not run again.
  void close_now() {
    after_sent_.reset();
    set_state(Closed);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  Server::Impl& srv_;
  Server::Impl::Loop& loop_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  // Its own place in the list, so that the destructor can take it out without a search.
  std::list<Connection*>::iterator where_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> body_parser_;
  std::shared_ptr<Request> req_;
  std::string remote_addr_;
  int local_port_ = -1;
  std::chrono::steady_clock::time_point header_deadline_{};
  bool first_ = true;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool chunked_ = true;
  std::shared_ptr<std::ifstream> file_;
  uint64_t file_left_ = 0;
  std::unique_ptr<AfterSent> after_sent_;
  // Atomic because make_room reads it from the acceptor's thread while the connection's loop
  // changes it.
  std::atomic<int> state_{Idle};
  // From its accept on: until its first read is set up, a new connection is the newest, never
  // the oldest, when room is made.
  std::atomic<int64_t> since_ms_{now_ms()};
};

}  // namespace

// An HttpError is an answer meant for the client, text included. Any other exception is described
// in the log only, and the client gets a fixed message.
Response Server::Impl::run_handler(Request& req) {
  try {
    return handler(req);
  } catch (const HttpError& e) {
    return Response::error(e.status(), e.what());
  } catch (const std::exception& e) {
    log("http", std::string("unhandled failure in ") + req.method + " " + req.path + ": " +
                    describe_exception(e));
    return Response::error(500, "Internal Server Error");
  }
}

// At the connection limit, the connection that has waited longest for a request goes first;
// then the one that has taken longest over its header, then over its body. One being answered
// is never cut; when only such ones are left, there is no room.
bool Server::Impl::make_room() {
  // Declared outside the lock on purpose: if one of these turns out to be the last reference, the
  // connection's destructor takes the same mutex and would block forever inside it.
  std::vector<std::shared_ptr<Connection>> victims;
  size_t excess = 0;
  {
    std::lock_guard l(mu);
    if (conns.size() < opt.max_connections) return true;
    // One more than the overshoot, to leave a place for the newcomer: with 100 open at a limit of
    // 100 it is 1.
    excess = conns.size() - opt.max_connections + 1;
    for (auto wanted :
         {Connection::Closed, Connection::Idle, Connection::Header, Connection::Body}) {
      if (victims.size() >= excess) break;
      // The times are read once: other loops move them on meanwhile, and a sort whose keys
      // change under it runs off the end of its range.
      std::vector<std::pair<int64_t, Connection*>> cands;
      for (auto* c : conns)
        if (c->state() == wanted) cands.emplace_back(c->since(), c);
      std::sort(cands.begin(), cands.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& cand : cands) {
        if (victims.size() >= excess) break;
        // The raw pointer is good here, since a connection being destroyed waits for the mutex
        // before it leaves the list. For such a one lock gives nothing, and it is passed over.
        if (auto sp = cand.second->weak_from_this().lock()) victims.push_back(std::move(sp));
      }
    }
  }
  bool room = victims.size() >= excess;
  // evict only posts the close, so the connections may still be counted for a moment after this
  // returns.
  for (auto& v : victims) v->evict();
  return room;
}

void Server::Impl::accept() {
  // The loop is chosen before a client arrives, because the socket has to be created on the
  // context it will be served by. On a tie the lower index wins.
  size_t pick = 0;
  for (size_t i = 1; i < loops.size(); ++i) {
    if (loops[i]->connections.load() < loops[pick]->connections.load()) pick = i;
  }
  acceptor->async_accept(loops[pick]->ctx, [this, pick](beast::error_code ec, tcp::socket sock) {
    if (stopped) return;
    if (ec) {
      if (ec == net::error::operation_aborted) return;
      // Out of descriptors or a similar passing failure: try again shortly rather than spin.
      log("http", "accept failed: " + ec.message());
      retry_timer.emplace(loops[0]->ctx);
      retry_timer->expires_after(std::chrono::milliseconds(100));
      retry_timer->async_wait([this](beast::error_code) {
        if (!stopped) accept();
      });
      return;
    }
    if (make_room()) {
      std::make_shared<Connection>(*this, *loops[pick], std::move(sock))->start();
    } else {
      // Every open connection is being answered, so the new one is closed without a reply.
      beast::error_code ignored;
      sock.close(ignored);
    }
    accept();
  });
}

Server::Server(Next handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {
  // The core count may be reported as 0 when it is unknown; the clamp turns that, or 4, into 8
  // loops, and 32 into 16.
  if (impl_->opt.threads == 0)
    impl_->opt.threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 8, 16);
  for (size_t i = 0; i < impl_->opt.threads; ++i)
    impl_->loops.push_back(std::make_unique<Impl::Loop>());
  size_t fd_room = platform::open_file_limit();
  // Keeps 128 descriptors back for what else the program opens: with a limit of 1024 at most 896
  // connections are held. A limit of 256 or less leaves the option as it was.
  if (fd_room > 256)
    impl_->opt.max_connections = std::min(impl_->opt.max_connections, fd_room - 128);
}

Server::~Server() {
  stop();
}

void Server::set_body_limit(std::function<size_t(const std::string&, const std::string&)> f) {
  impl_->body_limit = std::move(f);
}

int Server::bind(const std::string& host, int port) {
  beast::error_code ec;
  // make_address reads numeric addresses and looks no names up, so "localhost" is translated by
  // hand.
  auto addr = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) throw std::runtime_error("cannot bind " + host + ": " + ec.message());
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  tcp::acceptor acc(impl_->loops[0]->ctx);
  acc.open(ep.protocol(), ec);
  // Comes after open, which creates the handle, and before bind. Each step runs only if the ones
  // before it succeeded, so `ec` keeps the first error.
  if (!ec) platform::make_listener_exclusive(static_cast<std::uintptr_t>(acc.native_handle()));
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    if (ec == net::error::address_in_use)
      throw std::runtime_error("[Errno 98] error while attempting to bind on address ('" + host +
                               "', " + std::to_string(port) + "): address already in use");
    throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port) + ": " +
                             ec.message());
  }
  // Asks the socket for its port, since port 0 lets the system choose one.
  int bound = acc.local_endpoint().port();
  // Stored only after every step has worked; after a failed first bind, listen finds no acceptor
  // and returns false.
  impl_->acceptor.emplace(std::move(acc));
  return bound;
}

bool Server::listen() {
  if (!impl_->acceptor || impl_->stopped) return false;
  impl_->running = true;
  // Has to come before run: loops[0] has no work guard, and with nothing pending its run would
  // return at once.
  impl_->accept();
  std::vector<std::thread> extra;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (size_t i = 1; i < impl_->loops.size(); ++i) {
    auto* l = impl_->loops[i].get();
    // Keeps a loop without connections running; otherwise its thread would end before the first
    // client is given to it.
    guards.push_back(net::make_work_guard(l->ctx));
    extra.emplace_back([l] { l->ctx.run(); });
  }
  // The calling thread serves loops[0] itself and stays here until stop.
  impl_->loops[0]->ctx.run();
  for (auto& l : impl_->loops) l->ctx.stop();
  // Joins the loop threads only. A handler may still be running in the pool, whose threads are
  // joined when Impl is destroyed.
  for (auto& t : extra) t.join();
  impl_->running = false;
  return true;
}

void Server::stop() {
  // Only the first call acts, so the destructor may call stop again after an explicit one.
  if (impl_->stopped.exchange(true)) return;
  // The acceptor belongs to loops[0] and is closed from there. Stopping the loops drops their
  // pending work: answers that are half sent are not finished.
  net::post(impl_->loops[0]->ctx, [impl = impl_.get()] {
    beast::error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
    for (auto& l : impl->loops) l->ctx.stop();
  });
  // A server that never listened has nobody running its loop.
  if (!impl_->running)
    for (auto& l : impl_->loops) l->ctx.stop();
}

bool Server::running() const {
  return impl_->running;
}

size_t Server::connection_count() const {
  std::lock_guard l(impl_->mu);
  return impl_->conns.size();
}

}  // namespace orvane::api
