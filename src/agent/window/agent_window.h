#pragma once
// The status window and tray. Toolkit code: included only by the window folder and its tests.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/run.h"
#include "base/json.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QSystemTrayIcon;
class QMenu;

namespace orvane::agent::window {

inline constexpr int REFRESH_MS = 2000;
inline constexpr double SIGNIN_TIMEOUT_S = 300.0;
inline constexpr const char* WINDOW_TITLE = "Orvane Agent";

// The agent's one top-level window: the splash, the failure window and the status window are laid
// into it in turn. Its close button runs whatever close handler is set.
class RootWindow : public QWidget {
 public:
  RootWindow();
  std::function<void(class QCloseEvent*)> on_close;
  // Removes the current content and its layout so the next face can lay itself out.
  void clear_content();

 protected:
  void closeEvent(QCloseEvent* e) override;
};

// Hands work from any thread to the window's main loop; after the window is gone, posts are
// dropped.
class MainLoopPost {
 public:
  explicit MainLoopPost(QObject* target) : target_(target) {}
  void post(std::function<void()> fn);
  void close();

 private:
  std::mutex mu_;
  QObject* target_;
};

class AgentWindow : public QObject {
 public:
  AgentWindow(RootWindow* root, std::string host, int port, const BackendState* backend_state);
  ~AgentWindow() override;
  // Starts the refresh cycle and runs the main loop until Quit.
  void run();
  // Builds the window and starts the refresh cycle without entering the loop (run() and tests).
  void start();

  void show_window();
  void hide_window();
  void quit();
  void close_request();
  // Called with the quit effects done, instead of ending the main loop (tests).
  std::function<void()> on_quit;
  QSystemTrayIcon* tray() const { return tray_; }

 private:
  struct Facts {
    std::optional<bool> account_connected, device_linked, tunnel_provisioned, pair_advertised;
  };
  void build();
  void refresh();
  void start_poll();
  void apply_pair_status(const std::optional<json>& account, const std::optional<json>& device,
                         const std::optional<json>& tunnel);
  void apply_backup_status(const std::optional<json>& sync);
  void on_pair_clicked();
  void start_signin();
  void start_setup_chain();
  void change_folder();
  void restart();
  void view_log();
  void open_nimbrel();
  void ensure_tray();
  void forget_tray();
  void set_button(const QString& text, bool enabled);

  QPointer<RootWindow> root_;
  std::string host_;
  int port_;
  const BackendState* backend_;
  std::shared_ptr<MainLoopPost> post_;
  Facts facts_;
  bool pair_in_flight_ = false;
  bool signin_pending_chain_ = false;
  double signin_started_at_ = 0;
  bool poll_running_ = false;
  bool probe_running_ = false;
  bool quitting_ = false;

  QLabel* status_label_ = nullptr;
  QLabel* url_label_ = nullptr;
  QLabel* folder_label_ = nullptr;
  QLabel* link_label_ = nullptr;
  QLabel* tunnel_label_ = nullptr;
  QLabel* pair_label_ = nullptr;
  QLabel* backup_label_ = nullptr;
  QProgressBar* backup_bar_ = nullptr;
  QLabel* remaining_label_ = nullptr;
  QLabel* current_label_ = nullptr;
  QPushButton* pair_button_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  class QTimer* timer_ = nullptr;
};

// Fixed texts shared with the splash and failure faces.
QString qs(const std::string& s);

// The toolkit's folder dialog, modal over `parent` (or on its own), starting in `start`. Besides
// an existing folder it takes the typed name of one that does not exist yet, when the folder it
// would go in does: a user may name a fresh archive here. The chosen path, or nothing on cancel.
std::optional<QString> choose_folder(QWidget* parent, const QString& title, const QString& start,
                                     const QString& object_name, bool stay_on_top);

}  // namespace orvane::agent::window
