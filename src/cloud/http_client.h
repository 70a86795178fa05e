#pragma once
// A small blocking HTTP client over libcurl for the calls to the maker's services: separate
// connect and read limits, and a clear line between "no answer" (thrown) and "an answer with
// an error status" (returned).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace orvane::cloud {

inline constexpr const char* USER_AGENT = "orvane-organizer/0.1";
inline constexpr double REQUEST_TIMEOUT_S = 30.0;

// No answer: the name did not resolve, the connection was refused or broke, or the peer stayed
// silent past the limit. The text says which.
ORVANE_ERROR_KIND(HttpUnreachable, OrvaneError);
// A failure of the exchange itself that is not a lost connection or a timeout: a body the peer
// cut short, a local read or write that failed. Callers that only care about "no answer" still
// catch it as HttpUnreachable.
ORVANE_ERROR_KIND(HttpBroken, HttpUnreachable);

// Fills `buf` with up to `max` bytes of the request body; 0 at its end. May throw: the request
// stops and the exception reaches the caller of http_send.
using BodyReader = std::function<size_t(char* buf, size_t max)>;
// Takes the next bytes of an answer whose status is below 400; may throw likewise.
using BodySink = std::function<void(std::string_view data)>;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpCall {
  std::string method = "GET";
  std::string url;
  HeaderList headers;  // User-Agent is always added
  std::optional<std::string> body;
  // Applies to connecting and, separately, to every silent stretch while waiting for the answer.
  double timeout_s = REQUEST_TIMEOUT_S;
  // The silent stretch allowed while the answer is awaited, when it differs from `timeout_s`.
  std::optional<double> read_timeout_s;
  // A streamed body of known length instead of `body`.
  BodyReader body_reader;
  int64_t body_length = -1;
  // Streams a successful answer's body here instead of collecting it; an error answer's body is
  // still collected (its first 64 KiB) so its text can be reported.
  BodySink sink;
};

struct HttpAnswer {
  int status = 0;
  std::string reason;  // the status line's phrase, or the usual one when the peer sent none
  std::string body;
  HeaderList headers;
  bool ok() const { return status >= 200 && status < 300; }
  std::optional<std::string> header(std::string_view name) const;
};

// Sends the call and reads the whole answer; throws HttpUnreachable when none came.
HttpAnswer http_send(const HttpCall& call);

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded text of the fields, in the order given.
std::string form_encode(const HeaderList& fields);
// Decodes one form or query value ("+" is a blank).
std::string form_decode(std::string_view text);
// The base URL without its trailing "/" characters.
std::string strip_trailing_slash(std::string url);
// Usual reason phrase of a status ("Not Found").
std::string status_reason(int status);

// Tests shorten every call's limit so that a stalled peer costs them a second, not half a minute.
void set_timeout_override(std::optional<double> seconds);

}  // namespace orvane::cloud
