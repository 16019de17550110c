#include "net/rpc/rpc-filter-internal.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "absl/base/call_once.h"
#include "absl/container/flat_hash_map.h"
#include "base/logging.h"

namespace {

using FilterTable =
    absl::flat_hash_map<std::type_index, const RpcFilterRef*, std::hash<std::type_index>>;

std::atomic<const FilterTable*> current_table{nullptr};
absl::once_flag current_table_once;

const FilterTable* CurrentTable() {
  absl::call_once(current_table_once,
                  [] { current_table.store(new FilterTable, std::memory_order_release); });
  return current_table.load(std::memory_order_acquire);
}

// Applies `change` to a copy of the latest table and publishes the copy; a
// writer that loses the race starts again from the winner's table, so no
// change is lost. The replaced table stays allocated for its readers.
template <typename Change>
void UpdateTable(Change change) {
  const FilterTable* seen = CurrentTable();
  auto* const updated = new FilterTable;
  do {
    *updated = *seen;
    change(updated);
  } while (!current_table.compare_exchange_weak(seen, updated, std::memory_order_acq_rel,
                                                std::memory_order_acquire));
}

// The type's name as its source spells it, for messages.
std::string ReadableName(std::type_index type) {
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name != nullptr ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

void RegisterRpcFilter(std::type_index type, const RpcFilterRef* filter) {
  UpdateTable([&](FilterTable* table) {
    if (!table->emplace(type, filter).second) {
      RAW_LOG(FATAL, "Filter for %s is already registered.", ReadableName(type).c_str());
    }
  });
}

void UnregisterRpcFilter(std::type_index type) {
  UpdateTable([&](FilterTable* table) {
    if (table->erase(type) == 0) {
      RAW_LOG(FATAL, "Filter for %s is not currently registered.", ReadableName(type).c_str());
    }
  });
}

uint64_t InvokeRpcFilter(std::type_index type, uint64_t argument) {
  const FilterTable* const table = CurrentTable();
  const auto it = table->find(type);
  if (it == table->end()) return 0;
  return it->second->function(it->second->context, argument);
}

bool HasRpcFilter(std::type_index type) { return CurrentTable()->contains(type); }
