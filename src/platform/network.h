#pragma once
#include <string>

namespace orvane::platform {

// True when a TCP connection to `host`:`port` is accepted within `timeout_s` seconds (for each
// address the name resolves to).
bool tcp_port_accepts(const std::string& host, int port, double timeout_s);

}  // namespace orvane::platform
