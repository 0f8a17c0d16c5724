#pragma once

// The in-memory library of joint trajectories (empty at every start, never written to disk) and
// the selection that the 3D view draws.

#include "core/trajectory/joint_trajectory_document.h"
#include "platform/providers/notifier.h"
#include "platform/providers/provider.h"

#include <QString>

#include <vector>

namespace core {

struct JointTrajectoryEntry {
  QString name;           // trimmed, 1..256 UTF-16 units; names need not be unique
  JointFramesPtr points;  // validated, radians

  // {"name", "units", "points"}: the shape of a document, so parseJointTrajectoryDocument takes
  // it unchanged.
  platform::ordered_json toJson() const;
  bool operator==(const JointTrajectoryEntry&) const = default;
};

inline constexpr int kJointTrajectoryNameMaxLength = 256;

class SavedTrajectoriesNotifier : public platform::Notifier<std::vector<JointTrajectoryEntry>> {
 public:
  std::vector<JointTrajectoryEntry> build(platform::Ref& ref) override;
  // Trims the name ("轨迹名称不能为空" when empty, "轨迹名称过长" beyond 256 characters),
  // validates the frames (parseJointTrajectoryPoints) and appends the entry; a failure adds
  // nothing (platform::FormatException).
  void addTrajectory(const QString& name, const JointFrames& points);
  // The same for frames that already passed parseJointTrajectoryDocument or
  // parseJointTrajectoryPoints (a document checked on a worker): kept as they are, not copied
  // or checked again. Null frames are an ArgumentError.
  void addTrajectory(const QString& name, JointFramesPtr validated);
  // Removes the entry at `index`; an index outside the library changes nothing.
  void removeTrajectory(int index);
};

// The library, in the order entries were added; every change stores a new list.
extern const platform::NotifierProvider<SavedTrajectoriesNotifier> savedTrajectoriesProvider;

// The frames of the trajectory selected on the teaching page; null when none.
extern const platform::StateProvider<JointFramesPtr> selectedTrajectoryProvider;

}  // namespace core
