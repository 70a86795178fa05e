/*
 * Sends GET requests over a loopback socket and measures the answers without keeping their bodies.
 * Received bytes collect in one buffer per connection, and the reply parser cuts each answer out
 * of it, so anything read beyond one answer stays for the next. Replies therefore have to be read
 * in the order the requests were sent. Connecting, sending raw bytes and reading are separate
 * steps, which lets a caller stop between them. After a failed or timed-out read the buffer may
 * hold part of an answer.
 */
#pragma once
// A small blocking HTTP/1.1 client over loopback sockets, for benchmarks that need to hold
// connections open in ways a normal client library never would (idle, half-sent headers).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace bench {

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  // The buffer moves along with the descriptor because it may hold bytes of a reply not yet
  // parsed. Setting the source to -1 keeps the descriptor from being closed twice.
  Socket(Socket&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      buf_ = std::move(o.buf_);
      o.fd_ = -1;
    }
    return *this;
  }
  ~Socket() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  static Socket connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Socket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return Socket();
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Socket(fd);
  }

  bool send(const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
      // The kernel may take only part of the data, so the loop goes on from where it stopped.
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
      // the process.
      ssize_t n = ::send(fd_, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one answer; status 0 on failure or when `deadline` (monotonic seconds) passes.
  struct Reply {
    int status = 0;
    size_t body_bytes = 0;
    bool keep_alive = true;
  };
  Reply read_reply(double deadline, bool head = false) {
    Reply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return r;
    // Keeps the line break after the last header, so the searches below, which expect one on both
    // sides, also match a header in last place.
    std::string head_text = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (head_text.size() < 12) return r;
    // The status code starts at offset 9, right after "HTTP/1.1 ".
    int status = std::atoi(head_text.c_str() + 9);
    std::string lower;
    for (char c : head_text)
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("\r\nconnection: close\r\n") != std::string::npos) r.keep_alive = false;
    // These answers have no body even if a length is announced, so waiting for one would run into
    // the deadline.
    if (head || status == 304 || status == 204) {
      r.status = status;
      return r;
    }
    if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!fill(deadline)) return r;
        size_t len = std::strtoul(buf_.c_str(), nullptr, 16);
        buf_.erase(0, eol + 2);
        // Each chunk is followed by a line break, hence the two extra bytes: size line "1a" means
        // 26 bytes of data and a wait for 28.
        while (buf_.size() < len + 2)
          if (!fill(deadline)) return r;
        buf_.erase(0, len + 2);
        r.body_bytes += len;
        if (len == 0) break;
      }
    } else {
      auto at = lower.find("\r\ncontent-length:");
      size_t len = at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
      while (buf_.size() < len)
        if (!fill(deadline)) return r;
      buf_.erase(0, len);
      r.body_bytes = len;
    }
    // Set only once the whole body has arrived, so a truncated answer keeps status 0.
    r.status = status;
    return r;
  }

  // One GET on this connection; status 0 when it failed or timed out.
  Reply get(const std::string& path, double timeout_s, bool close = false) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (close) req += "Connection: close\r\n";
    req += "\r\n";
    if (!send(req)) return {};
    return read_reply(now_s() + timeout_s);
  }

 private:
  bool fill(double deadline) {
    double left = deadline - now_s();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // Adding 1 rounds the wait up, so 0.4 ms left becomes 1 ms and not a poll that returns at
    // once.
    if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) != 1) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

}  // namespace bench
