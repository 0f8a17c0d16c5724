#pragma once

// Fixed-length typed arrays whose elements live in zeroed native memory, so that GL reads them
// by address without a copy. An array owns its buffer and frees it once: at dispose, at its
// owner registry's dispose, or when the array object itself goes (RAII).
//
// Arrays are not copyable or movable (a registry refers to them by address); make them with
// std::make_unique / std::make_shared, or as members.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace tessel_angle {

class AllNativeData;

// An array was used after its dispose.
class NativeArrayDisposedError : public std::logic_error {
 public:
  NativeArrayDisposedError() : std::logic_error("native array used after dispose") {}
};

// The element-independent part: size, buffer, disposal and the owner registry.
class NativeArrayBase {
 public:
  virtual ~NativeArrayBase();
  NativeArrayBase(const NativeArrayBase&) = delete;
  NativeArrayBase& operator=(const NativeArrayBase&) = delete;

  std::size_t length() const noexcept { return size_; }
  std::size_t oneByteSize() const noexcept { return oneByteSize_; }
  std::size_t lengthInBytes() const noexcept { return size_ * oneByteSize_; }
  bool disposed() const noexcept { return disposed_; }
  // The buffer's native address (what the rendering context hands to GL); throws once disposed.
  void* data() const;

  // Frees the buffer unless that was done already, then leaves the owner registry.
  void dispose();

 protected:
  NativeArrayBase(std::size_t size, std::size_t oneByteSize);
  void* checkedList() const { return data(); }

 private:
  friend class AllNativeData;
  void releaseBuffer() noexcept;

  std::size_t size_;
  std::size_t oneByteSize_;
  bool disposed_ = false;
  void* list_ = nullptr;
  AllNativeData* registry_ = nullptr;
};

// Element type E; element values read as V (std::int64_t for integers, double for floats).
template <typename E>
class NativeArray : public NativeArrayBase {
 public:
  using Element = E;
  using Value = std::conditional_t<std::is_floating_point_v<E>, double, std::int64_t>;

  // A view of the buffer (no copy); must not outlive dispose.
  std::span<E> toTypedList() const { return {static_cast<E*>(checkedList()), length()}; }
  std::span<E> toList() const { return toTypedList(); }

  Value operator[](std::size_t index) const { return static_cast<Value>(toTypedList()[checkIndex(index)]); }
  Value at(std::size_t index) const { return (*this)[index]; }
  // Stores like fromList: integers keep their low bits, reals are rounded to single precision.
  void setAt(std::size_t index, Value value) { toTypedList()[checkIndex(index)] = convert(value); }

  // Copies the first min(list length, length) values from index 0; the rest stays.
  NativeArray& set(std::span<const Value> values) {
    auto view = toTypedList();
    const std::size_t n = std::min(values.size(), view.size());
    for (std::size_t i = 0; i < n; ++i) view[i] = convert(values[i]);
    return *this;
  }
  NativeArray& set(std::initializer_list<Value> values) { return set(std::span<const Value>(values.begin(), values.size())); }
  NativeArray& copy(const NativeArray& other) {
    auto source = other.toTypedList();
    auto view = toTypedList();
    const std::size_t n = std::min(source.size(), view.size());
    for (std::size_t i = 0; i < n; ++i) view[i] = source[i];
    return *this;
  }
  // A managed copy of elements [start, end) (to the last element without an end).
  std::vector<Value> sublist(std::size_t start, std::optional<std::size_t> end = std::nullopt) const {
    auto view = toTypedList();
    const std::size_t stop = end.value_or(view.size());
    if (start > stop || stop > view.size()) throw std::out_of_range("sublist range outside the array");
    return std::vector<Value>(view.begin() + static_cast<std::ptrdiff_t>(start),
                              view.begin() + static_cast<std::ptrdiff_t>(stop));
  }

  static E convert(Value value) {
    if constexpr (std::is_floating_point_v<E>) {
      return static_cast<E>(value);
    } else {
      // Two's complement wrap: the low bits of the value.
      return static_cast<E>(static_cast<std::make_unsigned_t<E>>(static_cast<std::uint64_t>(value)));
    }
  }

 protected:
  explicit NativeArray(std::size_t length) : NativeArrayBase(length, sizeof(E)) {}

 private:
  std::size_t checkIndex(std::size_t index) const {
    if (index >= length()) throw std::out_of_range("index " + std::to_string(index) + " outside 0.." + std::to_string(length()));
    return index;
  }
};

// The seven public array types. `fromList` and `clone` make arrays of the same type.
#define TESSEL_ANGLE_TYPED_ARRAY(Name, E)                                                              \
  class Name final : public NativeArray<E> {                                                           \
   public:                                                                                             \
    explicit Name(std::size_t length) : NativeArray<E>(length) {}                                      \
    static std::unique_ptr<Name> fromList(std::span<const Value> values) {                             \
      auto array = std::make_unique<Name>(values.size());                                              \
      array->set(values);                                                                              \
      return array;                                                                                    \
    }                                                                                                  \
    static std::unique_ptr<Name> fromList(std::initializer_list<Value> values) {                      \
      return fromList(std::span<const Value>(values.begin(), values.size()));                          \
    }                                                                                                  \
    std::unique_ptr<Name> clone() const {                                                              \
      auto array = std::make_unique<Name>(length());                                                   \
      array->copy(*this);                                                                              \
      return array;                                                                                    \
    }                                                                                                  \
  };

TESSEL_ANGLE_TYPED_ARRAY(Int8Array, std::int8_t)
TESSEL_ANGLE_TYPED_ARRAY(Uint8Array, std::uint8_t)
TESSEL_ANGLE_TYPED_ARRAY(Int16Array, std::int16_t)
TESSEL_ANGLE_TYPED_ARRAY(Uint16Array, std::uint16_t)
TESSEL_ANGLE_TYPED_ARRAY(Int32Array, std::int32_t)
TESSEL_ANGLE_TYPED_ARRAY(Uint32Array, std::uint32_t)
TESSEL_ANGLE_TYPED_ARRAY(Float32Array, float)
#undef TESSEL_ANGLE_TYPED_ARRAY

}  // namespace tessel_angle
