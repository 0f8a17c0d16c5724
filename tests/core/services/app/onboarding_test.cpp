/*
 * Exercises the onboarding tour from its stored record up to its phase state. The storage tests
 * use real files in a temporary folder, while the controller tests put a fake storage into a
 * provider container and compare whole state values. There, tour() gives the controller a test
 * drives and state() reads back what the container then holds. An automatic start depends on a
 * storage read that the fake holds at a gate: a test calls maybeStart(), may act in between, opens
 * the gate and polls a counter until the read has ended. The last two tests read the providers
 * without the fake.
 */
#include "core/services/app/onboarding_controller.h"

#include "core/providers/application_support_folder_provider.h"
#include "platform/async/wait_gate.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace core {
namespace {

using testing_support::runTask;
using testing_support::waitUntil;

class OnboardingStorageTest : public testing_support::TempDirTest {
 protected:
  // tempDir belongs to the base class, so it is already constructed when this initializer asks for
  // its path.
  FileOnboardingStorage storage{tempDir.path()};
  void writeFile(const QByteArray& bytes) {
    // QFile::open creates no parent folders, so the folder has to exist first. A failed ASSERT
    // here leaves just this helper; the calling test goes on.
    ASSERT_TRUE(QDir().mkpath(tempDir.path() + "/kestrix_gui"));
    QFile out(storage.storageFile());
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(out.write(bytes), bytes.size());
  }
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. If the open
  // fails, the caller compares against an empty array.
  QByteArray readFile() const {
    QFile in(storage.storageFile());
    EXPECT_TRUE(in.open(QIODevice::ReadOnly));
    return in.readAll();
  }
};

// Every record that is not a JSON object with a non-negative integer under the key counts as
// version 0, even 1.0 and "1". The size rows bracket the cap: 41 bytes of prefix, 4000 of padding
// and 2 of ending make 4043 bytes, which are read, while 4950 of padding make 4993 bytes, which
// count as 0 although the JSON is valid.
TEST_F(OnboardingStorageTest, ReadsTheCompletedVersion) {
  struct Case {
    const char* name;
    std::optional<QByteArray> content;  // none: no file
    int expected;
  } cases[] = {
      {"missing file", std::nullopt, 0},
      {"version 1", R"({"onboarding_completed_version":1})", 1},
      {"version 3", R"({"onboarding_completed_version":3})", 3},
      {"version 0", R"({"onboarding_completed_version":0})", 0},
      {"negative", R"({"onboarding_completed_version":-4})", 0},
      {"a float", R"({"onboarding_completed_version":1.0})", 0},
      {"a string", R"({"onboarding_completed_version":"1"})", 0},
      {"key missing", R"({"other":1})", 0},
      {"an array", R"([{"onboarding_completed_version":1}])", 0},
      {"malformed", R"({"onboarding_completed_version":)", 0},
      {"not UTF-8", "{\"onboarding_completed_version\":1,\"x\":\"\xff\"}", 0},
      {"empty", "", 0},
      {"5000 bytes", QByteArray(R"({"onboarding_completed_version":1,"pad":")") + QByteArray(4950, 'x') + "\"}", 0},
      {"just under the cap", QByteArray(R"({"onboarding_completed_version":1,"pad":")") + QByteArray(4000, 'x') + "\"}", 1},
  };
  for (const Case& c : cases) {
    // Clears the file of the row before, so that a row without content really runs with no file.
    // An empty content is a different case: it writes a file of zero bytes.
    QFile::remove(storage.storageFile());
    if (c.content) writeFile(*c.content);
    EXPECT_EQ(runTask(storage.completedVersion()), c.expected) << c.name;
  }
}

// The extra "kept" key shows whether the file was rewritten: it survives complete(1) on a record
// at version 1, and is gone after complete(2), which replaces the whole record instead of merging
// into it.
TEST_F(OnboardingStorageTest, CompletingWritesOnlyAHigherVersion) {
  runTask(storage.complete(1));
  EXPECT_EQ(readFile(), QByteArray(R"({"onboarding_completed_version":1})"));
  // A record already at the version is left as it is.
  writeFile(R"({"onboarding_completed_version":1,"kept":true})");
  runTask(storage.complete(1));
  EXPECT_EQ(readFile(), QByteArray(R"({"onboarding_completed_version":1,"kept":true})"));
  runTask(storage.complete(2));
  EXPECT_EQ(readFile(), QByteArray(R"({"onboarding_completed_version":2})"));
}

TEST_F(OnboardingStorageTest, AnUnreadableRecordIsPassedOnAndFailsTheWrite) {
  // A non-empty folder stands where the file must go (tests may run as root).
  ASSERT_TRUE(QDir().mkpath(storage.storageFile() + "/inner"));
  // A missing or malformed record reads as 0, but a record that exists and cannot be read throws.
  // The caller decides what that means; the controller starts the tour.
  EXPECT_ANY_THROW(runTask(storage.completedVersion()));
  EXPECT_ANY_THROW(runTask(storage.complete(1)));
}

// A storage whose read waits until the test lets it go.
class GatedStorage : public OnboardingStorage {
 public:
  // reads goes up before the wait and readsDone after it, so a test can tell a pending read from a
  // finished one. readsDone is counted ahead of the throw, which lets a test wait for a failing
  // read in the same way.
  QCoro::Task<int> completedVersion() override {
    ++reads;
    co_await gate.wait(std::chrono::seconds(30));
    ++readsDone;
    if (failRead) throw std::runtime_error("read failed");
    co_return version;
  }
  // Counts attempts, failed ones included. The co_return makes this a coroutine, so the exception
  // is kept in the task and reaches whoever awaits it, not the plain call.
  QCoro::Task<void> complete(int v) override {
    ++writes;
    if (failWrite) throw std::runtime_error("write failed");
    // Never lowers the version, like the file storage.
    version = std::max(version, v);
    co_return;
  }
  platform::WaitGate gate;
  int version = 0;
  int reads = 0;
  int readsDone = 0;
  int writes = 0;
  bool failRead = false;
  bool failWrite = false;
};

class OnboardingControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<GatedStorage> storage = std::make_shared<GatedStorage>();
  bool autoStart = true;
  // Must stay declared after storage, which makeContainer() copies into an override. Members are
  // destroyed in reverse, so the container also goes before the storage and the autoStart flag its
  // override reads through this.
  std::unique_ptr<platform::ProviderContainer> container = makeContainer();
  std::unique_ptr<platform::ProviderContainer> makeContainer() {
    // The storage is shared by all containers of one test, so its counters and version carry over
    // a relaunch. autoStart is looked up when the override runs, so a test sets it before the
    // controller first needs it.
    return std::make_unique<platform::ProviderContainer>(std::vector<platform::Override>{
        onboardingStorageProvider.overrideWithValue(storage),
        onboardingAutoStartProvider.overrideWith([this](platform::Ref&) { return autoStart; }),
    });
  }
  // A new controller, as at the next launch.
  void relaunch() { container = makeContainer(); }
  std::shared_ptr<OnboardingController> tour() { return container->notifier(onboardingProvider); }
  OnboardingState state() { return container->read(onboardingProvider); }
};

OnboardingState welcome(int index, int generation, int direction = 1) {
  return {OnboardingPhase::welcome, index, direction, generation};
}
OnboardingState spotlight(int index, int generation, int direction = 1) {
  return {OnboardingPhase::spotlight, index, direction, generation};
}
// The idle state after a finish: index and direction are back at 0 and 1, but the generation
// stays.
OnboardingState idle(int generation) { return {OnboardingPhase::idle, 0, 1, generation}; }

// Pages run from 0 to 2 and spotlight steps from 0 to 3; the generation counts starts. Direction
// is -1 after stepping back between spotlights, yet 1 again when going back from the first step to
// the last page. For "next on page 3" the loop calls start() once and welcomePage(2), then next()
// must give spotlight(0, 1).
TEST_F(OnboardingControllerTest, Moves) {
  struct Case {
    const char* name;
    OnboardingState from;
    // Holds a member function pointer for moves without arguments and a lambda for those that pass
    // one.
    std::function<void(OnboardingController&)> move;
    OnboardingState expected;
  } cases[] = {
      {"next on page 1", welcome(0, 1), &OnboardingController::next, welcome(1, 1)},
      {"next on page 3", welcome(2, 1), &OnboardingController::next, spotlight(0, 1)},
      {"next on step 2", spotlight(1, 1), &OnboardingController::next, spotlight(2, 1)},
      {"next on a step reached backwards", spotlight(1, 1, -1), &OnboardingController::next, spotlight(2, 1)},
      {"next on step 4", spotlight(3, 1), &OnboardingController::next, idle(1)},
      {"next while idle", idle(2), &OnboardingController::next, idle(2)},
      {"previous on page 1", welcome(0, 1), &OnboardingController::previous, welcome(0, 1)},
      {"previous on page 3", welcome(2, 1), &OnboardingController::previous, welcome(1, 1)},
      {"previous on step 1", spotlight(0, 1), &OnboardingController::previous, welcome(2, 1)},
      {"previous on step 4", spotlight(3, 1), &OnboardingController::previous, spotlight(2, 1, -1)},
      {"third dot on page 1", welcome(0, 1), [](OnboardingController& c) { c.welcomePage(2); }, welcome(2, 1)},
      {"dot beyond the last", welcome(0, 1), [](OnboardingController& c) { c.welcomePage(7); }, welcome(2, 1)},
      {"dot below the first", welcome(2, 1), [](OnboardingController& c) { c.welcomePage(-1); }, welcome(0, 1)},
      {"dot during a spotlight", spotlight(1, 1), [](OnboardingController& c) { c.welcomePage(0); }, spotlight(1, 1)},
      {"finish while idle", idle(3), &OnboardingController::finish, idle(3)},
      {"finish on page 2", welcome(1, 4), &OnboardingController::finish, idle(4)},
      {"start during a step", spotlight(2, 4), &OnboardingController::start, welcome(0, 5)},
  };
  for (const Case& c : cases) {
    // Reach the starting state through the controller's own moves.
    relaunch();
    auto controller = tour();
    // start() raises the generation by one, also while the tour is running, so calling it that
    // many times on a new controller reaches the wanted number.
    for (int i = 0; i < c.from.generation; ++i) controller->start();
    if (c.from.phase == OnboardingPhase::idle) {
      controller->finish();
    } else if (c.from.phase == OnboardingPhase::welcome) {
      controller->welcomePage(c.from.index);
    } else {
      controller->showSpotlight(c.from.index, c.from.direction);
    }
    // Checks the setup on its own, so a wrong starting state is not taken for a wrong move. A
    // failure ends the whole test, not just this row.
    ASSERT_EQ(state(), c.from) << c.name;
    c.move(*controller);
    EXPECT_EQ(state(), c.expected) << c.name;
  }
}

TEST_F(OnboardingControllerTest, FinishingRecordsCompletionAndIgnoresAFailedWrite) {
  storage->failWrite = true;
  tour()->start();
  tour()->finish();
  ASSERT_TRUE(waitUntil([&] { return storage->writes == 1; }));
  // The tour is over although the write threw: finishing does not depend on the record being
  // stored.
  EXPECT_EQ(state(), idle(1));
  storage->failWrite = false;
  tour()->start();
  tour()->finish();
  ASSERT_TRUE(waitUntil([&] { return storage->writes == 2; }));
  // The failed attempt left the version at 0, so this 1 comes from the second finish.
  EXPECT_EQ(storage->version, 1);
}

// A stored version of 1 or above suppresses the start. The last row stores 1 but makes the read
// fail, and the tour starts: a failed read is treated like a tour never completed.
TEST_F(OnboardingControllerTest, TheAutomaticStartFollowsTheStoredVersion) {
  struct Case {
    const char* name;
    int version;
    bool failRead;
    bool starts;
  } cases[] = {
      {"never completed", 0, false, true},
      {"completed", 1, false, false},
      {"completed a later tour", 2, false, false},
      {"unreadable record", 1, true, true},
  };
  for (const Case& c : cases) {
    relaunch();
    storage->version = c.version;
    storage->failRead = c.failRead;
    // The storage outlives the relaunch, so the count is compared with its value at the start of
    // the row.
    const int reads = storage->reads;
    tour()->maybeStart();
    // No waiting here: the read has to begin within maybeStart() itself.
    ASSERT_EQ(storage->reads, reads + 1) << c.name;
    storage->gate.open();
    ASSERT_TRUE(waitUntil([&] { return storage->readsDone == reads + 1; })) << c.name;
    EXPECT_EQ(state().isActive(), c.starts) << c.name;
    // Once per controller.
    tour()->finish();
    tour()->maybeStart();
    EXPECT_EQ(storage->reads, reads + 1) << c.name;
  }
}

TEST_F(OnboardingControllerTest, WithAutomaticStartsOffOnlyTheGuideButtonStarts) {
  autoStart = false;
  tour()->maybeStart();
  // With the switch off the storage is not even asked.
  EXPECT_EQ(storage->reads, 0);
  EXPECT_FALSE(state().isActive());
  tour()->start();
  EXPECT_EQ(state(), welcome(0, 1));
}

// The gate keeps the read pending while the button starts the tour. The stored version is 0, so
// the read's result alone would call for a start. A second start would show as welcome(0, 2),
// which next() makes distinct in index as well as generation.
TEST_F(OnboardingControllerTest, TheGuideButtonDuringThePendingReadStartsOnce) {
  tour()->maybeStart();
  tour()->start();
  EXPECT_EQ(state(), welcome(0, 1));
  tour()->next();
  storage->gate.open();
  ASSERT_TRUE(waitUntil([&] { return storage->readsDone == 1; }));
  EXPECT_EQ(state(), welcome(1, 1));  // not started a second time
}

TEST(OnboardingAutoStart, FollowsTheTestVariable) {
  // qgetenv gives an empty array both for an unset and for an empty variable, so whether it was
  // set is kept separately for the restore.
  const QByteArray saved = qgetenv("TESSEL_TEST");
  const bool wasSet = qEnvironmentVariableIsSet("TESSEL_TEST");
  // An empty value is enough to turn automatic starts off: presence counts, not content.
  qputenv("TESSEL_TEST", "");
  EXPECT_FALSE(platform::ProviderContainer().read(onboardingAutoStartProvider));
  qunsetenv("TESSEL_TEST");
  EXPECT_TRUE(platform::ProviderContainer().read(onboardingAutoStartProvider));
  if (wasSet) qputenv("TESSEL_TEST", saved);
}

TEST(OnboardingStorageProvider, UsesTheApplicationSupportFolder) {
  QTemporaryDir dir;
  platform::ProviderContainer container({applicationSupportFolderProvider.overrideWithValue(dir.path())});
  auto storage = std::dynamic_pointer_cast<FileOnboardingStorage>(container.read(onboardingStorageProvider));
  // The cast gives null for another kind of storage, so this has to stop the test before the
  // pointer is used.
  ASSERT_TRUE(storage);
  EXPECT_EQ(storage->storageFile(), dir.path() + "/kestrix_gui/onboarding.json");
}

}  // namespace
}  // namespace core
