// Every flag this tree registers is named after the file that defines it, as
// base/flag_module.inc names it: a file that forgets it registers "x/y.cc",
// one that copies another file's module name registers under that file.

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/internal/registry.h"
#include "absl/strings/match.h"
#include "base/commandlineflags_reporting.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace {

namespace fs = std::filesystem;

// The folders whose code the modules and these tests link.
constexpr const char* kSourceFolders[] = {"base",    "i18n", "net",     "orbin",
                                          "port",    "strings", "util", "windows"};

// Source files whose flags carry a fixed name in place of their path.
const std::map<std::string, std::string> kFixedFileNames = {
    {"base/absl_flags.cc", "third_party/absl/varnel/absl_flags"}};

bool IsTestSource(const std::string& path) {
  return absl::EndsWith(path, "_test.cc") || absl::StrContains(path, "/testing/");
}

// Flag name -> the source files (paths below the root) that define a flag of
// that name, library flags and V1 flags alike.
std::map<std::string, std::set<std::string>> FlagDefinitions(const fs::path& root) {
  static const std::regex kDefinition(
      R"((?:ABSL_FLAG|ABSL_RETIRED_FLAG)\(\s*[^,]+,\s*(\w+)\s*,)"
      R"(|DEFINE_V1_FLAG\(\s*[^,]+,\s*"[^"]*"\s*,\s*(\w+)\s*,)");
  std::map<std::string, std::set<std::string>> definitions;
  for (const char* folder : kSourceFolders) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".cc") continue;
      std::ifstream file(entry.path());
      std::stringstream text;
      text << file.rdbuf();
      const std::string source = text.str();
      if (!absl::StrContains(source, "FLAG(")) continue;
      const std::string path = entry.path().lexically_relative(root).generic_string();
      for (std::sregex_iterator it(source.begin(), source.end(), kDefinition), end; it != end;
           ++it) {
        definitions[(*it)[1].matched ? (*it)[1].str() : (*it)[2].str()].insert(path);
      }
    }
  }
  return definitions;
}

std::string ExpectedFileName(const std::string& path) {
  const auto fixed = kFixedFileNames.find(path);
  if (fixed != kFixedFileNames.end()) return fixed->second;
  return fs::path(path).replace_extension().generic_string();
}

// True when `file_name` names a source file of this tree, with or without its
// extension.
bool NamesSourceFile(const fs::path& root, const std::string& file_name) {
  return fs::is_regular_file(root / file_name) || fs::is_regular_file(root / (file_name + ".cc"));
}

TEST(FlagModuleTest, EveryFlagIsNamedAfterTheFileThatDefinesIt) {
  const fs::path root = ORBIN_SOURCE_DIR;
  const std::map<std::string, std::set<std::string>> definitions = FlagDefinitions(root);
  InstallFlagUsageConfiguration();
  std::set<std::string> checked;
  absl::flags_internal::ForEachFlag([&](absl::CommandLineFlag& flag) {
    if (flag.IsRetired()) return;
    const std::string name(flag.Name());
    const std::string file_name = flag.Filename();
    const auto found = definitions.find(name);
    if (found == definitions.end()) {
      // The flag library's own flags come from none of this tree's files.
      EXPECT_FALSE(NamesSourceFile(root, file_name))
          << "--" << name << " is registered under " << file_name
          << ", a file of this tree in which no flag definition of that name was found";
      return;
    }
    std::set<std::string> defining_files;
    for (const std::string& path : found->second) {
      if (!IsTestSource(path)) defining_files.insert(path);
    }
    if (defining_files.empty()) return;  // a test's own flag, named as the test needs
    ASSERT_EQ(defining_files.size(), 1u) << "--" << name << " is defined more than once";
    const std::string& defined_in = *defining_files.begin();
    EXPECT_EQ(file_name, ExpectedFileName(defined_in))
        << "--" << name << " is defined in " << defined_in;
    checked.insert(name);
  });
  // Library and V1 flags of several folders were found and checked.
  EXPECT_THAT(checked, ::testing::IsSupersetOf({"logtostderr", "v", "uid", "synch_deadlock_detection",
                                                "util_os_core_image_info_use_realpath"}));
}

}  // namespace
