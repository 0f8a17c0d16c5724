#pragma once

// The 3D arm models of the application, built from the arm's geometry table so that the drawn
// arm, the simulated controller's kinematics and the reported end-effector pose agree.
//
// Each model is a y-up scene in metres: "base" -> "joint1" -> ... -> "joint6", every joint node
// at the table's offset with no rest rotation (posing writes one Euler component), its link
// meshes as direct children. The gripper variants add "G_body" and the jaws "G_L" and "G_R" under
// "joint6", closed at rest and opening along their local -z and +z.

#include "core/utils/arm_geometry.h"

#include <QByteArray>
#include <QString>

#include <vector>

namespace arm_model_gen {

enum class ArmModelVariant { plain, standardGripper, compactGripper };

const std::vector<ArmModelVariant>& allArmModelVariants();

// "arm.glb", "arm_K5.glb", "arm_K5L.glb".
QString armModelFileName(ArmModelVariant variant);

// The GLB file of a variant. The same table always gives the same bytes.
QByteArray buildArmModelGlb(ArmModelVariant variant,
                            const arm_geometry::ArmGeometry& geometry = arm_geometry::defaultArmGeometry());

}  // namespace arm_model_gen
