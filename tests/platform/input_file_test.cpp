#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "platform/files.h"
#include "support/temp_dir.h"

#ifndef _WIN32
namespace orvane::platform {
namespace {

namespace stdfs = std::filesystem;

std::string read_all(InputFile& f) {
  std::string out;
  char buf[7];
  std::error_code ec;
  while (size_t n = f.read(buf, sizeof buf, ec)) out.append(buf, n);
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

// What a walk listed as a file is opened as that file only: a link in its place (to a file or a
// folder, or one that leads nowhere), a folder, a pipe or nothing at all is refused, and a pipe
// never makes the open wait.
TEST(InputFile, OpensOnlyARegularFileNeverThroughALink) {
  testing::TempDir dir("orvane-input-file");
  const std::string content = "the bytes of a photo";
  write_file_atomic(dir / "photo.jpg", content);
  stdfs::create_directories(dir / "elsewhere");
  write_file_atomic(dir / "elsewhere" / "secret.txt", "secret");
  stdfs::create_symlink(dir / "elsewhere" / "secret.txt", dir / "link.jpg");
  stdfs::create_directory_symlink(dir / "elsewhere", dir / "folder-link.jpg");
  stdfs::create_symlink(dir / "missing", dir / "dangling.jpg");
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);

  std::error_code ec;
  auto photo = InputFile::open_no_follow(dir / "photo.jpg", ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(photo.is_open());
  EXPECT_EQ(photo.size(), content.size());
  EXPECT_EQ(read_all(photo), content);

  struct Case {
    const char* name;
    std::errc refused;
  };
  for (const auto& c : {Case{"link.jpg", std::errc::too_many_symbolic_link_levels},
                        Case{"folder-link.jpg", std::errc::too_many_symbolic_link_levels},
                        Case{"dangling.jpg", std::errc::too_many_symbolic_link_levels},
                        Case{"pipe.jpg", std::errc::invalid_argument},
                        Case{"elsewhere", std::errc::invalid_argument},
                        Case{"nothing.jpg", std::errc::no_such_file_or_directory}}) {
    auto f = InputFile::open_no_follow(dir / c.name, ec);
    EXPECT_EQ(ec, std::make_error_code(c.refused)) << c.name << ": " << ec.message();
    EXPECT_FALSE(f.is_open()) << c.name;
  }

  // Moved, the open file goes with its new owner.
  auto again = InputFile::open_no_follow(dir / "photo.jpg", ec);
  InputFile moved = std::move(again);
  EXPECT_FALSE(again.is_open());
  EXPECT_EQ(read_all(moved), content);
}

}  // namespace
}  // namespace orvane::platform
#endif
