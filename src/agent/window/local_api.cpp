/*
 * Sends one blocking JSON request per call and hands failures back as values. Each call builds its
 * own client, so calls share no connection or state. A GET reduces every failure to an absent
 * result, while a POST keeps the reason as text beside an absent body.
 */
#include "agent/window/local_api.h"

#include <httplib.h>

namespace orvane::agent::window {

static void set_timeouts(httplib::Client& c, double timeout_s) {
  // Splits the seconds for the client, so 2.5 becomes 2 s and 500000 µs. Connecting, reading and
  // writing each get the full limit.
  auto sec = static_cast<time_t>(timeout_s);
  auto usec = static_cast<time_t>((timeout_s - static_cast<double>(sec)) * 1e6);
  c.set_connection_timeout(sec, usec);
  c.set_read_timeout(sec, usec);
  c.set_write_timeout(sec, usec);
}

std::optional<json> local_get(const std::string& host, int port, const std::string& path,
                              double timeout_s) {
  try {
    httplib::Client c(host, port);
    set_timeouts(c, timeout_s);
    auto r = c.Get(path, {{"Accept", "application/json"}});
    if (!r || r->status < 200 || r->status >= 300) return std::nullopt;
    auto j = json::parse(r->body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  } catch (...) {
    return std::nullopt;
  }
}

PostAnswer local_post(const std::string& host, int port, const std::string& path, const json& body,
                      double timeout_s) {
  PostAnswer out;
  try {
    httplib::Client c(host, port);
    set_timeouts(c, timeout_s);
    auto r = c.Post(path, {{"Accept", "application/json"}}, body.dump(), "application/json");
    if (!r) {
      out.error = httplib::to_string(r.error());
      return out;
    }
    // Decoded before the status is looked at, because a refusal may carry its reason in `detail`;
    // without one, a 503 becomes "HTTP 503".
    auto j = json::parse(r->body, nullptr, false);
    if (r->status < 200 || r->status >= 300) {
      if (!j.is_discarded() && j.is_object() && j.contains("detail") && !j["detail"].is_null())
        out.error = j["detail"].is_string() ? j["detail"].get<std::string>() : j["detail"].dump();
      else
        out.error = "HTTP " + std::to_string(r->status);
      return out;
    }
    if (j.is_discarded()) {
      out.error = "The answer of " + path + " is not JSON.";
      return out;
    }
    out.body = std::move(j);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

}  // namespace orvane::agent::window
