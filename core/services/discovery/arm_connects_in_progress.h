#pragma once

// The arm connects under way, for an exit that must end them before it takes its list of arms:
// from its "select_sn" on, a connect has started the arm's runtime on the controller (the arm is
// enabled) while no coordinator holds it yet.
//
//   const std::uint64_t id = connects->begin(arm, [weak] { cancel(weak); });
//   connects->selected(id);                  // "select_sn" goes out
//   connects->handedOver(id);                // the arm is connected: the exit finds it as such
//   connects->ended(id, handBackFailure);    // the attempt's clean-up is over
//   const auto left = co_await connects->endAll(limit);   // the exit
//
// - An attempt that selected its arm and ends without handing it over hands the arm back before
//   it reports its end: the controller is asked to stop the runtime it started, which disables the
//   arm; `handBackFailure` says why that could not be done (none when it was).
// - Everything runs on the UI event loop.

#include "core/models/arm_connection.h"
#include "platform/async/shared_result.h"
#include "platform/providers/provider.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace core {

class ArmConnectsInProgress : public std::enable_shared_from_this<ArmConnectsInProgress> {
 public:
  static std::shared_ptr<ArmConnectsInProgress> create();
  ArmConnectsInProgress(const ArmConnectsInProgress&) = delete;
  ArmConnectsInProgress& operator=(const ArmConnectsInProgress&) = delete;

  // An attempt of `arm` (slot, serial, names, address) begins; `cancel` ends it, at any time and
  // more than once.
  std::uint64_t begin(ArmConnection arm, std::function<void()> cancel);
  void selected(std::uint64_t id);
  void handedOver(std::uint64_t id);
  // The attempt's clean-up is over (its arm handed back when it had selected it and not handed it
  // over, else `handBackFailure`).
  void ended(std::uint64_t id, std::exception_ptr handBackFailure = nullptr);
  bool empty() const { return entries_.empty(); }

  // An attempt that had selected its arm and ended without handing it over: its arm, and why it
  // could not be handed back (none when the controller stopped its runtime), or that it had not
  // ended within the limit.
  struct Left {
    ArmConnection arm;
    std::exception_ptr failure;
  };
  // Cancels every attempt under way and waits until each has ended, for at most `limit`; never
  // fails.
  QCoro::Task<std::vector<Left>> endAll(std::chrono::milliseconds limit);

 private:
  ArmConnectsInProgress() = default;
  struct Entry {
    std::uint64_t id = 0;
    ArmConnection arm;
    std::function<void()> cancel;
    bool selected = false;
    bool handedOver = false;
    bool watched = false;  // an exit waits for its end
    std::exception_ptr handBackFailure;
    std::shared_ptr<platform::SharedResult<void>> end = std::make_shared<platform::SharedResult<void>>();
  };
  Entry* find(std::uint64_t id);

  std::vector<Entry> entries_;
  std::uint64_t nextId_ = 1;
};

// The application's one list.
extern const platform::Provider<std::shared_ptr<ArmConnectsInProgress>> armConnectsInProgressProvider;

}  // namespace core
