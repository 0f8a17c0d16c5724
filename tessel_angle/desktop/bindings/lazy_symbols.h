#pragma once

// The cache behind the library bindings: one slot per entry point, empty until the entry point
// is first called, then holding its address for every later call. A missing symbol leaves its
// slot empty (the next call looks again) and does not affect the other slots.

#include "platform/system/dynamic_library.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace tessel_angle {

class LazySymbols {
 public:
  LazySymbols(std::shared_ptr<platform::SymbolSource> source, std::size_t count)
      : source_(std::move(source)), slots_(count, nullptr) {}

  template <typename Fn>
  Fn get(std::size_t index, const char* name) {
    void* address = slots_[index];
    if (address == nullptr) address = lookUp(index, name);
    return reinterpret_cast<Fn>(address);
  }

  // How many look-ups went to the library so far (each entry point once when it works).
  int lookups() const noexcept { return lookups_; }

 private:
  void* lookUp(std::size_t index, const char* name) {
    void* address = source_->symbol(name);  // throws for a missing symbol; the slot stays empty
    slots_[index] = address;
    ++lookups_;
    return address;
  }

  std::shared_ptr<platform::SymbolSource> source_;
  std::vector<void*> slots_;
  int lookups_ = 0;
};

}  // namespace tessel_angle

// Helpers for the binding classes: an entry point is listed once as
//   X(result, name, (parameters of the operation), (C parameter types), (call arguments))
// and becomes an index and an operation that calls through its slot.
#define TESSEL_ANGLE_ENTRY_INDEX(ret, name, params, ctypes, args) k_##name,
#define TESSEL_ANGLE_ENTRY_CALL(ret, name, params, ctypes, args) \
  ret name params { return symbols_.get<ret(*) ctypes>(k_##name, #name) args; }
