#pragma once
// Plain loopback sockets for requests a client library would never send: doubled headers,
// unnormalised paths, missing lengths, half-sent headers, connections held open.
#include <string>

namespace orvane::testing {

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(RawConnection&& o) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool open() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // One answer read within `timeout_s`; status 0 when none came.
  struct Answer {
    int status = 0;
    std::string head;  // status line and headers, each line ending in CRLF
    std::string body;
    std::string header(const std::string& name) const;
  };
  Answer read_answer(double timeout_s = 10);
  // True when the server closes the connection within `timeout_s` (data read meanwhile is
  // dropped).
  bool closed_within(double timeout_s);

 private:
  bool fill(double deadline);
  int fd_ = -1;
  std::string buf_;
};

// Sends `request` on a new connection and reads one answer.
RawConnection::Answer raw_exchange(int port, const std::string& request, double timeout_s = 10);

// A GET (or other method) request text with Host 127.0.0.1, `extra` header lines (each ending
// in CRLF) and Connection: close.
std::string raw_request(const std::string& method, const std::string& target,
                        const std::string& extra = "", const std::string& body = "");

}  // namespace orvane::testing
