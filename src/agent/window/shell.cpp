/*
 * Starts the toolkit on demand and supplies the agent's splash, failure window, status window and
 * folder dialog as plain callables. The application object and the root window are process-wide
 * and created at most once. The three faces reuse that root window, so the shell's `open` must
 * have returned true before one of them runs. The folder dialog needs only the application and
 * starts it by itself.
 */
#include "agent/window/shell.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyleFactory>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "agent/window/agent_window.h"
#include "base/log.h"
#include "base/time.h"
#include "platform/display.h"

namespace orvane::agent::window {

bool display_available() {
  return !platform::check_display().unavailable;
}

namespace {

// Lives as long as the process, which ends with _Exit: tearing it down at exit would race the
// daemon threads and outlive the display it was opened on.
QApplication* g_app = nullptr;
// Created by the shell's `open` and reused by each face, which clears the old content before
// laying out its own.
RootWindow* g_root = nullptr;

void apply_theme() {
  // The first style present wins, compared without regard to case; if neither is there, the
  // toolkit's own default stays.
  for (const char* name : {"windowsvista", "Fusion"}) {
    if (QStyleFactory::keys().contains(QString::fromLatin1(name), Qt::CaseInsensitive)) {
      QApplication::setStyle(QString::fromLatin1(name));
      return;
    }
  }
}

bool ensure_application(int& argc, char** argv) {
  if (g_app) return true;
  auto display = platform::check_display();
  if (display.unavailable) {
    log("agent", "running without a window: " + *display.unavailable);
    return false;
  }
  // Only for the toolkit's start: children such as the browser keep the desktop's own choice.
  std::optional<QByteArray> previous;
  // An empty platform name leaves the variable alone. Otherwise the old value is kept, because the
  // toolkit reads the variable while the application object is constructed and it is put back
  // right after; a variable that was unset is removed again, not left empty.
  if (!display.platform.empty()) {
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) previous = qgetenv("QT_QPA_PLATFORM");
    qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(display.platform));
  }
  g_app = new QApplication(argc, argv);
  if (!display.platform.empty()) {
    if (previous)
      qputenv("QT_QPA_PLATFORM", *previous);
    else
      qunsetenv("QT_QPA_PLATFORM");
  }
  apply_theme();
  return true;
}

void place_splash(QWidget* w) {
  w->adjustSize();
  QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect area = screen->availableGeometry();
  QSize size = w->frameGeometry().size();
  int x = area.x() + (area.width() - size.width()) / 2;
  // A third of the spare height goes above the window, which puts it higher than centre: 1040
  // available and a window of 140 leave 900, so it starts 300 below the top of the area.
  int y = area.y() + (area.height() - size.height()) / 3;
  w->move(x, y);
}

bool wait_with_splash(const BackendState& state, const std::string& host, int port) {
  RootWindow* root = g_root;
  root->clear_content();
  // Ignoring the event keeps the splash open while the start is still undecided.
  root->on_close = [](QCloseEvent* e) { e->ignore(); };
  auto* v = new QVBoxLayout(root);
  v->setContentsMargins(28, 22, 28, 22);
  auto* title = new QLabel(QStringLiteral("Starting Orvane Agent…"));
  QFont f = title->font();
  f.setPointSize(12);
  f.setBold(true);
  title->setFont(f);
  title->setObjectName("splash_title");
  v->addWidget(title);
  v->addWidget(new QLabel(QStringLiteral("This can take a few seconds.")));
  auto* bar = new QProgressBar();
  bar->setRange(0, 0);  // indeterminate, animated by the style
  bar->setFixedWidth(280);
  bar->setTextVisible(false);
  v->addWidget(bar);
  place_splash(root);
  root->show();

  // The readiness test runs on its own thread; this loop only looks at the outcome.
  auto outcome = std::make_shared<std::atomic<int>>(0);  // 0 waiting, 1 up, 2 failed
  // `state` is held by reference, so it must outlive this detached thread, which returns as soon
  // as it has stored an outcome. The outcome is shared by pointer, so the flag itself lives as
  // long as either side needs it.
  std::thread([outcome, &state, host, port] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double deadline = monotonic_seconds() + 30.0;
    while (true) {
      // Tested before the failure conditions, so a backend that answers just as the 30 seconds run
      // out still counts as up. A recorded traceback ends the wait early.
      if (backend_is_up(state, host, port, 0.1)) {
        outcome->store(1);
        return;
      }
      if (state.error_traceback() || monotonic_seconds() >= deadline) {
        outcome->store(2);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }).detach();
  // A nested loop keeps the splash painted and its bar moving while this function waits. The timer
  // looks at the flag every 20 ms on the window's own thread, so the worker never has to touch a
  // widget.
  QEventLoop loop;
  QTimer check;
  check.setInterval(20);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (outcome->load() != 0) loop.quit();
  });
  check.start();
  loop.exec();
  check.stop();
  root->clear_content();
  // The splash's handler refuses to close, so it must go before the next face uses the same
  // window.
  root->on_close = nullptr;
  root->adjustSize();
  return outcome->load() == 1;
}

void show_failure(const BackendState& state, const std::string& host, int port) {
  RootWindow* root = g_root;
  root->clear_content();
  root->setWindowTitle(WINDOW_TITLE);
  root->on_close = nullptr;  // the close button closes it
  auto* v = new QVBoxLayout(root);
  v->setContentsMargins(16, 14, 16, 14);
  auto* head = new QLabel(
      qs("The Orvane backend failed to start on " + host + ":" + std::to_string(port) + "."));
  head->setObjectName("failure_head");
  v->addWidget(head);
  if (auto s = state.error_summary()) {
    auto* sum = new QLabel(qs(*s));
    sum->setObjectName("failure_summary");
    sum->setStyleSheet("color: #b00020;");
    sum->setWordWrap(true);
    v->addWidget(sum);
  }
  if (auto t = state.error_traceback()) {
    auto* box = new QPlainTextEdit(qs(*t));
    box->setObjectName("failure_trace");
    box->setReadOnly(true);
    // Reached by a click; the keyboard starts on Close.
    box->setFocusPolicy(Qt::ClickFocus);
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    box->setFont(mono);
    QFontMetrics fm(mono);
    // Sized from the font to show about 88 characters by 14 lines: with an advance of 8 and a line
    // spacing of 16 that is 734 by 254 pixels.
    box->setFixedSize(fm.horizontalAdvance(QLatin1Char('x')) * 88 + 30, fm.lineSpacing() * 14 + 30);
    v->addWidget(box);
  }
  auto* close = new QPushButton(QStringLiteral("Close"));
  close->setObjectName("failure_close");
  QObject::connect(close, &QPushButton::clicked, root, &QWidget::close);
  v->addWidget(close, 0, Qt::AlignRight);
  root->adjustSize();
  root->show();
  // The one thing to do here is to close it; the keyboard goes there.
  close->setFocus(Qt::OtherFocusReason);
  // With this set, closing the window ends the main loop, and only then does this function return
  // to its caller.
  QApplication::setQuitOnLastWindowClosed(true);
  QApplication::exec();
}

void run_window(const BackendState& state, const std::string& host, int port) {
  AgentWindow w(g_root, host, port, &state);
  w.run();
}

}  // namespace

WindowShell make_shell(int& argc, char** argv) {
  WindowShell shell;
  // `argc` is captured by reference and the application object keeps that reference too, which is
  // why it has to live as long as the process. A second call finds both objects in place and just
  // returns true.
  shell.open = [&argc, argv] {
    if (!ensure_application(argc, argv)) return false;
    if (!g_root) g_root = new RootWindow();
    return true;
  };
  shell.wait_with_splash = wait_with_splash;
  shell.show_failure = show_failure;
  shell.run_window = run_window;
  return shell;
}

platform::FolderDialog folder_dialog(int& argc, char** argv) {
  return [&argc, argv](const std::string& title,
                       const std::string& initial) -> std::optional<std::string> {
    if (!ensure_application(argc, argv))
      throw platform::PickerUnavailable("No display is available for a folder dialog on this PC.");
    // Over every other window, as the browser that asked for it is in front.
    auto chosen =
        choose_folder(nullptr, qs(title), qs(initial), QStringLiteral("pick_folder_dialog"), true);
    // Cancelling and an empty choice both come back as no folder; a real path is returned as
    // UTF-8.
    if (!chosen || chosen->isEmpty()) return std::nullopt;
    return chosen->toUtf8().toStdString();
  };
}

}  // namespace orvane::agent::window
