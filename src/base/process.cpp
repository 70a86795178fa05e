#include "base/process.h"

#ifdef _WIN32
#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "base/win32.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/strings.h"
#include "base/time.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace orvane {

std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows: then each one and the quote are escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  // A run just before the closing quote must not escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

#ifdef _WIN32

namespace {

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

bool same_extension(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::vector<std::wstring> split_list(const std::wstring& text) {
  std::vector<std::wstring> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(L';', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring item = text.substr(start, end - start);
    // A PATH entry may stand in quotes.
    if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"')
      item = item.substr(1, item.size() - 2);
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

std::vector<std::wstring> executable_extensions() {
  auto pathext = win32::env(L"PATHEXT");
  return split_list(pathext && !pathext->empty() ? *pathext : L".COM;.EXE;.BAT;.CMD");
}

// `base` itself when it already carries an executable extension, else `base` with each of them.
std::optional<std::filesystem::path> with_executable_extension(
    const std::filesystem::path& base, const std::vector<std::wstring>& exts) {
  std::wstring ext = base.extension().wstring();
  if (!ext.empty()) {
    for (const auto& e : exts)
      if (same_extension(ext, e) && is_file(base)) return base;
  }
  for (const auto& e : exts) {
    std::filesystem::path candidate = base;
    candidate += e;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// CreateProcess would hand a batch file to cmd.exe, whose quoting rules differ from the C
// runtime's: an argument such as a file name with "&" in it would become a second command.
bool is_batch_file(const std::filesystem::path& p) {
  std::wstring ext = p.extension().wstring();
  return same_extension(ext, L".bat") || same_extension(ext, L".cmd");
}

struct Pipe {
  win32::UniqueHandle read, write;
};

// The write end is inheritable, for the child; the read end stays ours alone.
Pipe make_pipe() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) win32::throw_last_error("pipe");
  Pipe p{win32::UniqueHandle(r), win32::UniqueHandle(w)};
  if (!::SetHandleInformation(p.read.get(), HANDLE_FLAG_INHERIT, 0))
    win32::throw_last_error("pipe");
  return p;
}

// Names exactly the handles a child inherits. Without it the child would inherit every
// inheritable handle of this process, among them the pipes of children other threads are
// starting, and those pipes would then never see their end.
class InheritList {
 public:
  explicit InheritList(std::array<HANDLE, 3> handles) : handles_(handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    if (!::InitializeProcThreadAttributeList(get(), 1, 0, &size))
      win32::throw_last_error("process attributes");
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     sizeof(HANDLE) * handles_.size(), nullptr, nullptr))
      win32::throw_last_error("process attributes");
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (initialized_) ::DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
  }

 private:
  std::array<HANDLE, 3> handles_;
  std::vector<unsigned char> buf_;
  bool initialized_ = false;
};

}  // namespace

bool is_executable_file(const std::filesystem::path& p) {
  return is_file(p);
}

std::optional<std::filesystem::path> find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::filesystem::path wanted(win32::widen(name));
  auto exts = executable_extensions();
  if (name.find_first_of("/\\:") != std::string::npos)
    return with_executable_extension(wanted, exts);
  auto path = win32::env(L"PATH");
  if (!path) return std::nullopt;
  for (const auto& dir : split_list(*path)) {
    if (auto found = with_executable_extension(std::filesystem::path(dir) / wanted, exts))
      return found;
  }
  return std::nullopt;
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<std::chrono::milliseconds> timeout, size_t max_capture) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty command");
  auto exe = find_executable(argv[0]);
  if (!exe)
    throw std::system_error(ERROR_FILE_NOT_FOUND, std::system_category(), "cannot run " + argv[0]);
  if (is_batch_file(*exe))
    throw std::system_error(ERROR_BAD_EXE_FORMAT, std::system_category(),
                            "cannot run " + argv[0] + ": batch files are not run without a shell");

  // argv[0] is read up to the next quote, without escapes; a path never holds a quote.
  std::wstring command_line = L"\"" + exe->wstring() + L"\"";
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].find('\0') != std::string::npos)
      throw std::invalid_argument("run_process: argument with a NUL character");
    command_line += L' ';
    command_line += win32::widen(quote_windows_argument(argv[i]));
  }

  Pipe out = make_pipe(), err = make_pipe();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  win32::UniqueHandle null_in(::CreateFileW(L"NUL", GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                            OPEN_EXISTING, 0, nullptr));
  if (!null_in) win32::throw_last_error("NUL");

  // Every process the child starts stays in the job, so killing the job ends the whole tree,
  // and closing its last handle (even on an error path) does the same.
  win32::UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) win32::throw_last_error("job object");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits))
    win32::throw_last_error("job object");

  InheritList inherited({null_in.get(), out.write.get(), err.write.get()});
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = out.write.get();
  si.StartupInfo.hStdError = err.write.get();
  si.lpAttributeList = inherited.get();
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so nothing it starts can slip out.
  if (!::CreateProcessW(exe->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &si.StartupInfo, &pi))
    win32::throw_last_error("cannot run " + argv[0]);
  win32::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    throw std::system_error(static_cast<int>(e), std::system_category(), "cannot run " + argv[0]);
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD e = ::GetLastError();
    ::TerminateJobObject(job.get(), 1);
    throw std::system_error(static_cast<int>(e), std::system_category(), "cannot run " + argv[0]);
  }
  thread.reset();
  // The child has its own copies; ours would keep the pipes from ever reaching their end.
  out.write.reset();
  err.write.reset();
  null_in.reset();

  ProcessResult result;
  struct Capture {
    HANDLE pipe;
    std::string* dst;
    std::exception_ptr error;
  };
  Capture out_cap{out.read.get(), &result.out, nullptr};
  Capture err_cap{err.read.get(), &result.err, nullptr};
  std::mutex m;
  std::condition_variable cv;
  int drained = 0;
  // Both outputs are read at once: a child that fills one pipe while the other is being waited
  // on would otherwise block for ever.
  auto drain = [&](Capture& c) {
    char buf[65536];
    DWORD got = 0;
    // ReadFile fails (ERROR_BROKEN_PIPE) once every writer has closed its end.
    while (::ReadFile(c.pipe, buf, sizeof buf, &got, nullptr)) {
      if (c.error || c.dst->size() >= max_capture) continue;  // keep reading, keep the child going
      try {
        c.dst->append(buf, std::min<size_t>(got, max_capture - c.dst->size()));
      } catch (...) {
        c.error = std::current_exception();
      }
    }
    {
      std::lock_guard<std::mutex> lock(m);
      ++drained;
    }
    cv.notify_all();
  };
  // However this function is left, the tree is ended before the readers are collected: a reader
  // returns only once every writer of its pipe is gone.
  struct Reaper {
    HANDLE job;
    std::thread out, err;
    ~Reaper() {
      ::TerminateJobObject(job, 1);
      if (out.joinable()) out.join();
      if (err.joinable()) err.join();
    }
  } reaper{job.get(), {}, {}};
  reaper.out = std::thread(drain, std::ref(out_cap));
  reaper.err = std::thread(drain, std::ref(err_cap));

  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> deadline;
  if (timeout) deadline = clock::now() + *timeout;
  bool closed = true;
  {
    std::unique_lock<std::mutex> lock(m);
    auto both = [&] { return drained == 2; };
    if (deadline)
      closed = cv.wait_until(lock, *deadline, both);
    else
      cv.wait(lock, both);
  }
  DWORD waited = WAIT_TIMEOUT;
  if (closed) {
    DWORD ms = INFINITE;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now()).count();
      ms = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
    }
    waited = ::WaitForSingleObject(process.get(), ms);
    if (waited == WAIT_FAILED) win32::throw_last_error("waiting for " + argv[0]);
  }
  if (waited == WAIT_TIMEOUT) {
    result.timed_out = true;
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
  } else {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) win32::throw_last_error("exit code");
    result.exit_code = static_cast<int>(code);
  }
  reaper.out.join();
  reaper.err.join();
  if (out_cap.error) std::rethrow_exception(out_cap.error);
  if (err_cap.error) std::rethrow_exception(err_cap.error);
  return result;
}

#else

namespace {
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};
}  // namespace

bool is_executable_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_executable(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (const auto& dir : split(path, ':')) {
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          std::optional<std::chrono::milliseconds> timeout, size_t max_capture) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty command");
  auto exe = find_executable(argv[0]);
  if (!exe) throw std::system_error(ENOENT, std::generic_category(), "cannot run " + argv[0]);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so a timeout can kill whatever the child started too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe->c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot run " + argv[0]);
  out_w.reset();
  err_w.reset();

  ProcessResult result;
  double deadline = timeout ? monotonic_seconds() + timeout->count() / 1000.0 : 0;
  char buf[65536];
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    pollfd fds[2];
    int n = 0;
    if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
    int wait_ms = -1;
    if (timeout) {
      double left = deadline - monotonic_seconds();
      if (left <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left * 1000) + 1;
    }
    int pr = ::poll(fds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out_r.fd;
      if (got <= 0) {
        (is_out ? out_r : err_r).reset();
        continue;
      }
      std::string& dst = is_out ? result.out : result.err;
      if (dst.size() < max_capture)
        dst.append(buf, std::min<size_t>(got, max_capture - dst.size()));
    }
  }
  int status = 0;
  bool reaped = false;
  // A child may close its outputs and go on running; the limit holds until it has ended.
  while (timeout && !result.timed_out) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      reaped = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    double left = deadline - monotonic_seconds();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    ::usleep(static_cast<useconds_t>(std::min(left, 0.01) * 1e6) + 1);
  }
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

#endif

}  // namespace orvane
