#include "base/varnelinit.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "absl/base/const_init.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "port/thread.h"

namespace {

// Guards every table below and the done/active flags of the objects. A
// constant-initialised global, so registrations from any file's static
// initialisation find it ready; its destructor runs at process exit.
ABSL_CONST_INIT absl::Mutex registry_mu(absl::kConstInit);

uint32_t CallingThreadId() {
  return static_cast<uint32_t>(orbin::port::CurrentOsThreadId());
}

// The fatal report for running a name whose object was never constructed.
[[noreturn]] void ReportNotConstructed(absl::string_view type, absl::string_view name) {
  LogMessageFatal(__FILE__, __LINE__,
                  "it != initializer_by_name_.end() && it->second.initializer_obj_constructed")
          .stream()
      << ": Wow! We've managed to attempt to run initializer '" << name << "' of type " << type
      << " before it has been registered via its global VarnelInitializer object constructor "
         "execution.";
}

}  // namespace

// The initializers of one type. Keys are views of the callers' static texts,
// ordered as unsigned byte strings.
class VarnelInitializerType {
 public:
  struct InitializerData {
    VarnelInitializer* initializer_obj = nullptr;
    std::set<absl::string_view> dependencies;
    bool initializer_obj_constructed = false;
  };

  VarnelInitializerType(const char* type, absl::CondVar* run_finished,
                        std::set<absl::string_view>* running_modules)
      : type_(type), run_finished_(run_finished), running_modules_(running_modules) {}

  // Finds or creates the entry for `name` and attaches `init` to it.
  InitializerData* Attach(absl::string_view name, VarnelInitializer* init) {
    if (executed_) {
      LOG(ERROR) << "Registering initializer '" << name << "' too late: some initializers of type '"
                 << type_ << "' have executed";
    }
    InitializerData* idata = &initializer_by_name_[name];
    if (idata->initializer_obj == nullptr) {
      idata->initializer_obj = init;
    } else {
      CHECK_EQ(idata->initializer_obj, init)
          << "There is more than one initializer with name '" << name << "'";
    }
    return idata;
  }

  // Waits until no other thread runs initializers of this type; the thread
  // that runs them may enter again (an initializer requiring another).
  void EnterRun() {
    const uint32_t self = CallingThreadId();
    while (run_depth_ != 0 && running_thread_ != self) run_finished_->Wait(&registry_mu);
    if (run_depth_ == 0) running_thread_ = self;
    ++run_depth_;
  }

  void LeaveRun() {
    if (--run_depth_ == 0) run_finished_->SignalAll();
  }

  void RunAll() {
    // std::map iterators survive the insertions that registrations make while
    // the mutex is released around an initializer's function.
    for (auto& [name, data] : initializer_by_name_) RunEntry(name, data);
  }

  // Runs the entry `name`, which must hold a constructed object.
  void RunEntry(absl::string_view name, const InitializerData& data) {
    if (!data.initializer_obj_constructed) ReportNotConstructed(name);
    Run(data.initializer_obj);
  }

  void Run(VarnelInitializer* init) {
    CHECK(!init->is_active_) << ": Cycle involving initializer '" << init->name_ << "'of type "
                             << type_;
    const auto it = initializer_by_name_.find(init->name_);
    if (!(it != initializer_by_name_.end() && it->second.initializer_obj_constructed)) {
      ReportNotConstructed(init->name_);
    }
    if (init->done_) return;

    VLOG(4) << "Initializing  " << type_ << ":" << init->name_;
    init->is_active_ = true;
    const absl::Time start = absl::Now();
    VarnelInitializer* const previous = current_;
    executed_ = true;
    current_ = init;

    for (const absl::string_view dependency : it->second.dependencies) {
      VLOG(4) << "Dependency on " << type_ << ":" << dependency << " from " << type_ << ":"
              << init->name_;
      const auto dep_init = initializer_by_name_.find(dependency);
      CHECK(dep_init != initializer_by_name_.end());
      RunEntry(dep_init->first, dep_init->second);
    }

    const bool is_module = absl::string_view(type_) == "module";
    if (is_module) running_modules_->insert(init->name_);
    registry_mu.Unlock();
    init->function_();
    registry_mu.Lock();
    if (is_module) running_modules_->erase(init->name_);

    current_ = previous;
    init->done_ = true;
    init->is_active_ = false;

    const int64_t milliseconds = absl::ToInt64Milliseconds(absl::Now() - start);
    // A slow initializer is worth a line in an ordinary log, but only once
    // the command line has had its say about logging.
    const int level = (milliseconds > 100 && FlagsParsed()) ? 0 : 4;
    VLOG(level) << "Finished      " << type_ << ":" << init->name_ << " in " << milliseconds
                << " ms";
  }

  // The "Requiring" progress line of EnsureRun.
  void LogRequiring(const VarnelInitializer& init) const {
    if (!VLOG_IS_ON(4)) return;
    std::string requester;
    if (current_ != nullptr) requester = std::string(" from ") + type_ + ":" + current_->name_;
    VLOG(4) << "Requiring     " << type_ << ":" << init.name_ << requester;
  }

  [[noreturn]] void ReportNotConstructed(absl::string_view name) const {
    ::ReportNotConstructed(type_, name);
  }

  // The name under which a dependency declaration attached `init`, if any.
  const char* NameOf(const VarnelInitializer* init) const {
    for (const auto& [name, data] : initializer_by_name_) {
      if (data.initializer_obj == init) return name.data();
    }
    return nullptr;
  }

  std::map<absl::string_view, InitializerData>& initializer_by_name() {
    return initializer_by_name_;
  }

 private:
  const char* const type_;
  absl::CondVar* const run_finished_;
  std::set<absl::string_view>* const running_modules_;

  std::map<absl::string_view, InitializerData> initializer_by_name_;
  VarnelInitializer* current_ = nullptr;
  bool executed_ = false;
  int32_t run_depth_ = 0;
  uint32_t running_thread_ = 0;
};

namespace {

// Created on the first registration and never freed.
struct Registry {
  std::map<absl::string_view, VarnelInitializerType> types;
  std::set<absl::string_view> running_modules;
  absl::CondVar run_finished;
};

Registry* registry = nullptr;  // guarded by registry_mu

Registry* GetRegistry() {
  if (registry == nullptr) registry = new Registry;
  return registry;
}

VarnelInitializerType* FindOrCreateType(const char* type) {
  Registry* const r = GetRegistry();
  return &r->types.try_emplace(type, type, &r->run_finished, &r->running_modules).first->second;
}

VarnelInitializerType* FindType(absl::string_view type) {
  if (registry == nullptr) return nullptr;
  const auto it = registry->types.find(type);
  return it == registry->types.end() ? nullptr : &it->second;
}

}  // namespace

namespace base {

void RegisterModuleInitializer(VarnelInitializer* initializer, const char* type,
                               const char* name, InitializerFunction function) {
  initializer->type_ = type;
  initializer->name_ = name;
  initializer->function_ = function;
  initializer->done_ = false;
  initializer->is_active_ = false;
  absl::MutexLock lock(&registry_mu);
  VarnelInitializerType::InitializerData* const idata =
      FindOrCreateType(type)->Attach(name, initializer);
  CHECK(!idata->initializer_obj_constructed)
      << ": Multiple occurrences of initializer '" << name << "'";
  idata->initializer_obj_constructed = true;
}

void RegisterInitializerDependency(const char* type, const char* name,
                                   VarnelInitializer* initializer,
                                   std::pair<const char*, VarnelInitializer*> dependency) {
  absl::MutexLock lock(&registry_mu);
  VarnelInitializerType* const record = FindOrCreateType(type);
  VarnelInitializerType::InitializerData* const idata = record->Attach(name, initializer);
  if (!idata->dependencies.insert(dependency.first).second) {
    LOG(ERROR) << "Repeated dependency declaration to run '" << dependency.first << "' before '"
               << name << "'";
  }
  record->Attach(dependency.first, dependency.second);
}

void RunAllInitializersOfType(const char* type) {
  absl::MutexLock lock(&registry_mu);
  VarnelInitializerType* const record = FindType(type);
  if (record == nullptr) return;
  record->EnterRun();
  record->RunAll();
  record->LeaveRun();
}

void RequireModuleInitialized(const char* name) {
  VarnelInitializer* initializer = nullptr;
  {
    absl::MutexLock lock(&registry_mu);
    VarnelInitializerType* const record = FindOrCreateType("module");
    const auto it = record->initializer_by_name().find(name);
    if (it == record->initializer_by_name().end() || !it->second.initializer_obj_constructed) {
      record->ReportNotConstructed(name);
    }
    initializer = it->second.initializer_obj;
  }
  initializer->EnsureRun();
}

void GetRunningModuleInitializers(std::set<std::string>* names) {
  names->clear();
  absl::MutexLock lock(&registry_mu);
  if (registry == nullptr) return;
  for (const absl::string_view name : registry->running_modules) names->emplace(name);
}

}  // namespace base

void VarnelInitializer::EnsureRun() {
  absl::MutexLock lock(&registry_mu);
  // A global used from another file's static initialisation before its own
  // constructor ran still holds zeros; a dependency declaration may know it.
  if (type_ == nullptr) {
    if (registry != nullptr) {
      for (const auto& [type, record] : registry->types) {
        if (const char* name = record.NameOf(this)) ReportNotConstructed(type, name);
      }
    }
    ReportNotConstructed("", "");
  }
  // The object's own registration created its type.
  VarnelInitializerType* const record = FindType(type_);
  record->EnterRun();
  record->LogRequiring(*this);
  record->Run(this);
  record->LeaveRun();
}
