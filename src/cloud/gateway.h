#pragma once
// The one client of the media gateway: usage, outgoing shares, streamed uploads (one request, or
// in parts above MULTIPART_THRESHOLD), streamed downloads through a ".part" sibling, deletion.
// Stateless: every call takes the current sign-in, which callers renew beforehand.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/json.h"
#include "cloud/auth.h"

namespace orvane::cloud {

inline constexpr int64_t MULTIPART_THRESHOLD = 67108864;
inline constexpr int PART_TRIES = 3;
inline constexpr double GATEWAY_CONNECT_TIMEOUT_S = 30.0;
inline constexpr double GATEWAY_JSON_TIMEOUT_S = 300.0;
inline constexpr double GATEWAY_TRANSFER_TIMEOUT_S = 600.0;
inline constexpr size_t DOWNLOAD_BLOCK = 1048576;
inline constexpr int64_t PART_RENEWAL_MARGIN_S = 120;

// Any refusal or fault of the gateway; the text begins "HTTP {status}" when it answered.
ORVANE_ERROR_KIND(GatewayError, OrvaneError);
// No answer at all: every further call would fail the same way.
ORVANE_ERROR_KIND(GatewayUnreachable, GatewayError);
// The object is absent.
ORVANE_ERROR_KIND(NotInCloud, GatewayError);
// A download whose bytes differ from the fingerprint the caller expected; nothing was kept.
ORVANE_ERROR_KIND(DownloadMismatch, GatewayError);

// Bytes of the file sent so far, counted from its start.
using Progress = std::function<void(int64_t)>;

json usage(const Credentials& creds);
std::optional<int64_t> max_file_bytes_from_usage(const json& usage);
json shares_out(const Credentials& creds);
json delete_file(const Credentials& creds, const std::string& key);
json wipe_account(const Credentials& creds);
// `creds` may be renewed between the parts of a multipart upload. With `sent_md5`, it receives
// the MD5 hex of the bytes that went up, read as they were sent.
json put_file(Credentials& creds, const std::string& key, const std::filesystem::path& local,
              const Progress& progress = {}, std::string* sent_md5 = nullptr);
json put_file(const Credentials& creds, const std::string& key, const std::filesystem::path& local,
              const Progress& progress = {}, std::string* sent_md5 = nullptr);

struct Downloaded {
  int64_t bytes = 0;
  std::string md5;  // lower-case hex of the bytes written
};
// Writes the object to `destination` through "<destination>.part". With `expected_md5`, bytes
// that do not match are thrown away and the destination is left as it was. The file is flushed
// before it takes its name; the folder after, unless `flush_folder` is false: then the caller
// flushes it before anything relies on the name (many downloads into one folder flush it once).
Downloaded get_file(const Credentials& creds, const std::string& key,
                    const std::filesystem::path& destination,
                    const std::optional<std::string>& expected_md5 = std::nullopt,
                    bool flush_folder = true);

// Each "/"-separated segment percent-encoded, the separators kept.
std::string encode_key(const std::string& key);
// The content type by file name; "application/octet-stream" when unknown.
std::string guess_content_type(const std::string& name);

// Makes the account status show the gateway's usage answer.
void install_usage_source();

// Tests send files of a few MiB through the multipart protocol.
void set_multipart_threshold_for_tests(std::optional<int64_t> bytes);

}  // namespace orvane::cloud
