#pragma once

// End-effector pose as the controller reports it, with the roll/pitch/yaw conversion that the
// pages show.

#include "platform/text/json_fwd.h"

#include <QString>

#include <map>
#include <string>

namespace core {

// Roll ("rx"), pitch ("ry") and yaw ("rz") in radians.
struct EulerZYX {
  double rx = 0.0;
  double ry = 0.0;
  double rz = 0.0;

  // {"rx": .., "ry": .., "rz": ..}
  std::map<std::string, double> toMap() const;
  bool operator==(const EulerZYX&) const = default;
};

// Z-Y-X Euler angles of a quaternion. A quaternion whose norm is NaN or not above 1e-9 is taken
// as having norm 1. The pitch is exactly +-pi/2 whenever rounding pushes its sine to +-1.
EulerZYX quaternionToEulerZYX(double qw, double qx, double qy, double qz);

// A unit quaternion, scalar first.
struct QuaternionWXYZ {
  double w = 1.0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// The rotation of roll (about X), pitch (about Y) and yaw (about Z) in the base frame, Z-Y-X
// convention, from the half angles: w = cr·cp·cy + sr·sp·sy, x = sr·cp·cy − cr·sp·sy,
// y = cr·sp·cy + sr·cp·sy, z = cr·cp·sy − sr·sp·cy.
QuaternionWXYZ eulerZYXToQuaternion(double roll, double pitch, double yaw);

// Position in metres and orientation as a unit quaternion. A value record: never changed in
// place once built.
struct Pose {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double qw = 1.0;
  double qx = 0.0;
  double qy = 0.0;
  double qz = 0.0;

  // Reads "x", "y", "z", "qw", "qx", "qy", "qz" (finite numbers) and normalises the quaternion.
  // Fails with platform::FormatException "End-effector pose field <key> must be finite" or
  // "End-effector quaternion must be a finite non-zero vector".
  static Pose fromJson(const platform::ordered_json& json);
  // The pose of finite components, its quaternion normalised; a zero or non-finite quaternion is
  // the format error of fromJson.
  static Pose fromComponents(double x, double y, double z, double qw, double qx, double qy, double qz);

  EulerZYX eulerZYX() const;
  // "Pose(x: 0.000, y: 0.000, z: 0.200, roll: 0.000, pitch: 0.000, yaw: 0.000 rad)"
  QString toString() const;

  bool operator==(const Pose&) const = default;
};

}  // namespace core
