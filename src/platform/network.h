#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::platform {

// True when a TCP connection to `host`:`port` is accepted within `timeout_s` seconds (for each
// address the name resolves to).
bool tcp_port_accepts(const std::string& host, int port, double timeout_s);

// Prepares a listening socket (before bind) so that no other socket can share its port: on
// Windows SO_EXCLUSIVEADDRUSE (plain SO_REUSEADDR there would let another program take the port
// over); elsewhere SO_REUSEADDR, which only lets a restart bind while old connections linger and
// never admits a second listener. `handle` is the native socket.
void make_listener_exclusive(std::uintptr_t handle);

// How many files and sockets this process may hold open, after raising the soft limit to the hard
// one where the system allows it (0 when unknown).
size_t open_file_limit();

}  // namespace orvane::platform
