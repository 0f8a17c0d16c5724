/*
 * Keeps one health entry per controller id in a small list that is searched from the front. Only
 * observeCandidate adds an entry, so a controller must be observed before its probe results count,
 * and a result that arrives after remove or clear is dropped instead of bringing the entry back.
 * Reads of an unknown id give the same values as a fresh entry.
 */
#include "core/services/discovery/mdns_endpoint_health_tracker.h"

#include <algorithm>

namespace core {

QString mdnsEndpointHealthText(MdnsEndpointHealth health) {
  switch (health) {
    case MdnsEndpointHealth::checking:
      return QStringLiteral("MdnsEndpointHealth.checking");
    case MdnsEndpointHealth::reachable:
      return QStringLiteral("MdnsEndpointHealth.reachable");
    case MdnsEndpointHealth::unreachable:
      return QStringLiteral("MdnsEndpointHealth.unreachable");
  }
  return QStringLiteral("MdnsEndpointHealth.checking");
}

// The pointer leads into the vector's storage, so use it before the next add, remove or clear.
MdnsEndpointHealthTracker::Entry* MdnsEndpointHealthTracker::find(const QString& controllerId) {
  for (auto& [id, entry] : entries_) {
    if (id == controllerId) return &entry;
  }
  return nullptr;
}

const MdnsEndpointHealthTracker::Entry* MdnsEndpointHealthTracker::find(const QString& controllerId) const {
  return const_cast<MdnsEndpointHealthTracker*>(this)->find(controllerId);
}

void MdnsEndpointHealthTracker::observeCandidate(const QString& controllerId) {
  if (find(controllerId) == nullptr) entries_.emplace_back(controllerId, Entry{});
}

bool MdnsEndpointHealthTracker::recordProbeResult(const QString& controllerId, bool reachable) {
  Entry* entry = find(controllerId);
  if (entry == nullptr) return false;
  const MdnsEndpointHealth before = entry->health;
  if (reachable) {
    *entry = Entry{MdnsEndpointHealth::reachable, 0};
  } else {
    // Counted before the test below, so the current failure is included. From reachable with 0
    // failures, the first failure gives 1 and changes nothing; the second gives 2, reaches the
    // limit and returns true. Further failures only raise the count.
    ++entry->failures;
    // A controller never seen reachable shows its first failure; a reachable one needs a run of
    // failures before it is shown lost.
    if (before == MdnsEndpointHealth::checking ||
        (before == MdnsEndpointHealth::reachable && entry->failures >= unreachableAfterFailures)) {
      entry->health = MdnsEndpointHealth::unreachable;
    }
  }
  return entry->health != before;
}

MdnsEndpointHealth MdnsEndpointHealthTracker::statusFor(const QString& controllerId) const {
  const Entry* entry = find(controllerId);
  return entry != nullptr ? entry->health : MdnsEndpointHealth::checking;
}

int MdnsEndpointHealthTracker::failuresFor(const QString& controllerId) const {
  const Entry* entry = find(controllerId);
  return entry != nullptr ? entry->failures : 0;
}

bool MdnsEndpointHealthTracker::isTracked(const QString& controllerId) const { return find(controllerId) != nullptr; }

void MdnsEndpointHealthTracker::remove(const QString& controllerId) {
  std::erase_if(entries_, [&](const auto& item) { return item.first == controllerId; });
}

void MdnsEndpointHealthTracker::clear() { entries_.clear(); }

}  // namespace core
