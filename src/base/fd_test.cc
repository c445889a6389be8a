#include "src/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace stelvar::base {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe's two ends, owned by the test.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  int read = -1;
  int write = -1;
};

TEST(Fd, ClosesWhatItHoldsExactlyOnce) {
  Pipe p;
  {
    Fd r(p.read);
    Fd w(p.write);
    EXPECT_TRUE(r.valid());
    Fd moved(std::move(w));
    EXPECT_FALSE(w.valid());
    EXPECT_EQ(moved.get(), p.write);
    r.reset();
    EXPECT_FALSE(IsOpen(p.read));
    EXPECT_TRUE(IsOpen(p.write));
  }
  EXPECT_FALSE(IsOpen(p.write));
  EXPECT_FALSE(Fd().valid());
}

TEST(Fd, ReleaseHandsTheDescriptorOver) {
  Pipe p;
  Fd w(p.write);
  {
    Fd r(p.read);
    EXPECT_EQ(r.release(), p.read);
    EXPECT_FALSE(r.valid());
  }
  EXPECT_TRUE(IsOpen(p.read));
  Fd other(p.read);
  other = std::move(w);  // closes the read end it held
  EXPECT_FALSE(IsOpen(p.read));
  EXPECT_EQ(other.get(), p.write);
}

}  // namespace
}  // namespace stelvar::base
