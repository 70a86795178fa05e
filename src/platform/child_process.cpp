/*
 * Starts a child process with its output on a pipe and its life bound to this one, with one half
 * for Windows and one for POSIX. start() builds the arguments and environment, creates the child
 * and hands the pipe's read end to an OutputPipe. From then on has_exited, terminate and kill
 * share one mutex and the exited_ flag, so a child seen to have ended is not signalled again. On
 * POSIX the fork is passed to a single launcher thread, and a second pipe carries an exec failure
 * back to start(). The destructor kills and waits, so it blocks until the child is gone.
 */
#include "platform/child_process.h"

#include <system_error>

#include "base/process.h"

#ifdef _WIN32
#include <array>

#include "base/win32.h"
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <functional>
#include <thread>
#ifdef __linux__
#include <sys/prctl.h>
#endif
extern char** environ;
#endif

namespace orvane::platform {

#ifdef _WIN32

namespace {

// One job per agent process, created on first use and never closed: when this process ends in
// any way, the system closes the handle and ends every child in it.
HANDLE agent_job(std::optional<std::string>& error) {
  static HANDLE job = nullptr;
  static std::string failure;
  static std::once_flag once;
  // The outcome of the first attempt is kept: after a failure each later call gets the same
  // message and no job. The null security attributes make the handle non-inheritable, so no child
  // can hold the job open past this process.
  std::call_once(once, [] {
    HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
    if (!h) {
      failure = std::system_category().message(static_cast<int>(::GetLastError()));
      return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      failure = std::system_category().message(static_cast<int>(::GetLastError()));
      ::CloseHandle(h);
      return;
    }
    job = h;
  });
  if (!job) error = failure;
  return job;
}

// Windows environment names ignore case, so a launch variable "PATH" has to replace an inherited
// "Path".
bool same_name(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment with the launch's variables put in, as a block for CreateProcessW.
std::wstring environment_block(const ChildLaunch& launch) {
  std::vector<std::pair<std::wstring, std::wstring>> extra;
  for (const auto& [k, v] : launch.env) extra.emplace_back(win32::widen(k), win32::widen(v));
  std::wstring block;
  LPWCH current = ::GetEnvironmentStringsW();
  if (current) {
    for (const wchar_t* p = current; *p; p += wcslen(p) + 1) {
      std::wstring entry(p);
      // Entries such as "=C:=C:\dir" start with "=": they are kept as they are.
      size_t eq = entry.find(L'=', 1);
      // For "=C:=C:\dir" the search from index 1 finds the "=" at index 3, so the name is "=C:".
      std::wstring name = entry.substr(0, eq);
      bool replaced = false;
      for (const auto& e : extra) replaced = replaced || same_name(name, e.first);
      if (replaced) continue;
      block += entry;
      block += L'\0';
    }
    ::FreeEnvironmentStringsW(current);
  }
  for (const auto& [k, v] : extra) {
    block += k + L"=" + v;
    block += L'\0';
  }
  // A null ends each entry and one more ends the block, as in A=1, null, B=2, null, null.
  block += L'\0';
  return block;
}

}  // namespace

OutputPipe::~OutputPipe() {
  if (handle_) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

size_t OutputPipe::read(char* buf, size_t n) {
  DWORD got = 0;
  // ReadFile fails (ERROR_BROKEN_PIPE) once every writer has closed its end.
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buf, static_cast<DWORD>(n), &got, nullptr))
    return 0;
  return got;
}

std::unique_ptr<SupervisedChild> SupervisedChild::start(const ChildLaunch& launch) {
  std::wstring command_line = L"\"" + launch.program.wstring() + L"\"";
  for (const auto& a : launch.args) {
    command_line += L' ';
    command_line += win32::widen(quote_windows_argument(a));
  }
  std::wstring env = environment_block(launch);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) win32::throw_last_error("pipe");
  win32::UniqueHandle read_end(r), write_end(w);
  // Both pipe ends come out inheritable, though the child needs just the write end.
  if (!::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0))
    win32::throw_last_error("pipe");
  win32::UniqueHandle null_in(::CreateFileW(L"NUL", GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                            OPEN_EXISTING, 0, nullptr));
  if (!null_in) win32::throw_last_error("NUL");

  // Only these handles reach the child, not the pipes other threads are making at the same time.
  std::array<HANDLE, 2> handles{null_in.get(), write_end.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr_buf(size);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size))
    win32::throw_last_error("process attributes");
  // Declared after attr_buf and handles, so it is destroyed before them: the list lives in the one
  // and keeps a pointer to the other.
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   sizeof(HANDLE) * handles.size(), nullptr, nullptr))
    win32::throw_last_error("process attributes");

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.get();
  si.StartupInfo.hStdOutput = write_end.get();
  si.StartupInfo.hStdError = write_end.get();
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  // No console window, and no console signal of ours reaches it; suspended until it is tied.
  if (!::CreateProcessW(launch.program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                            CREATE_UNICODE_ENVIRONMENT,
                        env.data(), nullptr, &si.StartupInfo, &pi))
    win32::throw_last_error("cannot run " + launch.program.string());
  win32::UniqueHandle process(pi.hProcess), thread(pi.hThread);

  // Its process_ is still 0, so if a later step throws, the destructor's kill() does nothing; that
  // is why the resume failure below ends the process itself.
  std::unique_ptr<SupervisedChild> child(new SupervisedChild());
  // Joined before the child's first instruction runs, so that whatever it starts lands in the job
  // too. A failure here leaves the child running and is noted in tie_error_.
  if (HANDLE job = agent_job(child->tie_error_)) {
    if (!::AssignProcessToJobObject(job, process.get()))
      child->tie_error_ = std::system_category().message(static_cast<int>(::GetLastError()));
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    DWORD e = ::GetLastError();
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    throw std::system_error(static_cast<int>(e), std::system_category(),
                            "cannot run " + launch.program.string());
  }
  child->pid_ = static_cast<long>(pi.dwProcessId);
  child->process_ = reinterpret_cast<std::intptr_t>(process.release());
  child->output_ =
      std::make_shared<OutputPipe>(reinterpret_cast<std::intptr_t>(read_end.release()));
  return child;
}

SupervisedChild::~SupervisedChild() {
  kill();
  if (process_) ::CloseHandle(reinterpret_cast<HANDLE>(process_));
}

bool SupervisedChild::has_exited() {
  std::lock_guard l(mu_);
  if (!exited_ && ::WaitForSingleObject(reinterpret_cast<HANDLE>(process_), 0) == WAIT_OBJECT_0)
    exited_ = true;
  return exited_;
}

// exited_ stays false here; the end is noted later by has_exited() or kill().
void SupervisedChild::terminate() {
  std::lock_guard l(mu_);
  if (!exited_) ::TerminateProcess(reinterpret_cast<HANDLE>(process_), 1);
}

void SupervisedChild::kill() {
  std::lock_guard l(mu_);
  if (exited_ || !process_) return;
  ::TerminateProcess(reinterpret_cast<HANDLE>(process_), 1);
  ::WaitForSingleObject(reinterpret_cast<HANDLE>(process_), INFINITE);
  exited_ = true;
}

void set_current_thread_name(const std::string& name) {
  // Looked up at run time: systems before Windows 10 1607 lack it, and naming is only a help.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  if (set) set(::GetCurrentThread(), win32::widen(name).c_str());
}

#else

namespace {

// The parent-death signal belongs to the thread that forked, not to the process: a child forked
// on a request thread would be killed when that thread ends. So every fork happens on this one
// thread, which lives as long as the process.
class Launcher {
 public:
  Launcher() : thread_([this] { loop(); }) { thread_.detach(); }
  // Runs `job` on the launcher thread and waits for it.
  void run(const std::function<void()>& job) {
    // One job at a time: wait for the slot to be free, post the job, wait for done_, then free the
    // slot for the next caller. Only a pointer is stored, which holds because the caller stays
    // here until the job has run.
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !job_; });
    job_ = &job;
    done_ = false;
    cv_.notify_all();
    cv_.wait(l, [&] { return done_; });
    job_ = nullptr;
    cv_.notify_all();
  }

 private:
  void loop() {
    set_current_thread_name("orvane-launcher");
    std::unique_lock l(mu_);
    while (true) {
      // done_ keeps a finished job from running again before its caller clears the slot. The lock
      // is held during the job, so a job must not call run().
      cv_.wait(l, [&] { return job_ && !done_; });
      (*job_)();
      done_ = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
  // Declared last, so the members above are set up before loop() starts using them.
  std::thread thread_;
};

Launcher& launcher() {
  // Never destroyed: its thread runs until the process ends.
  static Launcher* l = new Launcher();
  return *l;
}

void close_from(int first, int last) {
  // Both ends are included. An empty range is normal: with the report pipe at 3, start() asks for
  // 3 to 2.
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0)
    return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (long fd = first; fd <= last && fd < max; ++fd) ::close(static_cast<int>(fd));
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

OutputPipe::~OutputPipe() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

size_t OutputPipe::read(char* buf, size_t n) {
  while (true) {
    ssize_t got = ::read(static_cast<int>(handle_), buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    // An interrupted read is tried again; other errors look like the end of the output.
    if (errno != EINTR) return 0;
  }
}

std::unique_ptr<SupervisedChild> SupervisedChild::start(const ChildLaunch& launch) {
  // Everything the child needs is made here: between fork and exec only async-signal-safe calls
  // are allowed.
  std::string program = launch.program.string();
  std::vector<std::string> arg_text{program};
  arg_text.insert(arg_text.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  // Pointers are taken once arg_text is complete: growing it could move the strings they point
  // into.
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // The "=" has to follow the name directly: with PATH in the launch, an inherited PATHEXT=x
    // stays, as its character at index 4 is E.
    for (const auto& [k, v] : launch.env)
      replaced = replaced || (entry.size() > k.size() && entry.compare(0, k.size(), k) == 0 &&
                              entry[k.size()] == '=');
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [k, v] : launch.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps these ends out of programs started elsewhere in this process; a stray
  // write end would keep the reader from seeing the end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  Fd out_r{fds[0]}, out_w{fds[1]};
  // Tells the parent why exec failed; closes unread when exec succeeds.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  Fd err_r{fds[0]}, err_w{fds[1]};
  Fd null_in{::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  if (null_in.fd < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");

  // Taken before the fork: if this process dies before the child's prctl call, no signal would
  // come, and the changed parent id tells the child to exit.
  pid_t parent = ::getpid();
  pid_t pid = -1;
  int fork_errno = 0;
  std::function<void()> job = [&] {
    pid = ::fork();
    if (pid < 0) {
      fork_errno = errno;
      return;
    }
    if (pid > 0) return;
      // The child.
#ifdef __linux__
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
#endif
    // A group of its own: a Ctrl-C at the agent's terminal is the agent's, not the child's.
    ::setpgid(0, 0);
    // The signal mask and ignored signals survive exec, so without these resets a SIGTERM blocked
    // or ignored here would be blocked or ignored in the new program too.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    int report = err_w.fd;
    // The copies made by dup2 lack the close-on-exec flag, so these three survive exec.
    if (::dup2(null_in.fd, 0) < 0 || ::dup2(out_w.fd, 1) < 0 || ::dup2(out_w.fd, 2) < 0) {
      int e = errno;
      (void)!::write(report, &e, sizeof e);
      ::_exit(127);
    }
    // Only the three standard streams and the report pipe reach the new program.
    close_from(3, report - 1);
    close_from(report + 1, INT_MAX);
    ::execve(argv[0], argv.data(), envp.data());
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  };
  launcher().run(job);
  if (pid < 0)
    throw std::system_error(fork_errno, std::generic_category(), "cannot run " + program);
  // Our copies must go first: while err_w is open here the read below could not end, and while
  // out_w is open the output's reader could not see its end.
  out_w.reset();
  err_w.reset();
  null_in.reset();
  int exec_errno = 0;
  ssize_t got;
  do {
    // Gives 0 when the pipe closed without a report, otherwise the child's errno.
    got = ::read(err_r.fd, &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    // Reaps the child that failed, so no zombie is left.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw std::system_error(exec_errno, std::generic_category(), "cannot run " + program);
  }
  std::unique_ptr<SupervisedChild> child(new SupervisedChild());
  // Set before the pipe object is made, so that if making it throws, the destructor still kills
  // the child.
  child->pid_ = pid;
  child->output_ = std::make_shared<OutputPipe>(out_r.fd);
  // The OutputPipe owns the descriptor now.
  out_r.fd = -1;
#ifndef __linux__
  child->tie_error_ = "this system has no parent-death signal";
#endif
  return child;
}

SupervisedChild::~SupervisedChild() {
  kill();
}

bool SupervisedChild::has_exited() {
  std::lock_guard l(mu_);
  if (exited_) return true;
  int status = 0;
  pid_t w = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  // waitpid gives 0 while the child runs. ECHILD means there is nothing left to reap, which counts
  // as ended. From then on the pid may belong to another process, so exited_ bars further signals.
  if (w == pid_ || (w < 0 && errno == ECHILD)) exited_ = true;
  return exited_;
}

void SupervisedChild::terminate() {
  std::lock_guard l(mu_);
  if (!exited_) ::kill(static_cast<pid_t>(pid_), SIGTERM);
}

void SupervisedChild::kill() {
  std::lock_guard l(mu_);
  // A pid_ still at -1 must not get through: kill(-1) signals every process this user may signal.
  if (exited_ || pid_ <= 0) return;
  // Whatever it started in its group goes with it.
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  ::kill(static_cast<pid_t>(pid_), SIGKILL);
  while (::waitpid(static_cast<pid_t>(pid_), nullptr, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
}

// On Linux pthread_setname_np refuses a longer name instead of cutting it; "orvane-launcher" is
// exactly 15 characters.
void set_current_thread_name(const std::string& name) {
#ifdef __linux__
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
#elif defined(__APPLE__)
  ::pthread_setname_np(name.c_str());
#endif
}

#endif

}  // namespace orvane::platform
