// Flag texts and flag files come from users: any bytes must be read as a
// success or a failed read (with every flag put back), never end the
// process, and include chains, cycles among them, must end.
//
// The input is cut at NUL bytes into up to four files f0..f3 in a private
// directory, which is the working directory while the input is read, so
// "--flagfile=f1" inside a piece includes another piece. Each input is read
// once as a flag file and once as text.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "absl/flags/reflection.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/commandlineflags_text.h"

namespace {

constexpr int kFiles = 4;

const std::filesystem::path& FileDirectory() {
  static const auto* const dir = new std::filesystem::path(
      std::filesystem::temp_directory_path() /
      absl::StrCat("flag_text_fuzz.", std::random_device()()));
  return *dir;
}

// The fuzzer reads its corpus by relative names between inputs.
class WorkingDirectoryScope {
 public:
  explicit WorkingDirectoryScope(const std::filesystem::path& dir)
      : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectoryScope() { std::filesystem::current_path(saved_); }

 private:
  const std::filesystem::path saved_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::filesystem::create_directories(FileDirectory());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const WorkingDirectoryScope in_file_directory(FileDirectory());
  const absl::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<absl::string_view> pieces =
      absl::StrSplit(input, absl::MaxSplits('\0', kFiles - 1));
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream file(absl::StrCat("f", i), std::ios::binary | std::ios::trunc);
    if (i < static_cast<int>(pieces.size())) file << pieces[i];
  }
  // Successful reads keep their values; each input starts from the same flags.
  absl::FlagSaver saver;
  ReadFlagsFromText("--flagfile=f0\n", nullptr, false);
  ReadFlagsFromText(pieces[0], nullptr, false);
  return 0;
}
