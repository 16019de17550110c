#include "port/testing/test_locale.h"

#include <fcntl.h>
#include <locale.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace orbin {
namespace port {
namespace {

// Runs argv with its output going to `log`; the exit status, or -1 with
// errno set when the program could not be started.
int RunLogged(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t child = 0;
  const int spawn_error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    errno = spawn_error;
    return -1;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadFile(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Loads the locale `name` with LOCPATH pointing at directory, then puts
// LOCPATH back as it was.
locale_t LoadFrom(const std::string& directory, const std::string& name) {
  const char* const previous = getenv("LOCPATH");
  const std::string saved = previous != nullptr ? previous : "";
  setenv("LOCPATH", directory.c_str(), 1);
  const locale_t locale =
      newlocale(LC_CTYPE_MASK | LC_NUMERIC_MASK | LC_TIME_MASK | LC_MESSAGES_MASK, name.c_str(),
                static_cast<locale_t>(0));
  if (previous != nullptr) {
    setenv("LOCPATH", saved.c_str(), 1);
  } else {
    unsetenv("LOCPATH");
  }
  return locale;
}

}  // namespace

struct TestLocale::Loaded {
  locale_t locale;
  locale_t previous;
};

TestLocale::TestLocale(const std::string& source, const std::string& charmap) {
  std::string pattern = std::filesystem::temp_directory_path() / "test-locale-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  directory_ = pattern;
  // Only the categories that number texts, character classes, day and month
  // names and translated messages read; the others would take localedef far
  // longer to build.
  const std::string definition = directory_ + "/definition";
  std::ofstream out(definition);
  for (const char* category : {"LC_CTYPE", "LC_NUMERIC", "LC_TIME", "LC_MESSAGES"}) {
    out << category << "\ncopy \"" << source << "\"\nEND " << category << "\n";
  }
  out.close();
  const std::string log = directory_ + "/localedef.log";
  // -c: the missing categories are only warned about (exit status 1). The
  // locale takes its source's name, under which the C library looks up the
  // translations of its messages.
  const int status = RunLogged(
      {"localedef", "-c", "-i", definition, "-f", charmap, directory_ + "/" + source}, log);
  if (status < 0) {
    localedef_missing_ = errno == ENOENT;
    error_ = std::string("cannot run localedef: ") + std::strerror(errno);
    return;
  }
  const locale_t locale = LoadFrom(directory_, source);
  if (locale == static_cast<locale_t>(0)) {
    error_ = "localedef " + source + " " + charmap + " exited with " + std::to_string(status) +
             " and made no loadable locale:\n" + ReadFile(log);
    return;
  }
  loaded_.reset(new Loaded{locale, uselocale(locale)});
}

TestLocale::~TestLocale() {
  if (loaded_ != nullptr) {
    uselocale(loaded_->previous);
    freelocale(loaded_->locale);
  }
  std::error_code ignored;
  if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

bool TestLocale::ok() const { return loaded_ != nullptr; }

}  // namespace port
}  // namespace orbin
