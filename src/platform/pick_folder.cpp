/*
 * Shows a folder dialog in a child process and brings the choice back through a temporary JSON
 * file. pick_folder starts the picker program with a flag and the file's path; in that process
 * run_from_argv sees the flag, runs the dialog and writes the answer. start_pick_job runs
 * pick_folder on a detached thread, one dialog at a time, and take_pick_job is polled with the
 * returned id until the job has ended.
 */
#include "platform/pick_folder.h"

#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/program.h"

namespace orvane::platform {

static constexpr const char* PICKER_FLAG_TEXT = "--orvane-pick-folder";

// True means the arguments were a picker call and have been dealt with, even if the dialog failed;
// false leaves them to the caller. After the program and the flag come the answer file, the title
// and the starting folder, the last two optional.
bool run_from_argv(const std::vector<std::string>& args, const FolderDialog& dialog) {
  if (args.size() < 2 || args[1] != PICKER_FLAG_TEXT) return false;
  if (args.size() < 3) return true;  // nowhere to answer
  fs::path result_file = path_from_utf8(args[2]);
  std::string title = args.size() > 3 ? args[3] : PICK_DEFAULT_TITLE;
  std::string initial = args.size() > 4 ? args[4] : "";
  ojson out = ojson::object();
  try {
    if (!dialog) throw PickerUnavailable("This Agent was built without a folder dialog.");
    auto chosen = dialog(title, initial);
    if (chosen && !chosen->empty())
      out["path"] = *chosen;
    else
      out["path"] = nullptr;
  } catch (const std::exception& e) {
    // Starts afresh so that the answer carries only the error.
    out = ojson::object();
    out["error"] = describe_exception(e);
  }
  try {
    // The replace handler puts a substitute character for bytes that are not valid UTF-8, where
    // dump would otherwise throw and no answer would be written.
    write_file_atomic(result_file, out.dump(-1, ' ', false, ojson::error_handler_t::replace));
  } catch (const std::exception& e) {
    // Logging is all that is left to do: pick_folder finds its file still empty and reports that
    // no answer came.
    log("agent", "folder picker could not write its answer: " + describe_exception(e));
  }
  return true;
}

namespace {
std::mutex g_program_mu;
std::optional<fs::path> g_program;

// The program set by set_picker_program wins; otherwise the Agent starts its own executable again.
fs::path picker_program() {
  std::lock_guard l(g_program_mu);
  if (g_program) return *g_program;
  auto own = platform::executable_path();
  if (!own) throw OrvaneError("The Agent cannot find its own program file.");
  return *own;
}

// Removes the result file however pick_folder leaves.
struct RemoveOnExit {
  fs::path p;
  ~RemoveOnExit() {
    if (p.empty()) return;
    if (auto ec = platform::remove_file(p); ec && ec != std::errc::no_such_file_or_directory)
      log("agent", "could not remove " + path_utf8(p) + ": " + ec.message());
  }
};
}  // namespace

void set_picker_program(fs::path exe) {
  std::lock_guard l(g_program_mu);
  g_program = std::move(exe);
}

std::optional<std::string> pick_folder(const std::string& title,
                                       const std::optional<std::string>& initial) {
  fs::path result;
  if (auto ec =
          platform::create_unique_file(fs::temp_directory_path(), "orvane-pick-", ".json", result))
    throw OrvaneError("Could not create the folder dialog's answer file: " + ec.message());
  // Set up as soon as the file exists, because nearly every step below can throw.
  RemoveOnExit cleanup{result};
  // The order must match the indexes run_from_argv reads: file at 2, title at 3, starting folder
  // at 4, where an empty string stands for none.
  std::vector<std::string> argv = {path_utf8(picker_program()), PICKER_FLAG_TEXT, path_utf8(result),
                                   title, initial.value_or("")};
  // No time limit: the user may keep the dialog open as long as they like.
  auto child = run_process(argv, std::nullopt, 64 * 1024);
  std::string text;
  try {
    text = trim(read_file(result));
  } catch (const std::exception&) {
    text.clear();
  }
  // The file was created empty, so empty text means the child ended before it wrote anything, for
  // example in a crash. That is an error, unlike a dialog closed without a choice.
  if (text.empty()) {
    log("agent", "folder dialog ended without an answer (exit " + std::to_string(child.exit_code) +
                     ")" + (child.err.empty() ? "" : ": " + trim(child.err.substr(0, 300))));
    throw OrvaneError(PICK_NO_ANSWER);
  }
  // With exceptions switched off, malformed text gives a discarded value, which the next line
  // checks.
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw OrvaneError(PICK_NO_ANSWER);
  if (j.contains("error") && !j["error"].is_null())
    throw OrvaneError(j["error"].is_string() ? j["error"].get<std::string>() : j["error"].dump());
  if (j.contains("path") && j["path"].is_string() && !j["path"].get<std::string>().empty())
    return j["path"].get<std::string>();
  // A null path, as written when no folder was chosen, ends here.
  return std::nullopt;
}

namespace {
// Taken by the request thread, released by the job thread: it must not be owner-bound.
std::binary_semaphore g_dialog_lock{1};
std::mutex g_jobs_mu;
// Jobs by id, guarded by g_jobs_mu. A finished job stays until take_pick_job collects it.
std::map<std::string, PickFolderStatus> g_jobs;
}  // namespace

std::optional<std::string> start_pick_job(const std::string& title,
                                          const std::optional<std::string>& initial) {
  // Answers absent at once while another dialog is open. From here on each way out must release
  // the semaphore exactly once, or no dialog could be opened again.
  if (!g_dialog_lock.try_acquire()) return std::nullopt;
  std::string id;
  try {
    id = base64url_encode(random_bytes(8));
    std::lock_guard l(g_jobs_mu);
    g_jobs[id] = PickFolderStatus{"running", std::nullopt, std::nullopt, std::nullopt};
  } catch (...) {
    g_dialog_lock.release();
    throw;
  }
  try {
    // Captures copies, since the detached thread outlives this call and its reference parameters.
    std::thread([id, title, initial] {
      PickFolderStatus done;
      try {
        auto path = pick_folder(title, initial);
        done = PickFolderStatus{"done", !path.has_value(), path, std::nullopt};
      } catch (const std::exception& e) {
        done = PickFolderStatus{"error", std::nullopt, std::nullopt, std::string(e.what())};
      } catch (...) {
        done = PickFolderStatus{"error", std::nullopt, std::nullopt, "unknown failure"};
      }
      {
        // The result is stored before the semaphore is released, so it is in place by the time
        // another dialog can start.
        std::lock_guard l(g_jobs_mu);
        g_jobs[id] = std::move(done);
      }
      g_dialog_lock.release();
    }).detach();
  } catch (...) {
    std::lock_guard l(g_jobs_mu);
    // No thread exists to finish this job, so its entry would stay "running" for good.
    g_jobs.erase(id);
    g_dialog_lock.release();
    throw;
  }
  return id;
}

// Hands out a final result once: "running" may be read repeatedly, but after "done" or "error" the
// entry is gone and the same id answers absent, like an unknown one.
std::optional<PickFolderStatus> take_pick_job(const std::string& job_id) {
  std::lock_guard l(g_jobs_mu);
  auto it = g_jobs.find(job_id);
  if (it == g_jobs.end()) return std::nullopt;
  PickFolderStatus s = it->second;
  if (s.status == "done" || s.status == "error") g_jobs.erase(it);
  return s;
}

}  // namespace orvane::platform
