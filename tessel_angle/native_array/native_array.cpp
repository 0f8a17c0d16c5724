/*
 * Links arrays and registries by raw pointers on both sides. A dying array leaves its registry,
 * and a disposed registry clears its arrays' back pointers, so either may go first. Both free
 * through releaseBuffer, whose flag stops a second free.
 */
#include "tessel_angle/native_array/native_array.h"

#include "tessel_angle/native_array/all_native_data.h"
#include "tessel_angle/native_array/native_memory.h"

#include <algorithm>

namespace tessel_angle {

NativeArrayBase::NativeArrayBase(std::size_t size, std::size_t oneByteSize)
    : size_(size), oneByteSize_(oneByteSize), list_(allocateZeroedNative(size * oneByteSize)) {}

NativeArrayBase::~NativeArrayBase() {
  releaseBuffer();
  // The registry holds a bare address, which would dangle if it stayed listed.
  if (registry_ != nullptr) registry_->removeAt(*this);
}

void* NativeArrayBase::data() const {
  if (disposed_) throw NativeArrayDisposedError();
  return list_;
}

void NativeArrayBase::releaseBuffer() noexcept {
  if (disposed_) return;
  freeNative(list_);
  list_ = nullptr;
  disposed_ = true;
}

void NativeArrayBase::dispose() {
  releaseBuffer();
  if (registry_ != nullptr) registry_->removeAt(*this);
}

AllNativeData::~AllNativeData() { dispose(); }

void AllNativeData::add(NativeArrayBase& array) {
  if (array.registry_ == this) return;
  // Must come before the assignment below, since removeAt resets registry_ to null.
  if (array.registry_ != nullptr) array.registry_->removeAt(array);
  array.registry_ = this;
  arrays_.push_back(&array);
}

void AllNativeData::removeAt(NativeArrayBase& array) {
  if (disposing_) return;
  auto it = std::find(arrays_.begin(), arrays_.end(), &array);
  if (it == arrays_.end()) return;
  arrays_.erase(it);
  array.registry_ = nullptr;
}

void AllNativeData::dispose() {
  disposing_ = true;
  for (NativeArrayBase* array : arrays_) {
    array->releaseBuffer();
    // The array may outlive this registry; its destructor would otherwise call into a destroyed
    // object.
    array->registry_ = nullptr;
  }
  arrays_.clear();
  disposing_ = false;
}

}  // namespace tessel_angle
