#pragma once

// The guided tour's state and its moves: three welcome pages, then four spotlight steps over the
// shell (status area, mode-and-safety card, joint list, page dock). Finishing or skipping it
// records completion, so that it does not start by itself at the next launch; the guide button
// replays it at any time.

#include "core/services/app/onboarding_storage.h"
#include "platform/providers/notifier.h"
#include "platform/providers/provider.h"

#include <memory>

namespace core {

enum class OnboardingPhase { idle, welcome, spotlight };

// The areas the spotlight steps point at, in the order of the steps.
enum class OnboardingTarget { status, modeAndSafety, joints, dock };
inline constexpr int kOnboardingTargetCount = 4;
inline constexpr int kOnboardingWelcomePageCount = 3;
OnboardingTarget onboardingTargetAt(int index);

struct OnboardingState {
  OnboardingPhase phase = OnboardingPhase::idle;
  int index = 0;       // welcome page 0..2 or spotlight step 0..3
  int direction = 1;   // of the last move: 1 forwards, -1 backwards
  int generation = 0;  // grows by one at every start
  bool isActive() const { return phase != OnboardingPhase::idle; }
  bool operator==(const OnboardingState&) const = default;
};

class OnboardingController : public platform::Notifier<OnboardingState>,
                             public std::enable_shared_from_this<OnboardingController> {
 public:
  OnboardingState build(platform::Ref& ref) override;

  // From the first welcome page, whatever the state; a new generation.
  void start();
  // The automatic start, once per controller: only when automatic starts are allowed, nothing
  // started or finished the tour meanwhile and the stored completed version is below 1 (an
  // unreadable version counts as 0).
  void maybeStart();
  void next();
  void previous();
  // Welcome phase only: page i clamped to 0..2.
  void welcomePage(int index);
  void showSpotlight(int index, int direction = 1);
  // The last welcome page.
  void returnToWelcome();
  // When not idle: idle, and completion version 1 stored (a failed write is ignored).
  void finish();

  // Starts and finishes so far (the automatic start only acts while it is 0).
  int runCount() const { return runCount_; }

 private:
  int runCount_ = 0;
  bool autoStartAttempted_ = false;
};

// True unless the process environment holds "TESSEL_TEST" (with any value).
extern const platform::Provider<bool> onboardingAutoStartProvider;
// The completion store on the application-support folder in force; its writes run one after another.
extern const platform::Provider<std::shared_ptr<OnboardingStorage>> onboardingStorageProvider;
extern const platform::NotifierProvider<OnboardingController> onboardingProvider;

}  // namespace core
