#include "support/lock_holder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace orvane::testing {

LockHolder::LockHolder(const std::filesystem::path& file) {
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::string name = file.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only calls that are safe after fork in a threaded program.
    ::close(ready[0]);
    ::close(hold[1]);
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT, 0600);
    char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(2);
    char c;
    while (::read(hold[0], &c, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  release_fd_ = hold[1];
  char ok = '0';
  if (pid_ < 0 || ::read(ready[0], &ok, 1) != 1 || ok != '1')
    ADD_FAILURE() << "the second program could not take " << name;
  ::close(ready[0]);
}

void LockHolder::release() {
  if (release_fd_ >= 0) ::close(release_fd_);
  release_fd_ = -1;
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

LockHolder::~LockHolder() {
  release();
}

}  // namespace orvane::testing
