/*
 * Keeps a list of work under way and ends it stage by stage at exit. Adding work gives back a
 * subscription that takes the entry off the list again; endAll starts the ends of one stage
 * together and waits for all their outcomes before it turns to the next. The stages share one
 * stopwatch, so time used by an early stage is missing for the later ones. Entries that could not
 * be ended stay listed, and pending still names them.
 */
#include "core/services/controller_work_registry.h"

#include "platform/async/clock.h"
#include "platform/async/when_all.h"
#include "platform/async/with_timeout.h"
#include "platform/text/text_form.h"

#include <algorithm>

namespace core {

std::shared_ptr<ControllerWorkRegistry> ControllerWorkRegistry::create() {
  // The constructor is private and std::make_shared cannot reach it, hence the plain new.
  return std::shared_ptr<ControllerWorkRegistry>(new ControllerWorkRegistry());
}

platform::Subscription ControllerWorkRegistry::add(Stage stage, QString label, End end, GivenUp givenUp) {
  const std::uint64_t id = nextId_++;
  entries_.push_back(Entry{id, stage, std::move(label), std::move(end), std::move(givenUp)});
  // Held weakly, so a subscription that outlives the registry does nothing when cancelled.
  std::weak_ptr<ControllerWorkRegistry> weak = weak_from_this();
  return platform::Subscription([weak, id] {
    if (const std::shared_ptr<ControllerWorkRegistry> registry = weak.lock()) registry->remove(id);
  });
}

void ControllerWorkRegistry::remove(std::uint64_t id) {
  std::erase_if(entries_, [id](const Entry& entry) { return entry.id == id; });
}

std::vector<QString> ControllerWorkRegistry::pending() const {
  std::vector<Entry> ordered = entries_;
  std::stable_sort(ordered.begin(), ordered.end(), [](const Entry& a, const Entry& b) { return a.stage < b.stage; });
  std::vector<QString> labels;
  labels.reserve(ordered.size());
  for (const Entry& entry : ordered) labels.push_back(entry.label);
  return labels;
}

QCoro::Task<std::vector<ControllerWorkRegistry::Unended>> ControllerWorkRegistry::endAll(
    std::chrono::milliseconds limit) {
  // Keeps the registry alive across the waits below.
  const std::shared_ptr<ControllerWorkRegistry> self = shared_from_this();
  const platform::Stopwatch elapsed;
  std::vector<Unended> unended;
  for (const Stage stage : {Stage::armControl, Stage::calibration, Stage::cameraPreview}) {
    // Copies, because an owner may cancel its entry during the wait and change entries_;
    // outcomes[i] must still belong to due[i].
    std::vector<Entry> due;
    for (const Entry& entry : entries_) {
      if (entry.stage == stage) due.push_back(entry);
    }
    if (due.empty()) continue;
    // With a limit of 5000 ms and 3200 ms gone, this stage gets 1800 ms. Once the limit is used up
    // the value is zero, not negative, and the remaining ends are still started.
    const auto left = std::max(std::chrono::milliseconds::zero(),
                               limit - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed.elapsed()));
    std::vector<QCoro::Task<void>> ends;
    ends.reserve(due.size());
    for (const Entry& entry : due) {
      // The end is passed as a parameter, not captured: the coroutine frame then holds its own
      // copy, while captures would go with the temporary lambda.
      ends.push_back(platform::withTimeout(
          [](End end) -> QCoro::Task<void> { co_await end(); }(entry.end), left, entry.label.toStdString()));
    }
    const std::vector<platform::Settled<void>> outcomes = co_await platform::whenAllSettled(std::move(ends));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (outcomes[i].failed()) {
        unended.push_back(Unended{due[i].label, platform::errorText(outcomes[i].error)});
        // (It may end itself here, and leave the registry.)
        if (due[i].givenUp) due[i].givenUp();
      } else {
        remove(due[i].id);
      }
    }
  }
  co_return unended;
}

const platform::Provider<std::shared_ptr<ControllerWorkRegistry>> controllerWorkRegistryProvider{
    [](platform::Ref&) { return ControllerWorkRegistry::create(); }};

}  // namespace core
