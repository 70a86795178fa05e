#include "platform/drives.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

#ifndef _WIN32
namespace orvane::platform {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

constexpr const char* MOUNTINFO =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "40 28 8:17 / /media/u/STICK rw,nosuid shared:5 - vfat /dev/sdb1 rw,uid=1000\n"
    "41 28 8:33 / /media/u/My\\040Disk rw master:1 - ext4 /dev/sdc1 rw\n"
    "42 28 0:50 / /mnt/nas rw - nfs4 nas:/export rw\n"
    "43 28 0:51 / /home/u/remote rw - fuse.sshfs u@host:/ rw\n"
    "44 28 0:52 / /media/u/WIN rw - fuseblk /dev/sdd1 rw\n"
    "45 28 11:0 / /media/u/DVD ro - iso9660 /dev/sr0 ro\n"
    "46 28 0:53 / /tmp rw - tmpfs tmpfs rw\n"
    "47 28 0:54 / /mnt/odd rw - squashfs /dev/loop0 ro\n"
    "48 28 0:55 / /mnt/nas rw - ext4 /dev/sde1 rw\n";

TEST(Drives, FindMountTakesTheLongestContainingMountPoint) {
  EXPECT_EQ(find_mount(MOUNTINFO, "/home/u/Pictures")->mount_point, "/");
  EXPECT_EQ(find_mount(MOUNTINFO, "/media/u/STICK/DCIM")->fs_type, "vfat");
  EXPECT_EQ(find_mount(MOUNTINFO, "/media/u/STICK")->source, "/dev/sdb1");
  EXPECT_EQ(find_mount(MOUNTINFO, "/media/u/STICK2/x")->mount_point, "/");
  auto disk = find_mount(MOUNTINFO, "/media/u/My Disk/photos");
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->mount_point, "/media/u/My Disk");
  EXPECT_EQ(disk->major, 8u);
  EXPECT_EQ(disk->minor, 33u);
  // A later mount on the same point hides the earlier one.
  EXPECT_EQ(find_mount(MOUNTINFO, "/mnt/nas/x")->fs_type, "ext4");
  EXPECT_FALSE(find_mount("", "/x"));
}

TEST(Drives, ClassifiesFileSystemsAndRemovableDisks) {
  TempDir sys("orvane-sys");
  // sysfs as the kernel lays it out: /sys/dev/block/M:m links to the partition inside its disk.
  auto disk_b = sys / "devices/pci0/usb1/block/sdb";
  write_bytes(disk_b / "removable", "1\n");
  write_bytes(disk_b / "sdb1" / "partition", "1\n");
  auto disk_c = sys / "devices/pci0/ata1/block/sdc";
  write_bytes(disk_c / "removable", "0\n");
  write_bytes(disk_c / "sdc1" / "partition", "1\n");
  auto card = sys / "devices/mmc0/block/mmcblk0";
  write_bytes(card / "removable", "0\n");
  write_bytes(card / "device" / "type", "SD\n");
  write_bytes(card / "mmcblk0p1" / "partition", "1\n");
  stdfs::create_directories(sys / "dev/block");
  stdfs::create_directory_symlink(disk_b / "sdb1", sys / "dev/block/8:17");
  stdfs::create_directory_symlink(disk_c / "sdc1", sys / "dev/block/8:33");
  stdfs::create_directory_symlink(card / "mmcblk0p1", sys / "dev/block/179:1");

  struct Case {
    std::string fs_type, source;
    unsigned major, minor;
    DriveKind kind;
  };
  const std::vector<Case> cases = {
      {"vfat", "/dev/sdb1", 8, 17, DriveKind::Removable},
      {"ext4", "/dev/sdc1", 8, 33, DriveKind::Fixed},
      {"exfat", "/dev/mmcblk0p1", 179, 1, DriveKind::Removable},
      {"ext4", "/dev/vda", 254, 0, DriveKind::Fixed},
      {"btrfs", "/dev/nvme0n1p2", 0, 40, DriveKind::Fixed},
      {"overlay", "overlay", 0, 41, DriveKind::Fixed},
      {"nfs4", "nas:/export", 0, 50, DriveKind::Network},
      {"cifs", "//nas/share", 0, 51, DriveKind::Network},
      {"fuse.sshfs", "u@h:/", 0, 52, DriveKind::Network},
      {"fuse.rclone", "gdrive:", 0, 53, DriveKind::Network},
      {"fuseblk", "/dev/sdd1", 8, 49, DriveKind::Other},
      {"fuse.gvfsd-fuse", "gvfsd", 0, 54, DriveKind::Other},
      {"iso9660", "/dev/sr0", 11, 0, DriveKind::Optical},
      {"udf", "/dev/sr0", 11, 0, DriveKind::Optical},
      {"tmpfs", "tmpfs", 0, 55, DriveKind::RamDisk},
      {"ramfs", "ramfs", 0, 56, DriveKind::RamDisk},
      {"squashfs", "/dev/loop0", 7, 0, DriveKind::Other},
      {"proc", "proc", 0, 21, DriveKind::Other},
  };
  for (const auto& c : cases) {
    MountEntry m{"/m", c.fs_type, c.source, c.major, c.minor};
    EXPECT_EQ(classify_mount(m, sys.path()), c.kind) << c.fs_type << " " << c.source;
  }
}

TEST(Drives, DescriptionsOfDrivesWithoutATrash) {
  EXPECT_EQ(drive_description(DriveKind::Removable),
            "a removable drive (USB stick or memory card)");
  EXPECT_EQ(drive_description(DriveKind::Network), "a network drive");
  EXPECT_EQ(drive_description(DriveKind::Optical), "a CD or DVD");
  EXPECT_EQ(drive_description(DriveKind::RamDisk), "a RAM disk");
  EXPECT_EQ(drive_description(DriveKind::Other), "a drive without a Recycle Bin");
}

TEST(Drives, TheProcessFileSystemIsNoDisk) {
  EXPECT_EQ(drive_kind("/proc/self"), DriveKind::Other);
}

}  // namespace
}  // namespace orvane::platform
#endif
