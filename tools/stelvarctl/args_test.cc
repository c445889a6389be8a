/*
 * Runs ParseArgs over a table of argument lists and compares either the exact usage error or the
 * whole parsed result. A second test covers looking up options afterwards with Find and Missing.
 */
#include "tools/stelvarctl/args.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace stelvar::ctl {
namespace {

TEST(ParseArgs, TakesWhatTheRulesAllowAndNamesTheFirstArgumentThatDoesNot) {
  // minWords stays 0 here, so cases without words pass and only a third word is too many.
  const ArgRules rules{.options = {"--out", "--bits"}, .force = true, .maxWords = 2};
  const ArgRules noForce{.options = {"--out"}, .maxWords = 1};
  const struct {
    const char* name;
    std::vector<std::string> args;
    // A reference, which the "too few words" case binds to a temporary; brace-initialising the
    // aggregate keeps that temporary alive as long as the array.
    const ArgRules& rules;
    std::string problem;
    std::map<std::string, std::string, std::less<>> options = {};
    std::vector<std::string> words = {};
    bool force = false;
  } cases[] = {
      {"options, words and --force in any order",
       {"w1", "--out", "f", "--force", "--bits", "2048", "w2"},
       rules,
       "",
       {{"--bits", "2048"}, {"--out", "f"}},
       {"w1", "w2"},
       true},
      {"a value is taken whatever it looks like",
       {"--out", "--force"},
       rules,
       "",
       {{"--out", "--force"}}},
      {"a single dash starts a word", {"-1", "-h"}, rules, "", {}, {"-1", "-h"}},
      {"--force twice",
       {"--force", "--force"},
       rules,
       "unknown, repeated or incomplete option --force"},
      {"--force where it is not taken",
       {"--force"},
       noForce,
       "unknown, repeated or incomplete option --force"},
      {"an option twice",
       {"--out", "a", "--out", "b"},
       rules,
       "unknown, repeated or incomplete option --out"},
      {"an option without its value",
       {"--out"},
       rules,
       "unknown, repeated or incomplete option --out"},
      {"an unknown option, escaped",
       {"--b\x1bits", "1"},
       rules,
       "unknown, repeated or incomplete option --b\\x1bits"},
      {"too many words", {"a", "b", "c"}, rules, "wrong number of arguments"},
      {"too few words", {}, ArgRules{.minWords = 1, .maxWords = 1}, "wrong number of arguments"},
      {"an option's refusal before the count of words",
       {"a", "b", "c", "--nosuch"},
       rules,
       "unknown, repeated or incomplete option --nosuch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Args a = ParseArgs(c.args, c.rules);
    EXPECT_EQ(a.problem, c.problem);
    // A refused parse still holds what came before the problem: "--out a --out b" leaves --out set
    // to "a". Those leftovers are not part of what is tested.
    if (!c.problem.empty()) continue;
    EXPECT_EQ(a.options, c.options);
    EXPECT_EQ(a.words, c.words);
    EXPECT_EQ(a.force, c.force);
  }
}

TEST(ParseArgs, MissingNamesTheFirstRequiredOptionNotGiven) {
  const std::vector<std::string> args = {"--b", "1"};
  const Args a = ParseArgs(args, {.options = {"--a", "--b", "--c"}});
  ASSERT_EQ(a.problem, "");
  EXPECT_EQ(a.Missing({"--b"}), "");
  // The order of this list decides, not that of the rules: --b was given, so --c is named although
  // the rules put --a first.
  EXPECT_EQ(a.Missing({"--b", "--c", "--a"}), "--c is required");
  EXPECT_EQ(*a.Find("--b"), "1");
  EXPECT_EQ(a.Find("--a"), nullptr);
}

}  // namespace
}  // namespace stelvar::ctl
