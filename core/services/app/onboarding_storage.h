#pragma once

// Where the tour records that it was completed: "onboarding.json" in the application's state
// folder, {"onboarding_completed_version": n}.

#include "core/communication/state_file_aside.h"
#include "platform/async/serial_chain.h"

#include <QString>

#include <QCoro/QCoroTask>

namespace core {

inline constexpr qint64 kOnboardingFileMaxBytes = 4096;

class OnboardingStorage {
 public:
  virtual ~OnboardingStorage() = default;
  // The completed version; 0 when nothing usable is stored.
  virtual QCoro::Task<int> completedVersion() = 0;
  // Records `version` when the stored one is below it.
  virtual QCoro::Task<void> complete(int version) = 0;
};

class FileOnboardingStorage : public OnboardingStorage {
 public:
  // `report` is told of a file set aside (none: nobody is).
  explicit FileOnboardingStorage(QString applicationSupportFolder, StateFileAsideReport report = {});

  // The integer under "onboarding_completed_version" (negative counts as 0); 0 when the file is
  // missing, blank, or an object without an integer there. A file whose content cannot be read
  // (over 4096 bytes, not UTF-8, not a JSON object) is set aside and reported first, and gives 0.
  // Other failures (the file cannot be opened or read) are passed on.
  QCoro::Task<int> completedVersion() override;
  // After the writes queued before it: reads the stored version and, when it is below `version`,
  // replaces the file atomically. Fails with the file system's error.
  QCoro::Task<void> complete(int version) override;
  // "<folder>/kestrix_gui/onboarding.json".
  QString storageFile() const;

 private:
  QCoro::Task<void> completeNow(int version);

  QString folder_;
  StateFileAsideReport report_;
  platform::SerialChain writes_;
};

}  // namespace core
