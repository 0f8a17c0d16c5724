/*
 * Lists the running connect attempts so that an exit can cancel them and learn which selected arms
 * were not handed over. An attempt calls begin(), marks its progress with selected() and
 * handedOver(), and reports ended(), which completes the result endAll() waits on. ended() removes
 * the entry unless endAll() has marked it watched; endAll() then removes it after reading the
 * outcome.
 */
#include "core/services/discovery/arm_connects_in_progress.h"

#include "platform/async/errors.h"
#include "platform/async/when_all.h"
#include "platform/async/with_timeout.h"

#include <algorithm>

namespace core {

std::shared_ptr<ArmConnectsInProgress> ArmConnectsInProgress::create() {
  return std::shared_ptr<ArmConnectsInProgress>(new ArmConnectsInProgress());
}

// The pointer goes into a vector and is invalid after a begin() that reallocates or an erase, so
// endAll() keeps ids and looks them up again.
ArmConnectsInProgress::Entry* ArmConnectsInProgress::find(std::uint64_t id) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
  return it == entries_.end() ? nullptr : &*it;
}

std::uint64_t ArmConnectsInProgress::begin(ArmConnection arm, std::function<void()> cancel) {
  Entry entry;
  // Ids count up from 1 and are not reused, so a late call for a removed attempt finds no entry
  // and does nothing.
  entry.id = nextId_++;
  entry.arm = std::move(arm);
  entry.cancel = std::move(cancel);
  entries_.push_back(std::move(entry));
  return entries_.back().id;
}

void ArmConnectsInProgress::selected(std::uint64_t id) {
  if (Entry* entry = find(id)) entry->selected = true;
}

void ArmConnectsInProgress::handedOver(std::uint64_t id) {
  if (Entry* entry = find(id)) entry->handedOver = true;
}

void ArmConnectsInProgress::ended(std::uint64_t id, std::exception_ptr handBackFailure) {
  Entry* entry = find(id);
  if (entry == nullptr) return;
  entry->handBackFailure = std::move(handBackFailure);
  // Copied out because the erase below destroys the entry. It is completed last, so that a waiter
  // finds the failure recorded and the list settled.
  const std::shared_ptr<platform::SharedResult<void>> end = entry->end;
  // Kept while an exit waits for it (it reads what became of the arm); else let go now.
  if (!entry->watched) entries_.erase(entries_.begin() + (entry - entries_.data()));
  end->complete();
}

QCoro::Task<std::vector<ArmConnectsInProgress::Left>> ArmConnectsInProgress::endAll(std::chrono::milliseconds limit) {
  // Keeps the list alive across the wait, even if its last outside owner lets go.
  const std::shared_ptr<ArmConnectsInProgress> self = shared_from_this();
  std::vector<std::uint64_t> ids;
  std::vector<QCoro::Task<void>> ends;
  for (Entry& entry : entries_) {
    entry.watched = true;
    ids.push_back(entry.id);
    ends.push_back(platform::withTimeout(entry.end->wait(), limit, "the arm connect to end"));
  }
  // (A cancel may end its attempt at once: every wait is in place first.)
  for (const std::uint64_t id : ids) {
    if (Entry* entry = find(id); entry && entry->cancel) entry->cancel();
  }
  const std::vector<platform::Settled<void>> outcomes = co_await platform::whenAllSettled(std::move(ends));
  std::vector<Left> left;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Entry* entry = find(ids[i]);
    if (entry == nullptr) continue;
    // A timeout is reported ahead of any hand-back failure; an attempt that had not selected its
    // arm is left out.
    if (entry->selected && !entry->handedOver) {
      left.push_back(Left{entry->arm, outcomes[i].failed() ? outcomes[i].error : entry->handBackFailure});
    }
    // An attempt that timed out stays listed, and a later endAll() waits for it again.
    if (entry->end->isCompleted()) entries_.erase(entries_.begin() + (entry - entries_.data()));
  }
  co_return left;
}

const platform::Provider<std::shared_ptr<ArmConnectsInProgress>> armConnectsInProgressProvider{
    [](platform::Ref&) { return ArmConnectsInProgress::create(); }};

}  // namespace core
