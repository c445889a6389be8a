/*
 * Pins the text of each error kind, the accessors of coded errors and the rule that kinds are told
 * apart by identity. The coded cases run through `New`, while lists of several causes are built
 * directly on `ErrorT`, because `New` takes at most one.
 */
#include "src/base/error.h"

#include <gtest/gtest.h>

namespace stelvar::base {
namespace {

TEST(ErrorT, TextForms) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  // The nested case shows that a coded cause brings its own "code: message" along, and the percent
  // case that a message is kept literally and never used as a format.
  const Case cases[] = {
      {"no cause", New("ErrInitDBFailed", "Failed to get DB details"),
       "ErrInitDBFailed: Failed to get DB details"},
      {"one cause", New("ErrInternalError", "Failed to decrypt veskKey", Text("bad padding")),
       "ErrInternalError: Failed to decrypt veskKey, bad padding"},
      {"nested coded cause",
       New("ErrInternalError", "Failed to decrypt the cred",
           New("ErrInternalError", "Failed to decrypt, ciphertext too short")),
       "ErrInternalError: Failed to decrypt the cred, ErrInternalError: Failed to decrypt, "
       "ciphertext too short"},
      {"empty cause text", New("ErrCreateFailed", "m", Text("")), "ErrCreateFailed: m"},
      {"percent kept", New("ErrInvalidInput", "100%d %s %v"), "ErrInvalidInput: 100%d %s %v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.text(), c.want);
    const auto* coded = c.err.As<ErrorT>();
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->String(), coded->Error());
  }
}

TEST(ErrorT, CausesJoinedWithNothingBetween) {
  ErrorT e("ErrX", "msg", {Text("ab"), Text("cd")});
  EXPECT_EQ(e.Error(), "ErrX: msg, abcd");
  // Two causes that are both empty join to an empty text, so the separator is left out as if there
  // were none.
  ErrorT empties("ErrX", "msg", {Text(""), Text("")});
  EXPECT_EQ(empties.Error(), "ErrX: msg");
}

TEST(ErrorT, Accessors) {
  Error e = New("ErrConfigNotFound", "Failed to get veskKey from Zookeeper/file", Text("why"));
  const auto* coded = e.As<ErrorT>();
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code().String(), "ErrConfigNotFound");
  EXPECT_EQ(coded->Message(), "Failed to get veskKey from Zookeeper/file");
  ASSERT_EQ(coded->origErrs().size(), 1u);
  EXPECT_EQ(coded->origErrs()[0].text(), "why");
  EXPECT_EQ(CodeOf(e), ErrorCodeT("ErrConfigNotFound"));
}

TEST(OtherKinds, TextsAndNumbers) {
  EXPECT_EQ(Const("UnknownEventType").text(), "UnknownEventType");
  EXPECT_EQ(Text("Invalid config parameter").text(), "Invalid config parameter");
  Error p = Platform("mysql", 1045, "Access denied");
  EXPECT_EQ(p.text(), "Access denied");
  EXPECT_EQ(PlatformNumber(p, "mysql"), 1045);
  // The number is given only to a caller naming the right library: 1045 belongs to "mysql", so
  // asking for "kafka" yields 0.
  EXPECT_EQ(PlatformNumber(p, "kafka"), 0);
  EXPECT_EQ(CodeOf(p).String(), "");
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
  // Errno 2 is ENOENT on Linux; the reason keeps the capital letter that strerror gives it.
  EXPECT_EQ(FromErrno(2, "open x").text(), "open x: No such file or directory");
}

constexpr ErrorKind kStopped{"stopped"};
// Same text as `kStopped` but another object, so a text comparison would wrongly match the two.
constexpr ErrorKind kSameText{"stopped"};

TEST(ErrorKind, RecognisedByKindNotByText) {
  const Error e = Of(kStopped);
  EXPECT_EQ(e.text(), "stopped");
  EXPECT_TRUE(Is(e, kStopped));
  EXPECT_FALSE(Is(e, kSameText));
  // A constant error with the same text is no `KindError`, so the cast inside `Is` gives null and
  // the answer is false.
  EXPECT_FALSE(Is(Const("stopped"), kStopped));
  EXPECT_FALSE(Is(Error(), kStopped));
}

}  // namespace
}  // namespace stelvar::base
