/*
 * Exercises `ReadWholeFile` on regular files, a missing path, a directory and a FIFO, and the
 * wiping helpers on their own. The fixture gives each test a fresh temporary directory and removes
 * it afterwards.
 */
#include "src/base/file_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/base/wipe.h"

namespace stelvar::base {
namespace {

namespace fs = std::filesystem;

class FileReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the X characters in place, so `tmpl` must be a writable string and holds
    // the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "base-file-read-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const char* name, const std::string& data) {
    const fs::path p = dir_ / name;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }

  fs::path dir_;
};

TEST_F(FileReadTest, ContentOrTheFailedStep) {
  // As a regular file it reports its size, so the reader starts with 10,001 bytes and needs no
  // growth; the FIFO test covers growing.
  const std::string big(10000, 'k');  // larger than the first buffer of an unsized file
  struct Case {
    const char* name;
    std::string path;
    bool secret;
    std::string data;
    FileStep failedAt;
    int errnum;
    std::string errText;
  };
  // The binary content is built with an explicit length of 3, because its leading zero byte would
  // otherwise end the string at once.
  const Case cases[] = {
      {"small", Write("small", "abc\n"), false, "abc\n", FileStep::kNone, 0, ""},
      {"empty", Write("empty", ""), false, "", FileStep::kNone, 0, ""},
      {"binary, secret", Write("bin", std::string("\0\xff\n", 3)), true, std::string("\0\xff\n", 3),
       FileStep::kNone, 0, ""},
      {"larger than its first buffer", Write("big", big), true, big, FileStep::kNone, 0, ""},
      {"missing", (dir_ / "missing").string(), false, "", FileStep::kOpen, ENOENT,
       "open " + (dir_ / "missing").string() + ": no such file or directory"},
      {"missing, secret", (dir_ / "missing").string(), true, "", FileStep::kOpen, ENOENT,
       "open " + (dir_ / "missing").string() + ": no such file or directory"},
      {"a directory", dir_.string(), true, "", FileStep::kRead, EISDIR,
       "read " + dir_.string() + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileContent got = ReadWholeFile(c.path, c.secret);
    EXPECT_EQ(got.data, c.data);
    EXPECT_EQ(got.failedAt, c.failedAt);
    // An empty `errText` stands for success, where an empty handle prints "<nil>".
    EXPECT_EQ(got.err.text(), c.errText.empty() ? "<nil>" : c.errText);
    EXPECT_EQ(PlatformNumber(got.err, "errno"), c.errnum);
  }
}

TEST_F(FileReadTest, ReadsAFileWithoutASizeToTheEnd) {
  // A FIFO reports no size: the reader grows its buffer by hand, several times for this text.
  const std::string path = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string text;
  // This makes 10,890 digits and 3,000 commas, 13,890 bytes, so the buffer doubles from 4,096 to
  // 8,192 and then 16,384.
  for (int i = 0; i < 3000; ++i) text += std::to_string(i) + ",";
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread.
  // Closing the stream gives the reader its end of file.
  std::jthread writer([&] { std::ofstream(path, std::ios::binary) << text; });
  FileContent got = ReadWholeFile(path, /*secret=*/true);
  ASSERT_TRUE(got.err.ok()) << got.err.text();
  EXPECT_EQ(got.data, text);
}

TEST(Wipe, ZeroesAndEmpties) {
  char bytes[] = "key material";
  // `sizeof` counts the terminating zero too, so the whole array is covered.
  WipeBytes(bytes, sizeof bytes);
  for (const char c : bytes) EXPECT_EQ(c, '\0');

  std::string s(100, 's');
  const std::size_t capacity = s.capacity();
  Wipe(s);
  EXPECT_TRUE(s.empty());
  // An unchanged capacity shows that the string was emptied without giving up its buffer.
  EXPECT_EQ(s.capacity(), capacity);
  std::string none;
  Wipe(none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace stelvar::base
