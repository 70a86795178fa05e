#include "agent/run.h"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "api/app.h"
#include "api/window_hooks.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/time.h"
#include "cloud/cloud_sync.h"
#include "cloud/tunnel.h"
#include "db/discovery.h"
#include "platform/instance.h"
#include "platform/network.h"
#include "platform/pick_folder.h"
#include "platform/program.h"

namespace orvane::agent {

void BackendState::set_db(const std::filesystem::path& p) {
  std::lock_guard l(mu_);
  db_ = p;
}
void BackendState::set_master(const std::optional<std::filesystem::path>& p) {
  std::lock_guard l(mu_);
  master_ = p;
}
void BackendState::set_error(const std::string& summary, const std::string& traceback) {
  std::lock_guard l(mu_);
  error_summary_ = summary;
  error_traceback_ = traceback;
}
void BackendState::set_serving() {
  std::lock_guard l(mu_);
  serving_ = true;
}
bool BackendState::serving() const {
  std::lock_guard l(mu_);
  return serving_;
}
std::optional<std::filesystem::path> BackendState::db() const {
  std::lock_guard l(mu_);
  return db_;
}
std::optional<std::filesystem::path> BackendState::master() const {
  std::lock_guard l(mu_);
  return master_;
}
std::optional<std::string> BackendState::error_summary() const {
  std::lock_guard l(mu_);
  return error_summary_;
}
std::optional<std::string> BackendState::error_traceback() const {
  std::lock_guard l(mu_);
  return error_traceback_;
}

bool port_is_up(const std::string& host, int port, double timeout_s) {
  return platform::tcp_port_accepts(host, port, timeout_s);
}

bool backend_is_up(const BackendState& state, const std::string& host, int port, double timeout_s) {
  return state.serving() && port_is_up(host, port, timeout_s);
}

void start_sync_loop(api::App& app) {
  cloud::start(app.context().db);
  // Quitting ends the process right after the quit steps; an orderly server stop closes the
  // database. Either way no backup step may start any more, and one under way gets a moment to
  // reach its end.
  static std::once_flag quit_step;
  std::call_once(quit_step, [] { api::add_quit_step([] { cloud::stop(SYNC_STOP_WAIT_S); }); });
  app.add_stop_step([] { cloud::stop(SYNC_STOP_WAIT_S); });
}

static void backend_thread(BackendState& state, std::string host, int port,
                           std::optional<std::filesystem::path> db_path) {
  try {
    auto found = db::discover_or_setup(db_path);
    state.set_db(found.db);
    state.set_master(found.master);
    auto app = api::create_app(found.db);
    app->bind(host, port);
    // Only a process that serves backs up: one that cannot take the port is about to end.
    start_sync_loop(*app);
    state.set_serving();
    log("startup",
        "Serving on http://" + host + ":" + std::to_string(port) + " (" + found.db.string() + ")");
    app->serve();
    // The process ends with the server; the app lives on so daemon threads never see it freed.
    (void)app.release();
  } catch (const std::exception& e) {
    std::string summary = describe_exception(e);
    std::string trace = "Traceback (most recent call last):\n  backend start-up on " + host + ":" +
                        std::to_string(port) + "\n" + summary;
    state.set_error(summary, trace);
  } catch (...) {
    state.set_error("UnknownError: unknown failure", "UnknownError: unknown failure");
  }
}

void restart_tunnel() {
  // Quit ends the child in an orderly way; a killed agent takes it along by itself.
  static std::once_flag quit_step;
  std::call_once(quit_step, [] { api::add_quit_step([] { cloud::tunnel_runner().stop(); }); });
  try {
    auto state = cloud::load_tunnel_state();
    if (!state) return;
    auto& runner = cloud::tunnel_runner();
    if (!runner.start(state))
      log("agent", "tunnel auto-start skipped: " + runner.last_error().value_or("unknown failure"));
  } catch (const std::exception& e) {
    log("agent", std::string("tunnel auto-start skipped: ") + e.what());
  }
}

static void ask_running_agent_to_show(const std::string& host, int port) {
  try {
    httplib::Client cli(host, port);
    cli.set_connection_timeout(3, 0);
    cli.set_read_timeout(3, 0);
    cli.set_write_timeout(3, 0);
    cli.Post("/api/agent/show", "", "application/json");
  } catch (...) {
    // Best effort: the second launch exits either way.
  }
}

int live_with_backend(std::thread& backend, const BackendState& state, const std::string& host,
                      int port) {
  backend.join();
  // A server that ended by failing must not end the process as a success.
  if (auto trace = state.error_traceback()) {
    std::string out = "Backend on " + host + ":" + std::to_string(port) + " stopped.\n";
    if (auto s = state.error_summary()) out += *s + "\n";
    out += *trace + "\n";
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    return 1;
  }
  log("agent", "the server on " + host + ":" + std::to_string(port) + " has stopped");
  return 0;
}

int run(const std::string& host, int port, const std::optional<std::filesystem::path>& db_path,
        const WindowShell* shell) {
  const char* restart = std::getenv(RESTART_ENV);
  bool is_restart = restart && *restart;
  if (platform::another_instance_running(INSTANCE_NAME) && !is_restart) {
    ask_running_agent_to_show(host, port);
    return 0;
  }
  if (is_restart) {
    platform::unset_environment(RESTART_ENV);
    // The old process lets go of the port, then of the instance name as it ends. This one must
    // end up holding the name: a later launch would otherwise take it, fail on the port and show
    // the failure window instead of bringing this agent forward.
    double deadline = monotonic_seconds() + RESTART_WAIT_S;
    bool claimed = false;
    while (monotonic_seconds() < deadline) {
      if (!port_is_up(host, port) && !platform::another_instance_running(INSTANCE_NAME)) {
        claimed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (!claimed) log("agent", "the previous agent did not let go in time; starting anyway");
  }

  static BackendState state;  // outlives the backend thread, which a windowed run never joins
  std::thread backend(backend_thread, std::ref(state), host, port, db_path);

  bool windowed = shell && shell->open && shell->open();
  bool up = false;
  if (windowed && shell->wait_with_splash) {
    up = shell->wait_with_splash(state, host, port);
  } else {
    // Plain polling wait: no window on this build or no display.
    double deadline = monotonic_seconds() + 30.0;
    while (monotonic_seconds() < deadline) {
      if (state.error_traceback()) break;
      if (backend_is_up(state, host, port)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  if (!up) {
    backend.detach();
    if (windowed && shell->show_failure) {
      shell->show_failure(state, host, port);
      return 1;
    }
    std::string out = "Backend failed to start on " + host + ":" + std::to_string(port) + ".\n";
    if (auto s = state.error_summary()) out += *s + "\n";
    if (auto t = state.error_traceback()) out += *t + "\n";
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    return 1;
  }
  restart_tunnel();
  if (windowed && shell->run_window) {
    backend.detach();
    shell->run_window(state, host, port);
    return 0;
  }
  return live_with_backend(backend, state, host, port);
}

int agent_main(int argc, char** argv, const WindowShell* shell,
               const std::function<std::optional<std::string>(const std::string&,
                                                              const std::string&)>& folder_dialog) {
  if (argc > 1 && std::string(argv[1]) == PICKER_FLAG) {
    platform::run_from_argv(std::vector<std::string>(argv, argv + argc), folder_dialog);
    return 0;
  }
  if (platform::standard_output_missing()) {
    std::error_code ec;
    std::filesystem::create_directories(orvane_home(), ec);
    platform::redirect_missing_output(orvane_home() / "agent.log");
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return run(DEFAULT_HOST, DEFAULT_PORT, std::nullopt, shell);
}

}  // namespace orvane::agent
