#pragma once

// The health of each listed controller, with hysteresis: a new controller shows unreachable after
// its first failed liveness probe, a reachable one only after `unreachableAfterFailures` failed
// probes in a row; one success makes it reachable again. Owned by the connection page; touched
// only from the event loop.

#include "core/services/discovery/mdns_endpoint_health.h"

#include <QString>

#include <utility>
#include <vector>

namespace core {

class MdnsEndpointHealthTracker {
 public:
  static constexpr int unreachableAfterFailures = 2;

  // Starts tracking `controllerId` as (checking, 0); an id already tracked keeps its entry.
  void observeCandidate(const QString& controllerId);
  // Records one liveness result; true when the shown health changed. An untracked id is ignored
  // (false).
  bool recordProbeResult(const QString& controllerId, bool reachable);
  // The shown health; checking for an untracked id.
  MdnsEndpointHealth statusFor(const QString& controllerId) const;
  // Consecutive failed probes of a tracked id (0 for an untracked one).
  int failuresFor(const QString& controllerId) const;
  bool isTracked(const QString& controllerId) const;
  // Forgets one controller (its record was lost).
  void remove(const QString& controllerId);
  // Forgets every controller (a new search generation).
  void clear();

 private:
  struct Entry {
    MdnsEndpointHealth health = MdnsEndpointHealth::checking;
    int failures = 0;
  };
  Entry* find(const QString& controllerId);
  const Entry* find(const QString& controllerId) const;

  std::vector<std::pair<QString, Entry>> entries_;  // in insertion order
};

}  // namespace core
