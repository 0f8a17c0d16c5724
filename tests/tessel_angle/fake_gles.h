#pragma once

// What the test-built stand-in for the OpenGL ES library records (fake_gles_library.cc), and
// how a test opens it.

#include <cstdint>

struct FakeGlesRecord {
  int clears = 0;
  float clearDepth = 0;
  std::uint8_t depthMask = 0xFF;
  std::int64_t bufferSize = 0;
  std::uint32_t bufferUsage = 0;
  const unsigned char* string = nullptr;
  int uniformCount = 0;         // count of the last vector or matrix uniform
  std::uint8_t transpose = 0xFF;
  float firstValue = 0;         // its first element
  const void* offset = nullptr; // pointer argument of glVertexAttribPointer / glDrawElements
};

#ifdef FAKE_GLES_LIBRARY
#include "platform/system/dynamic_library.h"

#include <memory>

// The stand-in library and its record, reset.
struct FakeGles {
  std::shared_ptr<platform::DynamicLibrary> library = platform::DynamicLibrary::open(FAKE_GLES_LIBRARY);
  FakeGlesRecord* record = static_cast<FakeGlesRecord*>(library->symbol("fakeGlesRecord"));
  FakeGles() { *record = FakeGlesRecord{}; }
};
#endif
