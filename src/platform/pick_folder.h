#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace orvane::platform {

inline constexpr const char* PICK_DEFAULT_TITLE = "Choose your Orvane folder";
inline constexpr const char* PICK_NO_ANSWER = "The folder dialog closed without an answer.";

ORVANE_ERROR_KIND(PickerUnavailable, OrvaneError);

// The dialog the picker child shows: the chosen folder, absent when the user cancelled. Throws
// when it cannot be shown.
using FolderDialog =
    std::function<std::optional<std::string>(const std::string& title, const std::string& initial)>;

// Entry check of the program: false unless the first argument (after the program name) is the
// picker flag. Otherwise shows `dialog` (an empty one means this build has no dialog) and writes
// the result file named by the next argument; the caller then exits with 0.
bool run_from_argv(const std::vector<std::string>& args, const FolderDialog& dialog);

// The program started as the picker child; this program's own executable unless set.
void set_picker_program(std::filesystem::path exe);

// Runs the picker child and waits for it however long the user takes. The chosen folder, absent on
// cancel; throws OrvaneError with the child's or the start failure's text.
std::optional<std::string> pick_folder(const std::string& title,
                                       const std::optional<std::string>& initial);

struct PickFolderStatus {
  std::string status;  // "running", "done" or "error"
  std::optional<bool> cancelled;
  std::optional<std::string> path;
  std::optional<std::string> error;
};

// Starts a dialog job on its own thread; absent when a dialog is already open on this agent.
std::optional<std::string> start_pick_job(const std::string& title,
                                          const std::optional<std::string>& initial);

// The job's record; a finished job is handed out once and then forgotten. Absent for an unknown
// id.
std::optional<PickFolderStatus> take_pick_job(const std::string& job_id);

}  // namespace orvane::platform
