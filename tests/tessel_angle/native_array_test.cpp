// Native typed arrays and the per-owner registry: conversions, views, set/copy/clone, disposal
// once, and an owner's dispose that frees only its own arrays.

#include "tessel_angle/native_array/all_native_data.h"
#include "tessel_angle/native_array/native_array.h"
#include "tessel_angle/native_array/native_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace tessel_angle {
namespace {

// Integer types keep the low bits of a value, so out-of-range input wraps instead of clamping: 200
// - 256 = -56 for Int8, and 70000 - 65536 = 4464 for Uint16.
TEST(NativeArray, StoresValuesWithTheElementTypesConversions) {
  struct Row {
    const char* name;
    // Each reader widens its element to double so that one column of expected values serves every
    // type. The 32-bit integer limits fit a double exactly, which keeps EXPECT_EQ valid.
    std::function<double()> read;
    double expected;
  };
  const Row rows[] = {
      {"Int8 200", [] { return double(Int8Array::fromList({200})->at(0)); }, -56},
      {"Int8 -129", [] { return double(Int8Array::fromList({-129})->at(0)); }, 127},
      {"Uint8 -1", [] { return double(Uint8Array::fromList({-1})->at(0)); }, 255},
      {"Int16 40000", [] { return double(Int16Array::fromList({40000})->at(0)); }, -25536},
      {"Uint16 70000", [] { return double(Uint16Array::fromList({70000})->at(0)); }, 4464},
      {"Int32 2^31", [] { return double(Int32Array::fromList({std::int64_t{1} << 31})->at(0)); }, -2147483648.0},
      {"Uint32 -1", [] { return double(Uint32Array::fromList({-1})->at(0)); }, 4294967295.0},
      {"Float32 0.1", [] { return Float32Array::fromList({0.1})->at(0); }, double(0.1f)},
  };
  for (const auto& row : rows) EXPECT_EQ(row.read(), row.expected) << row.name;
}

TEST(NativeArray, StartsZeroedWithItsByteLength) {
  Float32Array floats(3);
  EXPECT_EQ(floats.lengthInBytes(), 12u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(floats[i], 0.0);
  Uint16Array empty(0);
  EXPECT_EQ(empty.lengthInBytes(), 0u);
  EXPECT_TRUE(empty.toTypedList().empty());
  // Index 3 is the first one past the end, so this pins the bound itself for both reading and
  // writing.
  EXPECT_THROW(floats.at(3), std::out_of_range);
  EXPECT_THROW(floats.setAt(3, 1.0), std::out_of_range);
}

TEST(NativeArray, SetCopiesWhatFitsAndKeepsTheRest) {
  Int32Array array(3);
  array.set({1, 2, 3, 4, 5});
  EXPECT_EQ(array.sublist(0), (std::vector<std::int64_t>{1, 2, 3}));
  array.set({7, 8});
  // The two new values overwrite indices 0 and 1, and the 3 left by the earlier set stays at index
  // 2.
  EXPECT_EQ(array.sublist(0), (std::vector<std::int64_t>{7, 8, 3}));
  // The second argument is an exclusive end index, not a length: 1 to 2 gives only the 8, where a
  // length of 2 would give 8 and 3.
  EXPECT_EQ(array.sublist(1, 2), (std::vector<std::int64_t>{8}));
  array.toTypedList()[2] = 9;  // a view, not a copy
  EXPECT_EQ(array[2], 9);
}

TEST(NativeArray, CloneHasItsOwnBuffer) {
  auto source = Uint32Array::fromList({1, 2, 3});
  std::unique_ptr<Uint32Array> copy = source->clone();
  copy->setAt(0, 42);
  EXPECT_EQ((*source)[0], 1);
  EXPECT_EQ((*copy)[0], 42);
  EXPECT_NE(copy->data(), source->data());
}

TEST(NativeArray, DisposeFreesOnceAndUseAfterwardsFails) {
  // The block count is compared with a baseline, not with zero, so blocks that are already live
  // elsewhere do not disturb the test.
  const auto before = liveNativeBlocks();
  {
    // The inner scope makes the destructor run on an already disposed array before the last count
    // is taken.
    Uint8Array array(16);
    EXPECT_EQ(liveNativeBlocks(), before + 1);
    array.dispose();
    EXPECT_EQ(liveNativeBlocks(), before);
    array.dispose();
    EXPECT_EQ(liveNativeBlocks(), before) << "a second dispose frees nothing";
    EXPECT_THROW(array.data(), NativeArrayDisposedError);
    EXPECT_THROW(array.at(0), NativeArrayDisposedError);
  }
  EXPECT_EQ(liveNativeBlocks(), before) << "destroying a disposed array frees nothing more";
  { Float32Array dropped(8); }
  EXPECT_EQ(liveNativeBlocks(), before) << "an array that goes frees its buffer";
}

TEST(AllNativeData, AnOwnersDisposeFreesOnlyItsOwnArrays) {
  const auto before = liveNativeBlocks();
  AllNativeData first;
  AllNativeData second;
  // The arrays are declared after both registries and so are destroyed before them. Each array
  // still registered at the end of the test can therefore leave a registry that exists.
  Float32Array a(4), b(4), other(4);
  first.add(a);
  first.add(b);
  second.add(other);
  other.setAt(0, 2.5);

  first.dispose();
  EXPECT_TRUE(a.disposed());
  EXPECT_TRUE(b.disposed());
  EXPECT_TRUE(first.arrays().empty());
  EXPECT_FALSE(other.disposed()) << "another viewer's arrays stay live";
  EXPECT_EQ(other[0], 2.5);
  // Three arrays were allocated and the owner's dispose freed two, which leaves one block above
  // the baseline.
  EXPECT_EQ(liveNativeBlocks(), before + 1);

  a.dispose();  // after its owner's dispose: nothing more to free, the registry stays empty
  EXPECT_EQ(liveNativeBlocks(), before + 1);
  EXPECT_TRUE(first.arrays().empty());

  // The registry keeps working: removals and later arrays behave as before.
  Uint16Array later(2);
  // Disposing a registry empties it but does not close it, so it must accept this array.
  first.add(later);
  EXPECT_EQ(first.arrays().size(), 1u);
  later.dispose();
  EXPECT_TRUE(first.arrays().empty()) << "a disposed array leaves its registry";
  {
    Uint16Array shortLived(2);
    second.add(shortLived);
    EXPECT_EQ(second.arrays().size(), 2u);
  }
  EXPECT_EQ(second.arrays().size(), 1u) << "an array that goes leaves its registry";
}

TEST(AllNativeData, ARegistryThatGoesFreesWhatItStillHolds) {
  const auto before = liveNativeBlocks();
  // Declared outside the owner's scope so that the array outlives its registry, the reverse of the
  // destruction order in the test above.
  Float32Array kept(4);
  {
    AllNativeData owner;
    owner.add(kept);
  }
  EXPECT_TRUE(kept.disposed());
  EXPECT_EQ(liveNativeBlocks(), before);
  // The array must no longer refer to the destroyed registry, or this call and its own destructor
  // would reach freed memory.
  kept.dispose();  // its registry is gone: nothing is touched
}

}  // namespace
}  // namespace tessel_angle
