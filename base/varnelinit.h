// Named initializers: set-up work that runs after the command line has been
// parsed rather than at load.
//
// A library defines one global VarnelInitializer per piece of work. Its
// constructor only registers it; the start-up sequence later runs every
// initializer of type "module" in name order, each after the initializers it
// was declared to depend on. Code that needs one initializer done before it
// goes on requires it by name, which runs it on the spot if it has not run.
//
// Example:
//   REGISTER_MODULE_INITIALIZER(my_tables, { BuildTables(); });
//   REGISTER_MODULE_INITIALIZER_DEPENDENCY(my_tables, other_tables);
//   ...
//   REQUIRE_MODULE_INITIALIZED(my_tables);
//
// Misuse (two initializers with one name, a dependency cycle, running a name
// whose object was never constructed) ends the process with a fatal CHECK.
// Progress lines are INFO messages at verbosity 4 of base/varnelinit.
#ifndef BASE_VARNELINIT_H_
#define BASE_VARNELINIT_H_

#include <set>
#include <string>
#include <utility>

class VarnelInitializer;

namespace base {

using InitializerFunction = void (*)();

// The constructor of VarnelInitializer: stores the three values and registers
// the object under (type, name). `type` and `name` must live for the process.
void RegisterModuleInitializer(VarnelInitializer* initializer, const char* type,
                               const char* name, InitializerFunction function);

// Declares that `dependency` (its name and its object) must run before the
// initializer `name` of `type`. A repeated declaration is logged at ERROR.
void RegisterInitializerDependency(const char* type, const char* name,
                                   VarnelInitializer* initializer,
                                   std::pair<const char*, VarnelInitializer*> dependency);

// Runs every registered initializer of `type` that has not run yet, in name
// order, each after its dependencies. A type nobody mentioned is ignored.
void RunAllInitializersOfType(const char* type);

// EnsureRun on the "module" initializer called `name`; a name without a
// constructed object is fatal.
void RequireModuleInitialized(const char* name);

// Replaces `*names` with the names of the "module" initializers whose
// functions are running now (nested requirements give several).
void GetRunningModuleInitializers(std::set<std::string>* names);

}  // namespace base

// One initializer. Objects have static lifetime and are never copied.
class VarnelInitializer {
 public:
  VarnelInitializer(const char* type, const char* name, base::InitializerFunction function) {
    base::RegisterModuleInitializer(this, type, name, function);
  }

  VarnelInitializer(const VarnelInitializer&) = delete;
  VarnelInitializer& operator=(const VarnelInitializer&) = delete;

  // Runs this initializer (and its dependencies) now unless it already ran.
  void EnsureRun();

  const char* type() const { return type_; }
  const char* name() const { return name_; }

 private:
  friend void base::RegisterModuleInitializer(VarnelInitializer*, const char*, const char*,
                                              base::InitializerFunction);
  friend class VarnelInitializerType;

  const char* type_;
  const char* name_;
  base::InitializerFunction function_;
  bool done_;
  bool is_active_;
};

// Both macros below go at file scope, outside any namespace.

// Defines the "module" initializer `name`; the rest is the function's body
// (commas in it need no parentheses).
#define REGISTER_MODULE_INITIALIZER(name, ...)                          \
  namespace {                                                           \
  void varnel_module_initializer_function_##name() { __VA_ARGS__; }     \
  }                                                                     \
  ::VarnelInitializer varnel_module_initializer_##name(                 \
      "module", #name, varnel_module_initializer_function_##name)

// Declares that the module initializer `dependency` runs before `name`. Both
// objects may be defined in other files.
#define REGISTER_MODULE_INITIALIZER_DEPENDENCY(name, dependency)                        \
  extern ::VarnelInitializer varnel_module_initializer_##name;                          \
  extern ::VarnelInitializer varnel_module_initializer_##dependency;                    \
  namespace {                                                                           \
  const struct VarnelModuleDependency_##name##_##dependency {                           \
    VarnelModuleDependency_##name##_##dependency() {                                    \
      ::base::RegisterInitializerDependency(                                            \
          "module", #name, &varnel_module_initializer_##name,                           \
          {#dependency, &varnel_module_initializer_##dependency});                      \
    }                                                                                   \
  } varnel_module_dependency_##name##_##dependency;                                     \
  }

// Runs the module initializer `name` now unless it already ran.
#define REQUIRE_MODULE_INITIALIZED(name) ::base::RequireModuleInitialized(#name)

#endif  // BASE_VARNELINIT_H_
