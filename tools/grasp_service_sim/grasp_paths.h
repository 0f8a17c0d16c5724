#pragma once

// The point-cloud grasp paths of the local workstation service ("/api/point-cloud-grasp/..."):
//
//   POST scan         reads the capture runtime's health at "deviceBaseUrl" (with "checkHealth"),
//                     waits the settle time, takes "count" preview pictures at the interval and
//                     keeps them as the session's captures; a given "sessionId" continues that
//                     session. Each picture is then served at
//                     GET session/<id>/capture/<captureIndex>/preview.jpg.
//   POST reconstruct  writes the session's scene: a binary little-endian coloured PLY in robot-base
//                     metres (z up) of the work table and the objects on it (workTableObjects()).
//   POST segment      writes the segmented scene and one PLY per object cluster, ranked by size,
//                     with centroid and extent (metres).
//   POST fit          the model file must exist; answers the cluster's transform.
//
// Failures answer a status with {"message": ...}. Console commands (standard input, --exec):
//   "grasp points N"        points of a reconstructed scene (default 60000, up to 5000000);
//   "grasp clusters none"   segmentation finds no clusters ("grasp clusters all" undoes it);
//   "grasp scene-file missing|truncated"  the next reconstructions answer a scene path with no file
//                           there, or a PLY cut in half ("grasp scene-file whole" undoes it).
// Every other fault (statuses, bodies, sizes, stalls) is the service's fault table.

#include <QtGlobal>

namespace grasp_service_sim {

class GraspServiceSim;

inline constexpr qint64 kDefaultScenePoints = 60'000;
inline constexpr qint64 kMaxScenePoints = 5'000'000;

// Registers the grasp paths and their commands on `service` (once).
void addGraspPaths(GraspServiceSim& service);

}  // namespace grasp_service_sim
