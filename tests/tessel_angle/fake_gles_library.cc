// A tiny stand-in for the OpenGL ES library, built as a shared library by the tests: it records
// what reaches it so that the binding's first-use resolution and argument passing can be
// checked. glFinish is deliberately missing.

#include "tests/tessel_angle/fake_gles.h"

#include <cstdint>

extern "C" {

__attribute__((visibility("default"))) FakeGlesRecord fakeGlesRecord;

__attribute__((visibility("default"))) void glClear(std::uint32_t) { ++fakeGlesRecord.clears; }
__attribute__((visibility("default"))) void glClearDepthf(float depth) { fakeGlesRecord.clearDepth = depth; }
__attribute__((visibility("default"))) void glDepthMask(std::uint8_t flag) { fakeGlesRecord.depthMask = flag; }
__attribute__((visibility("default"))) void glBufferData(std::uint32_t, std::int64_t size, const void*, std::uint32_t usage) {
  fakeGlesRecord.bufferSize = size;
  fakeGlesRecord.bufferUsage = usage;
}
__attribute__((visibility("default"))) void glUniform4uiv(std::int32_t, std::int32_t count, const std::uint32_t* v) {
  fakeGlesRecord.uniformCount = count;
  fakeGlesRecord.firstValue = float(v[0]);
}
__attribute__((visibility("default"))) void glUniformMatrix4fv(std::int32_t, std::int32_t count, std::uint8_t transpose,
                                                               const float* v) {
  fakeGlesRecord.uniformCount = count;
  fakeGlesRecord.transpose = transpose;
  fakeGlesRecord.firstValue = v[0];
}
__attribute__((visibility("default"))) void glVertexAttribPointer(std::uint32_t, std::int32_t, std::uint32_t, std::uint8_t,
                                                                  std::int32_t, const void* offset) {
  fakeGlesRecord.offset = offset;
}
__attribute__((visibility("default"))) void glDrawElements(std::uint32_t, std::int32_t, std::uint32_t, const void* offset) {
  fakeGlesRecord.offset = offset;
}
__attribute__((visibility("default"))) const unsigned char* glGetString(std::uint32_t) { return fakeGlesRecord.string; }
}
