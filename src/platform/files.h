#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace orvane::platform {

// True when the failure means another program holds the file open (Windows sharing violation, error
// 32). Linux and macOS have no such refusal: a rename or unlink of an open file succeeds there.
bool is_file_in_use_error(const std::error_code& ec);

// True when a rename failed because source and destination are on different devices
// (EXDEV; Windows error 17, ERROR_NOT_SAME_DEVICE).
bool is_cross_device_error(const std::error_code& ec);

// Renames `src` to `dst` without ever replacing an existing `dst` (that fails with "file exists").
// Never copies: across devices it fails with the cross-device error.
std::error_code rename_no_replace(const std::filesystem::path& src,
                                  const std::filesystem::path& dst);

// Renames `src` over `dst`, replacing it in one step.
std::error_code rename_replace(const std::filesystem::path& src, const std::filesystem::path& dst);

// Copies a regular file to `dst`, which is created and must not exist: content, access and
// modification times (on Windows also creation time) and attributes (permission bits; Windows
// read-only/hidden/system/archive attributes), then flushes it to stable storage. On failure `dst`
// is removed again.
std::error_code copy_file_synced(const std::filesystem::path& src,
                                 const std::filesystem::path& dst);

// Creates `dst` (must not exist) with `data` and flushes it to stable storage; `perms_from`, when
// not empty, names a file whose permission bits / attributes the new file takes. On failure `dst`
// is removed again.
std::error_code write_new_file_synced(const std::filesystem::path& dst, std::string_view data,
                                      const std::filesystem::path& perms_from = {});

// Like write_new_file_synced, without waiting for stable storage: the data is on its way to the
// disk, and sync_file waits for it. Several files written this way and then synced cost about one
// flush instead of one each. On Windows a file that takes the read-only attribute is flushed at
// once.
std::error_code write_new_file_deferred(const std::filesystem::path& dst, std::string_view data,
                                        const std::filesystem::path& perms_from = {});

// Creates `dst` (must not exist) with `data` and leaves it to the system when the data reaches the
// disk: for files that can be made again. On failure `dst` is removed again.
std::error_code write_new_file_unsynced(const std::filesystem::path& dst, std::string_view data);

// Creates a new empty file in `dir` named `prefix`, a few random characters and `suffix`, that no
// other user can open, and sets `out` to its path.
std::error_code create_unique_file(const std::filesystem::path& dir, std::string_view prefix,
                                   std::string_view suffix, std::filesystem::path& out);

// Flushes a file written by write_new_file_deferred (content and attributes) to stable storage.
std::error_code sync_file(const std::filesystem::path& p);

// A regular file open for reading, refused when the path's last part is a link: for files that
// came from a walk which judged them by what they were then, so that one swapped for a link to
// somewhere else afterwards is never read through that link.
class InputFile {
 public:
  InputFile() = default;
  InputFile(InputFile&& o) noexcept;
  InputFile& operator=(InputFile&& o) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Opens `p` without following a final symbolic link (on Windows a symbolic link, junction or
  // other link reparse point): a link is refused with std::errc::too_many_symbolic_link_levels,
  // anything but a regular file (a folder, a pipe, a device) with std::errc::invalid_argument.
  // A pipe put in place of a listed file cannot make the open wait.
  static InputFile open_no_follow(const std::filesystem::path& p, std::error_code& ec);

  bool is_open() const { return handle_ != -1; }
  // The size when it was opened.
  uint64_t size() const { return size_; }
  // Reads up to `len` bytes into `buf` and answers how many; 0 at the end, and 0 with `ec` set on
  // failure.
  size_t read(char* buf, size_t len, std::error_code& ec);

 private:
  void close();
  std::intptr_t handle_ = -1;  // the descriptor, or the Windows handle
  uint64_t size_ = 0;
};

// A file being written front to back, for downloads: each block's way to the disk starts as soon
// as it is written, so that the flush at the end waits only for the last blocks rather than the
// whole file, and the disk works while the rest arrives.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(OutputFile&& o) noexcept;
  OutputFile& operator=(OutputFile&& o) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Closes without flushing.
  ~OutputFile();

  // Creates `p`, or empties it when it exists.
  static OutputFile create(const std::filesystem::path& p, std::error_code& ec);

  bool is_open() const { return handle_ != -1; }
  std::error_code write(std::string_view data);
  // Waits until everything written is on stable storage.
  std::error_code flush();
  std::error_code close();

 private:
  std::intptr_t handle_ = -1;  // the descriptor, or the Windows handle
  uint64_t written_ = 0;
};

// Deletes one file (not a folder). With `clear_read_only`, a Windows read-only attribute is cleared
// first (for removing our own copies); elsewhere the flag changes nothing.
std::error_code remove_file(const std::filesystem::path& p, bool clear_read_only = false);

// Flushes a folder's entries (a rename or a new name in it) to stable storage. Windows and file
// systems that cannot sync folders answer success.
std::error_code sync_directory(const std::filesystem::path& dir);

}  // namespace orvane::platform
