#include "platform/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/fs.h"
#include "support/duplicates_fixtures.h"
#include "support/temp_dir.h"

#ifndef _WIN32
namespace orvane::platform {
namespace {

namespace stdfs = std::filesystem;
using testing::LocalScratch;
using testing::write_bytes;

std::string info_path_line(const stdfs::path& info) {
  std::string text = read_file(info);
  auto at = text.find("\nPath=");
  if (at == std::string::npos) return {};
  auto end = text.find('\n', at + 1);
  return text.substr(at + 6, end - at - 6);
}

TEST(Trash, EscapesPathsForTrashInfo) {
  EXPECT_EQ(trashinfo_escape("/home/u/a b/IMG (1).jpg"), "/home/u/a%20b/IMG%20%281%29.jpg");
  EXPECT_EQ(trashinfo_escape("/x/\xC3\xA4%#.jpg"), "/x/%C3%A4%25%23.jpg");
  EXPECT_EQ(trashinfo_escape("plain-name_1.~.jpg"), "plain-name_1.~.jpg");
}

TEST(Trash, HomeTrashTakesFilesOfItsOwnDiskWithInfoAndFreeNames) {
  LocalScratch scratch{stdfs::path(ORVANE_BINARY_DIR)};
  EXPECT_EQ(home_trash_dir(), scratch.home().trash());
  auto a = scratch / "one" / "IMG 1.jpg";
  auto b = scratch / "two" / "IMG 1.jpg";
  write_bytes(a, "first");
  write_bytes(b, "second");
  auto results = move_to_trash({a, b});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0]) << *results[0];
  EXPECT_FALSE(results[1]) << *results[1];
  EXPECT_FALSE(stdfs::exists(a));
  EXPECT_FALSE(stdfs::exists(b));
  auto trash = scratch.home().trash();
  EXPECT_EQ(read_file(trash / "files" / "IMG 1.jpg"), "first");
  EXPECT_EQ(read_file(trash / "files" / "IMG 1.2.jpg"), "second");
  EXPECT_EQ(info_path_line(trash / "info" / "IMG 1.jpg.trashinfo"), trashinfo_escape(a.string()));
  EXPECT_EQ(info_path_line(trash / "info" / "IMG 1.2.jpg.trashinfo"), trashinfo_escape(b.string()));
  struct stat st {};
  ASSERT_EQ(::stat(trash.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the trash is private";
}

TEST(Trash, MissingFileFailsAndLeavesNoInfoBehind) {
  LocalScratch scratch{stdfs::path(ORVANE_BINARY_DIR)};
  auto keep = scratch / "keep.jpg";
  write_bytes(keep, "k");
  auto results = move_to_trash({scratch / "missing.jpg", keep});
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(*results[0], std::generic_category().message(ENOENT));
  EXPECT_FALSE(results[1]);
  auto info = scratch.home().trash() / "info";
  EXPECT_FALSE(stdfs::exists(info / "missing.jpg.trashinfo"));
  EXPECT_TRUE(stdfs::exists(info / "keep.jpg.trashinfo"));
}

// The volume trash needs a second file system that the home folder is not on; /dev/shm is one on
// most systems. Whatever the test creates there it removes again.
class VolumeTrash : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat shm {
    }, home{};
    if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0)
      GTEST_SKIP() << "no /dev/shm";
    ASSERT_EQ(::stat(scratch.path().c_str(), &home), 0);
    if (shm.st_dev == home.st_dev) GTEST_SKIP() << "/dev/shm is on the home disk";
    uid = std::to_string(::getuid());
    own = stdfs::path("/dev/shm") / (".Trash-" + uid);
    shared = "/dev/shm/.Trash";
    if (stdfs::exists(stdfs::symlink_status(own)) || stdfs::exists(stdfs::symlink_status(shared)))
      GTEST_SKIP() << "a trash already exists on /dev/shm";
    folder = stdfs::path("/dev/shm") / ("orvane-trash-test-" + random_hex(6));
    stdfs::create_directories(folder);
  }
  void TearDown() override {
    std::error_code ec;
    if (!folder.empty()) stdfs::remove_all(folder, ec);
    if (!own.empty()) stdfs::remove_all(own, ec);
    if (!shared.empty()) stdfs::remove_all(shared, ec);
  }
  LocalScratch scratch{stdfs::path(ORVANE_BINARY_DIR)};
  std::string uid;
  stdfs::path own, shared, folder;
};

TEST_F(VolumeTrash, FileOnAnotherDiskGoesToThatDisksTrash) {
  auto f = folder / "a b.jpg";
  write_bytes(f, "on shm");
  auto results = move_to_trash({f});
  ASSERT_FALSE(results[0]) << *results[0];
  EXPECT_FALSE(stdfs::exists(f));
  EXPECT_EQ(read_file(own / "files" / "a b.jpg"), "on shm");
  // Relative to the top of the volume, so the entry survives a different mount point.
  EXPECT_EQ(info_path_line(own / "info" / "a b.jpg.trashinfo"),
            trashinfo_escape((folder / "a b.jpg").lexically_relative("/dev/shm").string()));
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(stdfs::exists(scratch.home().trash() / "files" / "a b.jpg"));
}

TEST_F(VolumeTrash, StickySharedTrashGetsAFolderPerUser) {
  stdfs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  auto f = folder / "x.jpg";
  write_bytes(f, "shared");
  auto results = move_to_trash({f});
  ASSERT_FALSE(results[0]) << *results[0];
  EXPECT_EQ(read_file(shared / uid / "files" / "x.jpg"), "shared");
  EXPECT_FALSE(stdfs::exists(own));
}

TEST_F(VolumeTrash, PlantedLinkInsteadOfTheTrashFolderIsRefused) {
  auto elsewhere = folder / "elsewhere";
  stdfs::create_directories(elsewhere);
  stdfs::create_directory_symlink(elsewhere, own);
  auto f = folder / "y.jpg";
  write_bytes(f, "stay");
  auto results = move_to_trash({f});
  ASSERT_TRUE(results[0]);
  EXPECT_NE(results[0]->find(".Trash-" + uid), std::string::npos) << *results[0];
  EXPECT_EQ(read_file(f), "stay");
  EXPECT_TRUE(stdfs::is_empty(elsewhere));
}

}  // namespace
}  // namespace orvane::platform
#endif
