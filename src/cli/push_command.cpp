// `orvane push`: the backup push of the archive in the foreground, with its progress on the
// terminal and its record at the end. Ctrl-C asks the push to stop after the file in flight.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/fs.h"
#include "base/time.h"
#include "cli/command_group.h"
#include "cli/commands.h"
#include "cloud/auth.h"
#include "cloud/gateway.h"
#include "cloud/push_job.h"
#include "cloud/uplink.h"
#include "db/database.h"
#include "db/discovery.h"
#include "sharing/share_publish.h"

namespace orvane::cli {

namespace {

namespace fs = std::filesystem;

// An empty `path` selects the backup of the archive, which reads `db` and `json`; with a `path`,
// only `path` and `remote` are read.
struct PushOptions {
  std::string db;
  bool json = false;
  std::string path;    // a local file or folder to send as it is, instead of the archive
  std::string remote;  // the key prefix for `path`
};

// Static because the parser writes into these fields after add_push_command has returned.
PushOptions& options() {
  static PushOptions o;
  return o;
}

// The signal handler does nothing but set this flag, since taking a lock or printing is not
// allowed inside one; the polling loop in run_push_command reads it and does the rest.
std::atomic<bool> g_interrupted{false};

extern "C" void on_interrupt(int) {
  g_interrupted.store(true);
}

// Divides by 1024 * 1024 and adds the unit: 1572864 bytes give "1.5 MB". `mib` gives the same
// number without the unit, for callers that write their own.
std::string megabytes(int64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

std::string one_decimal(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string mib(int64_t bytes) {
  return one_decimal(static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// `size` is read once, when the files are listed; the limit check and the totals rely on it.
struct LocalFile {
  std::string key;
  fs::path path;
  int64_t size = 0;
};

// The files of `path` with their keys: a file under its name, a folder's files (all below it)
// under their paths relative to it, each after `prefix/` when a prefix is given.
std::vector<LocalFile> local_files(const fs::path& path, std::string prefix) {
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(prefix.begin());
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The slashes around the prefix are gone by now: "/photos/" and the file a/b.jpg give
  // "photos/a/b.jpg", while a prefix of nothing but slashes is empty and leaves the key as it is.
  auto keyed = [&](const std::string& rel) { return prefix.empty() ? rel : prefix + "/" + rel; };
  std::vector<LocalFile> out;
  if (fs::is_regular_file(path)) {
    out.push_back(
        {keyed(path_utf8(path.filename())), path, static_cast<int64_t>(fs::file_size(path))});
    return out;
  }
  // Linked folders are not entered, but a link to a regular file counts as a file. An entry whose
  // type or size cannot be read is left out, whereas an error of the walk itself throws.
  for (fs::recursive_directory_iterator it(path), end; it != end; ++it) {
    std::error_code ec;
    if (!it->is_regular_file(ec)) continue;
    auto size = it->file_size(ec);
    if (ec) continue;
    out.push_back({keyed(generic(it->path().lexically_relative(path))), it->path(),
                   static_cast<int64_t>(size)});
  }
  // A directory walk has no fixed order; sorting by key makes the order of sending the same from
  // run to run.
  std::sort(out.begin(), out.end(),
            [](const LocalFile& a, const LocalFile& b) { return a.key < b.key; });
  return out;
}

// `orvane push PATH [REMOTE]`: files sent to the gateway as they are, outside any archive.
int run_file_push(const PushOptions& o) {
  fs::path path = fs::absolute(path_from_utf8(o.path));
  std::error_code ec;
  if (!fs::exists(path, ec)) throw OrvaneError("Not found: " + path_utf8(path));
  auto creds = cloud::require_credentials();
  auto files = local_files(path, o.remote);
  if (files.empty()) {
    std::cout << "No files to push." << std::endl;
    return EXIT_OK;
  }
  // While this is empty no file is held back, and all of them go into `send`.
  std::optional<int64_t> limit;
  try {
    limit = cloud::max_file_bytes_from_usage(cloud::usage(creds));
  } catch (const cloud::GatewayError&) {
    // Without the plan's limit the gateway refuses too-large files itself.
  }
  std::vector<LocalFile> send, over;
  // A file of exactly the limit is still sent; only a larger one goes into `over`. The entries are
  // moved out, so `files` must not be used after this.
  for (auto& f : files) (limit && f.size > *limit ? over : send).push_back(std::move(f));
  int64_t total = 0;
  for (const auto& f : send) total += f.size;
  // Trimmed for the target line below, which adds its own slash; the credentials keep the address
  // as it was.
  std::string base = creds.gateway_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::cout << "Pushing " << send.size() << " file(s), " << mib(total) << " MB total\n";
  std::cout << "  Target: " << base << "/v1/media/\n";
  if (!over.empty()) {
    char limit_mb[32];
    std::snprintf(limit_mb, sizeof limit_mb, "%.0f",
                  static_cast<double>(*limit) / (1024.0 * 1024.0));
    std::cout << "  Skipping " << over.size() << " file(s) over per-file limit (" << limit_mb
              << " MB)\n";
  }
  int64_t sent = 0;
  // Files go one at a time, and the first failure ends the run with EXIT_FAILED: the later ones
  // are not tried, and nothing here takes back those already sent.
  for (const auto& f : send) {
    std::cout << "  \xE2\x86\x92 " << f.key << " ("
              << one_decimal(static_cast<double>(f.size) / 1024.0) << " KB) ..." << std::flush;
    try {
      // Called for each file rather than once up front, so the credentials can be renewed in the
      // middle of a long run.
      cloud::refresh_if_needed(creds);
      cloud::put_file(creds, f.key, f.path);
    } catch (const std::exception& e) {
      std::cout << " FAILED" << std::endl;
      std::cerr << "    " << e.what() << std::endl;
      return EXIT_FAILED;
    }
    std::cout << " ok" << std::endl;
    sent += f.size;
  }
  // Reached only when every file in `send` went through. Files over the limit are listed
  // afterwards but leave the status at EXIT_OK.
  std::cout << "\n\xE2\x9C\x93 Pushed " << send.size() << " file(s), " << mib(sent) << " MB\n";
  if (!over.empty()) {
    std::cout << "\nSkipped \xE2\x80\x94 over plan per-file limit:\n";
    for (const auto& f : over) std::cout << "  " << f.key << "  (" << mib(f.size) << " MB)\n";
  }
  std::cout.flush();
  return EXIT_OK;
}

// Starts the push job, then polls its snapshots until it no longer runs, and turns the final
// record into a report and an exit status. With a PATH it hands over to run_file_push before any
// archive is looked for.
int run_push_command() {
  auto& o = options();
  if (!o.path.empty()) return run_file_push(o);
  // The push brings the share files up to date before it publishes them, as the agent's does.
  sharing::install_share_refresher();
  auto found = require_archive(o.db);
  db::ScopedDatabase db(found.db);
  auto& job = cloud::push_job();
  cloud::start_push_job(*db);
  // Installed after the job has started, so a start that throws leaves no handler behind; the
  // earlier handler is kept and put back after the push.
  auto previous = std::signal(SIGINT, on_interrupt);
  // The database lies two levels down: for X/.orvane/orvane.db this prints X.
  std::cout << "Pushing " << path_utf8(found.db.parent_path().parent_path()) << std::endl;

  std::optional<std::string> shown;
  bool cancel_sent = false;
  while (job.running()) {
    // The cancel request is sent once, under the job lock. The loop then goes on until the job has
    // stopped, so the file in flight can finish.
    if (g_interrupted.load() && !cancel_sent) {
      std::lock_guard lock(cloud::cloud_job_lock());
      job.request_cancel();
      cancel_sent = true;
      std::cout << "Stopping after the current file..." << std::endl;
    }
    auto st = job.snapshot();
    // A file is printed when it differs from the one seen at the last poll; one that starts and
    // ends between two polls is not shown. With 3 uploaded and 4 skipped, the current file is
    // number 8.
    if (st.current_file && st.current_file != shown) {
      std::cout << "  " << (st.uploaded_files + st.skipped_files + 1) << "/" << st.total_files
                << "  " << *st.current_file << " (" << megabytes(st.current_size) << ")"
                << std::endl;
    }
    shown = st.current_file;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  cloud::wait_for_push();
  std::signal(SIGINT, previous);

  // Taken anew after the wait, because the loop's last snapshot may be older than the final
  // counts.
  auto st = job.snapshot();
  if (o.json) {
    std::cout << st.to_json().dump(2) << std::endl;
  } else {
    std::cout << "\nPush " << st.status << ": " << st.uploaded_files << " uploaded, "
              << st.skipped_files << " already in the cloud, " << st.deleted_files
              << " deleted from the cloud, " << st.failed_files << " failed";
    if (st.missing_local_files) std::cout << ", " << st.missing_local_files << " missing here";
    if (st.oversized_files) std::cout << ", " << st.oversized_files << " over the size limit";
    std::cout << " (" << megabytes(st.uploaded_bytes) << " of " << megabytes(st.total_bytes) << ")"
              << std::endl;
    if (st.quota_full) std::cout << "The cloud space is full." << std::endl;
    if (st.cancel_requested) std::cout << "Stopped before the end." << std::endl;
    for (const auto& e : st.errors) std::cout << "  " << e.file << ": " << e.message << std::endl;
  }
  // A status other than "done" is a failure whatever the counts say. A push that is done still
  // answers EXIT_FAILED when a file failed, while missing and oversized files are reported above
  // without being checked here.
  if (st.status != "done") {
    std::cout.flush();
    std::cerr << "Error: " << st.message.value_or("the push failed") << "\n";
    return EXIT_FAILED;
  }
  return st.failed_files == 0 ? EXIT_OK : EXIT_FAILED;
}

}  // namespace

void add_push_command(CLI::App& app, CommandList& commands) {
  auto& o = options();
  auto* cmd = app.add_subcommand(
      "push", "Back the archive up to the cloud now, or send a file or folder (PATH) as it is");
  // Positional arguments are filled in the order they are added, so `path` must come before
  // `remote`. Neither is required: without them the archive is backed up.
  cmd->add_option("path", o.path,
                  "A local file or folder to upload as it is, instead of backing up the archive");
  cmd->add_option("remote", o.remote, "Key prefix in the cloud for PATH");
  cmd->add_option("--db", o.db, "Archive database (default: the discovered archive)");
  cmd->add_flag("--json", o.json, "Print the push's final record as JSON");
  commands.push_back({cmd, [] { return run_push_command(); }});
}

}  // namespace orvane::cli
