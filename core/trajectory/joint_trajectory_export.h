#pragma once

// Exporting a library entry as a trajectory document into a folder (the user's documents).
//
// The file is "kestrix_trajectory_" + the name with every UTF-16 unit outside A-Z, a-z, 0-9 and
// "_" replaced by "_" + ".json". Distinct names can give the same file ("左臂" and "右臂" both
// give "kestrix_trajectory___.json"), so an export never overwrites a document of another name:
// it takes that file when it is free or holds a document of the same "name", else the first of
// "..._2.json", "..._3.json", ... for which the same holds.

#include "core/trajectory/saved_trajectories.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace core {

// The file name of a trajectory's name, before any collision is avoided.
QString jointTrajectoryExportFileName(const QString& name);

// The path an export of a trajectory named `name` writes in `folder`.
QCoro::Task<QString> chooseJointTrajectoryExportPath(QString folder, QString name);

// Writes the entry's document (created now) atomically and returns the path written. Failures
// of the file system pass through (FileSystemException).
QCoro::Task<QString> exportJointTrajectory(QString folder, JointTrajectoryEntry entry);

}  // namespace core
