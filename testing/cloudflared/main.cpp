// Stand-in of Cloudflare's `cloudflared` tunnel client, as the agent runs it:
//
//   cloudflared tunnel --no-autoupdate run        (connector token in TUNNEL_TOKEN)
//   cloudflared tunnel --no-autoupdate run --token TOKEN
//
// It checks the connector token's form (base64 of a JSON object with "a", "t" and "s"), prints
// log lines shaped like the real client's on standard error, and runs until SIGTERM or SIGINT.
// It never prints the token.
//
// Switches (environment):
//   STANDIN_CLOUDFLARED_EXIT_AFTER_MS   exit by itself after this long
//   STANDIN_CLOUDFLARED_EXIT_CODE       with this code (default 1)
//   STANDIN_CLOUDFLARED_IGNORE_SIGTERM  "1": keep running on SIGTERM (only SIGKILL ends it)
//   STANDIN_CLOUDFLARED_RECORD          write {argv, token_source, token_sha256} as JSON here
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/standin.h"

using standin::json;

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

void say(const char* level, const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::fprintf(stderr, "%s %s %s\n", stamp, level, text.c_str());
  std::fflush(stderr);
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string token;
  std::string source;
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--token" && i + 1 < args.size()) {
      token = args[++i];
      source = "argv";
    } else if (args[i].rfind("--token=", 0) == 0) {
      token = args[i].substr(8);
      source = "argv";
    } else {
      words.push_back(args[i]);
    }
  }
  if (words == std::vector<std::string>{"--version"} ||
      words == std::vector<std::string>{"version"}) {
    std::printf("cloudflared version 2024.1.0-standin\n");
    return 0;
  }
  if (words != std::vector<std::string>{"tunnel", "--no-autoupdate", "run"}) {
    say("ERR", "stand-in understands only: tunnel --no-autoupdate run");
    return 2;
  }
  if (token.empty())
    if (const char* t = env("TUNNEL_TOKEN")) {
      token = t;
      source = "env";
    }
  if (const char* rec = env("STANDIN_CLOUDFLARED_RECORD")) {
    json r = {
        {"argv", args}, {"token_source", source}, {"token_sha256", standin::sha256_hex(token)}};
    std::ofstream(rec) << r.dump() << "\n";
  }
  if (token.empty()) {
    say("ERR",
        "\"cloudflared tunnel run\" requires the ID or name of the tunnel to run, or a "
        "token (TUNNEL_TOKEN)");
    return 1;
  }
  auto decoded = json::parse(standin::unbase64(token), nullptr, false);
  if (!decoded.is_object() || !decoded.contains("t") || !decoded.contains("s") ||
      !decoded.contains("a")) {
    say("ERR", "Provided Tunnel token is not valid.");
    return 1;
  }
  std::string tunnel_id = decoded["t"].is_string() ? decoded["t"].get<std::string>() : "?";

  bool ignore_term = env("STANDIN_CLOUDFLARED_IGNORE_SIGTERM") &&
                     std::string(env("STANDIN_CLOUDFLARED_IGNORE_SIGTERM")) == "1";
  signal(SIGINT, on_signal);
  signal(SIGTERM, ignore_term ? SIG_IGN : on_signal);

  say("INF", "Starting tunnel tunnelID=" + tunnel_id);
  say("INF", "Version 2024.1.0-standin");
  say("INF", "Generated Connector ID: " + standin::random_token(12));
  say("INF", "Initial protocol quic");
  for (int i = 0; i < 2; ++i)
    say("INF", "Registered tunnel connection connIndex=" + std::to_string(i) +
                   " connection=" + standin::random_token(12) +
                   " event=0 ip=127.0.0.1 location=standin protocol=quic");

  long exit_after = env("STANDIN_CLOUDFLARED_EXIT_AFTER_MS")
                        ? std::atol(env("STANDIN_CLOUDFLARED_EXIT_AFTER_MS"))
                        : -1;
  int exit_code =
      env("STANDIN_CLOUDFLARED_EXIT_CODE") ? std::atoi(env("STANDIN_CLOUDFLARED_EXIT_CODE")) : 1;
  auto started = std::chrono::steady_clock::now();
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (exit_after >= 0 &&
        std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(exit_after)) {
      say("ERR", "Serve tunnel error error=\"stand-in told to stop\"");
      return exit_code;
    }
  }
  say("INF", "Initiated graceful shutdown");
  say("INF", "Tunnel server stopped");
  return 0;
}
