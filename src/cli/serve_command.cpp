#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "agent/run.h"
#include "cli/command_group.h"

namespace orvane::cli {

void add_serve_command(CLI::App& app, CommandList& commands) {
  struct Options {
    std::string host = agent::DEFAULT_HOST;
    int port = agent::DEFAULT_PORT;
  };
  auto o = std::make_shared<Options>();
  auto* cmd = app.add_subcommand("serve", "Run the local backend in the foreground");
  cmd->add_option("--host", o->host, "Address to listen on")->capture_default_str();
  cmd->add_option("--port", o->port, "Port to listen on")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535));
  commands.push_back({cmd, [o] { return agent::run(o->host, o->port); }});
}

}  // namespace orvane::cli
