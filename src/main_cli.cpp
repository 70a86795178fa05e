#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>

#include "agent/run.h"
#include "cli/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"Orvane console commands"};
  app.require_subcommand(1);
  auto* serve = app.add_subcommand("serve", "Run the local backend in the foreground");
  std::string host = orvane::agent::DEFAULT_HOST;
  int port = orvane::agent::DEFAULT_PORT;
  serve->add_option("--host", host, "Address to listen on");
  serve->add_option("--port", port, "Port to listen on");
  orvane::cli::add_commands(app);
  CLI11_PARSE(app, argc, argv);
  int code = 0;
  if (*serve)
    code = orvane::agent::run(host, port);
  else
    code = orvane::cli::run_selected(app);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
