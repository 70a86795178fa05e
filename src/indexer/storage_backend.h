#pragma once
// The storage interface the in-place scanner walks, and a backend for a folder on this PC.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace orvane::indexer {

// A backend refused an operation (unknown path, a path that leaves the backend, read-only backend).
ORVANE_ERROR_KIND(StorageError, OrvaneError);

// One entry of a backend, as the backend names it.
struct FileInfo {
  std::string path;  // the backend's path: the row's `path` and the key for reading
  std::string name;  // file name with extension
  int64_t size = 0;
  double mtime = 0.0;  // seconds since the Unix epoch
  bool is_dir = false;
  std::optional<std::string> mime_type;
  std::optional<double> ctime;  // the backend's other file time
};

// Where media files live, seen through the few operations the scanner needs.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // The entries below a folder ("" is the backend's top), folders included (`is_dir`).
  virtual std::vector<FileInfo> list_files(const std::string& path = "",
                                           bool recursive = false) = 0;
  // The whole content.
  virtual std::string read_file(const std::string& path) = 0;
  // A byte range; `length` -1 reads to the end. Shorter at the end of the file.
  virtual std::string read_bytes(const std::string& path, int64_t offset = 0,
                                 int64_t length = -1) = 0;
  // The record of one file without reading it.
  virtual FileInfo get_metadata(const std::string& path) = 0;
  // A text by which the file can be opened directly (a local path for a local backend).
  virtual std::string get_retrieval_link(const std::string& path) = 0;

  // A ready thumbnail of about `size` pixels, when the backend keeps one. Default: none.
  virtual std::optional<std::string> get_thumbnail(const std::string& path, int size);
  // Changing operations; a backend that offers none refuses with "{class name} is read-only".
  virtual void write_file(const std::string& path, const std::string& data);
  virtual void move_file(const std::string& src, const std::string& dst);
  virtual void delete_file(const std::string& path);

  // The backend's class name, as messages show it.
  virtual std::string backend_name() const;
};

// A folder on this PC. Paths are relative to the root with "/" separators; retrieval links are
// local absolute paths. Only what lies inside the root can be named: absolute paths and ".." are
// refused, and links are neither listed nor followed out of the root. Read-only.
class LocalFolderBackend : public StorageBackend {
 public:
  explicit LocalFolderBackend(std::filesystem::path root);

  std::vector<FileInfo> list_files(const std::string& path = "", bool recursive = false) override;
  std::string read_file(const std::string& path) override;
  std::string read_bytes(const std::string& path, int64_t offset = 0, int64_t length = -1) override;
  FileInfo get_metadata(const std::string& path) override;
  std::string get_retrieval_link(const std::string& path) override;

  const std::filesystem::path& root() const { return root_; }

 private:
  // The local path of a backend path; throws StorageError for one that leaves the root.
  std::filesystem::path local(const std::string& path) const;
  FileInfo info_for(const std::filesystem::path& local_path) const;

  std::filesystem::path root_;
};

}  // namespace orvane::indexer
