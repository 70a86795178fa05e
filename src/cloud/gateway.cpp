/*
 * Talks HTTP to the cloud gateway: small JSON calls, uploads and verified downloads. Requests are
 * built by make_call with the bearer token, and transport failures become gateway errors. An
 * upload goes out as one paced PUT, or above a size threshold in parts that can be retried one by
 * one. A download is written and hashed on a second thread into a ".part" file, which takes the
 * destination's name only after its checksum has been compared, when one was given.
 */
#include "cloud/gateway.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "cloud/http_client.h"
#include "cloud/throttle.h"
#include "platform/files.h"

namespace orvane::cloud {

namespace fs = std::filesystem;

namespace {

// Zero means no override, so the built-in threshold applies.
std::atomic<int64_t> g_threshold_override{0};

int64_t multipart_threshold() {
  int64_t o = g_threshold_override.load();
  return o > 0 ? o : MULTIPART_THRESHOLD;
}

// The body's text with undecodable bytes replaced, as the answer's `raw` member carries it.
std::string as_text(const std::string& body) {
  // The result is a quoted JSON string literal, not bare text; parse_answer parses it once more to
  // get the plain value.
  return json(body).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Never fails on a body that is not JSON: it comes back as an object with one "raw" member. An
// empty body gives an empty "raw".
json parse_answer(const std::string& body) {
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    json raw = json::object();
    // Round trip through dump with replacement so invalid UTF-8 never throws later.
    raw["raw"] = json::parse(as_text(body));
    return raw;
  }
  return j;
}

std::string first_chars(const std::string& text, size_t n) {
  // Characters, not bytes: never cut a UTF-8 sequence in two.
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length of the sequence: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
    // 14, three; 0xF0 >> 3 is 30, four. A stray continuation byte counts as one character, so the
    // loop always advances.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  // A sequence cut off at the end of the text can carry i past its size.
  return text.substr(0, std::min(i, text.size()));
}

std::string url_for(const Credentials& creds, const std::string& path) {
  return strip_trailing_slash(creds.gateway_url) + path;
}

// The access token is copied into the header here, so a call built before a renewal still carries
// the old one. Build a new call after refresh_if_needed.
HttpCall make_call(const Credentials& creds, const std::string& method, const std::string& path,
                   double read_timeout_s) {
  HttpCall c;
  c.method = method;
  c.url = url_for(creds, path);
  c.headers.emplace_back("Authorization", "Bearer " + creds.access_token);
  c.timeout_s = GATEWAY_CONNECT_TIMEOUT_S;
  c.read_timeout_s = read_timeout_s;
  return c;
}

// Sends `call`; transport failures become the gateway's kinds with "{prefix}: {e}".
HttpAnswer send(const HttpCall& call, const std::string& prefix) {
  try {
    // An HTTP error status is not a failure at this level; the answer is returned and each caller
    // checks the status itself.
    return http_send(call);
  } catch (const HttpBroken& e) {
    throw GatewayError(prefix + ": " + e.what());
  } catch (const HttpUnreachable& e) {
    throw GatewayUnreachable(prefix + ": " + e.what());
  }
}

json json_call(const Credentials& creds, const std::string& method, const std::string& path,
               const std::optional<json>& body = std::nullopt) {
  auto call = make_call(creds, method, path, GATEWAY_JSON_TIMEOUT_S);
  if (body) {
    call.headers.emplace_back("Content-Type", "application/json");
    call.body = body->dump();
  }
  // The body is parsed before the status is checked, because the error message quotes the
  // gateway's answer.
  auto a = send(call, method + " " + path);
  json answer = parse_answer(a.body);
  if (a.status >= 400)
    throw GatewayError("HTTP " + std::to_string(a.status) + ": " +
                       answer.dump(-1, ' ', false, json::error_handler_t::replace));
  return answer;
}

// An open file read in blocks at given offsets.
class FileIn {
 public:
  explicit FileIn(const fs::path& p) : path_(p), in_(p, std::ios::binary) {
    if (!in_)
      throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                              "cannot open " + p.string());
  }
  // May return fewer bytes than asked for, and 0 at the end of the file, so callers loop or check
  // for 0.
  size_t pread_some(char* buf, size_t max, int64_t at) {
    if (at != pos_) {
      // A read that ran into the end leaves the stream's fail bit set, and seekg does nothing
      // while it is set.
      in_.clear();
      in_.seekg(at);
      pos_ = at;
    }
    in_.read(buf, static_cast<std::streamsize>(max));
    auto n = static_cast<size_t>(in_.gcount());
    if (n == 0 && in_.bad())
      throw std::system_error(std::make_error_code(std::errc::io_error),
                              "cannot read " + path_.string());
    pos_ += static_cast<int64_t>(n);
    return n;
  }

 private:
  fs::path path_;
  std::ifstream in_;
  int64_t pos_ = 0;
};

// Small blocks keep the pacing smooth.
constexpr size_t READ_BLOCK = 16384;

// A body of known length over part of an open file or a part in memory: counts what it hands out,
// reports progress from the start of the file, and lets its Throttle pace the reading thread.
class ProgressReader {
 public:
  // Keeps a reference to the progress callback, which must outlive the reader. start_count is
  // where this body begins in the whole file, so a part at offset 20 reports 21 after its first
  // byte.
  ProgressReader(std::function<size_t(char*, size_t, int64_t)> source, int64_t length,
                 int64_t start_count, const Progress& progress)
      : source_(std::move(source)), length_(length), count_(start_count), progress_(progress) {}

  size_t read(char* buf, size_t max) {
    int64_t left = length_ - pos_;
    if (left <= 0) return 0;
    // With 20000 bytes left and a large buffer, the first call hands out 16384 and the second
    // 3616.
    size_t want = std::min({max, READ_BLOCK, static_cast<size_t>(left)});
    size_t n = source_(buf, want, pos_);
    // The length was announced with the request, so a source that runs dry early cannot end the
    // body normally.
    if (n == 0) throw OrvaneError("the file ended before its known length");
    pos_ += static_cast<int64_t>(n);
    count_ += static_cast<int64_t>(n);
    if (progress_) progress_(count_);
    throttle_.after(static_cast<int64_t>(n));
    return n;
  }

 private:
  std::function<size_t(char*, size_t, int64_t)> source_;
  int64_t length_;
  int64_t pos_ = 0;
  int64_t count_;
  const Progress& progress_;
  Throttle throttle_;
};

// 404 to the start: the gateway has no multipart protocol.
std::optional<json> put_multipart(Credentials& creds, const std::string& key, const fs::path& local,
                                  int64_t size, const std::string& type, const Progress& progress,
                                  Md5Stream* sent) {
  // Runs the whole protocol: start, send the parts in order, then complete with the collected
  // receipts. An empty result means that nothing was sent and the caller should use a single PUT.
  json start_body = {{"path", key}, {"size", size}, {"contentType", type}};
  auto call = make_call(creds, "POST", "/v1/uploads", GATEWAY_JSON_TIMEOUT_S);
  call.headers.emplace_back("Content-Type", "application/json");
  call.body = start_body.dump();
  auto a = send(call, "POST /v1/uploads");
  if (a.status == 404) return std::nullopt;
  if (a.status >= 400)
    throw GatewayError("HTTP " + std::to_string(a.status) + " starting upload of " + key + ": " +
                       a.body.substr(0, 300));
  json started = parse_answer(a.body);
  auto member = [&](const char* name) -> const json& {
    // The check must come before the lookup: operator[] on a json object that is not const would
    // insert a null member for a missing name.
    if (!started.is_object() || !started.contains(name))
      throw GatewayError("the gateway's answer to starting the upload of " + key + " lacks " +
                         name);
    return started[name];
  };
  const json& id_member = member("uploadId");
  const json& size_member = member("partSize");
  const json& count_member = member("partCount");
  if (!id_member.is_string() || !size_member.is_number_integer() ||
      !count_member.is_number_integer())
    throw GatewayError("the gateway's answer to starting the upload of " + key +
                       " is not understood: " + first_chars(a.body, 300));
  std::string upload_id = id_member.get<std::string>();
  int64_t part_size = size_member.get<int64_t>();
  int64_t part_count = count_member.get<int64_t>();
  std::string id_path = "/v1/uploads/" + percent_encode(upload_id);

  try {
    // The last part must begin inside the file and reach its end. For 25 bytes in parts of 10, a
    // count of 3 passes (20 < 25 <= 30), 2 leaves 5 bytes over and 4 would make an empty part. The
    // check sits inside the try so that a refused offer is also deleted at the gateway.
    if (part_size <= 0 || part_count <= 0 || (part_count - 1) * part_size >= size ||
        part_count * part_size < size)
      throw GatewayError("the gateway offered parts that do not cover " + key);
    FileIn in(local);
    json receipts = json::array();
    std::string part;
    for (int64_t n = 1; n <= part_count; ++n) {
      int64_t offset = (n - 1) * part_size;
      // The last part is the shorter one: part 3 of 25 bytes in tens starts at 20 and has 5.
      int64_t len = std::min(part_size, size - offset);
      // One part in memory at a time, so every try sends the same bytes.
      part.resize(static_cast<size_t>(len));
      size_t got = 0;
      while (got < part.size()) {
        size_t r = in.pread_some(part.data() + got, part.size() - got, offset + got);
        if (r == 0) throw OrvaneError(local.string() + " shrank during its upload");
        got += r;
      }
      // Every try sends these bytes, so they are counted once, in order.
      if (sent) sent->update(part);
      // Checked before each part, because a long upload can outlast the token. The caller's
      // credentials are updated, and the calls built below pick up the new token.
      refresh_if_needed(creds, PART_RENEWAL_MARGIN_S);

      std::string remembered;
      // Remembers the kind of the last failure only, which decides the type of the error thrown
      // when the tries run out.
      bool last_unreachable = false;
      std::optional<json> receipt;
      for (int attempt = 1; attempt <= PART_TRIES && !receipt; ++attempt) {
        // A fresh reader for each try starts again at the first byte of the part, so reported
        // progress falls back to the part's offset after a failed try.
        ProgressReader reader(
            [&part](char* buf, size_t max, int64_t at) {
              // Here the offset counts from the start of the part, not of the file.
              size_t n = std::min(max, part.size() - static_cast<size_t>(at));
              std::copy_n(part.data() + at, n, buf);
              return n;
            },
            len, offset, progress);
        auto pc = make_call(creds, "PUT", id_path + "/parts/" + std::to_string(n),
                            GATEWAY_TRANSFER_TIMEOUT_S);
        pc.headers.emplace_back("Content-Type", "application/octet-stream");
        pc.body_reader = [&reader](char* buf, size_t max) { return reader.read(buf, max); };
        pc.body_length = len;
        try {
          // Calls http_send directly, as the loop has to tell the two transport failures apart and
          // try again instead of throwing.
          auto pa = http_send(pc);
          if (pa.status < 400) {
            receipt = parse_answer(pa.body);
            break;
          }
          remembered = "HTTP " + std::to_string(pa.status) + ": " + first_chars(pa.body, 300);
          last_unreachable = false;
          // A 4xx answer would be the same for the same request, so it ends the tries; 5xx answers
          // and transport failures use up the remaining ones.
          if (pa.status < 500) break;
        } catch (const HttpBroken& e) {
          remembered = e.what();
          last_unreachable = false;
        } catch (const HttpUnreachable& e) {
          remembered = e.what();
          last_unreachable = true;
        }
      }
      if (!receipt) {
        std::string msg = "part " + std::to_string(n) + " of " + key + ": " + remembered;
        if (last_unreachable) throw GatewayUnreachable(msg);
        throw GatewayError(msg);
      }
      // Receipts stay in part order and go back to the gateway exactly as it gave them.
      receipts.push_back(*receipt);
    }

    auto cc = make_call(creds, "POST", id_path + "/complete", GATEWAY_JSON_TIMEOUT_S);
    cc.headers.emplace_back("Content-Type", "application/json");
    cc.body = json{{"parts", receipts}}.dump();
    auto ca = send(cc, "POST " + id_path + "/complete");
    if (ca.status >= 400)
      throw GatewayError("HTTP " + std::to_string(ca.status) + " finishing upload of " + key +
                         ": " + ca.body.substr(0, 300));
    return parse_answer(ca.body);
  } catch (...) {
    // Never resumed: the gateway may forget the parts at once.
    try {
      json_call(creds, "DELETE", id_path);
    } catch (const std::exception&) {
      // The failure that led here is the one worth reporting.
    }
    // The inner handler has ended by now, so this rethrows the failure that stopped the upload,
    // not one from the DELETE.
    throw;
  }
}

// The ".part" file of a download: written in blocks, flushed, removed unless kept.
class PartFile {
 public:
  explicit PartFile(fs::path p) : path_(std::move(p)) {
    std::error_code ec;
    out_ = platform::OutputFile::create(path_, ec);
    if (ec) throw std::system_error(ec, "cannot create " + path_.string());
  }
  // Closed before it is removed, since Windows may refuse to delete a file that is still open.
  // Errors are ignored, as a destructor must not throw.
  ~PartFile() {
    if (kept_) return;
    out_.close();
    std::error_code ec;
    fs::remove(path_, ec);
  }
  void write(std::string_view d) {
    if (auto ec = out_.write(d)) throw std::system_error(ec, "cannot write " + path_.string());
  }
  // The order matters: the content is flushed before the rename, so the final name never stands
  // for data that was not yet flushed, and the folder is flushed afterwards so that the rename
  // itself lasts.
  void finish_as(const fs::path& dest, bool flush_folder) {
    if (auto ec = out_.flush()) throw std::system_error(ec, "cannot flush " + path_.string());
    if (auto ec = out_.close()) throw std::system_error(ec, "cannot close " + path_.string());
    if (auto ec = platform::rename_replace(path_, dest))
      throw std::system_error(ec, "cannot rename " + path_.string());
    // Set as soon as the rename worked, because the old path no longer belongs to this object. If
    // flushing the folder then fails, the error is thrown but the finished file stays.
    kept_ = true;
    if (!flush_folder) return;
    if (auto ec = platform::sync_directory(dest.parent_path().empty() ? fs::path(".")
                                                                      : dest.parent_path()))
      throw std::system_error(ec, "cannot flush " + dest.parent_path().string());
  }

 private:
  fs::path path_;
  platform::OutputFile out_;
  bool kept_ = false;
};

// Writes and hashes a download's blocks on a thread of its own, so that receiving goes on
// meanwhile: a large file arrives at the speed of the slower of the two instead of their sum. A
// few blocks wait at most, which bounds the memory; their buffers are used again.
class BlockWriter {
 public:
  // The part file and the digest belong to the worker thread from the first put until finish
  // returns; the caller must not touch them in between.
  BlockWriter(PartFile& part, Md5Stream& digest) : part_(part), digest_(digest) {}
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  // Waits for the worker, which still writes the blocks in the queue before it ends, unless a
  // write has failed.
  ~BlockWriter() { stop(); }

  // An empty buffer for the next block.
  std::string spare() {
    std::lock_guard lock(mu_);
    if (spares_.empty()) return {};
    std::string b = std::move(spares_.back());
    spares_.pop_back();
    b.clear();
    return b;
  }

  // Hands a full block over; waits while enough blocks wait, and throws what writing failed with.
  void put(std::string block) {
    // Started by the first full block, so a download smaller than one block never needs a thread.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    // A failure also ends the wait: the worker is gone then, and a queued block would never be
    // written.
    room_.wait(lock, [&] { return failure_ || queue_.size() < MAX_WAITING; });
    if (failure_) std::rethrow_exception(failure_);
    queue_.push_back(std::move(block));
    work_.notify_one();
  }

  // Writes the last block and waits until every block is written.
  void finish(std::string_view last) {
    if (thread_.joinable()) {
      std::unique_lock lock(mu_);
      // An empty queue is not enough: the worker takes a block out before writing it, and busy_
      // covers that time.
      room_.wait(lock, [&] { return failure_ || (queue_.empty() && !busy_); });
      if (failure_) std::rethrow_exception(failure_);
    }
    // With the worker joined, the last block can be written on the calling thread and still
    // follows all others in the file and the digest.
    stop();
    write_block(last);
  }

 private:
  static constexpr size_t MAX_WAITING = 4;

  void write_block(std::string_view block) {
    if (block.empty()) return;
    // Hashed only after it was written, so the digest follows the file's contents in order.
    part_.write(block);
    digest_.update(block);
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping is obeyed only once the queue is empty, so blocks already handed over are not
      // lost.
      if (queue_.empty()) return;
      std::string block = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      // Released during the slow write, so that the receiving thread can queue further blocks
      // meanwhile.
      lock.unlock();
      std::exception_ptr failed;
      try {
        write_block(block);
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is kept and
        // rethrown by put or finish.
        failed = std::current_exception();
      }
      lock.lock();
      busy_ = false;
      if (failed) {
        failure_ = failed;
        queue_.clear();
      } else if (spares_.size() < MAX_WAITING) {
        spares_.push_back(std::move(block));
      }
      room_.notify_all();
      if (failure_) return;
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock; otherwise the worker could test the flag, miss the change and the
      // notification, and sleep on.
      stopping_ = true;
    }
    work_.notify_all();
    // The test makes a second call harmless, as when the destructor runs after finish.
    if (thread_.joinable()) thread_.join();
  }

  PartFile& part_;
  Md5Stream& digest_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::string> queue_;
  std::vector<std::string> spares_;
  bool busy_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace

// Encodes each segment on its own and keeps the slashes between them, so the key's folder
// structure survives in the URL path.
std::string encode_key(const std::string& key) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = key.find('/', start);
    out += percent_encode(std::string_view(key).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string guess_content_type(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"avif", "image/avif"},
      {"svg", "image/svg+xml"},
      {"mp4", "video/mp4"},
      {"m4v", "video/x-m4v"},
      {"mov", "video/quicktime"},
      {"avi", "video/x-msvideo"},
      {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},
      {"3gp", "video/3gpp"},
      {"mpg", "video/mpeg"},
      {"mpeg", "video/mpeg"},
      {"json", "application/json"},
      {"db", "application/octet-stream"},
      {"txt", "text/plain"},
      {"html", "text/html"},
      {"zip", "application/zip"},
  };
  // The folder part is cut off first, so a dot in a folder name is not taken for an extension.
  auto base =
      name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
  auto dot = base.find_last_of('.');
  // A leading dot marks a hidden file, not an extension: ".jpg" gets the general type, while
  // "a.JPG" is matched in lower case as jpg.
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  auto it = types.find(to_lower(base.substr(dot + 1)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

json usage(const Credentials& creds) {
  return json_call(creds, "GET", "/v1/account/usage");
}

std::optional<int64_t> max_file_bytes_from_usage(const json& u) {
  if (!u.is_object() || !u.contains("entitlements") || !u["entitlements"].is_object())
    return std::nullopt;
  const auto& ent = u["entitlements"];
  if (!ent.contains("max_file_bytes")) return std::nullopt;
  const auto& v = ent["max_file_bytes"];
  // Parsed JSON integers that are not negative are unsigned in this library. One that does not fit
  // int64_t counts as no limit given, as do negative and fractional values.
  if (v.is_number_unsigned())
    return v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)
               ? std::nullopt
               : std::optional<int64_t>(static_cast<int64_t>(v.get<uint64_t>()));
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return v.get<int64_t>();
  return std::nullopt;
}

json shares_out(const Credentials& creds) {
  json a = json_call(creds, "GET", "/v1/shares/out");
  // A missing or null list becomes an empty array, so callers can iterate without checking for it.
  if (!a.is_object() || !a.contains("albums") || a["albums"].is_null()) return json::array();
  return a["albums"];
}

json delete_file(const Credentials& creds, const std::string& key) {
  return json_call(creds, "DELETE", "/v1/media/" + encode_key(key));
}

json wipe_account(const Credentials& creds) {
  return json_call(creds, "DELETE", "/v1/account/media");
}

json put_file(const Credentials& creds, const std::string& key, const fs::path& local,
              const Progress& progress, std::string* sent_md5) {
  // Parts may renew the token, which needs credentials that can change. The copy is not const and
  // so selects the other overload; a renewed token does not reach the caller's object this way.
  Credentials copy = creds;
  return put_file(copy, key, local, progress, sent_md5);
}

json put_file(Credentials& creds, const std::string& key, const fs::path& local,
              const Progress& progress, std::string* sent_md5) {
  int64_t size = static_cast<int64_t>(fs::file_size(local));
  std::string type = guess_content_type(local.filename().string());
  std::optional<Md5Stream> sent;
  if (sent_md5) sent.emplace();
  // A file exactly as large as the threshold still goes up in one PUT.
  if (size > multipart_threshold()) {
    if (auto answer =
            put_multipart(creds, key, local, size, type, progress, sent ? &*sent : nullptr)) {
      // The caller's string is written only after success; when the upload throws, it keeps its
      // old value.
      if (sent) *sent_md5 = sent->hex_digest();
      return *answer;
    }
    // No multipart protocol: the one PUT below reads the file from its start again.
    if (sent_md5) sent.emplace();
  }
  FileIn in(local);
  // The length was fixed above: bytes added to the file later are not sent, and a file that shrank
  // makes the reader throw.
  ProgressReader reader(
      [&in, &sent](char* buf, size_t max, int64_t at) {
        size_t n = in.pread_some(buf, max, at);
        // The body is read once, front to back.
        if (sent) sent->update(std::string_view(buf, n));
        return n;
      },
      size, 0, progress);
  auto call = make_call(creds, "PUT", "/v1/media/" + encode_key(key), GATEWAY_TRANSFER_TIMEOUT_S);
  call.headers.emplace_back("Content-Type", type);
  call.body_reader = [&reader](char* buf, size_t max) { return reader.read(buf, max); };
  call.body_length = size;
  auto a = send(call, "PUT " + key);
  if (a.status >= 400)
    throw GatewayError("HTTP " + std::to_string(a.status) + " pushing " + key + ": " + a.body);
  auto answer = parse_answer(a.body);
  if (sent) *sent_md5 = sent->hex_digest();
  return answer;
}

// Receives into a ".part" file beside the destination and replaces the destination only at the
// very end, so a failed transfer or a mismatch leaves an existing file untouched.
Downloaded get_file(const Credentials& creds, const std::string& key, const fs::path& destination,
                    const std::optional<std::string>& expected_md5, bool flush_folder) {
  fs::path part_path = destination;
  part_path += ".part";
  // Created, with its folders, on the first byte of a successful answer, so a refusal leaves
  // nothing behind.
  std::optional<PartFile> part;
  auto open_part = [&] {
    if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
    part.emplace(part_path);
  };
  Md5Stream digest;
  Downloaded got;
  // Declared after the part file and the digest, which it refers to: locals are destroyed in
  // reverse order, so its thread is joined while both still exist.
  std::optional<BlockWriter> writer;
  std::string pending;
  auto call = make_call(creds, "GET", "/v1/media/" + encode_key(key), GATEWAY_TRANSFER_TIMEOUT_S);
  call.sink = [&](std::string_view data) {
    if (!part) {
      open_part();
      writer.emplace(*part, digest);
      pending.reserve(DOWNLOAD_BLOCK);
    }
    got.bytes += static_cast<int64_t>(data.size());
    while (!data.empty()) {
      // Incoming pieces are cut to full blocks. With blocks of 100 and 90 bytes pending, a piece
      // of 30 gives 10 to complete the block and leaves 20 for the next buffer.
      size_t take = std::min(data.size(), DOWNLOAD_BLOCK - pending.size());
      pending.append(data.substr(0, take));
      data.remove_prefix(take);
      if (pending.size() == DOWNLOAD_BLOCK) {
        writer->put(std::move(pending));
        // The old buffer was moved away with its block, so a recycled one takes its place.
        pending = writer->spare();
        pending.reserve(DOWNLOAD_BLOCK);
      }
    }
  };
  HttpAnswer a;
  try {
    a = send(call, "GET " + key);
  } catch (...) {
    // The writer goes first, since its thread may still be writing to the part file that the next
    // line closes and removes.
    writer.reset();
    part.reset();
    throw;
  }
  if (a.status == 404) {
    writer.reset();
    part.reset();
    // A type of its own, so that callers can tell a missing object from other refusals.
    throw NotInCloud(key + " is not in the cloud");
  }
  if (a.status >= 400) {
    writer.reset();
    part.reset();
    throw GatewayError("HTTP " + std::to_string(a.status) + " fetching " + key + ": " +
                       first_chars(a.body, 200));
  }
  if (!part) open_part();  // an empty object
  if (writer) {
    // Must come before the digest is read, because the worker updates it until this returns. A
    // failed write surfaces here at the latest.
    writer->finish(pending);
    writer.reset();
  }
  got.md5 = digest.hex_digest();
  // The expected value is put into lower case, so a checksum written in capitals also matches.
  if (expected_md5 && to_lower(*expected_md5) != got.md5) {
    part.reset();
    throw DownloadMismatch("GET " + key + ": the downloaded bytes do not match (MD5 " + got.md5 +
                           ", expected " + to_lower(*expected_md5) + ")");
  }
  part->finish_as(destination, flush_folder);
  return got;
}

void install_usage_source() {
  set_usage_source([](Credentials& c) { return usage(c); });
}

// An absent value is stored as 0, which brings the built-in threshold back.
void set_multipart_threshold_for_tests(std::optional<int64_t> bytes) {
  g_threshold_override = bytes.value_or(0);
}

}  // namespace orvane::cloud
