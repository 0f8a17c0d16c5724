/*
 * Holds the trajectory list as notifier state that is replaced, not edited in place: a change
 * copies the list, alters the copy and passes it to setState. Names and frames are checked before
 * that copy, so a throw leaves the stored list as it was. The selection holds a frames pointer,
 * not an index, so removals cannot shift it.
 */
#include "core/trajectory/saved_trajectories.h"

#include "core/communication/io_errors.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"

namespace core {

platform::ordered_json JointTrajectoryEntry::toJson() const {
  platform::ordered_json frames = platform::ordered_json::array();
  // Null points give an empty array, so the key is present either way.
  if (points) {
    for (const auto& frame : *points) frames.push_back(frame);
  }
  return platform::ordered_json{
      {"name", name.toStdString()}, {"units", jointTrajectoryUnitsJson()}, {"points", std::move(frames)}};
}

std::vector<JointTrajectoryEntry> SavedTrajectoriesNotifier::build(platform::Ref&) { return {}; }

namespace {

QString checkedName(const QString& name) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty()) throw platform::FormatException(QStringLiteral("轨迹名称不能为空"));
  // Measured after trimming: 256 units pass, 257 throw.
  if (trimmed.size() > kJointTrajectoryNameMaxLength) throw platform::FormatException(QStringLiteral("轨迹名称过长"));
  return trimmed;
}

}  // namespace

void SavedTrajectoriesNotifier::addTrajectory(const QString& name, const JointFrames& points) {
  const QString trimmed = checkedName(name);
  JointTrajectoryEntry entry{trimmed, parseJointTrajectoryPoints(points)};
  std::vector<JointTrajectoryEntry> next = state();
  next.push_back(std::move(entry));
  setState(std::move(next));
}

void SavedTrajectoriesNotifier::addTrajectory(const QString& name, JointFramesPtr validated) {
  // Tested before the name, so null frames with a blank name raise ArgumentError.
  if (!validated) throw ArgumentError(QStringLiteral("validated"), QStringLiteral("must not be null"));
  JointTrajectoryEntry entry{checkedName(name), std::move(validated)};
  std::vector<JointTrajectoryEntry> next = state();
  next.push_back(std::move(entry));
  setState(std::move(next));
}

void SavedTrajectoriesNotifier::removeTrajectory(int index) {
  std::vector<JointTrajectoryEntry> next = state();
  // With three entries, 0 to 2 pass; otherwise setState is not called.
  if (index < 0 || std::size_t(index) >= next.size()) return;
  next.erase(next.begin() + index);
  setState(std::move(next));
}

const platform::NotifierProvider<SavedTrajectoriesNotifier> savedTrajectoriesProvider;
const platform::StateProvider<JointFramesPtr> selectedTrajectoryProvider{JointFramesPtr()};

}  // namespace core
