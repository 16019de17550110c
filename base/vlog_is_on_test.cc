/*
 * Checks the glob matcher, the level lookup for a source file name, and the cached level in
 * verbose sites. Most tests set the v and vmodule flags and then query GetVLogLevel or a
 * VLOG_IS_ON site, so they depend on a flag change having taken effect by the time SetFlag
 * returns. That state belongs to the process, which is why the flag tests share a fixture that
 * restores the flags. The last test follows messages on to a log sink.
 */
#include "base/vlog_is_on.h"

#include <atomic>
#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "base/logging.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::ElementsAre;

TEST(GlobMatchTest, StarsAndQuestionMarksMatchAnyCharacters) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // Many stars against a long text must not take exponential time.
  const std::string many_a(60, 'a');
  // A star in the text is an ordinary character: "*x" matches "*yx", while "a*" fails on "*" for
  // want of an a.
  const Case cases[] = {
      {"a*", "a", true},       {"*b", "b", true},         {"a?", "a", false},
      {"**", "", true},        {"", "x", false},          {"", "", true},
      {"f*", "foo", true},     {"f?o", "foo", true},      {"d*/x", "dir/sub/x", true},
      {"*", "a/b\\c", true},   {"a*c*e", "abcde", true},  {"a*c*e", "abcdf", false},
      {"foo", "foobar", false}, {"?", "", false},       {"*x", "*yx", true},
      {"a*", "*", false},      {"*a*b*c*d*e*f*g*h*i*j*k*l*m*n*o*p", many_a.c_str(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

class VLogLevelTest : public ::testing::Test {
 protected:
  ~VLogLevelTest() override {
    // The saver restores the flags; their hooks rebuild the table.
  }
  absl::FlagSaver flag_saver_;
};

TEST_F(VLogLevelTest, ModulePatternsMatchBaseNamesOrPaths) {
  absl::SetFlag(&FLAGS_v, 0);
  absl::SetFlag(&FLAGS_vmodule, "foo=2,dir/*=3");
  struct Case {
    const char* file;
    int32_t level;
  };
  // dir/foo.cc fits both pairs and takes 2 from the first. dir/sub/x.cc gets 3 because a star also
  // crosses slashes. A backslash ends a directory name too, so the base name of a\b\foo.cc is foo.
  const Case cases[] = {
      {"foo.cc", 2},      {"foo.h", 2},        {"foo-inl.h", 2}, {"dir/foo.cc", 2},
      {"foobar.cc", 0},   {"dir/sub/x.cc", 3}, {"other/x.cc", 0}, {"a\\b\\foo.cc", 2},
      {"dir/x-inl.h", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(GetVLogLevel(c.file), c.level) << c.file;
  absl::SetFlag(&FLAGS_vmodule, "x=3");
  EXPECT_EQ(GetVLogLevel("dir/sub/x.cc"), 3);
}

TEST_F(VLogLevelTest, FirstMatchingPairWinsAndBadPairsAreSkipped) {
  absl::SetFlag(&FLAGS_v, 1);
  absl::SetFlag(&FLAGS_vmodule, "f*=1,foo=3");
  EXPECT_EQ(GetVLogLevel("foo.cc"), 1);
  absl::SetFlag(&FLAGS_vmodule, "a=1,b,c=x,=2");
  EXPECT_EQ(GetVLogLevel("a.cc"), 1);
  EXPECT_EQ(GetVLogLevel("b.cc"), 1);  // the global level
  EXPECT_EQ(GetVLogLevel("c.cc"), 1);
  // Blanks around the number are accepted. The value -32768 is kUseGlobalVLogLevel, so h.cc
  // follows the global level, here the 5 set after the table.
  absl::SetFlag(&FLAGS_vmodule, "g= 4 ,h=-32768");
  absl::SetFlag(&FLAGS_v, 5);
  EXPECT_EQ(GetVLogLevel("g.cc"), 4);
  EXPECT_EQ(GetVLogLevel("h.cc"), 5);
}

TEST_F(VLogLevelTest, SetVLogLevelReplacesEntriesItMatches) {
  absl::SetFlag(&FLAGS_v, 0);
  absl::SetFlag(&FLAGS_vmodule, "f*=1");
  // The result is the level before the call, 1 from f*. With that entry gone, fig.cc falls back to
  // the global 0.
  EXPECT_EQ(SetVLogLevel("foo", 4), 1);
  EXPECT_EQ(GetVLogLevel("foo.cc"), 4);
  EXPECT_EQ(GetVLogLevel("fig.cc"), 0);  // f* was removed
  EXPECT_EQ(SetVLogLevel("new", 2), 0);
}

TEST_F(VLogLevelTest, SitesFollowEveryChange) {
  absl::SetFlag(&FLAGS_vmodule, "");
  absl::SetFlag(&FLAGS_v, 1);
  // Callbacks stay registered for the process, so the count must outlive
  // the test.
  static std::atomic<int> updates{0};
  const int before = updates.load();
  OnVLogVerbosityUpdate([] { updates.fetch_add(1); });
  // One VLOG_IS_ON in one lambda means one static site serves all these calls, so the later
  // expectations need its cached level to be refreshed.
  auto site_on = [](int n) { return VLOG_IS_ON(n); };
  EXPECT_TRUE(site_on(1));
  EXPECT_FALSE(site_on(2));
  absl::SetFlag(&FLAGS_vmodule, "vlog_is_on_test=2");
  EXPECT_TRUE(site_on(2));
  // The module entry for this file outranks the global level, so the site stays at 2.
  SetGlobalVLogLevel(7);
  EXPECT_TRUE(site_on(2));
  EXPECT_FALSE(site_on(3));
  EXPECT_GE(updates.load() - before, 2);
}

// The system's own sources are named by their path below the source root,
// wherever the checkout lies, so path patterns reach them.
TEST_F(VLogLevelTest, PathPatternsMatchTheSystemsOwnFiles) {
  absl::SetFlag(&FLAGS_v, 0);
  auto site_on = [](int n) { return VLOG_IS_ON(n); };
  for (const char* vmodule : {"base/*=4", "base/vlog_is_on_test=4", "*/vlog_is_on_test=4"}) {
    absl::SetFlag(&FLAGS_vmodule, vmodule);
    EXPECT_TRUE(site_on(4)) << vmodule;
  }
  // This pattern needs a slash before base, which a path starting at base/ lacks, so the global 0
  // applies.
  absl::SetFlag(&FLAGS_vmodule, "*/base/*=4");
  EXPECT_FALSE(site_on(1));
}

class VerboseSink : public LogSink {
 public:
  void Send(const LogMessageData& data) override {
    texts.emplace_back(data.text);
    levels.push_back(data.verbose_level);
  }
  std::vector<std::string> texts;
  std::vector<int> levels;
};

TEST_F(VLogLevelTest, VlogWritesVerboseInfoMessages) {
  absl::SetFlag(&FLAGS_vmodule, "");
  absl::SetFlag(&FLAGS_v, 1);
  VerboseSink sink;
  AddLogSink(&sink);
  ::testing::internal::CaptureStderr();
  VLOG(1) << "one";
  VLOG(2) << "two";
  VLOG_IF(1, false) << "never";
  VLOG_IF(1, true) << "if";
  ::testing::internal::GetCapturedStderr();
  // The sink is a local object, so it has to be unregistered before the test returns.
  RemoveLogSink(&sink);
  EXPECT_THAT(sink.texts, ElementsAre("one", "if"));
  EXPECT_THAT(sink.levels, ElementsAre(1, 1));
}

}  // namespace
