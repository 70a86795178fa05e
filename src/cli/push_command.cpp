// `orvane push`: the backup push of the archive in the foreground, with its progress on the
// terminal and its record at the end. Ctrl-C asks the push to stop after the file in flight.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/fs.h"
#include "base/time.h"
#include "cli/command_group.h"
#include "cli/commands.h"
#include "cloud/push_job.h"
#include "cloud/uplink.h"
#include "db/database.h"
#include "db/discovery.h"

namespace orvane::cli {

namespace {

struct PushOptions {
  std::string db;
  bool json = false;
};

PushOptions& options() {
  static PushOptions o;
  return o;
}

std::atomic<bool> g_interrupted{false};

extern "C" void on_interrupt(int) {
  g_interrupted.store(true);
}

std::string megabytes(int64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

int run_push_command() {
  auto& o = options();
  auto found = require_archive(o.db);
  db::ScopedDatabase db(found.db);
  auto& job = cloud::push_job();
  cloud::start_push_job(*db);
  auto previous = std::signal(SIGINT, on_interrupt);
  std::cout << "Pushing " << path_utf8(found.db.parent_path().parent_path()) << std::endl;

  std::optional<std::string> shown;
  bool cancel_sent = false;
  while (job.running()) {
    if (g_interrupted.load() && !cancel_sent) {
      std::lock_guard lock(cloud::cloud_job_lock());
      job.request_cancel();
      cancel_sent = true;
      std::cout << "Stopping after the current file..." << std::endl;
    }
    auto st = job.snapshot();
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
  auto* cmd = app.add_subcommand("push", "Back the archive up to the cloud now");
  cmd->add_option("--db", o.db, "Archive database (default: the discovered archive)");
  cmd->add_flag("--json", o.json, "Print the push's final record as JSON");
  commands.push_back({cmd, [] { return run_push_command(); }});
}

}  // namespace orvane::cli
