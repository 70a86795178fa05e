#include "indexer/storage_backend.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif
#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "indexer/formats.h"

namespace orvane::indexer {

namespace stdfs = std::filesystem;

namespace {

std::optional<std::string> mime_for(const std::string& name) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".3gp", "video/3gpp"},       {".avi", "video/x-msvideo"}, {".bmp", "image/bmp"},
      {".gif", "image/gif"},        {".heic", "image/heic"},     {".heif", "image/heif"},
      {".jpeg", "image/jpeg"},      {".jpg", "image/jpeg"},      {".m4v", "video/x-m4v"},
      {".mkv", "video/x-matroska"}, {".mov", "video/quicktime"}, {".mp4", "video/mp4"},
      {".png", "image/png"},        {".tif", "image/tiff"},      {".tiff", "image/tiff"},
      {".webm", "video/webm"},      {".webp", "image/webp"},     {".wmv", "video/x-ms-wmv"}};
  auto it = types.find(extension_of(name));
  if (it == types.end()) return std::nullopt;
  return it->second;
}

[[noreturn]] void read_only(const StorageBackend& b) {
  throw StorageError(b.backend_name() + " is read-only");
}

}  // namespace

std::optional<std::string> StorageBackend::get_thumbnail(const std::string&, int) {
  return std::nullopt;
}
void StorageBackend::write_file(const std::string&, const std::string&) {
  read_only(*this);
}
void StorageBackend::move_file(const std::string&, const std::string&) {
  read_only(*this);
}
void StorageBackend::delete_file(const std::string&) {
  read_only(*this);
}

std::string StorageBackend::backend_name() const {
  const char* raw = typeid(*this).name();
  std::string full = raw;
#if defined(__GNUG__)
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                           std::free);
  if (status == 0 && d) full = d.get();
#endif
  auto pos = full.rfind("::");
  if (pos != std::string::npos) full = full.substr(pos + 2);
  if (full.rfind("class ", 0) == 0) full = full.substr(6);
  return full;
}

LocalFolderBackend::LocalFolderBackend(stdfs::path root) : root_(resolve_path(root)) {}

stdfs::path LocalFolderBackend::local(const std::string& path) const {
  std::string p = replace_all(path, "\\", "/");
  if (!p.empty() && p[0] == '/') throw StorageError("Not a path inside the folder: " + path);
  stdfs::path out = root_;
  for (const auto& part : split(p, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.back() == ':')
      throw StorageError("Not a path inside the folder: " + path);
    out /= part;
  }
  // A link inside the root must not lead out of it.
  if (!path_is_within(out, root_)) throw StorageError("Not a path inside the folder: " + path);
  return out;
}

FileInfo LocalFolderBackend::info_for(const stdfs::path& p) const {
  FileInfo info;
  info.path = generic(p.lexically_relative(root_));
  if (info.path == ".") info.path.clear();
  info.name = path_utf8(p.filename());
#ifdef _WIN32
  std::error_code ec;
  auto st = stdfs::status(p, ec);
  if (ec || !stdfs::exists(st)) throw StorageError("No such file: " + info.path);
  info.is_dir = stdfs::is_directory(st);
  if (!info.is_dir) info.size = static_cast<int64_t>(stdfs::file_size(p, ec));
  auto t = stdfs::last_write_time(p, ec);
  if (!ec)
    info.mtime = std::chrono::duration<double>(file_time_to_sys(t).time_since_epoch()).count();
#else
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0)
    throw StorageError("No such file: " + info.path + " (" +
                       std::generic_category().message(errno) + ")");
  info.is_dir = S_ISDIR(st.st_mode);
  if (!info.is_dir) info.size = static_cast<int64_t>(st.st_size);
  info.mtime =
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  info.ctime =
      static_cast<double>(st.st_ctim.tv_sec) + static_cast<double>(st.st_ctim.tv_nsec) / 1e9;
#endif
  if (!info.is_dir) info.mime_type = mime_for(info.name);
  return info;
}

std::vector<FileInfo> LocalFolderBackend::list_files(const std::string& path, bool recursive) {
  stdfs::path dir = local(path);
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) throw StorageError("Not a folder: " + path);
  std::vector<FileInfo> out;
  auto take = [&](const stdfs::directory_entry& e) {
    std::error_code sec;
    auto st = e.symlink_status(sec);
    if (sec || stdfs::is_symlink(st)) return;
    if (!stdfs::is_directory(st) && !stdfs::is_regular_file(st)) return;
    try {
      out.push_back(info_for(e.path()));
    } catch (const StorageError&) {
      // Vanished while listing: nothing to report.
    }
  };
  if (recursive) {
    stdfs::recursive_directory_iterator it(dir, stdfs::directory_options::skip_permission_denied,
                                           ec),
        end;
    if (ec) throw StorageError("Cannot list " + path + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
      if (ec) {
        ec.clear();
        continue;
      }
      take(*it);
    }
  } else {
    stdfs::directory_iterator it(dir, stdfs::directory_options::skip_permission_denied, ec), end;
    if (ec) throw StorageError("Cannot list " + path + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
      if (ec) {
        ec.clear();
        continue;
      }
      take(*it);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.path < b.path; });
  return out;
}

std::string LocalFolderBackend::read_file(const std::string& path) {
  return read_bytes(path, 0, -1);
}

std::string LocalFolderBackend::read_bytes(const std::string& path, int64_t offset,
                                           int64_t length) {
  stdfs::path p = local(path);
  std::error_code ec;
  if (!stdfs::is_regular_file(p, ec)) throw StorageError("No such file: " + path);
  errno = 0;
  std::ifstream in(p, std::ios::binary);
  if (!in)
    throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot read " + path);
  if (offset < 0) offset = 0;
  in.seekg(0, std::ios::end);
  int64_t size = static_cast<int64_t>(in.tellg());
  if (offset >= size) return {};
  int64_t n = length < 0 ? size - offset : std::min(length, size - offset);
  in.seekg(offset);
  std::string out(static_cast<size_t>(n), '\0');
  in.read(out.data(), n);
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path);
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

FileInfo LocalFolderBackend::get_metadata(const std::string& path) {
  return info_for(local(path));
}

std::string LocalFolderBackend::get_retrieval_link(const std::string& path) {
  return path_utf8(local(path));
}

}  // namespace orvane::indexer
