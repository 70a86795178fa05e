/*
 * Probes whether a TCP port accepts connections, sets the port-sharing option on listening
 * sockets, and reports how many files and sockets the process may open, each in a Windows and a
 * POSIX version. The probe resolves the host, then tries its addresses in turn with a non-blocking
 * connect and a bounded wait, stopping at the first that answers.
 */
#include "platform/network.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>

#include "base/win32.h"
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace orvane::platform {

#ifdef _WIN32

bool tcp_port_accepts(const std::string& host, int port, double timeout_s) {
  // Winsock counts its users; this one is balanced on every way out.
  struct Session {
    bool ok;
    Session() {
      WSADATA data;
      ok = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Session() {
      if (ok) ::WSACleanup();
    }
  } session;
  if (!session.ok) return false;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* found = nullptr;
  std::wstring service = std::to_wstring(port);
  if (::GetAddrInfoW(win32::widen(host).c_str(), service.c_str(), &hints, &found) != 0 || !found)
    return false;
  // Owns the whole address list; the loop below only walks it through the raw pointer.
  std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> addresses(found, &::FreeAddrInfoW);
  bool up = false;
  for (auto* ai = found; ai && !up; ai = ai->ai_next) {
    SOCKET s = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                            WSA_FLAG_NO_HANDLE_INHERIT);
    // An address whose socket cannot be made, for instance of a family this system lacks, is
    // skipped and the next is tried.
    if (s == INVALID_SOCKET) continue;
    // Non-blocking, so that connect returns at once and the wait is bounded by select rather than
    // by the system's own connect timeout.
    u_long nonblocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonblocking) == 0) {
      if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
        up = true;
      } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
        // select, not WSAPoll: WSAPoll does not report a refused connection on older Windows 10.
        // A refusal shows in the exception set, a connection in the write set.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        long us = static_cast<long>(timeout_s * 1e6);
        // Splits the microseconds into whole seconds and the rest: 1.5 s gives 1500000, so {1,
        // 500000}.
        timeval tv{us / 1000000, us % 1000000};
        // Winsock ignores select's first argument, hence the 0. A timeout returns 0 and leaves
        // `up` false.
        if (::select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable)) {
          int err = 0;
          int len = sizeof err;
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
          up = err == 0;
        }
      }
    }
    ::closesocket(s);
  }
  return up;
}

void make_listener_exclusive(std::uintptr_t handle) {
  BOOL on = TRUE;
  ::setsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&on), sizeof on);
}

size_t open_file_limit() {
  // Winsock sockets are not bounded by the C runtime's descriptor table.
  return 16384;
}

#else

// The timeout applies to each address, not to the call: a name with two silent addresses and 1.5 s
// can take 3 s, plus the name lookup, which has no limit here.
bool tcp_port_accepts(const std::string& host, int port, double timeout_s) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
    return false;
  bool up = false;
  for (auto* ai = res; ai && !up; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      // A connect can finish at once, typically to this same machine, and then there is nothing to
      // wait for.
      up = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // poll counts in milliseconds, so 1.5 s becomes 1500. It also returns 1 for a refused
      // connection, since errors are reported unasked; a result of 1 alone does not mean the port
      // is open.
      if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // SO_ERROR holds the outcome of the finished connect: 0 when connected, otherwise the
        // error, such as ECONNREFUSED.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        up = err == 0;
      }
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  return up;
}

void make_listener_exclusive(std::uintptr_t handle) {
  int on = 1;
  ::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

size_t open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // `lim` changes only if the raise succeeds, so the answer is the limit in force: soft 1024 and
    // hard 4096 give 4096, or 1024 when the system refuses.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // No limit is reported as 1048576, a finite number callers can calculate with; 0 is kept for
  // unknown.
  return lim.rlim_cur == RLIM_INFINITY ? 1u << 20 : static_cast<size_t>(lim.rlim_cur);
}

#endif

}  // namespace orvane::platform
