#include "agent/window/agent_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <thread>

#include "agent/window/local_api.h"
#include "api/app.h"
#include "api/window_hooks.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/time.h"
#include "db/paths.h"
#include "db/preferences.h"

namespace orvane::agent::window {

QString qs(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

static std::string us(const QString& s) {
  return s.toUtf8().toStdString();
}

// ---- Folder dialog ---------------------------------------------------------------------------

namespace {

// Qt's own dialog refuses a typed folder that is missing ("Directory not found"); this one takes
// it when its parent folder exists, and leaves every other answer to Qt.
class NewFolderDialog : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;
  std::optional<QString> typed_new;

  void accept() override {
    const QStringList files = selectedFiles();
    if (files.size() == 1 && !files.first().isEmpty()) {
      QFileInfo info(files.first());
      if (!info.exists() && info.isAbsolute() && QFileInfo(info.absolutePath()).isDir()) {
        typed_new = QDir::cleanPath(info.absoluteFilePath());
        QDialog::accept();
        return;
      }
    }
    QFileDialog::accept();
  }
};

}  // namespace

std::optional<QString> choose_folder(QWidget* parent, const QString& title, const QString& start,
                                     const QString& object_name, bool stay_on_top) {
  NewFolderDialog dlg(parent, title, start);
  dlg.setObjectName(object_name);
  dlg.setFileMode(QFileDialog::Directory);
  dlg.setOption(QFileDialog::ShowDirsOnly, true);
  // A native dialog would answer without asking this one's accept().
  dlg.setOption(QFileDialog::DontUseNativeDialog, true);
  if (stay_on_top) dlg.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  if (dlg.exec() != QDialog::Accepted) return std::nullopt;
  if (dlg.typed_new) return dlg.typed_new;
  const QStringList files = dlg.selectedFiles();
  if (files.isEmpty() || files.first().isEmpty()) return std::nullopt;
  return files.first();
}

// ---- RootWindow and the main-loop hand-over ------------------------------------------------

RootWindow::RootWindow() {
  setWindowTitle(WINDOW_TITLE);
  setObjectName("orvane_root");
}

void RootWindow::closeEvent(QCloseEvent* e) {
  if (on_close)
    on_close(e);
  else
    e->accept();
}

void RootWindow::clear_content() {
  for (QWidget* w : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete w;
  delete layout();
  setMinimumSize(0, 0);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

void MainLoopPost::post(std::function<void()> fn) {
  std::lock_guard l(mu_);
  if (target_) QMetaObject::invokeMethod(target_, std::move(fn), Qt::QueuedConnection);
}

void MainLoopPost::close() {
  std::lock_guard l(mu_);
  target_ = nullptr;
}

// ---- Styles ----------------------------------------------------------------------------------

namespace {
const char* const kStatusStyle = "color: #137333; font-weight: bold;";
const char* const kStoppedStyle = "color: #b3261e; font-weight: bold;";
const char* const kPathStyle = "color: #444444;";

QFont ui_font(int points, bool bold) {
  QFont f(QStringLiteral("Segoe UI"), points);
  f.setBold(bold);
  return f;
}

void style_status(QLabel* l) {
  l->setFont(ui_font(9, true));
  l->setStyleSheet(kStatusStyle);
}
void style_stopped(QLabel* l) {
  l->setFont(ui_font(9, true));
  l->setStyleSheet(kStoppedStyle);
}
void style_path(QLabel* l) {
  l->setFont(ui_font(9, false));
  l->setStyleSheet(kPathStyle);
}

QLabel* wrapped(const QString& text, int width, const char* name) {
  auto* l = new QLabel(text);
  l->setWordWrap(true);
  l->setMaximumWidth(width);
  l->setObjectName(name);
  return l;
}

bool truthy(const std::optional<json>& j, const char* key) {
  if (!j || !j->is_object() || !j->contains(key)) return false;
  const auto& v = (*j)[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_number()) return v.get<double>() != 0;
  return true;
}

std::string text_of(const std::optional<json>& j, const char* key) {
  if (!j || !j->is_object() || !j->contains(key) || !(*j)[key].is_string()) return "";
  return (*j)[key].get<std::string>();
}

bool device_is_linked(const std::optional<json>& device) {
  return truthy(device, "paired") || truthy(device, "paired_at");
}

// The last sync time as "DD.MM. HH:MM" local time; the raw text when it cannot be read.
QString short_when(const std::string& raw) {
  if (raw.empty()) return {};
  QDateTime t = QDateTime::fromString(qs(raw), Qt::ISODateWithMs);
  if (!t.isValid()) t = QDateTime::fromString(qs(raw), Qt::ISODate);
  if (!t.isValid()) return qs(raw);
  return t.toLocalTime().toString(QStringLiteral("dd.MM. HH:mm"));
}

QString backup_state_text(const std::string& state, const QString& when,
                          const std::optional<json>& sync) {
  if (state == "up_to_date")
    return when.isEmpty() ? QStringLiteral("Up to date ✓")
                          : QStringLiteral("Up to date ✓ (last synced ") + when + ")";
  if (state == "waiting") return QStringLiteral("Changes waiting, syncing in a few minutes");
  if (state == "syncing") return QStringLiteral("Syncing…");
  if (state == "importing") return QStringLiteral("Waiting for the import to finish");
  if (state == "reorganizing") return QStringLiteral("Waiting for Reorganize to finish");
  if (state == "restoring") return QStringLiteral("Paused while restoring");
  if (state == "empty") return QStringLiteral("Nothing to back up yet (archive is empty)");
  if (state == "signed_out") return QStringLiteral("Paused: click Sign in to Tessaly");
  if (state == "off") return QStringLiteral("Off (turn on in Nimbrel → Settings)");
  if (state == "retrying") return QStringLiteral("Interrupted, trying again soon");
  if (state == "error") {
    std::string err = text_of(sync, "last_error");
    return QStringLiteral("Stopped: ") + (err.empty() ? QStringLiteral("unknown error") : qs(err));
  }
  return QStringLiteral("Starting…");
}

QPixmap tray_image() {
  QPixmap pm(64, 64);
  pm.fill(QColor(38, 99, 151));
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(18, 18, 28, 28));
  return pm;
}
}  // namespace

// ---- AgentWindow -----------------------------------------------------------------------------

AgentWindow::AgentWindow(RootWindow* root, std::string host, int port,
                         const BackendState* backend_state)
    : root_(root),
      host_(std::move(host)),
      port_(port),
      backend_(backend_state),
      post_(std::make_shared<MainLoopPost>(this)) {}

AgentWindow::~AgentWindow() {
  post_->close();
  api::clear_window_hooks();
  if (tray_) tray_->hide();
  delete tray_;
  delete tray_menu_;
}

void AgentWindow::run() {
  start();
  QApplication::exec();
}

void AgentWindow::start() {
  QApplication::setQuitOnLastWindowClosed(false);
  build();
  auto post = post_;
  // The hooks only schedule; the work happens on this loop.
  api::install_window_hooks(api::WindowHooks{
      [this, post] { post->post([this] { show_window(); }); },
      [this, post] { post->post([this] { quit(); }); },
  });
  timer_ = new QTimer(this);
  timer_->setInterval(REFRESH_MS);
  QObject::connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
  timer_->start();
  refresh();
}

void AgentWindow::build() {
  root_->clear_content();
  root_->setWindowTitle(WINDOW_TITLE);
  root_->resize(600, 430);
  root_->setMinimumSize(560, 410);
  root_->on_close = [this](QCloseEvent* e) {
    e->ignore();
    // The question is modal; leave the close event before it opens.
    QTimer::singleShot(0, this, [this] { close_request(); });
  };

  auto* grid = new QGridLayout(root_);
  grid->setContentsMargins(16, 14, 16, 14);
  grid->setColumnStretch(2, 1);

  auto* header = new QLabel(WINDOW_TITLE);
  header->setFont(ui_font(11, true));
  header->setObjectName("header_label");
  grid->addWidget(header, 0, 0, 1, 3);

  grid->addWidget(new QLabel("Backend:"), 1, 0);
  status_label_ = new QLabel(QStringLiteral("Starting…"));
  status_label_->setObjectName("status_label");
  style_stopped(status_label_);
  url_label_ = new QLabel(qs("http://" + host_ + ":" + std::to_string(port_)));
  url_label_->setObjectName("url_label");
  style_path(url_label_);
  grid->addWidget(status_label_, 1, 1);
  grid->addWidget(url_label_, 1, 2);

  grid->addWidget(new QLabel("Master folder:"), 2, 0);
  folder_label_ = wrapped(QStringLiteral("(detecting…)"), 340, "folder_label");
  style_path(folder_label_);
  grid->addWidget(folder_label_, 2, 1, 1, 2);

  auto* change = new QPushButton(QStringLiteral("Change folder…"));
  change->setObjectName("change_folder_button");
  QObject::connect(change, &QPushButton::clicked, this, [this] { change_folder(); });
  auto* hint =
      wrapped("A new, empty folder starts a fresh archive. The current one is left as it is.", 300,
              "folder_hint");
  style_path(hint);
  grid->addWidget(change, 3, 1);
  grid->addWidget(hint, 3, 2);

  grid->addWidget(new QLabel("This PC:"), 4, 0);
  link_label_ = new QLabel(QStringLiteral("(checking…)"));
  link_label_->setObjectName("link_label");
  style_path(link_label_);
  grid->addWidget(link_label_, 4, 1, 1, 2);

  grid->addWidget(new QLabel("Cloud access:"), 5, 0);
  tunnel_label_ = wrapped(QStringLiteral("(checking…)"), 380, "tunnel_label");
  style_path(tunnel_label_);
  grid->addWidget(tunnel_label_, 5, 1, 1, 2);

  grid->addWidget(new QLabel("Pair code:"), 6, 0);
  pair_label_ = new QLabel(QStringLiteral("(checking…)"));
  pair_label_->setObjectName("pair_label");
  style_path(pair_label_);
  grid->addWidget(pair_label_, 6, 1, 1, 2);

  grid->addWidget(new QLabel("Backup:"), 7, 0, Qt::AlignTop);
  auto* backup_box = new QVBoxLayout();
  backup_label_ = wrapped(QStringLiteral("(checking…)"), 380, "backup_label");
  style_path(backup_label_);
  backup_bar_ = new QProgressBar();
  backup_bar_->setObjectName("backup_bar");
  backup_bar_->setRange(0, 1000);
  backup_bar_->setFixedWidth(380);
  backup_bar_->setTextVisible(false);
  backup_bar_->hide();
  remaining_label_ = wrapped("", 460, "remaining_label");
  style_path(remaining_label_);
  remaining_label_->hide();
  current_label_ = wrapped("", 460, "current_label");
  style_path(current_label_);
  current_label_->hide();
  backup_box->addWidget(backup_label_);
  backup_box->addWidget(backup_bar_);
  backup_box->addWidget(remaining_label_);
  backup_box->addWidget(current_label_);
  grid->addLayout(backup_box, 7, 1, 1, 2);

  pair_button_ = new QPushButton(QStringLiteral("Pair this PC"));
  pair_button_->setObjectName("pair_button");
  pair_button_->setEnabled(false);
  QObject::connect(pair_button_, &QPushButton::clicked, this, [this] { on_pair_clicked(); });
  grid->addWidget(pair_button_, 8, 1, Qt::AlignLeft);

  auto* bottom = new QHBoxLayout();
  bottom->addStretch(1);
  struct B {
    const char* text;
    const char* name;
    void (AgentWindow::*fn)();
  };
  for (const B& b : {B{"View log", "view_log_button", &AgentWindow::view_log},
                     B{"Open Nimbrel", "open_nimbrel_button", &AgentWindow::open_nimbrel},
                     B{"Hide", "hide_button", &AgentWindow::hide_window},
                     B{"Quit", "quit_button", &AgentWindow::quit}}) {
    auto* btn = new QPushButton(b.text);
    btn->setObjectName(b.name);
    auto fn = b.fn;
    QObject::connect(btn, &QPushButton::clicked, this, [this, fn] { (this->*fn)(); });
    bottom->addWidget(btn);
  }
  grid->setRowStretch(9, 1);
  grid->addLayout(bottom, 10, 0, 1, 3, Qt::AlignBottom);

  root_->show();
}

void AgentWindow::set_button(const QString& text, bool enabled) {
  pair_button_->setText(text);
  pair_button_->setEnabled(enabled);
  pair_button_->show();
}

// ---- Refresh and poll --------------------------------------------------------------------------

void AgentWindow::refresh() {
  if (quitting_ || !root_) return;
  // The readiness test runs off the main loop too: the window never waits on a socket.
  if (!probe_running_) {
    probe_running_ = true;
    auto post = post_;
    std::thread([this, post, host = host_, port = port_] {
      bool up = port_is_up(host, port);
      post->post([this, up] {
        probe_running_ = false;
        if (up) {
          status_label_->setText(QStringLiteral("Running ✓"));
          style_status(status_label_);
        } else {
          status_label_->setText(QStringLiteral("Stopped ✗"));
          style_stopped(status_label_);
        }
        if (up && !poll_running_) start_poll();
      });
    }).detach();
  }
  if (backend_) {
    if (auto master = backend_->master()) {
      QString t = folder_label_->text();
      if (t.isEmpty() || t == QStringLiteral("(detecting…)"))
        folder_label_->setText(qs(path_utf8(*master)));
    }
  }
  if (signin_pending_chain_ && monotonic_seconds() - signin_started_at_ > SIGNIN_TIMEOUT_S) {
    signin_pending_chain_ = false;
    pair_in_flight_ = false;
  }
}

void AgentWindow::start_poll() {
  poll_running_ = true;
  auto post = post_;
  std::thread([this, post, host = host_, port = port_] {
    std::optional<json> account, device, tunnel, sync;
    try {
      account = local_get(host, port, "/api/account/status");
      device = local_get(host, port, "/api/identity/device/status");
      tunnel = local_get(host, port, "/api/cloud/tunnel/status");
      sync = local_get(host, port, "/api/cloud/sync/status");
    } catch (...) {
    }
    post->post([this] { poll_running_ = false; });
    post->post([this, account, device, tunnel, sync] {
      apply_pair_status(account, device, tunnel);
      apply_backup_status(sync);
    });
  }).detach();
}

void AgentWindow::apply_pair_status(const std::optional<json>& account,
                                    const std::optional<json>& device,
                                    const std::optional<json>& tunnel) {
  bool connected = truthy(account, "connected");
  bool linked = device_is_linked(device);
  bool advertised = truthy(device, "advertised_pair_token");
  bool provisioned = truthy(tunnel, "provisioned");

  if (signin_pending_chain_ && connected) {
    signin_pending_chain_ = false;
    facts_.account_connected = true;
    if (device) {
      facts_.device_linked = linked;
      facts_.pair_advertised = advertised;
    }
    if (tunnel) facts_.tunnel_provisioned = provisioned;
    if (linked && advertised && provisioned) {
      pair_in_flight_ = false;
      apply_pair_status(account, device, tunnel);
    } else {
      start_setup_chain();
    }
    return;
  }
  if (pair_in_flight_) return;

  facts_.account_connected = account ? std::optional<bool>(connected) : std::nullopt;

  if (!device) {
    link_label_->setText(QStringLiteral("(checking…)"));
    facts_.device_linked.reset();
  } else if (linked) {
    std::string name = text_of(device, "device_name");
    link_label_->setText(QStringLiteral("Linked as ") +
                         (name.empty() ? QStringLiteral("this PC") : qs(name)));
    facts_.device_linked = true;
  } else {
    link_label_->setText(QStringLiteral("Not linked"));
    facts_.device_linked = false;
  }

  if (!tunnel) {
    tunnel_label_->setText(QStringLiteral("(checking…)"));
    facts_.tunnel_provisioned.reset();
  } else if (provisioned) {
    QString host = qs(text_of(tunnel, "hostname"));
    std::string err = text_of(tunnel, "last_error");
    if (truthy(tunnel, "running"))
      tunnel_label_->setText(QStringLiteral("Running ✓ ") + host);
    else if (!err.empty())
      tunnel_label_->setText(QStringLiteral("Stopped ✗ ") + host + QStringLiteral(" — ") + qs(err));
    else
      tunnel_label_->setText(QStringLiteral("Stopped ✗ ") + host);
    facts_.tunnel_provisioned = true;
  } else {
    tunnel_label_->setText(QStringLiteral("Not set up"));
    facts_.tunnel_provisioned = false;
  }

  if (!device) {
    pair_label_->setText(QStringLiteral("(checking…)"));
    facts_.pair_advertised.reset();
  } else if (advertised) {
    pair_label_->setText(QStringLiteral("Advertised ✓"));
    facts_.pair_advertised = true;
  } else {
    pair_label_->setText(QStringLiteral("Not advertised"));
    facts_.pair_advertised = false;
  }

  auto is_true = [](const std::optional<bool>& b) { return b.value_or(false); };
  if (is_true(facts_.account_connected) && is_true(facts_.device_linked) &&
      is_true(facts_.tunnel_provisioned) && is_true(facts_.pair_advertised)) {
    pair_button_->hide();
  } else if (!facts_.account_connected) {
    set_button(QStringLiteral("Pair this PC"), false);
  } else {
    bool only_account = !*facts_.account_connected && is_true(facts_.device_linked) &&
                        is_true(facts_.tunnel_provisioned) && is_true(facts_.pair_advertised);
    set_button(only_account ? QStringLiteral("Sign in to Tessaly") : QStringLiteral("Pair this PC"),
               true);
  }
}

void AgentWindow::apply_backup_status(const std::optional<json>& sync) {
  if (!sync || !sync->is_object()) {
    backup_label_->setText(QStringLiteral("(checking…)"));
    return;
  }
  std::string state = text_of(sync, "state");
  QString when = short_when(text_of(sync, "last_synced_at"));
  QString text = backup_state_text(state, when, sync);
  std::string summary = text_of(sync, "summary");
  if (!summary.empty()) {
    text = qs(summary);
    if ((state == "up_to_date" || state == "retrying") && !when.isEmpty())
      text += QStringLiteral(" (last backup ") + when + ")";
  }
  const json* progress = nullptr;
  if (sync->contains("progress") && (*sync)["progress"].is_object())
    progress = &(*sync)["progress"];
  if (state == "syncing" && progress) text = QStringLiteral("Backing up your photos…");
  backup_label_->setText(text);
  if (truthy(sync, "needs_attention"))
    style_stopped(backup_label_);
  else
    style_path(backup_label_);

  if (!progress) {
    backup_bar_->hide();
    remaining_label_->hide();
    current_label_->hide();
    return;
  }
  if (progress->contains("fraction_done") && (*progress)["fraction_done"].is_number()) {
    double f = std::clamp((*progress)["fraction_done"].get<double>(), 0.0, 1.0);
    backup_bar_->setValue(static_cast<int>(f * 1000));
    backup_bar_->show();
  } else {
    backup_bar_->hide();
  }
  remaining_label_->setText(qs(text_of(sync, "progress_text")));
  remaining_label_->show();
  std::string current = text_of(sync, "current_text");
  current_label_->setText(qs(current));
  current_label_->setVisible(!current.empty());
}

// ---- Pairing -----------------------------------------------------------------------------------

void AgentWindow::on_pair_clicked() {
  if (pair_in_flight_) return;
  if (!facts_.account_connected.value_or(false))
    start_signin();
  else
    start_setup_chain();
}

void AgentWindow::start_signin() {
  pair_in_flight_ = true;
  signin_pending_chain_ = true;
  signin_started_at_ = monotonic_seconds();
  set_button(QStringLiteral("Opening sign-in…"), false);
  auto post = post_;
  std::thread([this, post, host = host_, port = port_] {
    auto answer = local_post(host, port, "/api/account/connect", json{{"redirect_to", "/"}});
    std::string url = text_of(answer.body, "auth_url");
    std::string error = answer.error;
    post->post([this, url, error] {
      if (!url.empty()) {
        if (!QDesktopServices::openUrl(QUrl(qs(url))))
          log("agent", "no browser could be opened for the sign-in");
        set_button(QStringLiteral("Waiting for sign-in…"), false);
        return;
      }
      pair_in_flight_ = false;
      signin_pending_chain_ = false;
      set_button(QStringLiteral("Pair this PC"), true);
      QMessageBox::critical(root_, QStringLiteral("Sign-in failed"),
                            QStringLiteral("Could not start the Tessaly sign-in flow.\n\n") +
                                (error.empty() ? QStringLiteral("unknown error") : qs(error)));
    });
  }).detach();
}

void AgentWindow::start_setup_chain() {
  pair_in_flight_ = true;
  set_button(QStringLiteral("Setting up…"), false);
  bool linked = facts_.device_linked.value_or(false);
  bool provisioned = facts_.tunnel_provisioned.value_or(false);
  bool advertised = facts_.pair_advertised.value_or(false);
  QString host_name = QSysInfo::machineHostName();
  std::string device_name = host_name.isEmpty() ? "Orvane Organizer" : us(host_name);
  auto post = post_;
  std::thread([this, post, host = host_, port = port_, linked, provisioned, advertised,
               device_name] {
    auto say = [this, post](const char* text) {
      QString t = QString::fromUtf8(text);
      post->post([this, t] { pair_button_->setText(t); });
    };
    std::string failed_step, error;
    if (!linked) {
      say("Linking this PC…");
      auto a =
          local_post(host, port, "/api/identity/device/link", json{{"device_name", device_name}});
      if (!truthy(a.body, "ok")) {
        failed_step = "Link this PC";
        error = a.error;
      }
    }
    if (failed_step.empty() && !provisioned) {
      say("Setting up cloud access…");
      auto a = local_post(host, port, "/api/cloud/tunnel/provision", json::object(),
                          PROVISION_TIMEOUT_S);
      if (!truthy(a.body, "provisioned")) {
        failed_step = "Set up cloud access";
        error = a.error;
      }
    }
    if (failed_step.empty() && !advertised) {
      say("Generating pair code…");
      auto a = local_post(host, port, "/api/pair/token", json{{"label", "Nimbrel"}});
      if (text_of(a.body, "token").empty()) {
        failed_step = "Generate pair code";
        error = a.error;
      }
    }
    post->post([this, failed_step, error] {
      pair_in_flight_ = false;
      if (failed_step.empty()) {
        set_button(QStringLiteral("Pair this PC"), true);
        QMessageBox::information(
            root_, QStringLiteral("Setup complete"),
            QStringLiteral("This PC is linked, cloud access is up, and a pair code has been "
                           "advertised. Open the Nimbrel in your browser — this PC should now "
                           "appear in the picker."));
        return;
      }
      set_button(QStringLiteral("Pair this PC"), true);
      QString step = qs(failed_step);
      QMessageBox::critical(root_, step + QStringLiteral(" failed"),
                            step + QStringLiteral(" failed.\n\n") +
                                (error.empty() ? QStringLiteral("unknown error") : qs(error)) +
                                QStringLiteral("\n\nClick the setup button again to retry from "
                                               "this step."));
    });
  }).detach();
}

// ---- Folder, restart, log, browser ---------------------------------------------------------

void AgentWindow::change_folder() {
  std::optional<fs::path> current = backend_ ? backend_->master() : std::nullopt;
  fs::path start = current ? *current : home_dir() / "Master library";
  auto picked = choose_folder(
      root_, QStringLiteral("Choose a master folder — use New folder to start a fresh archive"),
      qs(path_utf8(start)), QStringLiteral("change_folder_dialog"), false);
  if (!picked) return;
  QString chosen = *picked;
  fs::path folder = path_from_utf8(us(chosen));
  try {
    db::init_orvane(folder);
    db::save_master_preference(folder);
  } catch (const std::exception& e) {
    folder_label_->setText(QStringLiteral("Could not set folder: ") + qs(e.what()));
    return;
  }
  folder_label_->setText(chosen + QStringLiteral("  (restart required)"));
  auto answer = QMessageBox::question(
      root_, QStringLiteral("Restart Orvane Agent?"),
      QStringLiteral("Orvane will use this master folder after a restart:\n\n") + chosen +
          QStringLiteral("\n\nRestart now? The Nimbrel reconnects by itself within a minute."),
      QMessageBox::Yes | QMessageBox::No);
  if (answer == QMessageBox::Yes) restart();
}

void AgentWindow::restart() {
  QProcess p;
  p.setProgram(QCoreApplication::applicationFilePath());
  p.setArguments(QCoreApplication::arguments().mid(1));
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromUtf8(RESTART_ENV), QStringLiteral("1"));
  p.setProcessEnvironment(env);
  if (!p.startDetached()) {
    QMessageBox::critical(
        root_, QStringLiteral("Could not restart"),
        p.errorString() + QStringLiteral("\n\nQuit Orvane Agent and start it again from the "
                                         "Start menu."));
    return;
  }
  quit();
}

void AgentWindow::view_log() {
  fs::path log_path = orvane_home() / "agent.log";
  std::error_code ec;
  if (!fs::is_regular_file(log_path, ec)) {
    QMessageBox::information(root_, QStringLiteral("No log file"),
                             QStringLiteral("No log file at ") + qs(path_utf8(log_path)) +
                                 QStringLiteral(" yet. The agent only writes one when launched as "
                                                "a windowed bundle without a console."));
    return;
  }
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(qs(path_utf8(log_path)))))
    QMessageBox::critical(
        root_, QStringLiteral("Could not open log"),
        qs(path_utf8(log_path)) + QStringLiteral("\n\nNo program on this PC opens the file."));
}

void AgentWindow::open_nimbrel() {
  QDesktopServices::openUrl(QUrl(QString::fromUtf8(api::CLOUD_WEB_ORIGIN)));
}

// ---- Close, hide, tray, quit ---------------------------------------------------------------

void AgentWindow::close_request() {
  if (quitting_) return;
  auto remembered = db::read_preference("agent_close_action");
  if (remembered == "hide") return hide_window();
  if (remembered == "quit") return quit();

  QDialog dlg(root_);
  dlg.setObjectName("close_question");
  dlg.setWindowTitle(QStringLiteral("Close Orvane Agent?"));
  dlg.setModal(true);
  auto* v = new QVBoxLayout(&dlg);
  auto* head = new QLabel(QStringLiteral("Close Orvane Agent?"));
  head->setFont(ui_font(11, true));
  v->addWidget(head);
  auto* body = wrapped(QStringLiteral("While it runs, your photos are reachable from the Nimbrel "
                                      "and the cloud backup stays up to date. In the background "
                                      "it lives in the tray (under ^ on the taskbar)."),
                       380, "close_text");
  body->setMinimumWidth(380);
  v->addWidget(body);
  auto* remember = new QCheckBox(QStringLiteral("Remember my choice"));
  remember->setObjectName("remember_box");
  v->addWidget(remember);
  auto* row = new QHBoxLayout();
  auto* keep = new QPushButton(QStringLiteral("Keep running in background"));
  keep->setObjectName("keep_button");
  auto* quit_btn = new QPushButton(QStringLiteral("Quit Orvane"));
  quit_btn->setObjectName("quit_orvane_button");
  auto* cancel = new QPushButton(QStringLiteral("Cancel"));
  cancel->setObjectName("cancel_button");
  row->addWidget(keep);
  row->addWidget(quit_btn);
  row->addStretch(1);
  row->addWidget(cancel);
  v->addLayout(row);
  std::string choice;
  QObject::connect(keep, &QPushButton::clicked, &dlg, [&] {
    choice = "hide";
    dlg.accept();
  });
  QObject::connect(quit_btn, &QPushButton::clicked, &dlg, [&] {
    choice = "quit";
    dlg.accept();
  });
  QObject::connect(cancel, &QPushButton::clicked, &dlg, &QDialog::reject);
  dlg.layout()->setSizeConstraint(QLayout::SetFixedSize);
  dlg.exec();
  if (choice.empty()) return;
  if (remember->isChecked()) {
    try {
      db::write_preference("agent_close_action", choice);
    } catch (const std::exception& e) {
      log("agent", std::string("could not remember the close answer: ") + e.what());
    }
  }
  if (choice == "hide")
    hide_window();
  else
    quit();
}

void AgentWindow::ensure_tray() {
  if (tray_ || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  tray_menu_ = new QMenu();
  tray_menu_->setObjectName("tray_menu");
  QObject::connect(tray_menu_->addAction(QStringLiteral("Show window")), &QAction::triggered, this,
                   [this] { show_window(); });
  QObject::connect(tray_menu_->addAction(QStringLiteral("Open Nimbrel")), &QAction::triggered, this,
                   [this] { open_nimbrel(); });
  tray_menu_->addSeparator();
  // The icon goes first: the quit steps may take a few seconds, and a click on an icon that is
  // about to go must not find it.
  QObject::connect(tray_menu_->addAction(QStringLiteral("Quit")), &QAction::triggered, this,
                   [this] {
                     forget_tray();
                     quit();
                   });
  tray_ = new QSystemTrayIcon(QIcon(tray_image()));
  tray_->setObjectName("orvane-agent");
  tray_->setToolTip(QStringLiteral("Orvane Agent"));
  tray_->setContextMenu(tray_menu_);
  QObject::connect(tray_, &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason r) {
                     if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick)
                       show_window();
                   });
  tray_->show();
}

void AgentWindow::forget_tray() {
  if (!tray_) return;
  tray_->hide();
  tray_->deleteLater();
  tray_ = nullptr;
}

void AgentWindow::hide_window() {
  if (!root_) return;
  root_->hide();
  ensure_tray();
}

void AgentWindow::show_window() {
  if (!root_ || quitting_) return;
  root_->show();
  root_->setWindowState((root_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  root_->raise();
  root_->activateWindow();
}

void AgentWindow::quit() {
  if (quitting_) return;
  quitting_ = true;
  if (timer_) timer_->stop();
  api::clear_window_hooks();
  api::run_quit_steps();
  forget_tray();
  if (root_) {
    root_->on_close = nullptr;
    root_->close();
    root_->deleteLater();
  }
  if (on_quit)
    on_quit();
  else
    QApplication::quit();
}

}  // namespace orvane::agent::window
