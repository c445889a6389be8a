#include "src/base/locked_secret.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "src/base/testing/smaps.h"

namespace stelvar::base {
namespace {

// "VmLck:" of /proc/self/status, in kB.
long LockedKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmLck:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

using testing::HasVmFlag;
using testing::VmFlagsAt;

TEST(LockedSecret, HoldsItsBytesInALockedMappingLeftOutOfCoreDumps) {
  const long before = LockedKb();
  LockedSecret::Made m = LockedSecret::CopyOf("pa55word");
  ASSERT_FALSE(m.err) << m.err.text();
  EXPECT_EQ(m.secret.view(), "pa55word");
  ASSERT_TRUE(m.secret.locked());
  if (stelvar::base::testing::kMlockTakesEffect) {
    EXPECT_GT(LockedKb(), before);
  }

  const std::string flags = VmFlagsAt(m.secret.data());
  ASSERT_FALSE(flags.empty()) << "no mapping holds the secret";
  EXPECT_TRUE(HasVmFlag(flags, "dd")) << flags;  // MADV_DONTDUMP
  EXPECT_EQ(HasVmFlag(flags, "lo"), stelvar::base::testing::kMlockTakesEffect) << flags;  // mlock
  EXPECT_TRUE(HasVmFlag(flags, "dc")) << flags;  // MADV_DONTFORK

  m.secret = LockedSecret();
  EXPECT_EQ(LockedKb(), before);
}

TEST(LockedSecret, MovingHandsTheMappingOverAndLeavesTheSourceEmpty) {
  LockedSecret::Made m = LockedSecret::CopyOf("key bytes");
  ASSERT_FALSE(m.err);
  const char* where = m.secret.data();
  LockedSecret moved(std::move(m.secret));
  EXPECT_TRUE(m.secret.empty());
  EXPECT_EQ(m.secret.data(), nullptr);
  EXPECT_EQ(moved.data(), where);
  EXPECT_EQ(moved.view(), "key bytes");

  LockedSecret assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(assigned.view(), "key bytes");
}

TEST(LockedSecret, TruncateWipesTheBytesItDrops) {
  LockedSecret::Made m = LockedSecret::Allocate(8);
  ASSERT_FALSE(m.err);
  EXPECT_EQ(m.secret.view(), std::string(8, '\0'));
  std::string("abcdefgh").copy(m.secret.data(), 8);
  m.secret.Truncate(3);
  EXPECT_EQ(m.secret.view(), "abc");
  // The dropped bytes are still mapped (the page stays); they must hold nothing.
  EXPECT_EQ(std::string(m.secret.data() + 3, 5), std::string(5, '\0'));
  m.secret.Truncate(10);
  EXPECT_EQ(m.secret.size(), 3u);
}

TEST(LockedSecret, AnEmptySecretMapsNothing) {
  LockedSecret::Made m = LockedSecret::CopyOf("");
  ASSERT_FALSE(m.err);
  EXPECT_TRUE(m.secret.empty());
  EXPECT_EQ(m.secret.data(), nullptr);
}

// Takes CAP_IPC_LOCK out of the effective set (it stays permitted) and lowers the soft
// RLIMIT_MEMLOCK to 0, so that mlock fails as it does for an ordinary service account; both put
// back when the guard goes.
class NoLockedMemory {
 public:
  NoLockedMemory() {
    EXPECT_EQ(::getrlimit(RLIMIT_MEMLOCK, &limit_), 0);
    rlimit none = limit_;
    none.rlim_cur = 0;
    EXPECT_EQ(::setrlimit(RLIMIT_MEMLOCK, &none), 0);
    EXPECT_EQ(::syscall(SYS_capget, &header_, caps_), 0);
    __user_cap_data_struct lowered[2] = {caps_[0], caps_[1]};
    lowered[CAP_TO_INDEX(CAP_IPC_LOCK)].effective &= ~CAP_TO_MASK(CAP_IPC_LOCK);
    EXPECT_EQ(::syscall(SYS_capset, &header_, lowered), 0);
  }
  ~NoLockedMemory() {
    EXPECT_EQ(::syscall(SYS_capset, &header_, caps_), 0);
    EXPECT_EQ(::setrlimit(RLIMIT_MEMLOCK, &limit_), 0);
  }
  NoLockedMemory(const NoLockedMemory&) = delete;
  NoLockedMemory& operator=(const NoLockedMemory&) = delete;

 private:
  rlimit limit_{};
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps_[2]{};
};

// With no room for locked memory the secret is still made, unlocked but out of core dumps, and
// the warning is claimed once for the whole process.
TEST(LockedSecret, AnMlockRefusalStillGivesTheSecretAndOneWarning) {
  if (!stelvar::base::testing::kMlockTakesEffect)
    GTEST_SKIP() << "mlock() cannot fail under a sanitizer";
  LockedSecret::Made m;
  {
    NoLockedMemory guard;
    m = LockedSecret::CopyOf("pa55word");
  }
  ASSERT_FALSE(m.err);
  EXPECT_EQ(m.secret.view(), "pa55word");
  EXPECT_FALSE(m.secret.locked());
  const std::string flags = VmFlagsAt(m.secret.data());
  EXPECT_TRUE(HasVmFlag(flags, "dd")) << flags;
  EXPECT_FALSE(HasVmFlag(flags, "lo")) << flags;
  EXPECT_TRUE(LockedSecret::ClaimUnlockedWarning());
  EXPECT_FALSE(LockedSecret::ClaimUnlockedWarning());
}

TEST(MakeUndumpable, ClearsTheDumpableFlag) {
  ASSERT_EQ(::prctl(PR_GET_DUMPABLE), 1);
  EXPECT_FALSE(MakeUndumpable());
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 0);
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);  // back for the tests after this one
}

}  // namespace
}  // namespace stelvar::base
