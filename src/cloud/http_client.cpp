/*
 * Runs one HTTP exchange per call through libcurl, plus the percent and form encodings that go
 * with it. http_send configures a fresh handle, and the C callbacks pass headers, body bytes and
 * caught exceptions back through a Collected on its stack. Any status that arrives is returned as
 * an ordinary answer, 4xx and 5xx included; exceptions are kept for exchanges that failed and for
 * errors from the caller's own reader or sink. Calls share only the timeout override and the
 * one-time library setup.
 */
#include "cloud/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>

#include "base/strings.h"

namespace orvane::cloud {

namespace {

// Seconds; 0.0 means no override, and a positive value replaces both the connect and the read
// limit of a call.
std::atomic<double> g_timeout_override{0.0};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Applies only to error answers of calls that have a sink; without a sink the body is gathered
// whole.
constexpr size_t ERROR_BODY_CAP = 65536;

struct Collected {
  std::string body;
  HeaderList headers;
  std::string status_line;
  CURL* handle = nullptr;
  const HttpCall* call = nullptr;
  // An exception thrown by the caller's reader or sink, carried across libcurl.
  std::exception_ptr failure;
};

// Returning anything but the length offered makes libcurl abort. An error body past the cap is
// therefore dropped yet reported as taken: with 65000 bytes held, a chunk of 1000 adds 536 and the
// transfer goes on.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  size_t len = size * n;
  if (c->call && c->call->sink) {
    // The status line precedes the body, so the status is already known here. It keeps an error
    // page out of the sink, which would otherwise take it for content.
    long status = 0;
    curl_easy_getinfo(c->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 400) {
      try {
        c->call->sink(std::string_view(data, len));
      } catch (...) {
        c->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
      }
      return len;
    }
    if (c->body.size() < ERROR_BODY_CAP)
      c->body.append(data, std::min(len, ERROR_BODY_CAP - c->body.size()));
    return len;
  }
  c->body.append(data, len);
  return len;
}

// The product of size and n is the room in buf; the reader returns how many bytes it filled, and 0
// ends the body.
size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  try {
    return c->call->body_reader(buf, size * n);
  } catch (...) {
    c->failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

// Lost connection or silence past a limit, as opposed to a fault of the exchange itself.
bool is_unreachable(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// Called once per header line. The text is not NUL-terminated, hence the explicit length.
// Splitting at the first colon keeps later ones in the value: "X-A: b:c" gives "X-A" and "b:c".
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue or a redirect) replaces what came before.
    c->status_line = line;
    c->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    c->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

// With these deleters the handle and the header list are freed on every way out of http_send,
// exceptions included.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Names compare without regard to case; of repeated headers, the first to arrive wins.
std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

void set_timeout_override(std::optional<double> seconds) {
  g_timeout_override = seconds.value_or(0.0);
}

std::string status_reason(int status) {
  return http_reason_phrase(status);
}

HttpAnswer http_send(const HttpCall& call) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw HttpUnreachable("could not start an HTTP request");
  CURL* h = curl.get();
  Collected got;
  got.handle = h;
  got.call = &call;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Without an override, timeout_s 30 and read_timeout_s 300 give 30000 ms to connect and 300 s of
  // silence. An override of 0.25 gives 250 ms and, rounded up to whole seconds, 1 s.
  double limit = g_timeout_override.load() > 0 ? g_timeout_override.load() : call.timeout_s;
  long limit_ms = static_cast<long>(std::ceil(limit * 1000.0));
  double read_limit = g_timeout_override.load() > 0 ? g_timeout_override.load()
                                                    : call.read_timeout_s.value_or(limit);
  // At least 1, because libcurl takes 0 as no limit.
  long read_limit_s = std::max(1L, static_cast<long>(std::ceil(read_limit)));

  std::unique_ptr<curl_slist, SlistDeleter> hdrs;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(hdrs.get(), line.c_str());
    if (!next) throw HttpUnreachable("out of memory building an HTTP request");
    // Appending to a non-empty list returns the same head, so ownership is released first; a bare
    // reset would free the list just extended. If the append fails, hdrs still owns the old list.
    hdrs.release();
    hdrs.reset(next);
  };
  add_header(std::string("User-Agent: ") + USER_AGENT);
  for (const auto& [k, v] : call.headers) add_header(k + ": " + v);
  // libcurl would otherwise add "Expect: 100-continue" to larger bodies and wait for it.
  add_header("Expect:");

  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.get());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  // A read limit: an answer that stops arriving for the whole limit counts as none.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, read_limit_s);
  // libcurl judges "too slow" over a window of several seconds; a shortened limit is meant
  // as a hard one.
  if (g_timeout_override.load() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &got);
  // A redirect comes back to the caller as its 3xx answer.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (call.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (call.method == "HEAD") {
    // Naming HEAD through CUSTOMREQUEST would leave libcurl waiting for a body that never comes.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (call.body_reader) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    if (call.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &got);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.body_length));
  } else if (call.body) {
    // libcurl keeps this pointer without copying, so call.body must stay unchanged until the
    // transfer ends. The explicit size lets the body contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
  } else if (call.method == "POST" || call.method == "PUT" || call.method == "PATCH") {
    // Sends an explicit length of zero instead of no length at all.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }

  CURLcode rc = curl_easy_perform(h);
  // Comes before the rc check: the callback's abort also shows up as a curl error, which would
  // hide the caller's own exception.
  if (got.failure) std::rethrow_exception(got.failure);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT && !text.starts_with("Operation"))
      text = "timed out: " + text;
    if (!is_unreachable(rc)) throw HttpBroken(text);
    throw HttpUnreachable(text);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  HttpAnswer a;
  a.status = static_cast<int>(status);
  a.body = std::move(got.body);
  a.headers = std::move(got.headers);
  // "HTTP/1.1 404 Not Found": the phrase after the second blank.
  auto first = got.status_line.find(' ');
  auto second = first == std::string::npos ? first : got.status_line.find(' ', first + 1);
  if (second != std::string::npos) a.reason = trim(got.status_line.substr(second + 1));
  // HTTP/2 status lines carry no phrase, so the reason is filled in from the number.
  if (a.reason.empty()) a.reason = status_reason(a.status);
  return a;
}

// Works byte by byte and encodes "/" too: "a/b c" becomes "a%2Fb%20c". The unsigned type keeps
// bytes above 127 from giving a negative index into hex.
std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const HeaderList& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Each pair adds at least "=", so even an empty first pair is followed by a separator.
    if (!out.empty()) out += '&';
    out += percent_encode(k) + "=" + percent_encode(v);
  }
  return out;
}

// Decodes "a%2Bb+c" to "a+b c". A "%" without two hex digits after it stays as it is, so "100%" is
// unchanged. Split fields before decoding, since a decoded "&" looks like a separator.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexval(text[i + 1]) >= 0 &&
               hexval(text[i + 2]) >= 0) {
      out += static_cast<char>(hexval(text[i + 1]) * 16 + hexval(text[i + 2]));
      // Decoded output is not scanned again: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Removes the whole run of trailing slashes; text made only of slashes becomes empty.
std::string strip_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace orvane::cloud
