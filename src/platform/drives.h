#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

// What kind of drive a folder lives on, as far as moving files to the system's trash goes: only
// local disks keep a trash that the user can restore from.
enum class DriveKind { Fixed, Removable, Network, Optical, RamDisk, Other };

// The kind of drive holding `path` (an absolute path); absent when it cannot be told.
// Windows asks GetDriveTypeW for the drive or share root. Linux finds the mount in
// /proc/self/mountinfo: local disk file systems are Fixed unless their block device is removable;
// network file systems, FUSE mounts, optical discs and RAM-backed file systems are not.
std::optional<DriveKind> drive_kind(const std::filesystem::path& path);

// The words for a non-fixed drive in messages ("a network drive", ...).
std::string drive_description(DriveKind kind);

#ifndef _WIN32
// One line of /proc/self/mountinfo, the fields that tell a drive's kind.
struct MountEntry {
  std::string mount_point;  // unescaped
  std::string fs_type;      // "ext4", "fuse.sshfs", ...
  std::string source;       // "/dev/sda1", "server:/export", ...
  unsigned major = 0;
  unsigned minor = 0;
};

// The mount that holds `path` (absolute, already resolved): the longest mount point that contains
// it, the later line winning among equal ones (a later mount hides an earlier one).
std::optional<MountEntry> find_mount(std::string_view mountinfo, const std::string& path);

// Classifies a mount; `sys_root` is where sysfs is mounted (tests point it elsewhere).
DriveKind classify_mount(const MountEntry& mount, const std::filesystem::path& sys_root = "/sys");
#endif

}  // namespace orvane::platform
