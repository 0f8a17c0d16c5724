/*
 * Moves the tour between idle, welcome pages and spotlight steps by replacing the whole state
 * value; only start raises the generation. The completion store is reached through detached tasks:
 * maybeStart reads it before deciding, and finish writes to it after the state has gone idle.
 * start and finish both raise runCount_, which lets a slow read find out that the tour was used
 * while it was waiting.
 */
#include "core/services/app/onboarding_controller.h"

#include "core/providers/application_support_folder_provider.h"
#include "core/providers/state_file_notices.h"
#include "platform/async/detach.h"

#include <QtGlobal>

#include <algorithm>

namespace core {

// An index outside 0 to 2, a negative one included, gives the dock, so no index fails.
OnboardingTarget onboardingTargetAt(int index) {
  switch (index) {
    case 0: return OnboardingTarget::status;
    case 1: return OnboardingTarget::modeAndSafety;
    case 2: return OnboardingTarget::joints;
    default: return OnboardingTarget::dock;
  }
}

OnboardingState OnboardingController::build(platform::Ref&) { return OnboardingState{}; }

void OnboardingController::start() {
  ++runCount_;
  const OnboardingState current = state();
  setState(OnboardingState{OnboardingPhase::welcome, 0, 1, current.generation + 1});
}

void OnboardingController::maybeStart() {
  if (autoStartAttempted_) return;
  if (!ref().read(onboardingAutoStartProvider)) return;
  // Marked only once the provider has allowed it, so a call refused above leaves the attempt open
  // for a later one.
  autoStartAttempted_ = true;
  if (runCount_ != 0) return;
  const int runCountAtRead = runCount_;
  std::shared_ptr<OnboardingStorage> storage = ref().read(onboardingStorageProvider);
  // The task keeps the store alive but not the controller, which may go away while the read is
  // suspended.
  std::weak_ptr<OnboardingController> weak = weak_from_this();
  platform::detach(
      [weak, storage, runCountAtRead]() -> QCoro::Task<void> {
        int version = 0;
        try {
          QCoro::Task<int> read = storage->completedVersion();
          version = co_await std::move(read);
        } catch (...) {
          version = 0;  // an unreadable record lets the tour start
        }
        std::shared_ptr<OnboardingController> self = weak.lock();
        if (!self || !self->ref().isCurrent()) co_return;
        // A start during the read raises runCount_ from 0 to 1, so the tour is not restarted under
        // the user even when the stored version is 0.
        if (self->runCount_ != runCountAtRead || version >= 1) co_return;
        self->start();
      },
      QStringLiteral("onboarding.auto-start"));
}

void OnboardingController::next() {
  const OnboardingState current = state();
  switch (current.phase) {
    case OnboardingPhase::idle: return;
    case OnboardingPhase::welcome:
      // Pages 0 and 1 advance by one; page 2, the last, leads to spotlight step 0.
      if (current.index < kOnboardingWelcomePageCount - 1) {
        setState(OnboardingState{OnboardingPhase::welcome, current.index + 1, 1, current.generation});
      } else {
        showSpotlight(0);
      }
      return;
    case OnboardingPhase::spotlight:
      if (current.index >= kOnboardingTargetCount - 1) {
        finish();
      } else {
        showSpotlight(current.index + 1);
      }
      return;
  }
}

void OnboardingController::previous() {
  const OnboardingState current = state();
  switch (current.phase) {
    case OnboardingPhase::idle: return;
    // From page 0 this asks for page -1, which welcomePage clamps back to 0.
    case OnboardingPhase::welcome: welcomePage(current.index - 1); return;
    case OnboardingPhase::spotlight:
      if (current.index <= 0) {
        returnToWelcome();
      } else {
        showSpotlight(current.index - 1, -1);
      }
      return;
  }
}

void OnboardingController::welcomePage(int index) {
  const OnboardingState current = state();
  if (current.phase != OnboardingPhase::welcome) return;
  setState(OnboardingState{OnboardingPhase::welcome, std::clamp(index, 0, kOnboardingWelcomePageCount - 1), 1,
                           current.generation});
}

// The index is stored as given, so callers keep it within 0 to 3. The phase is not checked either,
// so this also enters the spotlight from idle.
void OnboardingController::showSpotlight(int index, int direction) {
  setState(OnboardingState{OnboardingPhase::spotlight, index, direction, state().generation});
}

void OnboardingController::returnToWelcome() {
  setState(OnboardingState{OnboardingPhase::welcome, kOnboardingWelcomePageCount - 1, 1, state().generation});
}

void OnboardingController::finish() {
  const OnboardingState current = state();
  // A repeated call returns here, so one run queues one write.
  if (!current.isActive()) return;
  ++runCount_;
  setState(OnboardingState{OnboardingPhase::idle, 0, 1, current.generation});
  std::shared_ptr<OnboardingStorage> storage = ref().read(onboardingStorageProvider);
  // The task shares ownership of the store, so the write can complete after the controller is
  // gone.
  platform::detach(
      [storage]() -> QCoro::Task<void> {
        try {
          QCoro::Task<void> write = storage->complete(1);
          co_await std::move(write);
        } catch (...) {
          // Not recorded: the tour may start again at the next launch.
        }
      },
      QStringLiteral("onboarding.complete"));
}

const platform::Provider<bool> onboardingAutoStartProvider{
    [](platform::Ref&) { return !qEnvironmentVariableIsSet("TESSEL_TEST"); }};

const platform::Provider<std::shared_ptr<OnboardingStorage>> onboardingStorageProvider{[](platform::Ref& ref) {
  return std::shared_ptr<OnboardingStorage>(
      std::make_shared<FileOnboardingStorage>(ref.watch(applicationSupportFolderProvider), stateFileAsideReporter(ref)));
}};

const platform::NotifierProvider<OnboardingController> onboardingProvider;

}  // namespace core
