#pragma once
// Calls of the window to the agent's own HTTP API. Blocking: only worker threads call these.
#include <optional>
#include <string>

#include "base/json.h"

namespace orvane::agent::window {

inline constexpr double GET_TIMEOUT_S = 3.0;
inline constexpr double POST_TIMEOUT_S = 8.0;
inline constexpr double PROVISION_TIMEOUT_S = 60.0;

// The answer as JSON, or absent on any failure (connection, HTTP status, unreadable JSON).
std::optional<json> local_get(const std::string& host, int port, const std::string& path,
                              double timeout_s = GET_TIMEOUT_S);

struct PostAnswer {
  std::optional<json> body;  // the decoded answer of a successful status
  std::string error;         // the detail, "HTTP <status>" or the connection failure's text
};

PostAnswer local_post(const std::string& host, int port, const std::string& path, const json& body,
                      double timeout_s = POST_TIMEOUT_S);

}  // namespace orvane::agent::window
