// The checked EGL operations against an injected EGL table: the attribute lists they build,
// the messages of every failure, the make-current substitute, the shared binding's users, and
// error codes outside the known table.

#include "tessel_angle/desktop/lib_egl/egl.h"
#include "tessel_angle/native_array/native_memory.h"
#include "tests/tessel_angle/gpu_support.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <tuple>

namespace tessel_angle {
namespace {

// Runs the EGL wrapper against a table of plain functions instead of a real libEGL. The functions
// take their answers from one FakeEgl and record their calls in it, and they reach it through a
// global pointer that the fixture sets before loading and clears after disposing. A test sets
// results and queues error codes, calls the wrapper, then compares the recorded lists and handles
// or the exception's text. Tests with several cases assign a new FakeEgl before each one, which
// drops both the settings and the records of the case before.
EGLHandle handle(std::intptr_t address) { return reinterpret_cast<EGLHandle>(address); }

// The defaults describe an EGL where every call succeeds, so a test changes only what should fail.
// Assigning FakeEgl{} resets the contents but not the address, so the global pointer stays valid.
struct FakeEgl {
  EGLHandle display = handle(0x1000);
  EGLHandle config = handle(0x2000);
  EGLHandle context = handle(0x7000);
  // Handed out only for a client buffer; ordinary pbuffers get numbered handles from
  // fCreatePbuffer.
  EGLHandle pbuffer = handle(0x5000);
  EGLBoolean initializeResult = 1;
  EGLBoolean configsResult = 1;
  // Zero together with a successful configsResult is EGL's "no config matched", which is not an
  // error.
  EGLint configCount = 1;
  EGLBoolean contextOk = 1;
  EGLBoolean pbufferOk = 1;
  EGLBoolean clientBufferOk = 1;
  EGLBoolean swapResult = 1;
  EGLBoolean destroyContextResult = 1;
  EGLBoolean configAttribResult = 1;
  EGLint configAttribValue = 0x305F;
  // Takes the draw surface so that a test can refuse one surface and accept another within the
  // same wrapper call.
  std::function<EGLBoolean(EGLHandle draw)> makeCurrentResult = [](EGLHandle) { return EGLBoolean(1); };
  std::deque<EGLint> errors;  // eglGetError answers, then EGL_SUCCESS

  std::vector<std::vector<EGLint>> chooseLists, pbufferLists, contextLists;
  std::vector<EGLHandle> shareContexts;
  std::vector<std::tuple<EGLHandle, EGLHandle, EGLHandle, EGLHandle>> makeCurrentCalls;
  std::vector<EGLHandle> destroyedSurfaces;
  int contextsDestroyed = 0;
  int pbuffersCreated = 0;
  int opens = 0;
};
// The table holds plain function pointers, which carry no state, so this is how they find the
// current test's data. It is null outside a running EglTest, where any call into the table would
// dereference null.
FakeEgl* fake = nullptr;

// Copies the list during the call, because the wrapper frees its native memory afterwards and a
// kept pointer would dangle.
std::vector<EGLint> readList(const EGLint* list) {
  std::vector<EGLint> values;
  for (int i = 0;; ++i) {
    values.push_back(list[i]);
    // Names stand at even indexes and values at odd ones, so the terminator counts only at an even
    // index. {0x3057, 4, 0x3056, 4, 0x3038} ends at index 4; a value that happened to equal the
    // terminator would not cut the list short. A list without a terminator would be read past its
    // end.
    if (list[i] == kEglNone && i % 2 == 0) break;
  }
  return values;
}

EGLHandle fGetDisplay(EGLHandle) { return fake->display; }
// The version is written even when the result says failure, so the wrapper has to go by the result
// and not by the numbers.
EGLBoolean fInitialize(EGLHandle, EGLint* major, EGLint* minor) {
  *major = 1;
  *minor = 5;
  return fake->initializeResult;
}
EGLBoolean fGetConfigs(EGLHandle, EGLHandle* configs, EGLint size, EGLint* count) {
  // The wrapper gives room for one config; the write to configs[0] below relies on that.
  EXPECT_EQ(size, 1);
  *count = fake->configsResult ? fake->configCount : 0;
  if (*count > 0) configs[0] = fake->config;
  return fake->configsResult;
}
// Shares its result and count with fGetConfigs, so one setting affects both. The search for a
// substitute surface's config goes through here too.
EGLBoolean fChooseConfig(EGLHandle, const EGLint* list, EGLHandle* configs, EGLint size, EGLint* count) {
  EXPECT_EQ(size, 1);
  fake->chooseLists.push_back(readList(list));
  *count = fake->configsResult ? fake->configCount : 0;
  if (*count > 0) configs[0] = fake->config;
  return fake->configsResult;
}
EGLBoolean fGetConfigAttrib(EGLHandle, EGLHandle, EGLint attribute, EGLint* value) {
  EXPECT_EQ(attribute, 0x348D);
  // On failure the output is left untouched, so any fallback value the test sees was chosen by the
  // wrapper.
  if (fake->configAttribResult) *value = fake->configAttribValue;
  return fake->configAttribResult;
}
EGLHandle fCreateContext(EGLHandle, EGLHandle, EGLHandle share, const EGLint* list) {
  // Recorded before the result is decided, so a refused creation leaves its arguments behind as
  // well.
  fake->contextLists.push_back(readList(list));
  fake->shareContexts.push_back(share);
  return fake->contextOk ? fake->context : nullptr;
}
EGLBoolean fDestroyContext(EGLHandle, EGLHandle) {
  ++fake->contextsDestroyed;
  return fake->destroyContextResult;
}
EGLBoolean fMakeCurrent(EGLHandle display, EGLHandle draw, EGLHandle read, EGLHandle context) {
  fake->makeCurrentCalls.emplace_back(display, draw, read, context);
  return fake->makeCurrentResult(draw);
}
EGLHandle fCreatePbuffer(EGLHandle, EGLHandle, const EGLint* list) {
  fake->pbufferLists.push_back(readList(list));
  if (!fake->pbufferOk) return nullptr;
  // Counted before the handle is made: the first pbuffer is 0x5010, the second 0x5020. A refused
  // creation is not counted, though its list is recorded.
  ++fake->pbuffersCreated;
  return handle(0x5000 + 0x10 * fake->pbuffersCreated);
}
EGLHandle fCreateFromClientBuffer(EGLHandle, EGLenum type, EGLHandle, EGLHandle, const EGLint*) {
  EXPECT_EQ(type, 0x3200u);
  return fake->clientBufferOk ? fake->pbuffer : nullptr;
}
EGLBoolean fDestroySurface(EGLHandle, EGLHandle surface) {
  fake->destroyedSurfaces.push_back(surface);
  return 1;
}
EGLBoolean fSwapBuffers(EGLHandle, EGLHandle) { return fake->swapResult; }
// Each read consumes one code, as reading the error clears it in EGL. A wrapper that reads twice
// for one failure therefore gets the next queued code, or success.
EGLint fGetError() {
  if (fake->errors.empty()) return 0x3000;
  const EGLint code = fake->errors.front();
  fake->errors.pop_front();
  return code;
}

class TableSource : public platform::SymbolSource {
 public:
  void* symbol(const char* name) override {
    static const std::map<std::string, void*> table = {
        {"eglGetDisplay", reinterpret_cast<void*>(&fGetDisplay)},
        {"eglInitialize", reinterpret_cast<void*>(&fInitialize)},
        {"eglGetConfigs", reinterpret_cast<void*>(&fGetConfigs)},
        {"eglChooseConfig", reinterpret_cast<void*>(&fChooseConfig)},
        {"eglGetConfigAttrib", reinterpret_cast<void*>(&fGetConfigAttrib)},
        {"eglCreateContext", reinterpret_cast<void*>(&fCreateContext)},
        {"eglDestroyContext", reinterpret_cast<void*>(&fDestroyContext)},
        {"eglMakeCurrent", reinterpret_cast<void*>(&fMakeCurrent)},
        {"eglCreatePbufferSurface", reinterpret_cast<void*>(&fCreatePbuffer)},
        {"eglCreatePbufferFromClientBuffer", reinterpret_cast<void*>(&fCreateFromClientBuffer)},
        {"eglDestroySurface", reinterpret_cast<void*>(&fDestroySurface)},
        {"eglSwapBuffers", reinterpret_cast<void*>(&fSwapBuffers)},
        {"eglGetError", reinterpret_cast<void*>(&fGetError)},
    };
    auto it = table.find(name);
    // An entry point that the wrapper starts to use must be added to the table, or its first call
    // ends here.
    if (it == table.end()) throw platform::SymbolLookupError(std::string("no ") + name);
    return it->second;
  }
};

// Gives each test a loaded wrapper over the table. The opener and the shared binding belong to the
// whole process, so TearDown has to put both back for the tests that follow.
class EglTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before loadEGL, since the opener already counts into it.
    fake = &state;
    // With a binding already loaded, loadEGL would reuse it and the calls would go past this
    // table.
    ASSERT_FALSE(EGL::sharedBindingLoaded()) << "a GPU context of another test is still live";
    previous = EGL::setLibraryOpener([] {
      ++fake->opens;
      return std::make_shared<TableSource>();
    });
    egl.loadEGL();
  }
  void TearDown() override {
    // Disposed while `fake` is still set, because dispose destroys leftover substitute surfaces
    // through the table.
    egl.dispose();
    EGL::setLibraryOpener(previous);
    fake = nullptr;
  }

  // The text of the EglException that `operation` throws.
  static std::string failureText(const std::function<void()>& operation) {
    // Only EglException is turned into text; any other type passes through and fails the test.
    try {
      operation();
    } catch (const EglException& error) {
      return error.what();
    }
    return "(nothing thrown)";
  }

  FakeEgl state;
  EGL egl;
  EGL::LibraryOpener previous;
};

TEST_F(EglTest, BuildsTheAttributeListsEglExpects) {
  egl.eglChooseConfig(state.display, {});
  egl.eglChooseConfig(state.display, {{EglConfigAttribute::redSize, 8}, {EglConfigAttribute::samples, 4}});
  ASSERT_EQ(state.chooseLists.size(), 2u);
  // Even an empty set of attributes needs the terminator, so the list is never empty.
  EXPECT_EQ(state.chooseLists[0], (std::vector<EGLint>{0x3038}));
  EXPECT_EQ(state.chooseLists[1], (std::vector<EGLint>{0x3024, 8, 0x3031, 4, 0x3038}));

  egl.eglCreatePbufferSurface(state.display, state.config,
                              {{EglSurfaceAttributes::width, 4}, {EglSurfaceAttributes::height, 4}});
  // Width comes first although its number is the higher one, so the entries are not sorted by
  // their EGL values.
  EXPECT_EQ(state.pbufferLists.back(), (std::vector<EGLint>{0x3057, 4, 0x3056, 4, 0x3038}));

  egl.eglCreateContext(state.display, state.config);
  // The caller names no version here; 0x3098 followed by 3 is the wrapper's default of a version 3
  // context.
  EXPECT_EQ(state.contextLists.back(), (std::vector<EGLint>{0x3098, 3, 0x3038}));
  EXPECT_EQ(state.shareContexts.back(), nullptr) << "no share context is EGL_NO_CONTEXT";
}

TEST_F(EglTest, ReadsResultsBackAndFreesItsNativeMemoryOnEveryPath) {
  // The baseline for the whole test: a block leaked on the success, failure or empty path would
  // leave the later count higher.
  const auto before = liveNativeBlocks();
  EXPECT_EQ(egl.eglInitialize(state.display).toString(), QStringLiteral("1.5"));
  state.initializeResult = 0;
  EXPECT_THROW(egl.eglInitialize(state.display), EglException);
  EXPECT_EQ(egl.eglGetConfigs(state.display), (std::vector<EGLHandle>{state.config}));
  state.configCount = 0;
  EXPECT_TRUE(egl.eglGetConfigs(state.display).empty()) << "EGL_TRUE with no config is an empty list";
  EXPECT_TRUE(egl.eglChooseConfig(state.display, {{EglConfigAttribute::configId, 3}}).empty());
  EXPECT_EQ(liveNativeBlocks(), before);

  state.configAttribValue = 0x3081;
  EXPECT_EQ(egl.getTextureTarget(state.display, state.config), 0x3081);
  state.configAttribResult = 0;
  // configAttribValue still holds 0x3081, so 0x305F can only be the wrapper's own fallback.
  EXPECT_EQ(egl.getTextureTarget(state.display, state.config), 0x305F) << "a config without the attribute";
  EXPECT_EQ(liveNativeBlocks(), before);
}

TEST_F(EglTest, EveryFailureCarriesItsMessageAndTheEglError) {
  struct Row {
    const char* name;
    // Runs after the reset at the top of the loop, and reaches the state through the global
    // pointer because the rows capture nothing.
    std::function<void()> setUp;
    std::function<void(EGL&)> call;
    std::string expected;
  };
  // The messages print handles in hex and error codes in decimal: the queued 0x3008 is 12288 + 8 =
  // 12296. Each row queues one code, enough for a single read.
  const Row rows[] = {
      {"display", [] { fake->display = nullptr; fake->errors = {0x3008}; }, [](EGL& e) { e.eglGetDisplay(); },
       "No display matching display ID [null] was found. EGL error EglError.badDisplay (12296)"},
      {"initialize", [] { fake->initializeResult = 0; fake->errors = {0x3001}; },
       [](EGL& e) { e.eglInitialize(fake->display); },
       "Failed to initialize with display [0x1000] EGL error EglError.notInitialized (12289)"},
      {"configs", [] { fake->configsResult = 0; fake->errors = {0x3008}; }, [](EGL& e) { e.eglGetConfigs(fake->display); },
       "Failed to get configs for display [0x1000], max configs 1. EGL error EglError.badDisplay (12296)"},
      {"choose", [] { fake->configsResult = 0; fake->errors = {0x3004}; },
       [](EGL& e) {
         e.eglChooseConfig(fake->display, {{EglConfigAttribute::redSize, 8}, {EglConfigAttribute::configId, 12}});
       },
       "Failed to choose config for display [0x1000], attributes {EglConfigAttribute.redSize: 8, "
       "EglConfigAttribute.configId: 12}, max configs 1. EGL error EglError.badAttribute (12292)"},
      {"context", [] { fake->contextOk = 0; fake->errors = {0x3005}; },
       [](EGL& e) { e.eglCreateContext(fake->display, fake->config); },
       "Failed to create context for display [0x1000], config [0x2000], context client version 3, share context "
       "[null]. EGL error EglError.badConfig (12293)"},
      {"make current", [] { fake->makeCurrentResult = [](EGLHandle) { return EGLBoolean(0); }; fake->errors = {0x3006}; },
       [](EGL& e) { e.eglMakeCurrent(fake->display, nullptr, nullptr, fake->context); },
       "Failed to make current using display [0x1000], draw [null], read [null], context [0x7000]. EGL error "
       "EglError.badContext (12294)"},
      {"client buffer", [] { fake->clientBufferOk = 0; fake->errors = {0x3009}; },
       [](EGL& e) {
         // This call takes a ready EGL list instead of attribute pairs, so the caller supplies the
         // terminator.
         EGLint list[] = {0x3038};
         e.eglCreatePbufferFromClientBuffer(fake->display, handle(0x9000), fake->config, list);
       },
       // The first read is in the message; the second (success) is the exception's error.
       "Failed to create PBuffer from client buffer for display [0x1000], buffer type [12800], buffer [0x9000], "
       "config [0x2000]. EGL error: 12297"},
      {"swap", [] { fake->swapResult = 0; fake->errors = {0x300D}; },
       [](EGL& e) { e.eglSwapBuffers(fake->display, fake->pbuffer); },
       "Failed to swap buffers using display [0x1000], surface [0x5000]. EGL error EglError.badSurface (12301)"},
      {"destroy context", [] { fake->destroyContextResult = 0; fake->errors = {0x3006}; },
       [](EGL& e) { e.eglDestroyContext(fake->display, fake->context); },
       "Failed to destroy context [0x1000], surface [0x7000]. EGL error EglError.badContext (12294)"},
      // A driver's own code (Mesa's 0x322B) stays in the exception instead of replacing it.
      {"unknown code", [] { fake->swapResult = 0; fake->errors = {0x322B}; },
       [](EGL& e) { e.eglSwapBuffers(fake->display, fake->pbuffer); },
       "Failed to swap buffers using display [0x1000], surface [0x5000]. EGL error unknown (12843)"},
  };
  for (const auto& row : rows) {
    // Must come before setUp: it removes the failing result of the previous row and any code that
    // was not read.
    state = FakeEgl{};
    row.setUp();
    const auto before = liveNativeBlocks();
    EXPECT_EQ(failureText([&] { row.call(egl); }), row.expected) << row.name;
    EXPECT_EQ(liveNativeBlocks(), before) << row.name;
  }
}

TEST_F(EglTest, ThePbufferFailureNamesItsAttributeList) {
  state.pbufferOk = 0;
  state.errors = {0x3004};
  const std::string text = failureText([&] {
    egl.eglCreatePbufferSurface(state.display, state.config, {{EglSurfaceAttributes::width, 4}});
  });
  // Searching backwards from position 0 can match only at the start, so this tests the prefix. The
  // list's address differs from run to run, so only the text on either side of it is compared.
  EXPECT_EQ(text.rfind("Failed to create Pbuffer surface for display [0x1000], config [0x2000], attributes [0x", 0), 0u) << text;
  EXPECT_NE(text.find("]. EGL error EglError.badAttribute (12292)"), std::string::npos) << text;
}

TEST_F(EglTest, AnUnknownCodeIsKeptInTheException) {
  state.swapResult = 0;
  state.errors = {0x322B};
  try {
    egl.eglSwapBuffers(state.display, state.pbuffer);
    FAIL();
  } catch (const EglException& error) {
    // The number is kept while the enum value stays empty, so a caller has to check error() before
    // using it.
    EXPECT_EQ(error.code(), 0x322B);
    EXPECT_FALSE(error.error().has_value());
  }
  // The conversion itself still refuses codes outside the table.
  const std::pair<EGLint, const char*> refused[] = {{0x300F, "Unsupported value: 12303"}, {0x322B, "Unsupported value: 12843"}};
  // 0x300F is the number right after EGL_CONTEXT_LOST (0x300E), the last of EGL's core error
  // codes; 0x322B lies far outside them.
  for (const auto& [code, text] : refused) {
    try {
      toEglError(code);
      FAIL() << code;
    } catch (const UnsupportedValueError& error) {
      EXPECT_STREQ(error.what(), text);
    }
  }
  state.errors = {0x322B};
  // Called directly, eglGetError converts the code and so throws, unlike the checked operations,
  // which keep an unknown code in their exception.
  EXPECT_THROW(egl.eglGetError(), UnsupportedValueError);
  EXPECT_EQ(toEglError(0x300D), EglError::badSurface);
  // With success as its error the text gets no "EGL error" suffix, which is why the client buffer
  // message above ends with its own number.
  EXPECT_EQ(EglException(QStringLiteral("plain"), EglError::success).toString(), QStringLiteral("plain"));
}

TEST_F(EglTest, SubstitutesA4x4PbufferOnlyForHandlesFrom1To999OnADisplay) {
  struct Row {
    const char* name;
    EGLHandle display;
    EGLHandle draw;
    EGLHandle read;
    bool substituted;
  };
  // Covers both ends of the range: 1 and 999 are replaced, 1000 is not. One surface in the range
  // is enough, and a null display rules the substitute out.
  const Row rows[] = {
      {"draw 999", handle(0x1000), handle(999), nullptr, true},
      {"read 1", handle(0x1000), nullptr, handle(1), true},
      {"draw 1000", handle(0x1000), handle(1000), handle(1000), false},
      {"no surface", handle(0x1000), nullptr, nullptr, false},
      {"null display", nullptr, handle(999), handle(999), false},
  };
  for (const auto& row : rows) {
    state = FakeEgl{};
    // A new object for each row, because a substitute is kept per display: the second row would
    // reuse the first row's and record no pbuffer list after the reset.
    EGL fresh;
    fresh.loadEGL();
    fresh.eglMakeCurrent(row.display, row.draw, row.read, state.context);
    ASSERT_EQ(state.makeCurrentCalls.size(), 1u) << row.name;
    const auto& [d, draw, read, context] = state.makeCurrentCalls[0];
    if (row.substituted) {
      EXPECT_EQ(state.pbufferLists, (std::vector<std::vector<EGLint>>{{0x3057, 4, 0x3056, 4, 0x3038}})) << row.name;
      EXPECT_EQ(draw, handle(0x5010)) << row.name;
      // Both surfaces are replaced by the same substitute, even though these rows give a handle
      // for only one of them.
      EXPECT_EQ(read, handle(0x5010)) << row.name;
    } else {
      EXPECT_TRUE(state.pbufferLists.empty()) << row.name;
      EXPECT_EQ(draw, row.draw) << row.name;
      EXPECT_EQ(read, row.read) << row.name;
    }
    EXPECT_EQ(context, state.context) << row.name;
  }
}

TEST_F(EglTest, AFailedSubstituteFallsBackToTheGivenHandles) {
  // Choosing a config then succeeds with an empty result, so this path has no EGL error at all.
  state.configCount = 0;  // no config for a substitute
  egl.eglMakeCurrent(state.display, handle(999), handle(999), state.context);
  ASSERT_EQ(state.makeCurrentCalls.size(), 1u);
  EXPECT_EQ(std::get<1>(state.makeCurrentCalls[0]), handle(999));

  state = FakeEgl{};
  state.pbufferOk = 0;
  state.makeCurrentResult = [](EGLHandle) { return EGLBoolean(0); };
  state.errors = {0x3004, 0x300D};  // the pbuffer's failure, then the real call's
  // 0x3e7 is 999: the message names the caller's handles. It ends with 12301 (0x300D), so the
  // pbuffer's own error was read and dropped, not reported in place of the real one.
  EXPECT_EQ(failureText([&] { egl.eglMakeCurrent(state.display, handle(999), handle(999), state.context); }),
            "Failed to make current using display [0x1000], draw [0x3e7], read [0x3e7], context [0x7000]. EGL error "
            "EglError.badSurface (12301)");

  state = FakeEgl{};
  // The first attempt draws to the substitute 0x5010 and gets 0; the second draws to 999 and gets
  // 1, so nothing is thrown.
  state.makeCurrentResult = [](EGLHandle draw) { return EGLBoolean(draw == handle(999) ? 1 : 0); };
  egl.eglMakeCurrent(state.display, handle(999), handle(999), state.context);
  EXPECT_EQ(state.makeCurrentCalls.size(), 2u) << "the substitute was refused, the given handles were tried";
}

TEST_F(EglTest, KeepsOneSubstitutePerDisplayAndDestroysItWithTheContext) {
  for (int i = 0; i < 5; ++i) egl.eglMakeCurrent(state.display, handle(999), handle(999), state.context);
  EXPECT_EQ(state.pbuffersCreated, 1) << "no substitute accumulates";
  EXPECT_EQ(egl.substituteSurfaceCount(), 1u);
  // The substitute depends on the display and not on the handle: 5 would also have been replaced
  // by the existing one on the first display.
  egl.eglMakeCurrent(handle(0x1100), handle(5), handle(5), state.context);
  EXPECT_EQ(state.pbuffersCreated, 2) << "another display gets its own";

  egl.eglDestroyContext(state.display, state.context);
  // Only the substitute of the display passed in goes; the one for 0x1100 (0x5020) stays until
  // dispose.
  EXPECT_EQ(state.destroyedSurfaces, (std::vector<EGLHandle>{handle(0x5010)}));
  EXPECT_EQ(egl.substituteSurfaceCount(), 1u);
  egl.dispose();
  EXPECT_EQ(state.destroyedSurfaces.size(), 2u) << "dispose releases what is left";
}

TEST_F(EglTest, TheSharedBindingStaysUntilItsLastUserDisposes) {
  // This one open comes from the fixture's own loadEGL in SetUp.
  EXPECT_EQ(state.opens, 1);
  EGL second;
  second.loadEGL();
  // Loading again through the same object adds no user: four loads by two objects, the fixture's
  // included, count as 2.
  second.loadEGL();
  egl.loadEGL();
  EXPECT_EQ(state.opens, 1) << "libEGL is opened once";
  EXPECT_EQ(EGL::sharedBindingUsers(), 2);

  egl.dispose();
  EXPECT_TRUE(EGL::sharedBindingLoaded()) << "another user is still live";
  EXPECT_NO_THROW(second.eglSwapBuffers(state.display, state.pbuffer));
  EXPECT_THROW(egl.eglGetDisplay(), EglNotLoadedError) << "a disposed object fails before EGL is reached";
  // If this repeat lowered the count, the binding would be closed while `second` still uses it.
  egl.dispose();
  EXPECT_EQ(EGL::sharedBindingUsers(), 1) << "a second dispose gives nothing back";

  second.dispose();
  EXPECT_FALSE(EGL::sharedBindingLoaded());
  // A disposed object may load again; TearDown then gives this use back.
  egl.loadEGL();
  EXPECT_EQ(state.opens, 2) << "a later load opens the library anew";
}

// A GPU context over the table: whatever its release steps throw, dispose runs them all in order
// (context released, destroyed, binding given back), ends closed and reports the first failure
// once.
TEST_F(EglTest, ADisposeThatFailsStillClosesTheContextAndGivesTheBindingBack) {
  struct Row {
    const char* name;
    bool makeCurrentFails;
    bool destroyFails;
    std::string expected;
  };
  // A release passes null for both surfaces and the context, which is how EGL detaches the current
  // context.
  const std::string makeCurrentText =
      "Failed to make current using display [0x1000], draw [null], read [null], context [null]. EGL error "
      "EglError.badContext (12294)";
  const Row rows[] = {
      {"make current", true, false, makeCurrentText},
      {"destroy", false, true,
       "Failed to destroy context [0x1000], surface [0x7000]. EGL error EglError.badContext (12294)"},
      {"both: the first one", true, true, makeCurrentText},
  };
  auto channel = std::make_shared<testing::ScriptedChannel>();
  channel->replace = [](const QString& method) -> std::optional<QVariant> {
    if (method == QLatin1String("initOpenGL")) return QVariantMap{{QStringLiteral("context"), qint64(0)}};
    return std::nullopt;
  };
  for (const auto& row : rows) {
    state = FakeEgl{};
    TesselAngle angle(channel);
    testing_support::runTask(angle.init());
    // One use is the fixture's, the other the context's, so the count must fall to 1 and not to 0
    // after dispose.
    ASSERT_EQ(EGL::sharedBindingUsers(), 2) << row.name;
    // Set only after init has finished, so that the failure falls on dispose and not on the start.
    if (row.makeCurrentFails) state.makeCurrentResult = [](EGLHandle) { return EGLBoolean(0); };
    if (row.destroyFails) state.destroyContextResult = 0;
    // One code for each step that can fail. In the row where both do, the expected text is still
    // the first step's.
    state.errors = {0x3006, 0x3006};
    int closedStreams = 0;
    // The second callback counts how often the stream closes, which must be once even when a
    // release step throws.
    auto subscription = angle.diagnostics().listen([](const TesselAngleDiagnostic&) {}, [&] { ++closedStreams; });

    EXPECT_EQ(failureText([&] { angle.dispose(); }), row.expected) << row.name;
    EXPECT_TRUE(angle.closed()) << row.name;
    EXPECT_EQ(state.contextsDestroyed, 1) << row.name << ": destroyed after a failed release too";
    EXPECT_EQ(angle.eglContext(), nullptr) << row.name;
    EXPECT_EQ(EGL::sharedBindingUsers(), 1) << row.name << ": the context's use of the binding is given back";
    EXPECT_EQ(closedStreams, 1) << row.name;
    // The failing results are still in force here, so running the release steps a second time
    // would throw again and raise the destroy count checked below.
    EXPECT_NO_THROW(angle.dispose()) << row.name << ": reported once";
    EXPECT_EQ(state.contextsDestroyed, 1) << row.name;
  }
}

}  // namespace
}  // namespace tessel_angle
