#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {
std::string md5_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string sha256_raw(std::string_view data);
std::string base64url_encode(std::string_view data);  // without padding
std::string base64url_decode(std::string_view text);
// Bytes from the operating system's secure random source.
std::string random_bytes(size_t n);
std::string random_hex(size_t n_bytes);
// Uniform index below `bound` from the secure source, without modulo bias.
uint32_t random_below(uint32_t bound);

// Streaming digest for content read in blocks.
class DigestStream {
 public:
  enum class Kind { md5, sha1 };
  explicit DigestStream(Kind kind);
  ~DigestStream();
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;
  void update(const void* data, size_t len);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // Lower-case hex; the stream is finished after it.
  std::string hex_digest();

 private:
  void* ctx_;
};

class Md5Stream : public DigestStream {
 public:
  Md5Stream() : DigestStream(Kind::md5) {}
};

class Sha1Stream : public DigestStream {
 public:
  Sha1Stream() : DigestStream(Kind::sha1) {}
};
}  // namespace orvane
