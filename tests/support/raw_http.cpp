#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "base/time.h"

namespace orvane::testing {

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

RawConnection::RawConnection(RawConnection&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) {
  o.fd_ = -1;
}

bool RawConnection::send(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

bool RawConnection::fill(double deadline) {
  double left = deadline - monotonic_seconds();
  if (left <= 0 || fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) != 1) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

static std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string RawConnection::Answer::header(const std::string& name) const {
  auto l = lower(head);
  auto at = l.find("\r\n" + lower(name) + ":");
  if (at == std::string::npos) return {};
  auto start = at + 2 + name.size() + 1;
  auto end = head.find("\r\n", start);
  auto v = head.substr(start, end - start);
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  return v;
}

RawConnection::Answer RawConnection::read_answer(double timeout_s) {
  Answer a;
  double deadline = monotonic_seconds() + timeout_s;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return a;
  a.head = buf_.substr(0, end + 2);
  buf_.erase(0, end + 4);
  if (a.head.size() < 12) return a;
  int status = std::atoi(a.head.c_str() + 9);
  if (status == 100) return read_answer(timeout_s);
  if (lower(a.header("Transfer-Encoding")) == "chunked") {
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos)
        if (!fill(deadline)) return a;
      size_t len = std::strtoul(buf_.c_str(), nullptr, 16);
      buf_.erase(0, eol + 2);
      while (buf_.size() < len + 2)
        if (!fill(deadline)) return a;
      a.body += buf_.substr(0, len);
      buf_.erase(0, len + 2);
      if (len == 0) break;
    }
  } else if (!a.header("Content-Length").empty()) {
    size_t len = std::strtoul(a.header("Content-Length").c_str(), nullptr, 10);
    while (buf_.size() < len)
      if (!fill(deadline)) return a;
    a.body = buf_.substr(0, len);
    buf_.erase(0, len);
  }
  a.status = status;
  return a;
}

bool RawConnection::closed_within(double timeout_s) {
  double deadline = monotonic_seconds() + timeout_s;
  while (monotonic_seconds() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    double left = deadline - monotonic_seconds();
    if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) != 1) continue;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
  return false;
}

RawConnection::Answer raw_exchange(int port, const std::string& request, double timeout_s) {
  RawConnection c(port);
  if (!c.open() || !c.send(request)) return {};
  return c.read_answer(timeout_s);
}

std::string raw_request(const std::string& method, const std::string& target,
                        const std::string& extra, const std::string& body) {
  std::string r =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra;
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return r;
}

}  // namespace orvane::testing
