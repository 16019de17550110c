/*
 * Tests the process queries together with error texts, memory-map listings, the procfs prefix and
 * some platform helpers. Checks that depend on call counters or change a flag run in a child
 * process, because counts can't be reset and would leak into other tests. There a sink collects
 * the log messages, and the number and order of its texts show which calls logged. The remaining
 * tests run in the test process and compare results with the system's own answers or with fixed
 * texts.
 */
#include "base/sysinfo.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "absl/base/internal/scoped_set_env.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "port/sysinfo.h"
#include "port/testing/test_locale.h"
#include "base/errno_text.h"
#include "base/logging.h"
#include "base/testing/expect_in_child.h"
#include "base/proc_maps.h"
#include "base/user_name.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::base_testing::ExpectInChild;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keeps each message as "file|text", so the checks pin the reporting source file as well as the
// wording. It takes no lock and suits only checks that log from one thread.
class TextSink : public LogSink {
 public:
  void Send(const LogMessageData& data) override {
    texts.push_back(std::string(data.base_filename) + "|" + std::string(data.text));
  }
  std::vector<std::string> texts;
};

// The call counters live for the process: each check runs in a fresh forked
// child whose parent never called the queries.
TEST(SysinfoTest, UnsupportedQueriesLogTheirFirstThreeCalls) {
  ExpectInChild([] {
    TextSink sink;
    AddLogSink(&sink);
    // Four calls for three messages: the fourth still returns -1 but must stay silent.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(FreeMem(), -1);
    EXPECT_THAT(sink.texts, ElementsAre("sysinfo.cc|FreeMem(): OS not supported",
                                        "sysinfo.cc|FreeMem(): OS not supported",
                                        "sysinfo.cc|FreeMem(): OS not supported"));
    // Clears the collected texts only; the call counters go on counting.
    sink.texts.clear();
    std::vector<int32_t> pids;
    EXPECT_FALSE(ProcessList(&pids));
    EXPECT_EQ(NumOpenFDs(), -1);
    EXPECT_EQ(Nice(), -2147483647);
    EXPECT_EQ(VirtualProcessSize(), 0);
    EXPECT_EQ(GetProcessThreadCount(), -1);
    // Both overloads use one counter, so these are its first and second calls and both still log.
    EXPECT_EQ(SystemLoadAverageForTimeRange(60), 0.0);
    EXPECT_EQ(SystemLoadAverageForTimeRange(absl::Minutes(1)), 0.0);
    EXPECT_EQ(ProcessExePath(), "");
    EXPECT_THAT(sink.texts,
                ElementsAre("sysinfo.cc|ProcessList: OS not supported",
                            "sysinfo.cc|NumOpenFDs: OS not supported",
                            "sysinfo.cc|Nice(): OS not supported",
                            "sysinfo.cc|VirtualProcessSize(): OS not supported",
                            "sysinfo.cc|GetProcessThreadCount(): OS not supported",
                            "sysinfo.cc|SystemLoadAverageForTimeRange(): OS not supported",
                            "sysinfo.cc|SystemLoadAverageForTimeRange(): OS not supported",
                            "sysinfo.cc|ProcessExePath(): OS not supported"));
    // The sink lives on this stack frame and has to be unregistered before the frame ends.
    RemoveLogSink(&sink);
  });
}

TEST(SysinfoTest, CachedQueriesShareCountersAndRefreshEvery300Seconds) {
  ExpectInChild([] {
    TextSink sink;
    AddLogSink(&sink);
    EXPECT_EQ(MemoryUsage(), -1);
    EXPECT_EQ(CachedMemoryUsage(), -1);
    EXPECT_EQ(CachedMemoryUsage(), -1);
    // One message comes from the direct call and one from the first cached call. The counter
    // stands at 2, so a second refresh would still have logged; its absence shows that the cache
    // held.
    EXPECT_EQ(sink.texts.size(), 2u);
    EXPECT_EQ(CachedVirtualProcessSize(), 0);
    EXPECT_EQ(CachedVirtualProcessSize(), 0);
    // The other figure has its own counter and period: its first call adds one message, its second
    // none.
    EXPECT_EQ(sink.texts.size(), 3u);
    RemoveLogSink(&sink);
  });
}

TEST(SysinfoTest, MemoryStatsBeforeTheLimitAreZero) {
  ExpectInChild([] {
    MemoryStats stats;
    stats.total = 5;
    // The largest int32 as the limit keeps the clock before it until January 2038.
    EXPECT_TRUE(GetMemoryStats(&stats, 2147483647));
    EXPECT_EQ(stats.total, 0);
    stats.free = 9;
    // A limit of 0 has long passed, so the query fails and the 9 set above must survive.
    EXPECT_FALSE(GetMemoryStats(&stats, 0));
    EXPECT_EQ(stats.free, 9);
  });
}

TEST(SysinfoTest, TimeQueriesReportEveryCall) {
  ::testing::internal::CaptureStderr();
  // Raw log messages go to stderr, hence the capture instead of a sink. Six calls must give six
  // lines; asking twice for the throttle time shows that repeats are not suppressed.
  EXPECT_EQ(ProcessCpuUserTime(), absl::ZeroDuration());
  EXPECT_EQ(ProcessCpuSystemTime(), absl::ZeroDuration());
  EXPECT_EQ(ThreadCpuUserTime(), absl::ZeroDuration());
  EXPECT_EQ(ThreadCpuSystemTime(), absl::ZeroDuration());
  EXPECT_EQ(LastCpuThrottleTime(), absl::InfinitePast());
  EXPECT_EQ(LastCpuThrottleTime(), absl::InfinitePast());
  const std::string err = ::testing::internal::GetCapturedStderr();
  // SkipEmpty drops the empty piece after the last newline, which would otherwise count as a
  // seventh line.
  std::vector<std::string> lines = absl::StrSplit(err, '\n', absl::SkipEmpty());
  EXPECT_EQ(lines.size(), 6u);
  for (const std::string& line : lines) {
    // "RAW:" is the raw log's own mark, and the leading E checked next is the ERROR severity.
    EXPECT_TRUE(absl::EndsWith(line, "] RAW: OS not supported")) << line;
    EXPECT_TRUE(absl::StartsWith(line, "E")) << line;
  }
  EXPECT_EQ(NominalCpuMegahertz(), -1.0);
  EXPECT_EQ(ReservedMemoryBytes(), 0);
}

TEST(SysinfoTest, ProcessQueries) {
  std::string directory;
  // Stops the test on failure, since the first character is read below.
  ASSERT_TRUE(CurrentDirectory(&directory));
  EXPECT_FALSE(directory.empty());
  EXPECT_EQ(directory[0], '/');

  const int32_t self = orbin::port::CurrentProcessId();
  ProcessEntry entry;
  ASSERT_TRUE(FindProcessEntry(self, &entry));
  EXPECT_EQ(entry.process_id, self);
  EXPECT_GT(entry.parent_process_id, 0);
  // The two shortcuts must agree with the full entry for a process that exists, and give 0 and ""
  // for -5, which is no process id.
  EXPECT_EQ(ParentProcessId(self), entry.parent_process_id);
  EXPECT_EQ(ProcessExeName(self), entry.executable_name);
  EXPECT_FALSE(entry.executable_name.empty());
  EXPECT_FALSE(FindProcessEntry(-5, &entry));
  EXPECT_EQ(ParentProcessId(-5), 0);
  EXPECT_EQ(ProcessExeName(-5), "");

  EXPECT_LE(ProcessStartTime(), absl::Now());
  EXPECT_GE(MillisecondsSinceProcessStart(), 0);
  EXPECT_FALSE(UserName().empty());
}

TEST(ErrnoTextTest, TableAndComputedTextsKeepErrno) {
  // An arbitrary value that has to survive all the calls below. 5000 and -1 are numbers without a
  // system text, so their message is composed from the number.
  errno = 77;
  EXPECT_EQ(ErrnoText(2), std::strerror(2));
  EXPECT_EQ(ErrnoText(0), std::strerror(0));
  EXPECT_EQ(ErrnoText(5000), "Unknown error 5000");
  EXPECT_EQ(ErrnoText(-1), "Unknown error -1");
  EXPECT_EQ(errno, 77);
}

// A host may switch the process to the user's language; error texts stay the
// C locale's, for table and computed numbers alike.
class ErrnoTextInHostLocaleTest : public orbin::port::HostLocaleTest {};

TEST_F(ErrnoTextInHostLocaleTest, TextsAreTheCLocales) {
  // Guards the test's meaning: if the locale left error texts in English, the checks below would
  // pass without showing anything.
  ASSERT_STRNE(std::strerror(ENOENT), "No such file or directory")
      << "the test locale must translate error texts (libc-l10n holds them)";
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrnoText(0), "Success");
  EXPECT_EQ(ErrnoText(5000), "Unknown error 5000");
  EXPECT_EQ(ErrnoText(-1), "Unknown error -1");
}

TEST(ProcMapsTest, FormatsListingLines) {
  struct Case {
    const char* flags;
    const char* expected;
  };
  // Flags shorter than four characters are filled up, with '-' for the first three places and 'p'
  // for the fourth, so "rw" becomes "rw-p". An 's' in the fourth place prints as '-'. Null reads
  // like the empty text.
  const Case cases[] = {
      {"rw", "00001000-00002000 rw-p 00000010 01:02 77          /lib/x.so\n"},
      {"r-xs", "00001000-00002000 r-x- 00000010 01:02 77          /lib/x.so\n"},
      {"rwxp", "00001000-00002000 rwxp 00000010 01:02 77          /lib/x.so\n"},
      {nullptr, "00001000-00002000 ---p 00000010 01:02 77          /lib/x.so\n"},
      {"", "00001000-00002000 ---p 00000010 01:02 77          /lib/x.so\n"},
  };
  for (const Case& c : cases) {
    char buffer[200];
    // The device 0x0102 prints as 01:02, high byte first, and the inode is left-aligned in 11
    // columns. The returned length leaves out the terminator.
    const int length =
        FormatMapsLine(buffer, sizeof(buffer), 0x1000, 0x2000, c.flags, 0x10, 77, "/lib/x.so",
                       0x0102);
    EXPECT_EQ(std::string(buffer, length), c.expected) << (c.flags ? c.flags : "null");
  }
  char buffer[200];
  // Eight digits are a minimum width: these addresses print all twelve of theirs.
  EXPECT_EQ(FormatMapsLine(buffer, 200, 0x7f0000001000, 0x7f0000002000, "r", 0, 0, "a", 0),
            static_cast<int>(std::strlen("7f0000001000-7f0000002000 r--p 00000000 00:00 0          "
                                         " a\n")));
  // A line that does not fit in the 20 bytes gives 0, not a shortened length.
  EXPECT_EQ(FormatMapsLine(buffer, 20, 0x1000, 0x2000, "r", 0, 0, "a", 0), 0);
}

TEST(ProcMapsTest, WalksLoadedModules) {
  ModuleMapIterator iterator(orbin::port::CurrentProcessId());
  ASSERT_TRUE(iterator.Valid());
  int modules = 0;
  bool saw_libc = false;
  // The outputs expected to be 0 start at 9, so the checks in the loop prove that the iterator
  // wrote them.
  uint64_t start = 0, end = 0, offset = 9, dev = 9;
  int64_t inode = 9;
  const char* flags = nullptr;
  const char* filename = nullptr;
  while (iterator.NextModuleWithDevice(&start, &end, &flags, &offset, &inode, &filename, &dev)) {
    ++modules;
    EXPECT_STREQ(flags, "r-xp");
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(inode, 0);
    EXPECT_EQ(dev, 0u);
    EXPECT_LT(start, end);
    // Every module is a file: the vDSO is left out.
    EXPECT_TRUE(orbin::port::PathExists(filename)) << filename;
    if (absl::StrContains(filename, "libc.so")) saw_libc = true;
  }
  EXPECT_GT(modules, 2);
  EXPECT_TRUE(saw_libc);
  // A finished iterator keeps returning false, and null is accepted for outputs the caller doesn't
  // want.
  EXPECT_FALSE(iterator.NextModule(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));

  char buffer[ModuleMapIterator::kBufferSize];
  ModuleMapIterator borrowed(0, buffer);
  ASSERT_TRUE(borrowed.NextModule(nullptr, nullptr, nullptr, nullptr, nullptr, &filename));
  // With a borrowed buffer the file name points into that buffer, so the buffer must outlive every
  // use of the name.
  EXPECT_EQ(filename, buffer);
}

TEST(ProcMapsTest, ProcfsPrefixCopyFollowsTheFlag) {
  ExpectInChild([] {
    // Reads the prefix after each change, there and back, so a copy that missed an update would
    // show. The child keeps the flag change away from other tests.
    absl::SetFlag(&FLAGS_procfs_prefix, "");
    EXPECT_EQ(ProcfsPrefix(), "");
    absl::SetFlag(&FLAGS_procfs_prefix, "/chroot");
    EXPECT_EQ(ProcfsPrefix(), "/chroot");
    absl::SetFlag(&FLAGS_procfs_prefix, "");
    EXPECT_EQ(ProcfsPrefix(), "");
  });
}

TEST(LogPlatformTest, TempDirectoriesPhysicalMemoryAndZoneInfo) {
  {
    // Each block restores TMPDIR at its end. A directory that doesn't exist must be left out,
    // while /tmp stays listed.
    absl::base_internal::ScopedSetEnv env("TMPDIR", "/nonexistent-dir-for-test");
    EXPECT_THAT(GetExistingTempDirectories(), ::testing::Contains("/tmp/"));
    EXPECT_THAT(GetExistingTempDirectories(),
                ::testing::Not(::testing::Contains("/nonexistent-dir-for-test/")));
  }
  {
    absl::base_internal::ScopedSetEnv env("TMPDIR", "/");
    // Results end in one slash: "/" must not become "//", and TMPDIR comes first.
    EXPECT_EQ(GetExistingTempDirectories().front(), "/");
  }
  // 2^26 bytes are 64 MiB, low enough for real machines yet high enough to catch wrong units: 8
  // GiB counted in KiB would be 8388608, below the bound.
  EXPECT_GT(TotalPhysicalMemory(), uint64_t{1} << 26);
  EXPECT_EQ(TotalPhysicalMemory(), TotalPhysicalMemory());

  // Must hold before entry 0 is read.
  ASSERT_EQ(EmbeddedZoneInfoCount(), 1);
  const EmbeddedZoneInfoEntry& zone = EmbeddedZoneInfo()[0];
  EXPECT_STREQ(zone.name, "America/Los_Angeles");
  // Built with an explicit size because the binary data contains zero bytes. Checking the header
  // and the closing time zone rule covers both ends, so a cut-off table would fail.
  const std::string data(zone.data, zone.size);
  EXPECT_EQ(data.substr(0, 5), "TZif2");
  EXPECT_TRUE(absl::EndsWith(data, "\nPST8PDT,M3.2.0,M11.1.0\n"));
}

}  // namespace
