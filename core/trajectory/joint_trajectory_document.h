#pragma once

// Joint trajectories: frames of the six joint angles in radians, one per sample. Every way into
// the library (recording, import, block programs) validates through the two parsers here; the
// document form is what an export writes and an import reads:
//   {"name": ..., "created_at": local time, "points": [[6 numbers], ...],
//    "units": {"angle": "rad", "time": "s"}}
// On reading, "units" and "points" are required, "angle" may also be "deg", "name" is optional.

#include "platform/text/json_fwd.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace core {

using JointFrames = std::vector<std::vector<double>>;
// Validated frames are shared, never changed.
using JointFramesPtr = std::shared_ptr<const JointFrames>;

inline constexpr int kJointTrajectoryMaxFrames = 200000;

// A decoded document to frames in radians; failures are platform::FormatException with the
// message the operator sees (the first failing check wins).
JointFramesPtr parseJointTrajectoryDocument(const platform::ordered_json& document);

// Frames already in radians (a JSON array of arrays); numeric strings are accepted as numbers.
JointFramesPtr parseJointTrajectoryPoints(const platform::ordered_json& points);
// The same checks for frames held as numbers (a recording).
JointFramesPtr parseJointTrajectoryPoints(const JointFrames& points);

// {"angle": "rad", "time": "s"}
platform::ordered_json jointTrajectoryUnitsJson();

// The document of an export, keys in order "name", "created_at", "points", "units".
platform::ordered_json jointTrajectoryDocumentJson(const QString& name, const JointFrames& points,
                                                   std::int64_t createdAtEpochMicros);

}  // namespace core
