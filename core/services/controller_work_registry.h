#pragma once

// What this program has started on the arm controllers and must end before it exits: a hand-eye
// calibration visit's runtime, the end camera's preview runtime, a VR run, a workstation job.
//
//   platform::Subscription work = registry->add(ControllerWorkRegistry::Stage::calibration,
//                                               "手眼标定", [weak] { return endTheVisit(weak); });
//   ...
//   work.cancel();                         // the work has ended by itself
//   co_await registry->endAll(limit);      // the exit: ends what is left
//
// - The owner adds an entry when it starts such work and cancels it once the work has ended. An
//   entry's end must be safe to run at any time and more than once (it joins an end already
//   under way, and does nothing once the work has gone), and captures what it needs by value or
//   weakly: it may run after its owner has gone.
// - endAll ends what is left stage by stage, in the order the pages' own exits take: first what
//   drives an arm (a VR run, a workstation job), then the calibration (its session, the arm back
//   to its hold, its runtime, which lets the camera go), then the camera's preview. The entries
//   of a stage end at once; the whole takes at most its limit. An entry whose end completed is
//   removed; one that failed or ran out of time stays and is reported, and is told so (its
//   `givenUp`, before endAll returns): what it must leave behind before the program goes, it
//   leaves then.
// - Everything runs on the UI event loop.

#include "platform/async/subscription.h"
#include "platform/providers/provider.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace core {

class ControllerWorkRegistry : public std::enable_shared_from_this<ControllerWorkRegistry> {
 public:
  enum class Stage { armControl, calibration, cameraPreview };
  using End = std::function<QCoro::Task<void>()>;
  using GivenUp = std::function<void()>;

  static std::shared_ptr<ControllerWorkRegistry> create();
  ControllerWorkRegistry(const ControllerWorkRegistry&) = delete;
  ControllerWorkRegistry& operator=(const ControllerWorkRegistry&) = delete;

  // Adds work of `stage` named `label` (for the log); cancelling the result removes it.
  // `givenUp` (may be empty, must not throw) runs each time endAll reports the entry as not ended.
  [[nodiscard]] platform::Subscription add(Stage stage, QString label, End end, GivenUp givenUp = {});
  // The labels of the work not ended yet, in stage order, then in the order added.
  std::vector<QString> pending() const;

  // What endAll could not end: each entry's label with the text of its failure or time-out.
  struct Unended {
    QString label;
    QString reason;
  };
  // Ends everything added and not ended, within `limit`; never fails.
  QCoro::Task<std::vector<Unended>> endAll(std::chrono::milliseconds limit);

 private:
  ControllerWorkRegistry() = default;
  struct Entry {
    std::uint64_t id = 0;
    Stage stage = Stage::armControl;
    QString label;
    End end;
    GivenUp givenUp;
  };
  void remove(std::uint64_t id);

  std::vector<Entry> entries_;
  std::uint64_t nextId_ = 1;
};

// The application's one registry.
extern const platform::Provider<std::shared_ptr<ControllerWorkRegistry>> controllerWorkRegistryProvider;

}  // namespace core
