#pragma once

namespace orvane::cli {

// Exit statuses of the console, as command-line tools use them.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // something failed: a file, the archive, the run
inline constexpr int EXIT_USAGE = 2;   // the command line was wrong; nothing was done

// The whole console: parses the arguments, runs the chosen command and answers its exit status.
int console_main(int argc, char** argv);

}  // namespace orvane::cli
