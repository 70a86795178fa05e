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
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;
  void update(const void* data, size_t len);
  std::string hex_digest();

 private:
  void* ctx_;
};
}  // namespace orvane
