// The GL binding against a tiny library built by the tests: each entry point is looked up at
// its first call and kept; a missing one fails every call, naming it, and leaves the others
// working; arguments reach the library with their C types.

#include "platform/system/dynamic_library.h"
#include "tessel_angle/desktop/bindings/gles_bindings.h"
#include "tests/tessel_angle/fake_gles.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tessel_angle {
namespace {

// Checks the binding against a small fake library whose functions write what they receive into a
// record that the tests read back. Each test makes its own binding from the fixture's library
// handle, calls entry points through it, then compares the lookup count or the recorded values.
// The loading tests at the end need no fixture: they check the error for a library that does not
// exist and how file names are formed.
class GlesBindingTest : public ::testing::Test {
 protected:
  // Declared first because the two members below are initialised from it, and members are
  // initialised in declaration order.
  FakeGles fake;
  std::shared_ptr<platform::DynamicLibrary> library = fake.library;
  FakeGlesRecord* record = fake.record;
};

TEST_F(GlesBindingTest, LooksEachEntryPointUpAtItsFirstCallOnly) {
  LibOpenGLES gl(library);
  EXPECT_EQ(gl.symbolLookups(), 0) << "nothing is resolved in advance";
  gl.glClear(0x4000);
  EXPECT_EQ(gl.symbolLookups(), 1);
  gl.glClear(0x4000);
  gl.glClear(0x4000);
  EXPECT_EQ(gl.symbolLookups(), 1);
  EXPECT_EQ(record->clears, 3);
  gl.glDepthMask(true);
  EXPECT_EQ(gl.symbolLookups(), 2);

  LibOpenGLES fresh(library);
  fresh.glClear(0);
  EXPECT_EQ(fresh.symbolLookups(), 1) << "a new binding starts with every slot empty";
}

TEST_F(GlesBindingTest, AMissingEntryPointFailsEveryCallNamingItWhileOthersWork) {
  LibOpenGLES gl(library);
  // The second pass shows that the failed lookup of the first call leaves nothing behind that a
  // later call could run.
  for (int i = 0; i < 2; ++i) {
    try {
      gl.glFinish();
      FAIL() << "glFinish is not in the library";
    } catch (const platform::SymbolLookupError& error) {
      EXPECT_NE(std::string(error.what()).find("glFinish"), std::string::npos) << error.what();
    }
  }
  gl.glClear(0);
  EXPECT_EQ(record->clears, 1);
}

TEST_F(GlesBindingTest, ArgumentsReachTheLibraryWithTheirCTypes) {
  LibOpenGLES gl(library);
  gl.glClearDepthf(0.1);
  EXPECT_EQ(record->clearDepth, 0.1f) << "narrowed to the nearest 32-bit float";
  gl.glDepthMask(true);
  EXPECT_EQ(record->depthMask, 1);
  gl.glDepthMask(false);
  EXPECT_EQ(record->depthMask, 0);
  // 2147483653 is above the 32-bit signed maximum of 2147483647, so a size narrowed on the way
  // could not compare equal.
  gl.glBufferData(0x8892, (std::int64_t{1} << 31) + 5, nullptr, 0x88E4);
  EXPECT_EQ(record->bufferSize, (std::int64_t{1} << 31) + 5) << "a 64-bit size arrives whole";

  EXPECT_EQ(gl.glGetString(0x1F03), nullptr);
  static const unsigned char text[] = "GL_EXT_a GL_EXT_b";
  record->string = text;
  EXPECT_EQ(gl.glGetString(0x1F03), text) << "the library's own pointer, not a copy";
}

TEST(LibraryLoading, AMissingLibraryFailsNamingTheFile) {
  try {
    LibOpenGLES::open("libTesselAngleNoSuchLibrary.so.9");
    FAIL();
  } catch (const platform::LibraryLoadError& error) {
    EXPECT_NE(std::string(error.what()).find("libTesselAngleNoSuchLibrary.so.9"), std::string::npos) << error.what();
  }
}

TEST(LibraryLoading, FileNamesFollowThePlatformsNaming) {
  const std::pair<const char*, const char*> cases[] = {
      {"libGLESv2.so.2", "libGLESv2.so.2"}, {"libEGL", "libEGL.so"}, {"GLESv2", "libGLESv2.so"}, {"EGL.so.1", "libEGL.so.1"}};
  // A name that is already complete stays as it is; otherwise only the missing prefix or suffix is
  // added, so "EGL.so.1" gains "lib" and keeps its version.
  for (const auto& [base, expected] : cases) EXPECT_EQ(platform::sharedLibraryFileName(base), expected) << base;
}

}  // namespace
}  // namespace tessel_angle
