#pragma once
// A private X display (Xvfb) for the window tests, the one QApplication on it, and helpers to
// wait on the real event loop and to look at what the window shows.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/window/shell.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "support/temp_dir.h"

extern char** environ;

namespace orvane::testing {

// A child process started by a test; killed and reaped by its own id when the test ends.
struct Spawned {
  pid_t pid = -1;
  Spawned() = default;
  Spawned(const Spawned&) = delete;
  ~Spawned() { stop(); }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

inline pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_addclose(&fa, out_fd);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Starts Xvfb on a free display, points DISPLAY at it and creates the QApplication there; once
// per test program.
class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    xvfb_.pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x900x24",
                       "-nolisten", "tcp", "-noreset"},
                      -1);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    static int argc = 1;
    static char name[] = "test_window";
    static char* argv[] = {name, nullptr};
    // The toolkit remembers where it first found the desktop's opener: one that lives as long
    // as this program stands first on the path and hands each address to the current test's
    // browser (none at all by default).
    std::ofstream(opener_dir_.path() / "xdg-open")
        << "#!/bin/sh\n[ -n \"$" << BROWSER_ENV << "\" ] || exit 1\nexec /bin/sh \"$" << BROWSER_ENV
        << "\" \"$@\"\n";
    std::filesystem::permissions(opener_dir_.path() / "xdg-open",
                                 std::filesystem::perms::owner_all);
    std::string path = opener_dir_.path().string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    shell_ = agent::window::make_shell(argc, argv);
    if (!shell_.open()) throw std::runtime_error("no display for the window tests");
  }
  void TearDown() override {
    tray_host_.stop();
    xvfb_.stop();
  }
  static const std::string& display() { return display_; }
  static agent::WindowShell& shell() { return shell_; }
  // A tray host on the display, for the tray tests.
  static void start_tray_host() {
    if (tray_host_.pid > 0) return;
    tray_host_.pid = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                            "--width", "200", "--height", "32"});
  }
  static void stop_tray_host() { tray_host_.stop(); }
  static constexpr const char* BROWSER_ENV = "ORVANE_TEST_BROWSER";

 private:
  static inline TempDir opener_dir_{"orvane-opener"};
  static inline Spawned xvfb_;
  static inline Spawned tray_host_;
  static inline std::string display_;
  static inline agent::WindowShell shell_;
};

// The desktop's browser for one test: a shell script that gets the address as "$1".
class TestBrowser {
 public:
  explicit TestBrowser(const std::string& script) {
    std::ofstream(dir_ / "browser.sh") << script;
    ::setenv(GuiEnvironment::BROWSER_ENV, (dir_ / "browser.sh").c_str(), 1);
  }
  ~TestBrowser() { ::unsetenv(GuiEnvironment::BROWSER_ENV); }
  TestBrowser(const TestBrowser&) = delete;
  std::filesystem::path operator/(const std::string& p) const { return dir_ / p; }

 private:
  TempDir dir_{"orvane-browser"};
};

// Runs the event loop until `pred` holds or `seconds` pass; true when it held.
inline bool wait_until(const std::function<bool()>& pred, double seconds = 5.0) {
  double end = monotonic_seconds() + seconds;
  while (monotonic_seconds() < end) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  QApplication::processEvents();
  return pred();
}

inline void pump(double seconds) {
  wait_until([] { return false; }, seconds);
}

// xdotool on the test's display; its output, trimmed.
inline std::string xdo(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return trim(run_process(args, std::chrono::seconds(10)).out);
}

// Waits for a visible window titled `title` (a pattern); its id, empty when none came.
inline std::string find_window(const std::string& title, double seconds = 20) {
  std::string wid;
  wait_until(
      [&] {
        wid = xdo({"search", "--onlyvisible", "--name", title});
        return !wid.empty();
      },
      seconds);
  return wid.empty() ? wid : split(wid, '\n').front();
}

// Answers the dialog titled `title` like a user: types `text` into it and presses Enter (Escape
// when `text` is empty). Keys sent before a new dialog has settled its focus can get lost, so it
// tries again, replacing what it typed, until `answered` holds.
inline bool answer_dialog(const std::string& title, const std::string& text,
                          const std::function<bool()>& answered) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::string wid = find_window(title, attempt == 0 ? 20 : 2);
    if (wid.empty()) return answered();
    xdo({"windowfocus", "--sync", wid});
    if (text.empty()) {
      xdo({"key", "Escape"});
    } else {
      xdo({"key", "ctrl+a"});
      xdo({"type", "--delay", "15", text});
      xdo({"key", "Return"});
    }
    if (wait_until(answered, 5)) return true;
  }
  return false;
}

inline std::filesystem::path shots_dir() {
  auto d = std::filesystem::path(ORVANE_BINARY_DIR) / "test-output" / "window";
  std::filesystem::create_directories(d);
  return d;
}

inline void screenshot(QWidget* w, const std::string& name) {
  QApplication::processEvents();
  auto file = shots_dir() / (name + ".png");
  ASSERT_TRUE(w->grab().save(QString::fromStdString(file.string()), "PNG")) << file;
}

template <typename T = QLabel>
T* child(QWidget* root, const char* name) {
  return root->findChild<T*>(QString::fromLatin1(name));
}

inline std::string text_of(QWidget* root, const char* name) {
  if (auto* l = child<QLabel>(root, name)) return l->text().toStdString();
  if (auto* b = child<QPushButton>(root, name)) return b->text().toStdString();
  return "<no widget " + std::string(name) + ">";
}

// Answers modal dialogs the window opens (they run their own nested loop): records each one's
// title and text, saves a picture of it and lets `press` answer it (or closes it).
class DialogAnswerer {
 public:
  struct Seen {
    std::string title, text;
  };
  std::vector<Seen> seen;
  std::string shot_prefix;
  std::function<QAbstractButton*(QDialog*)> press;

  DialogAnswerer() {
    timer_.setInterval(30);
    QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
    timer_.start();
  }

 private:
  void look() {
    QWidget* w = QApplication::activeModalWidget();
    auto* dlg = qobject_cast<QDialog*>(w);
    if (!dlg || !dlg->isVisible() || handled_.data() == dlg) return;
    handled_ = dlg;
    Seen s;
    s.title = dlg->windowTitle().toStdString();
    if (auto* box = qobject_cast<QMessageBox*>(dlg)) s.text = box->text().toStdString();
    seen.push_back(s);
    if (!shot_prefix.empty())
      dlg->grab().save(
          QString::fromStdString(
              (shots_dir() / (shot_prefix + std::to_string(seen.size()) + ".png")).string()),
          "PNG");
    // `press` may answer the dialog itself and return no button.
    if (press) {
      if (QAbstractButton* b = press(dlg)) QTimer::singleShot(0, b, [b] { b->click(); });
      return;
    }
    QDialog* d = dlg;
    QTimer::singleShot(0, d, [d] { d->reject(); });
  }
  QTimer timer_;
  QPointer<QDialog> handled_;
};

}  // namespace orvane::testing
