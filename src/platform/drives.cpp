#include "platform/drives.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fstream>
#include <set>
#include <sstream>
#include <vector>
#endif

namespace orvane::platform {

namespace fs = std::filesystem;

std::string drive_description(DriveKind kind) {
  switch (kind) {
    case DriveKind::Removable:
      return "a removable drive (USB stick or memory card)";
    case DriveKind::Network:
      return "a network drive";
    case DriveKind::Optical:
      return "a CD or DVD";
    case DriveKind::RamDisk:
      return "a RAM disk";
    default:
      return "a drive without a Recycle Bin";
  }
}

#ifdef _WIN32

std::optional<DriveKind> drive_kind(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  std::wstring p = abs.wstring();
  // Long-path forms name the same drives as their plain forms.
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0)
    p = L"\\\\" + p.substr(8);
  else if (p.rfind(L"\\\\?\\", 0) == 0)
    p = p.substr(4);
  for (auto& c : p)
    if (c == L'/') c = L'\\';
  std::wstring root;
  if (p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\') {
    // \\server\share\ : the share is the drive.
    size_t server_end = p.find(L'\\', 2);
    if (server_end == std::wstring::npos || server_end == 2) return std::nullopt;
    size_t share_end = p.find(L'\\', server_end + 1);
    if (share_end == server_end + 1) return std::nullopt;
    root = p.substr(0, share_end == std::wstring::npos ? p.size() : share_end) + L"\\";
  } else if (p.size() >= 2 && p[1] == L':') {
    root = p.substr(0, 2) + L"\\";
  } else {
    return std::nullopt;
  }
  switch (::GetDriveTypeW(root.c_str())) {
    case DRIVE_FIXED:
      return DriveKind::Fixed;
    case DRIVE_REMOVABLE:
      return DriveKind::Removable;
    case DRIVE_REMOTE:
      return DriveKind::Network;
    case DRIVE_CDROM:
      return DriveKind::Optical;
    case DRIVE_RAMDISK:
      return DriveKind::RamDisk;
    default:
      return DriveKind::Other;
  }
}

#else

namespace {

// Mount points escape space, tab, newline and backslash as \ooo.
std::string unescape_octal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool mount_contains(const std::string& mount_point, const std::string& path) {
  if (mount_point == "/") return !path.empty() && path[0] == '/';
  if (path.size() < mount_point.size() || path.compare(0, mount_point.size(), mount_point) != 0)
    return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

std::string read_small(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() &&
         (s.back() == '\n' || s.back() == ' ' || s.back() == '\r' || s.back() == '\t'))
    s.pop_back();
  return s;
}

const std::set<std::string>& local_types() {
  static const std::set<std::string> s = {
      "ext2",     "ext3",    "ext4",    "xfs",      "btrfs", "zfs",   "f2fs",    "jfs",
      "reiserfs", "reiser4", "nilfs2",  "bcachefs", "vfat",  "msdos", "exfat",   "ntfs",
      "ntfs3",    "hfs",     "hfsplus", "apfs",     "ufs",   "minix", "overlay", "ecryptfs"};
  return s;
}

const std::set<std::string>& network_types() {
  static const std::set<std::string> s = {"nfs",    "nfs4",     "cifs",   "smb3",     "smbfs",
                                          "ncpfs",  "afs",      "9p",     "ceph",     "glusterfs",
                                          "lustre", "coda",     "davfs",  "orangefs", "beegfs",
                                          "gpfs",   "virtiofs", "vboxsf", "vmhgfs"};
  return s;
}

// FUSE file systems that reach another machine.
const std::set<std::string>& network_fuse_types() {
  static const std::set<std::string> s = {
      "sshfs",  "rclone",   "s3fs",      "gcsfuse",   "glusterfs", "ceph-fuse",  "cephfs",
      "goofys", "blobfuse", "blobfuse2", "curlftpfs", "davfs2",    "vmhgfs-fuse"};
  return s;
}

// The sysfs folder of the whole disk behind a mount, or empty when it has no block device.
fs::path disk_folder(const MountEntry& m, const fs::path& sys_root) {
  std::error_code ec;
  fs::path dev =
      sys_root / "dev" / "block" / (std::to_string(m.major) + ":" + std::to_string(m.minor));
  fs::path block;
  if (m.major != 0 && fs::exists(dev, ec)) {
    block = fs::canonical(dev, ec);
    if (ec) block.clear();
  }
  if (block.empty() && m.source.rfind("/dev/", 0) == 0) {
    // File systems on anonymous device numbers (btrfs) still name their device as the source.
    fs::path src = fs::weakly_canonical(fs::path(m.source), ec);
    if (ec) src = m.source;
    fs::path cls = sys_root / "class" / "block" / src.filename();
    if (fs::exists(cls, ec)) {
      block = fs::canonical(cls, ec);
      if (ec) block.clear();
    }
  }
  if (block.empty()) return {};
  if (fs::exists(block / "partition", ec)) return block.parent_path();
  return block;
}

bool on_removable_disk(const MountEntry& m, const fs::path& sys_root) {
  fs::path disk = disk_folder(m, sys_root);
  if (disk.empty()) return false;
  if (read_small(disk / "removable") == "1") return true;
  // Memory cards in a built-in reader do not always say so, but their card type does.
  return read_small(disk / "device" / "type") == "SD";
}

}  // namespace

std::optional<MountEntry> find_mount(std::string_view mountinfo, const std::string& path) {
  std::optional<MountEntry> best;
  std::istringstream lines{std::string(mountinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string tok;
    while (fields >> tok) f.push_back(tok);
    // id parent major:minor root mount-point options [optional fields...] - type source
    // super-options
    if (f.size() < 7) continue;
    size_t dash = 0;
    for (size_t i = 6; i < f.size(); ++i)
      if (f[i] == "-") {
        dash = i;
        break;
      }
    if (dash == 0 || dash + 1 >= f.size()) continue;
    MountEntry m;
    m.mount_point = unescape_octal(f[4]);
    m.fs_type = f[dash + 1];
    m.source = dash + 2 < f.size() ? unescape_octal(f[dash + 2]) : std::string();
    auto colon = f[2].find(':');
    if (colon != std::string::npos) {
      try {
        m.major = static_cast<unsigned>(std::stoul(f[2].substr(0, colon)));
        m.minor = static_cast<unsigned>(std::stoul(f[2].substr(colon + 1)));
      } catch (const std::exception&) {
        m.major = m.minor = 0;
      }
    }
    if (!mount_contains(m.mount_point, path)) continue;
    if (!best || m.mount_point.size() >= best->mount_point.size()) best = std::move(m);
  }
  return best;
}

DriveKind classify_mount(const MountEntry& m, const fs::path& sys_root) {
  const std::string& t = m.fs_type;
  if (t == "fuse" || t == "fuseblk" || t.rfind("fuse.", 0) == 0) {
    std::string sub = t.rfind("fuse.", 0) == 0 ? t.substr(5) : std::string();
    return network_fuse_types().count(sub) ? DriveKind::Network : DriveKind::Other;
  }
  if (network_types().count(t) || t.rfind("nfs", 0) == 0) return DriveKind::Network;
  if (t == "iso9660" || t == "udf") return DriveKind::Optical;
  if (t == "tmpfs" || t == "ramfs") return DriveKind::RamDisk;
  if (local_types().count(t))
    return on_removable_disk(m, sys_root) ? DriveKind::Removable : DriveKind::Fixed;
  return DriveKind::Other;
}

std::optional<DriveKind> drive_kind(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) resolved = abs.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::string info = read_small("/proc/self/mountinfo");
  if (info.empty()) return std::nullopt;
  auto mount = find_mount(info, text);
  if (!mount) return std::nullopt;
  return classify_mount(*mount);
}

#endif

}  // namespace orvane::platform
