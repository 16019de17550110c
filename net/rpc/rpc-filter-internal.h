// The process-wide registry of remote-call filters: at most one filter per
// filter type, keyed by the type's identity.
//
// The remote-call layer invokes filters on every call without a lock;
// registering and removing are rare and publish a whole new table, so a
// reader never sees a table change. Replaced tables are never freed, since a
// reader may still be searching one.
//
// Example:
//   static RpcFilterRef filter = {&state, &CountCall};
//   RegisterRpcFilter(typeid(CallCounter), &filter);
//   ...
//   uint64_t result = InvokeRpcFilter(typeid(CallCounter), call_id);
#ifndef NET_RPC_RPC_FILTER_INTERNAL_H_
#define NET_RPC_RPC_FILTER_INTERNAL_H_

#include <cstdint>
#include <typeindex>

// A filter, owned by its registrant; it must outlive its registration.
struct RpcFilterRef {
  void* context;
  uint64_t (*function)(void* context, uint64_t argument);
};

// Adds the filter of `type`; a second filter for one type is fatal.
void RegisterRpcFilter(std::type_index type, const RpcFilterRef* filter);
// Removes the filter of `type`; a type without one is fatal.
void UnregisterRpcFilter(std::type_index type);
// function(context, argument) of the type's filter; 0 when it has none.
uint64_t InvokeRpcFilter(std::type_index type, uint64_t argument);
bool HasRpcFilter(std::type_index type);

#endif  // NET_RPC_RPC_FILTER_INTERNAL_H_
