/*
 * Checks that `Fd` closes its descriptor exactly when ownership ends, and that `WriteAll` survives
 * short writes. Real pipes are used, and the raw numbers kept in `Pipe` let a test ask the kernel
 * whether an end is still open after its owner has gone.
 */
#include "src/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace stelvar::base {
namespace {

// Reading the descriptor flags changes nothing and fails with EBADF once the number is closed.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe's two ends, owned by the test.
struct Pipe {
  // `Pipe` itself closes nothing; each test hands both ends to `Fd` objects.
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
  // The inner `Fd` was destroyed after its release, so the descriptor must have survived that
  // destructor.
  EXPECT_TRUE(IsOpen(p.read));
  Fd other(p.read);
  other = std::move(w);  // closes the read end it held
  EXPECT_FALSE(IsOpen(p.read));
  EXPECT_EQ(other.get(), p.write);
}

TEST(WriteAll, WritesEverythingOrNamesTheFailure) {
  // More than a pipe holds: the writes come back short while the reader drains the pipe.
  std::string text;
  // The numbers take 238,890 digits and 50,000 commas, 288,890 bytes in all, against a default
  // Linux pipe capacity of 65,536.
  for (int i = 0; i < 50000; ++i) text += std::to_string(i) + ",";
  Pipe p;
  Fd r(p.read);
  Fd w(p.write);
  std::string got;
  std::jthread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(r.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(WriteAll(w.get(), text, "write the pipe").ok());
  EXPECT_TRUE(WriteAll(w.get(), "", "write the pipe").ok());
  // The reader's loop ends only at end of file, which needs the write end closed; joining first
  // would hang.
  w.reset();
  reader.join();
  EXPECT_EQ(got, text);

  const Error err = WriteAll(r.get(), "x", "write the read end");
  EXPECT_EQ(PlatformNumber(err, "errno"), EBADF);
  EXPECT_EQ(err.text(), "write the read end: Bad file descriptor");
}

}  // namespace
}  // namespace stelvar::base
