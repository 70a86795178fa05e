#pragma once
// A long-lived child process tied to this one: its standard output and error joined into one pipe
// that we read, standard input from the null device, extra environment variables for it alone,
// and no way to outlive this process. On Linux the child gets SIGKILL when the agent ends in any
// way (a parent-death signal); on Windows it sits in a kill-on-close job object whose handle the
// agent never closes.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::platform {

struct ChildLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's name
  // Set in the child's environment (replacing a variable of the same name), never on its
  // command line: other users can list command lines, not environments.
  std::vector<std::pair<std::string, std::string>> env;
};

// The read end of the child's output pipe; shared with a reader thread, which may outlive the
// child object.
class OutputPipe {
 public:
  explicit OutputPipe(std::intptr_t handle) : handle_(handle) {}
  ~OutputPipe();
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;
  // Blocks for the next bytes; 0 once every writer has closed its end (the child has ended).
  size_t read(char* buf, size_t n);

 private:
  std::intptr_t handle_;
};

class SupervisedChild {
 public:
  // Starts the child; throws std::system_error when it cannot be started. A failure to tie it to
  // this process is not fatal: it is reported by tie_error().
  static std::unique_ptr<SupervisedChild> start(const ChildLaunch& launch);
  // Kills and reaps a child still running.
  ~SupervisedChild();
  SupervisedChild(const SupervisedChild&) = delete;
  SupervisedChild& operator=(const SupervisedChild&) = delete;

  long pid() const { return pid_; }
  // Non-blocking; reaps the child once it has ended.
  bool has_exited();
  // The polite request to stop (SIGTERM; on Windows, where there is none for a windowless
  // child, the termination itself). Errors are ignored.
  void terminate();
  // The end without appeal, then the reaping. Errors are ignored.
  void kill();
  std::shared_ptr<OutputPipe> output() const { return output_; }
  const std::optional<std::string>& tie_error() const { return tie_error_; }

 private:
  SupervisedChild() = default;
  std::mutex mu_;
  long pid_ = -1;
  std::intptr_t process_ = 0;  // the process handle on Windows
  bool exited_ = false;
  std::shared_ptr<OutputPipe> output_;
  std::optional<std::string> tie_error_;
};

// Names the calling thread for debuggers and process listings (at most 15 characters on Linux).
void set_current_thread_name(const std::string& name);

}  // namespace orvane::platform
