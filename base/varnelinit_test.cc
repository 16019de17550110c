/*
 * Drives the initializer registry through its public functions and macros, checking the order in
 * which functions ran and the text logged on the way. Initializer functions append to one shared
 * list, which a test takes and empties before comparing. The fixture turns on verbosity 4 for
 * varnelinit and collects that file's messages through a log sink. Misuse that ends the process is
 * kept in a table of cases, run as death tests.
 */
#include "base/varnelinit.h"

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "base/logging.h"
#include "base/testing/expect_in_child.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test uses its own initializer type, so runs never see another test's
// initializers, and the real "module" initializers are left alone.

std::vector<std::string>* ran = new std::vector<std::string>;
// Guards `*ran`, since the threads test records from more than one thread.
absl::Mutex ran_mu;

void Record(const char* name) {
  absl::MutexLock lock(&ran_mu);
  ran->push_back(name);
}

// Swaps the list out under the lock, so the next call starts from empty. Entries a test does not
// take would turn up in a later test of the same process.
std::vector<std::string> TakeRan() {
  absl::MutexLock lock(&ran_mu);
  std::vector<std::string> taken;
  taken.swap(*ran);
  return taken;
}

// Registered as a log sink for exactly its own lifetime. Each kept message becomes one line, the
// verbosity and then the text, so a message at level 4 starts with "4 " and an ERROR with "-1 ".
class MessageSink : public LogSink {
 public:
  MessageSink() { AddLogSink(this); }
  ~MessageSink() override { RemoveLogSink(this); }
  void Send(const LogMessageData& data) override {
    // Messages of other source files would break the exact line lists the tests compare.
    if (data.base_filename != "varnelinit.cc") return;
    absl::MutexLock lock(&mu_);
    // Elapsed times vary with the machine's load.
    static const std::regex kElapsed(" in [0-9]+ ms$");
    lines_.push_back(std::to_string(data.verbose_level) + " " +
                     std::regex_replace(std::string(data.text), kElapsed, " in N ms"));
  }
  std::vector<std::string> lines() {
    absl::MutexLock lock(&mu_);
    return lines_;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> lines_;
};

class VarnelInitTest : public ::testing::Test {
 protected:
  VarnelInitTest() {
    GetVModuleState();
    // Setting the flag runs its update callback, which rebuilds the pattern table and so makes the
    // level 4 progress lines reach the sink.
    absl::SetFlag(&FLAGS_vmodule, "varnelinit=4");
  }

  // Initialised before the constructor's body changes the flag, so it saves the earlier value.
  // Members are destroyed in reverse, so the sink is removed before the flags are restored.
  absl::FlagSaver flag_saver_;
  MessageSink sink_;
};

TEST_F(VarnelInitTest, RunsInNameOrderAfterDependenciesOnce) {
  // Static because the registry keeps the object's address and offers no way to unregister it. The
  // three are constructed as b, c, a, so the expected order cannot come from registration order.
  static VarnelInitializer b("order", "b", [] { Record("b"); });
  static VarnelInitializer c("order", "c", [] { Record("c"); });
  static VarnelInitializer a("order", "a", [] { Record("a"); });
  // "a" waits for "c", which sorts after it; the name-order loop skips "c" later.
  base::RegisterInitializerDependency("order", "a", &a, {"c", &c});
  // The dependency set refuses the second insert, which logs an ERROR and otherwise changes
  // nothing.
  base::RegisterInitializerDependency("order", "a", &a, {"c", &c});

  base::RunAllInitializersOfType("order");
  // Every initializer has done_ set by now, so this run and the EnsureRun after it call no
  // function. Only EnsureRun leaves a line, as "Requiring" is not logged by a run of the whole
  // type.
  base::RunAllInitializersOfType("order");
  c.EnsureRun();

  EXPECT_THAT(TakeRan(), ElementsAre("c", "a", "b"));
  // a's "Initializing" line comes before c's because Run logs it before walking the dependencies,
  // and a finishes only after c has.
  EXPECT_THAT(
      sink_.lines(),
      ElementsAre("-1 Repeated dependency declaration to run 'c' before 'a'",
                  "4 Initializing  order:a", "4 Dependency on order:c from order:a",
                  "4 Initializing  order:c", "4 Finished      order:c in N ms",
                  "4 Finished      order:a in N ms", "4 Initializing  order:b",
                  "4 Finished      order:b in N ms", "4 Requiring     order:c"));
}

// A lookup by type does not create a record, so the call returns before anything is logged.
TEST_F(VarnelInitTest, UnknownTypeRunsNothing) {
  base::RunAllInitializersOfType("nobody_registered_this");
  EXPECT_THAT(sink_.lines(), IsEmpty());
}

VarnelInitializer* nested_inner = nullptr;

TEST_F(VarnelInitTest, RequiredInitializerRunsInsideTheRequester) {
  static VarnelInitializer inner("nested", "inner", [] {
    Record("inner");
  });
  static VarnelInitializer outer("nested", "outer", [] {
    Record("outer starts");
    // Enters the type again on the same thread. Run has released registry_mu around this function,
    // and EnterRun lets the running thread through, raising run_depth_ from 1 to 2; a wait here
    // would never end.
    nested_inner->EnsureRun();
    Record("outer ends");
  });
  nested_inner = &inner;
  outer.EnsureRun();
  EXPECT_THAT(TakeRan(), ElementsAre("outer starts", "inner", "outer ends"));
  // The second "Requiring" line names outer because current_ still points to it while its function
  // runs; the first has no requester.
  EXPECT_THAT(sink_.lines(),
              ElementsAre("4 Requiring     nested:outer", "4 Initializing  nested:outer",
                          "4 Requiring     nested:inner from nested:outer",
                          "4 Initializing  nested:inner", "4 Finished      nested:inner in N ms",
                          "4 Finished      nested:outer in N ms"));
}

std::set<std::string>* running_seen = new std::set<std::string>;

// Names are tracked just for the type "module", so this test has to use it. It requires its own
// two initializers one by one, as running the whole type would also run others in the binary.
TEST_F(VarnelInitTest, RunningModuleInitializersNameNestedRuns) {
  static VarnelInitializer inner("module", "varnelinit_test_inner", [] {
    base::GetRunningModuleInitializers(running_seen);
  });
  static VarnelInitializer outer("module", "varnelinit_test_outer", [] {
    REQUIRE_MODULE_INITIALIZED(varnelinit_test_inner);
  });
  outer.EnsureRun();
  // The inner function sees both names, since outer's is erased only after outer's function
  // returns.
  EXPECT_THAT(*running_seen, ElementsAre("varnelinit_test_inner", "varnelinit_test_outer"));
  // The stale entry shows that the set is replaced and not added to.
  std::set<std::string> after = {"stale"};
  base::GetRunningModuleInitializers(&after);
  EXPECT_THAT(after, IsEmpty());
}

TEST_F(VarnelInitTest, LateRegistrationIsReportedAndRunsLater) {
  static VarnelInitializer early("late", "early", [] { Record("early"); });
  base::RunAllInitializersOfType("late");
  // A static local is constructed when control reaches it, so this registration comes after the
  // first run has set executed_. The ERROR does not reject it: the entry is added, and the next
  // run skips early and runs late.
  static VarnelInitializer late("late", "late", [] { Record("late"); });
  base::RunAllInitializersOfType("late");
  EXPECT_THAT(TakeRan(), ElementsAre("early", "late"));
  EXPECT_THAT(sink_.lines(),
              testing::Contains("-1 Registering initializer 'late' too late: some initializers "
                                "of type 'late' have executed"));
}

// These two hold the first initializer inside its function: one reports that it has started, the
// other lets it finish. They are globals because an initializer is a plain function pointer and
// its lambda cannot capture.
absl::Notification* first_started = new absl::Notification;
absl::Notification* first_release = new absl::Notification;

TEST_F(VarnelInitTest, SecondThreadWaitsForTheWholeRunOfItsType) {
  static VarnelInitializer first("threads", "first", [] {
    Record("first starts");
    first_started->Notify();
    first_release->WaitForNotification();
    Record("first ends");
  });
  static VarnelInitializer second("threads", "second", [] { Record("second"); });

  std::thread runner([] { base::RunAllInitializersOfType("threads"); });
  // Once this returns, the runner has entered the type, so the requirer started below must find it
  // taken.
  first_started->WaitForNotification();
  std::atomic<bool> second_returned{false};
  std::thread requirer([&] {
    second.EnsureRun();
    second_returned = true;
  });
  // The runner holds the type's run; the requirer must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A slow machine cannot make this fail wrongly: a requirer that has not even started leaves the
  // flag false too.
  EXPECT_FALSE(second_returned);
  first_release->Notify();
  runner.join();
  requirer.join();
  // The runner goes on to run second itself before it leaves the type. The requirer then wakes,
  // finds done_ set and records nothing more.
  EXPECT_THAT(TakeRan(), ElementsAre("first starts", "first ends", "second"));
}

TEST_F(VarnelInitTest, SlowInitializerLogsAtVerbosityZeroOnlyAfterFlagParsing) {
  base_testing::ExpectInChild([this] {
    static VarnelInitializer before("slow", "before", [] {
      // 150 ms is over the 100 ms limit in Run, so the level of the "Finished" line depends on
      // FlagsParsed() alone: 4 for this one, 0 for the one after SetFlagsParsed.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
    static VarnelInitializer after("slow", "after", [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
    before.EnsureRun();
    SetFlagsParsed();
    after.EnsureRun();
    std::vector<std::string> finished;
    for (const std::string& line : sink_.lines()) {
      if (line.find("Finished") != std::string::npos) finished.push_back(line);
    }
    EXPECT_THAT(finished, ElementsAre("4 Finished      slow:before in N ms",
                                      "0 Finished      slow:after in N ms"));
  });
}

void Nothing() {}

// One misuse and the report it must die with. `message` is a regular expression searched for in
// the error output, hence the escaped parentheses in the table.
struct FatalCase {
  const char* name;
  void (*misuse)();
  const char* message;
};

class VarnelInitFatalTest : public ::testing::TestWithParam<FatalCase> {};

// Lets a's function in the cycle case reach b, which is defined after it.
VarnelInitializer* cycle_b = nullptr;

const FatalCase kFatalCases[] = {
    {"SameNameTwice",
     [] {
       new VarnelInitializer("dup", "x", Nothing);
       // Attach finds the entry "x" already holding the first object's address, so its CHECK_EQ
       // fails.
       new VarnelInitializer("dup", "x", Nothing);
     },
     "Check failed: idata->initializer_obj == init \\(0x[0-9a-f]+ vs. 0x[0-9a-f]+\\) There is "
     "more than one initializer with name 'x'"},
    {"NameKnownThroughDependencyThenOtherObject",
     [] {
       auto* a = new VarnelInitializer("dup2", "a", Nothing);
       static char other[sizeof(VarnelInitializer)];
       base::RegisterInitializerDependency("dup2", "a", a,
                                           {"b", reinterpret_cast<VarnelInitializer*>(other)});
       // The declaration above already attached the address of `other` under "b", so this new
       // object does not match it.
       new VarnelInitializer("dup2", "b", Nothing);
     },
     "There is more than one initializer with name 'b'"},
    {"SameObjectConstructedTwice",
     [] {
       auto* x = new VarnelInitializer("dup3", "x", Nothing);
       // The address matches this time, so Attach accepts it and the check of
       // initializer_obj_constructed is what fails.
       base::RegisterModuleInitializer(x, "dup3", "x", Nothing);
     },
     "Check failed: !idata->initializer_obj_constructed : Multiple occurrences of initializer "
     "'x'"},
    {"Cycle",
     [] {
       static VarnelInitializer a("cycle", "a", [] { cycle_b->EnsureRun(); });
       static VarnelInitializer b("cycle", "b", [] { a.EnsureRun(); });
       cycle_b = &b;
       // Running a calls b, whose function requires a again. All of it is on one thread, so
       // EnterRun does not wait, and Run finds a's is_active_ still set.
       a.EnsureRun();
     },
     "Check failed: !init->is_active_ : Cycle involving initializer 'a'of type cycle"},
    {"DependencyKnownOnlyByName",
     [] {
       static char unconstructed[sizeof(VarnelInitializer)];
       auto* a = new VarnelInitializer("wow", "a", Nothing);
       base::RegisterInitializerDependency(
           "wow", "a", a, {"b", reinterpret_cast<VarnelInitializer*>(unconstructed)});
       // Running a walks its dependencies and finds the entry "b", which the declaration created
       // but no constructor has marked as constructed.
       base::RunAllInitializersOfType("wow");
     },
     "Wow! We've managed to attempt to run initializer 'b' of type wow before it has been "
     "registered via its global VarnelInitializer object constructor execution."},
    {"EnsureRunBeforeTheConstructor",
     [] {
       static char unconstructed[sizeof(VarnelInitializer)];
       // Static storage starts as zeros, so type_ is null. No record holds this address, which
       // leaves the type and name in the report empty.
       reinterpret_cast<VarnelInitializer*>(unconstructed)->EnsureRun();
     },
     "Check failed: it != initializer_by_name_.end\\(\\) && "
     "it->second.initializer_obj_constructed : Wow! We've managed to attempt to run initializer "
     "'' of type  before"},
    {"EnsureRunBeforeTheConstructorOfADependency",
     [] {
       static char unconstructed[sizeof(VarnelInitializer)];
       auto* a = new VarnelInitializer("wow2", "a", Nothing);
       auto* b = reinterpret_cast<VarnelInitializer*>(unconstructed);
       base::RegisterInitializerDependency("wow2", "a", a, {"b", b});
       // type_ is null here too, but the declaration recorded this address under "b", so NameOf
       // can supply the type and name.
       b->EnsureRun();
     },
     "Wow! We've managed to attempt to run initializer 'b' of type wow2 before"},
    {"RequireUnknownModule",
     [] { REQUIRE_MODULE_INITIALIZED(varnelinit_test_nobody_defined_this); },
     "Check failed: it != initializer_by_name_.end\\(\\) && "
     "it->second.initializer_obj_constructed : Wow! .*'varnelinit_test_nobody_defined_this' of "
     "type module"},
};

TEST_P(VarnelInitFatalTest, EndsTheProcess) {
  EXPECT_DEATH(GetParam().misuse(), GetParam().message);
}

// Test name suffixes must be alphanumeric, which the case names keep to.
INSTANTIATE_TEST_SUITE_P(Misuse, VarnelInitFatalTest, ::testing::ValuesIn(kFatalCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The declaration macros, as a library uses them at file scope.
REGISTER_MODULE_INITIALIZER(varnelinit_test_macro_a, {
  const std::pair<int, const char*> entry = {1, "macro a"};
  Record(entry.second);
});
// Runs before the constructor of the second object, defined just below. That constructor then
// finds its own address already attached under its name and is accepted.
REGISTER_MODULE_INITIALIZER_DEPENDENCY(varnelinit_test_macro_a, varnelinit_test_macro_b);
REGISTER_MODULE_INITIALIZER(varnelinit_test_macro_b, { Record("macro b"); });

namespace {

TEST(VarnelInitMacroTest, RequireRunsTheDeclaredDependencyFirst) {
  // Drops whatever earlier tests left in the list.
  TakeRan();
  REQUIRE_MODULE_INITIALIZED(varnelinit_test_macro_a);
  // Already run as a dependency of the first, so this adds no second "macro b".
  REQUIRE_MODULE_INITIALIZED(varnelinit_test_macro_b);
  EXPECT_THAT(TakeRan(), ElementsAre("macro b", "macro a"));
}

}  // namespace
