// Stand-in of the maker's media gateway: account usage, outgoing shares, objects under the
// account's own prefix (upload in one request or in parts, download, deletion, wiping), stored as
// files below the folder it is given.
//
//   orvane-standin-gateway --root DIR [--port N] [--port-file PATH] [--identity-url URL]
//                          [--token T]
//
// With --identity-url a bearer token is checked against that identity service's /userinfo and
// the account's prefix is its `sub`; with --token only that token passes (prefix "account");
// with neither any bearer passes.
//
// Settings (POST /_standin/config, JSON):
//   part_size         bytes per part of a multipart upload (default 8 MiB)
//   multipart         false: POST /v1/uploads answers 404, as a gateway without the protocol
//   plan              the `plan` object of the usage answer
//   quota_bytes       storage of the plan; uploads beyond it answer 413 "quota_exceeded"
//   max_file_bytes    per-file limit; larger uploads answer 413 (absent: none)
//   flat_usage        answer usage in the older flat shape
//   albums            the `albums` list of GET /v1/shares/out
//   corrupt_downloads serve every object with its first byte changed
//   cut_download_after  stop sending an object's body after this many bytes and close
//   hold_download     {"key", "after"}: send that object's first `after` bytes, then wait while
//                     this setting stays (at most 10 minutes) before sending the rest
//
// GET /_standin/state: {"objects": {"<prefix>/<key>": {"size", "md5"}}, "open_uploads",
// "completed_uploads", "aborted_uploads"}.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "../common/standin.h"

using standin::json;
namespace fs = std::filesystem;

namespace {

// One open multipart upload, held in memory from POST /v1/uploads until it is completed or
// aborted. The bytes of its parts lie on disk, while part_md5 maps a part number, counted from 1,
// to the MD5 that the completing request must repeat.
struct Upload {
  std::string prefix, key, content_type;
  long long size = 0, part_size = 0, part_count = 0;
  std::map<int, std::string> part_md5;
};

// Set once from --root before the server starts and only read afterwards, so handlers use it
// without a lock.
fs::path g_root;
// Open uploads by id. The handlers below take server.mutex() before they touch this map or the two
// counters.
std::map<std::string, Upload> g_uploads;
int g_completed = 0, g_aborted = 0;

// MD5 over data that arrives in pieces. hex() finishes the context, so call it once, after the
// last update().
class Md5 {
 public:
  // The context comes from OpenSSL's C interface, so the pointer carries EVP_MD_CTX_free as its
  // deleter.
  Md5() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr);
  }
  void update(const char* d, size_t n) { EVP_DigestUpdate(ctx_.get(), d, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The high four bits come first, so the byte 0x3f is written as "3f".
    for (unsigned i = 0; i < n; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string md5_of_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  Md5 m;
  std::string buf(1 << 16, '\0');
  // The last, short read fails but still leaves bytes behind, so gcount() keeps the tail: a 70000
  // byte file is hashed as 65536 and then 4464 bytes. An empty file, or one that cannot be opened,
  // gives the MD5 of no data.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    m.update(buf.data(), static_cast<size_t>(in.gcount()));
  return m.hex();
}

// A key must stay below its prefix: no empty, "." or ".." segments, no backslashes or NULs.
bool valid_key(const std::string& key) {
  // A leading slash must go because joining an absolute path with fs::path's "/" drops the root in
  // front of it. The length limit counts bytes, not characters.
  if (key.empty() || key.size() > 1024 || key.front() == '/') return false;
  if (key.find('\\') != std::string::npos || key.find('\0') != std::string::npos) return false;
  size_t start = 0;
  while (true) {
    // For "a/b" the segments are "a" and then "b", where no further slash is found and the key
    // passes. "a/" leaves an empty last segment and is refused, as is "a//b".
    size_t slash = key.find('/', start);
    std::string seg =
        key.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Checks nothing itself: the key must have passed valid_key, and the prefix must be one folder
// name as account_of returns it.
fs::path object_path(const std::string& prefix, const std::string& key) {
  return g_root / "objects" / prefix / key;
}

// Maps "<prefix>/<key>" to size and MD5 by walking the folder. Files are read whole for their MD5,
// so the cost grows with the stored data. An empty filter takes every account.
json objects_of(const std::string& prefix_filter) {
  json out = json::object();
  auto base = g_root / "objects";
  std::error_code ec;
  if (!fs::exists(base, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(base)) {
    if (!e.is_regular_file()) continue;
    auto rel = fs::relative(e.path(), base).generic_string();
    // The slash is part of the comparison, so that the filter "ann" does not also take the files
    // of "anna".
    if (!prefix_filter.empty() && rel.rfind(prefix_filter + "/", 0) != 0) continue;
    out[rel] = {{"size", static_cast<long long>(e.file_size())}, {"md5", md5_of_file(e.path())}};
  }
  return out;
}

// Adds up the files on disk at each call, so there is no running total to keep in step with
// uploads and deletions. Parts waiting below "uploads" do not count.
long long used_bytes(const std::string& prefix) {
  long long used = 0;
  std::error_code ec;
  auto base = g_root / "objects" / prefix;
  if (!fs::exists(base, ec)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(base))
    if (e.is_regular_file()) used += static_cast<long long>(e.file_size());
  return used;
}

// Climbs from the folder of a removed file towards stop, which itself stays. Removing a folder
// that still holds something fails, and that ends the climb. The length comparison ends it too if
// p was not below stop, where equality would not be met.
void remove_empty_parents(fs::path p, const fs::path& stop) {
  std::error_code ec;
  for (p = p.parent_path(); p != stop && p.string().size() > stop.string().size();
       p = p.parent_path())
    if (!fs::remove(p, ec)) break;
}

}  // namespace

int main(int argc, char** argv) {
  standin::CommonOptions opts;
  if (!standin::parse_common(argc, argv, opts)) return 2;
  std::string identity_url, fixed_token;
  for (size_t i = 0; i < opts.rest.size(); ++i) {
    const auto& a = opts.rest[i];
    // An option needs a value after it; "--root" as the last argument falls through to the error
    // branch and the program exits with 2.
    if (a == "--root" && i + 1 < opts.rest.size()) {
      g_root = opts.rest[++i];
    } else if (a == "--identity-url" && i + 1 < opts.rest.size()) {
      identity_url = opts.rest[++i];
    } else if (a == "--token" && i + 1 < opts.rest.size()) {
      fixed_token = opts.rest[++i];
    } else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  if (g_root.empty()) {
    std::cerr << "--root DIR is required\n";
    return 2;
  }
  // Bodies are written below "uploads" and then renamed into "objects". fs::rename does not cross
  // file systems, so the two folders must stay on the same one.
  fs::create_directories(g_root / "objects");
  fs::create_directories(g_root / "uploads");

  standin::Server server("orvane-standin-gateway");
  server.set_config_defaults(
      {{"part_size", 8 * 1024 * 1024},
       {"multipart", true},
       {"plan", {{"id", "plan-1"}, {"slug", "family"}, {"display_name", "Family"}}},
       {"quota_bytes", 1099511627776LL},
       {"albums", json::array()}});
  standin::stop_on_signals(server);

  // Token -> prefix, so that /userinfo is asked once per token and not per request.
  std::map<std::string, std::pair<std::string, double>> known;
  // Guards the token cache alone. Handlers call account_of before they take server.mutex(), so the
  // two locks are not held together.
  std::mutex known_mu;
  auto account_of = [&](const httplib::Request& req, httplib::Response& res) -> std::string {
    // Returns the account's prefix, or an empty string after the 401 has already been written to
    // res. A handler that gets an empty string must return without touching the answer.
    std::string token = standin::bearer_of(req);
    if (token.empty()) {
      standin::send_json(res, 401,
                         {{"error", "unauthorized"}, {"message", "bearer token required"}});
      return "";
    }
    // A fixed token takes precedence: when one is set, the identity service is not asked even if
    // its URL was given.
    if (!fixed_token.empty()) {
      if (token == fixed_token) return "account";
    } else if (identity_url.empty()) {
      return "account";
    } else {
      {
        // The lock covers only the lookup and is released before the request to the identity
        // service, so one slow answer does not hold up tokens that are already known. Two first
        // requests with the same token may both ask.
        std::lock_guard lock(known_mu);
        auto it = known.find(token);
        if (it != known.end() && it->second.second > standin::now_seconds())
          return it->second.first;
      }
      httplib::Client id(identity_url);
      id.set_connection_timeout(5, 0);
      id.set_read_timeout(5, 0);
      auto r = id.Get("/userinfo", {{"Authorization", "Bearer " + token}});
      // A failed connection leaves r empty and ends in the same 401 as a refused token.
      if (r && r->status == 200) {
        // With exceptions switched off, malformed JSON gives a discarded value, which is not an
        // object, so sub stays empty and fails valid_key.
        auto info = json::parse(r->body, nullptr, false);
        std::string sub = info.is_object() ? info.value("sub", std::string()) : "";
        // The sub becomes a folder name below "objects", so it has to be a single valid segment;
        // "a/b" is turned down with 401.
        if (valid_key(sub) && sub.find('/') == std::string::npos) {
          std::lock_guard lock(known_mu);
          // The answer is reused for 30 seconds. A token revoked in that time still passes until
          // the entry runs out, and refusals are not remembered.
          known[token] = {sub, standin::now_seconds() + 30};
          return sub;
        }
      }
    }
    standin::send_json(res, 401, {{"error", "unauthorized"}, {"message", "token not valid"}});
    return "";
  };

  server.get("/v1/account/usage", [&](const httplib::Request& req, httplib::Response& res) {
    auto prefix = account_of(req, res);
    if (prefix.empty()) return;
    auto cfg = server.config();
    long long used;
    {
      // Holds the lock while the folder is walked, so that no deletion or rename happens in the
      // middle of the count.
      std::lock_guard lock(server.mutex());
      used = used_bytes(prefix);
    }
    long long quota = cfg.value("quota_bytes", 0LL);
    if (cfg.value("flat_usage", false))
      return standin::send_json(res, 200,
                                {{"plan", cfg["plan"].value("slug", std::string("free"))},
                                 {"quotaBytes", quota},
                                 {"usedBytes", used},
                                 {"entitlements", {{"storage_default_bytes", quota}}}});
    json ent = {{"orvane_storage_bytes", quota}};
    // The per-file limit is reported only when it is configured; its absence tells the client that
    // there is none.
    if (cfg.contains("max_file_bytes")) ent["max_file_bytes"] = cfg["max_file_bytes"];
    // Available space is held at zero when the quota is set below what is stored: 10 bytes used of
    // 4 gives 0, not -6.
    standin::send_json(
        res, 200,
        {{"plan", cfg["plan"]},
         {"entitlements", ent},
         {"usage", {{"used_bytes", used}, {"available_bytes", std::max(0LL, quota - used)}}}});
  });

  server.get("/v1/shares/out", [&](const httplib::Request& req, httplib::Response& res) {
    // The account is needed only to pass the token check; the album list is the same for each of
    // them.
    if (account_of(req, res).empty()) return;
    standin::send_json(res, 200, {{"albums", server.config().value("albums", json::array())}});
  });

  // Refuses a body that the plan cannot hold; true when it answered.
  auto refuse_size = [&](const std::string& prefix, long long size, httplib::Response& res) {
    auto cfg = server.config();
    // Tested before the quota, so a file that breaks both limits is answered with file_too_large.
    if (cfg.contains("max_file_bytes") && size > cfg["max_file_bytes"].get<long long>()) {
      standin::send_json(res, 413,
                         {{"error", "file_too_large"}, {"max_file_bytes", cfg["max_file_bytes"]}});
      return true;
    }
    long long quota = cfg.value("quota_bytes", 0LL);
    // Takes server.mutex() itself, so callers must not hold it yet.
    std::lock_guard lock(server.mutex());
    // Filling the plan exactly is allowed: with a quota of 10 and 6 used, a size of 4 passes and 5
    // is refused.
    if (used_bytes(prefix) + size > quota) {
      standin::send_json(res, 413, {{"error", "quota_exceeded"}, {"quota", quota}});
      return true;
    }
    return false;
  };

  // Streams a body to a temporary file below the root; its size and MD5, or an empty path when
  // the body did not arrive whole.
  struct Received {
    fs::path tmp;
    long long size = 0;
    std::string md5;
  };
  auto receive = [&](const httplib::ContentReader& reader, long long expected) {
    Received r;
    // The random name keeps bodies that arrive at the same time apart. On success the file belongs
    // to the caller, who has to rename or remove it.
    r.tmp = g_root / "uploads" / ("body-" + standin::random_token(12));
    std::ofstream out(r.tmp, std::ios::binary);
    Md5 m;
    // Writes, hashes and counts in one pass, so the body is not held in memory. Returning false
    // after a failed write stops the reader.
    bool ok = reader([&](const char* d, size_t n) {
      out.write(d, static_cast<std::streamsize>(n));
      m.update(d, n);
      r.size += static_cast<long long>(n);
      return static_cast<bool>(out);
    });
    // Closed before the stream is tested, because the last buffered bytes may fail to reach the
    // disk only now.
    out.close();
    r.md5 = m.hex();
    // A negative expected size switches the length comparison off. On failure the partial file is
    // removed and the path cleared, which is the sign callers test for.
    if (!ok || !out || (expected >= 0 && r.size != expected)) {
      std::error_code ec;
      fs::remove(r.tmp, ec);
      r.tmp.clear();
    }
    return r;
  };

  server.put_streamed(R"(/v1/media/(.+))", [&](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& reader) {
    auto prefix = account_of(req, res);
    if (prefix.empty()) return;
    std::string key = req.matches[1];
    if (!valid_key(key)) return standin::send_json(res, 400, {{"error", "bad_key"}});
    // A missing header becomes -1 and is answered with 411, since the size must be known before
    // the body is read.
    long long length =
        req.has_header("Content-Length") ? std::stoll(req.get_header_value("Content-Length")) : -1;
    if (length < 0) return standin::send_json(res, 411, {{"error", "length_required"}});
    // Works on the announced length, so a body that is too large is refused before it is written
    // to disk.
    if (refuse_size(prefix, length, res)) return;
    auto got = receive(reader, length);
    if (got.tmp.empty()) return standin::send_json(res, 400, {{"error", "incomplete_body"}});
    // Locked only after the body has arrived, so a slow upload does not block other requests.
    std::lock_guard lock(server.mutex());
    auto dest = object_path(prefix, key);
    fs::create_directories(dest.parent_path());
    // The rename puts the finished file in place in one step and replaces an object of the same
    // key, so a half-written one does not appear under it.
    fs::rename(got.tmp, dest);
    standin::send_json(res, 200, {{"key", key}, {"size", got.size}, {"etag", got.md5}});
  });

  server.get(R"(/v1/media/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    auto prefix = account_of(req, res);
    if (prefix.empty()) return;
    std::string key = req.matches[1];
    if (!valid_key(key)) return standin::send_json(res, 400, {{"error", "bad_key"}});
    auto p = object_path(prefix, key);
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return standin::send_json(res, 404, {{"error", "not_found"}});
    auto size = static_cast<size_t>(fs::file_size(p));
    // These settings are read once per request and captured below, so changing them does not
    // affect a download that has begun. Only the hold looks at the configuration again.
    bool corrupt = server.config().value("corrupt_downloads", false);
    long long cut_after = server.config().value("cut_download_after", -1LL);
    // -1 stands for no hold, because an "after" of 0 is valid and holds the download before its
    // first byte.
    long long hold_after = -1;
    if (auto cfg = server.config(); cfg.contains("hold_download") &&
                                    cfg["hold_download"].is_object() &&
                                    cfg["hold_download"].value("key", std::string()) == key)
      hold_after = cfg["hold_download"].value("after", 0LL);
    // Shared, because the provider runs after this handler has returned and has to keep the file
    // open until the transfer ends.
    auto file = std::make_shared<std::ifstream>(p, std::ios::binary);
    res.set_content_provider(
        size, "application/octet-stream",
        [file, corrupt, cut_after, hold_after, key, &server](size_t offset, size_t length,
                                                             httplib::DataSink& sink) {
          // Returning false breaks the transfer off, so the client gets fewer bytes than the
          // announced size.
          if (cut_after >= 0 && static_cast<long long>(offset) >= cut_after) return false;
          if (hold_after >= 0 && static_cast<long long>(offset) >= hold_after) {
            auto until = standin::now_seconds() + 600;
            // Looks at the configuration every 20 ms and goes on once the setting is gone or names
            // another key. This blocks the thread that serves the download.
            while (standin::now_seconds() < until) {
              auto cfg = server.config();
              if (!cfg.contains("hold_download") || !cfg["hold_download"].is_object() ||
                  cfg["hold_download"].value("key", std::string()) != key)
                break;
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
          }
          // Shortens the block so that it ends exactly at the hold point. With "after" at 100000,
          // the block at offset 65536 is cut to 34464 bytes and the next call starts at 100000,
          // where the wait begins.
          if (hold_after >= 0 && static_cast<long long>(offset) < hold_after)
            length = std::min<size_t>(length, static_cast<size_t>(hold_after) - offset);
          std::string buf(std::min<size_t>(length, 1 << 16), '\0');
          // Seeks for each block, as the offset is given by the caller and need not start at 0.
          file->seekg(static_cast<std::streamoff>(offset));
          file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
          auto n = static_cast<size_t>(file->gcount());
          // Nothing could be read although bytes were still due, so the transfer is broken off
          // instead of being called again without progress.
          if (n == 0) return false;
          // XOR with a non-zero value is sure to change the byte while the length stays the same,
          // so only a comparison of content or checksum can notice it.
          if (corrupt && offset == 0) buf[0] = static_cast<char>(buf[0] ^ 0x5a);
          return sink.write(buf.data(), n);
        });
  });

  server.del(R"(/v1/media/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    auto prefix = account_of(req, res);
    if (prefix.empty()) return;
    std::string key = req.matches[1];
    if (!valid_key(key)) return standin::send_json(res, 400, {{"error", "bad_key"}});
    // Held from the check to the removal, so that the file cannot go away between them through
    // another handler.
    std::lock_guard lock(server.mutex());
    auto p = object_path(prefix, key);
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return standin::send_json(res, 404, {{"error", "not_found"}});
    fs::remove(p);
    // Folders exist only because keys contain slashes; after "a/b.jpg" is deleted an empty "a"
    // goes as well, but the account's own folder stays.
    remove_empty_parents(p, g_root / "objects" / prefix);
    standin::send_json(res, 200, {{"deleted", key}});
  });

  server.del("/v1/account/media", [&](const httplib::Request& req, httplib::Response& res) {
    auto prefix = account_of(req, res);
    if (prefix.empty()) return;
    std::lock_guard lock(server.mutex());
    long long count = 0, freed = 0;
    auto base = g_root / "objects" / prefix;
    std::error_code ec;
    if (fs::exists(base, ec)) {
      // Counted by hand before the removal, as the number remove_all returns would include
      // folders. An account that has stored nothing gets 0 and 0.
      for (const auto& e : fs::recursive_directory_iterator(base))
        if (e.is_regular_file()) {
          ++count;
          freed += static_cast<long long>(e.file_size());
        }
      fs::remove_all(base);
    }
    standin::send_json(res, 200, {{"deleted", count}, {"freed", freed}});
  });

  server.post("/v1/uploads", [&](const httplib::Request& req, httplib::Response& res) {
    auto prefix = account_of(req, res);
    if (prefix.empty()) return;
    auto cfg = server.config();
    if (!cfg.value("multipart", true))
      return standin::send_json(res, 404, {{"error", "not_found"}});
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string() ||
        !body.contains("size") || !body["size"].is_number_integer())
      return standin::send_json(res, 400, {{"error", "path and size required"}});
    Upload u;
    u.prefix = prefix;
    u.key = body["path"].get<std::string>();
    if (!valid_key(u.key)) return standin::send_json(res, 400, {{"error", "bad_key"}});
    u.size = body["size"].get<long long>();
    u.content_type = body.value("contentType", std::string("application/octet-stream"));
    // Checks the announced total before an id is handed out, so a file that does not fit fails
    // before its first part is sent.
    if (refuse_size(prefix, u.size, res)) return;
    // At least 1, since the next line divides by it.
    u.part_size = std::max(1LL, cfg.value("part_size", 8LL * 1024 * 1024));
    // Rounds up: 20 MiB in parts of 8 MiB makes 3 parts. A size of 0 would make none and is raised
    // to 1, so an empty file is sent as one empty part.
    u.part_count = std::max(1LL, (u.size + u.part_size - 1) / u.part_size);
    // A "/" inside the id makes clients encode it whole.
    std::string id = "mp/" + standin::random_token(12);
    {
      std::lock_guard lock(server.mutex());
      g_uploads[id] = u;
    }
    standin::send_json(res, 200,
                       {{"uploadId", id}, {"partSize", u.part_size}, {"partCount", u.part_count}});
  });

  auto part_file = [](const std::string& id, int n) {
    // The id contains a slash and cannot serve as a file name, so its hash does. Sending,
    // completing and aborting all find a part through this name.
    return g_root / "uploads" / (standin::sha256_hex(id).substr(0, 24) + "." + std::to_string(n));
  };

  server.put_streamed(
      R"(/v1/uploads/(.+)/parts/(\d+))", [&](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& reader) {
        auto prefix = account_of(req, res);
        if (prefix.empty()) return;
        std::string id = req.matches[1];
        int n = std::stoi(req.matches[2]);
        long long expected;
        {
          // The first of two locked sections: it checks the upload and works out the expected
          // size, then lets go while the body streams in.
          std::lock_guard lock(server.mutex());
          auto it = g_uploads.find(id);
          // Another account's upload gets the same 404 as an unknown id, so its existence is not
          // revealed.
          if (it == g_uploads.end() || it->second.prefix != prefix)
            return standin::send_json(res, 404, {{"error", "no_such_upload"}});
          const auto& u = it->second;
          if (n < 1 || n > u.part_count)
            return standin::send_json(res, 400, {{"error", "bad_part_number"}});
          // The last part takes what is left: with a size of 20, parts of 8 and 3 parts, it must
          // be 20 - 2 * 8 = 4 bytes long.
          expected = n < u.part_count ? u.part_size : u.size - (u.part_count - 1) * u.part_size;
        }
        auto got = receive(reader, expected);
        if (got.tmp.empty())
          return standin::send_json(res, 400, {{"error", "bad_part_size"}, {"expected", expected}});
        std::lock_guard lock(server.mutex());
        // Looked up again, because the upload may have been completed or aborted while the body
        // arrived. The received file then has no owner and is removed here.
        auto it = g_uploads.find(id);
        if (it == g_uploads.end()) {
          fs::remove(got.tmp);
          return standin::send_json(res, 404, {{"error", "no_such_upload"}});
        }
        // Sending a part again replaces its file and its MD5 under the same lock, so completion
        // accepts only the newest receipt.
        fs::rename(got.tmp, part_file(id, n));
        it->second.part_md5[n] = got.md5;
        standin::send_json(res, 200, {{"partNumber", n}, {"etag", got.md5}});
      });

  server.post(R"(/v1/uploads/(.+)/complete)", [&](const httplib::Request& req,
                                                  httplib::Response& res) {
    auto prefix = account_of(req, res);
    if (prefix.empty()) return;
    std::string id = req.matches[1];
    auto body = json::parse(req.body, nullptr, false);
    // Held until the object is in place, so no part can be replaced and the upload cannot be
    // aborted during the joining.
    std::lock_guard lock(server.mutex());
    auto it = g_uploads.find(id);
    if (it == g_uploads.end() || it->second.prefix != prefix)
      return standin::send_json(res, 404, {{"error", "no_such_upload"}});
    auto& u = it->second;
    if (!body.is_object() || !body.contains("parts") || !body["parts"].is_array() ||
        static_cast<long long>(body["parts"].size()) != u.part_count)
      return standin::send_json(res, 400, {{"error", "every part's receipt is needed, in order"}});
    // Receipt n - 1 in the list must name part n and carry the MD5 stored for it; a part that was
    // not sent has no entry and fails too. A mismatch leaves the upload open, so the client can
    // send the part and try again.
    for (long long n = 1; n <= u.part_count; ++n) {
      const auto& r = body["parts"][static_cast<size_t>(n - 1)];
      auto have = u.part_md5.find(static_cast<int>(n));
      if (!r.is_object() || r.value("partNumber", 0) != n || have == u.part_md5.end() ||
          r.value("etag", std::string()) != have->second)
        return standin::send_json(res, 400, {{"error", "receipt mismatch"}, {"part", n}});
    }
    auto dest = object_path(prefix, u.key);
    fs::create_directories(dest.parent_path());
    // Joined in a temporary file first, so that the object appears under its key only when it is
    // complete.
    auto tmp = g_root / "uploads" / ("whole-" + standin::random_token(12));
    {
      // The inner block closes the file, and so flushes it, before it is renamed and measured.
      std::ofstream out(tmp, std::ios::binary);
      for (long long n = 1; n <= u.part_count; ++n) {
        std::ifstream in(part_file(id, static_cast<int>(n)), std::ios::binary);
        out << in.rdbuf();
      }
    }
    for (long long n = 1; n <= u.part_count; ++n) fs::remove(part_file(id, static_cast<int>(n)));
    fs::rename(tmp, dest);
    long long size = static_cast<long long>(fs::file_size(dest));
    // Copied because u refers into the map entry that the next line destroys.
    std::string key = u.key;
    g_uploads.erase(it);
    ++g_completed;
    // The etag is the MD5 of the joined file, not a combination of the part etags.
    standin::send_json(res, 200, {{"key", key}, {"size", size}, {"etag", md5_of_file(dest)}});
  });

  server.del(R"(/v1/uploads/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    auto prefix = account_of(req, res);
    if (prefix.empty()) return;
    std::string id = req.matches[1];
    std::lock_guard lock(server.mutex());
    auto it = g_uploads.find(id);
    if (it == g_uploads.end() || it->second.prefix != prefix)
      return standin::send_json(res, 404, {{"error", "no_such_upload"}});
    std::error_code ec;
    // Parts that were not sent have no file; the overload with an error code passes over them
    // without throwing.
    for (long long n = 1; n <= it->second.part_count; ++n)
      fs::remove(part_file(id, static_cast<int>(n)), ec);
    g_uploads.erase(it);
    ++g_aborted;
    standin::send_json(res, 200, {{"aborted", true}});
  });

  server.set_state_reporter([] {
    // The empty filter lists the objects of every account. Finished and aborted uploads have left
    // the map, so its size is the number still open.
    return json{{"objects", objects_of("")},
                {"open_uploads", g_uploads.size()},
                {"completed_uploads", g_completed},
                {"aborted_uploads", g_aborted}};
  });
  return server.run(opts.port, opts.port_file);
}
