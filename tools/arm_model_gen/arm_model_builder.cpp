/*
 * Turns a table of joint offsets into one glTF scene: a chain of joint nodes, each parented to the
 * one before it, with cylinders and boxes hung on them as link meshes. Small helpers generate the
 * shapes as flat position, normal and index arrays. The build function registers the materials
 * first and adds each joint node before the meshes that name it as parent, because later calls use
 * the indices the writer returns. Link lengths come from the table while radii and cap depths are
 * fixed numbers, so a changed table stretches the links without thickening them.
 */
#include "tools/arm_model_gen/arm_model_builder.h"

#include "tools/arm_model_gen/glb_writer.h"

#include <cmath>

namespace arm_model_gen {

namespace {

enum class Axis { x, y, z };

// Neighbouring ring points are 360 / 32 = 11.25 degrees apart. A cylinder then has 2 * 32 side
// vertices and 2 * 33 cap vertices, 130 in all, which is far below the 16-bit index limit.
constexpr int kSegments = 32;

Eigen::Vector3d unit(Axis a) {
  switch (a) {
    case Axis::x: return Eigen::Vector3d::UnitX();
    case Axis::y: return Eigen::Vector3d::UnitY();
    case Axis::z: break;
  }
  return Eigen::Vector3d::UnitZ();
}

void pushVertex(GlbMeshData& m, const Eigen::Vector3d& p, const Eigen::Vector3d& n) {
  for (int k = 0; k < 3; ++k) m.positions.push_back(float(p[k]));
  for (int k = 0; k < 3; ++k) m.normals.push_back(float(n[k]));
}

// The count is also the index that the next pushed vertex will get, so callers read it before they
// push. The cast holds while a mesh stays within 16 bits; a box has 24 vertices and a cylinder
// 130.
std::uint16_t vertexCount(const GlbMeshData& m) { return std::uint16_t(m.positions.size() / 3); }

void pushTriangle(GlbMeshData& m, int a, int b, int c) {
  m.indices.push_back(std::uint16_t(a));
  m.indices.push_back(std::uint16_t(b));
  m.indices.push_back(std::uint16_t(c));
}

// A capped cylinder along `axis` from `from` to `to` (coordinates on that axis) through `centre`
// (its other two coordinates are used); smooth sides, flat caps, outward counter-clockwise faces.
GlbMeshData cylinder(Axis axis, double radius, double from, double to, const Eigen::Vector3d& centre = Eigen::Vector3d::Zero()) {
  const Eigen::Vector3d a = unit(axis);
  // (u, v, a) is right-handed, so increasing angles turn counter-clockwise seen from +a.
  const Eigen::Vector3d u = axis == Axis::x ? Eigen::Vector3d::UnitY() : axis == Axis::y ? Eigen::Vector3d::UnitZ() : Eigen::Vector3d::UnitX();
  // The choice of u makes this the remaining coordinate axis: for Axis::y, u is z and v = y x z =
  // x.
  const Eigen::Vector3d v = a.cross(u);
  // Removes the part of centre that lies along the axis, so that from and to alone place the
  // cylinder lengthwise. For Axis::z, {0, 0.2, 5} becomes {0, 0.2, 0}.
  const Eigen::Vector3d c = centre - a * a.dot(centre);
  GlbMeshData m;
  // The unit vector from the axis towards step i, used both to place a point and as the smooth
  // side's normal. Step 8 of 32 is a quarter turn and points along v.
  const auto ring = [&](int i) {
    const double t = 2.0 * M_PI * double(i % kSegments) / kSegments;
    return Eigen::Vector3d(std::cos(t) * u + std::sin(t) * v);
  };
  // Side vertices alternate between the two ends: 2 * i lies at from and 2 * i + 1 at to. The
  // triangle loop below relies on this layout.
  for (int i = 0; i < kSegments; ++i) {
    pushVertex(m, c + a * from + radius * ring(i), ring(i));
    pushVertex(m, c + a * to + radius * ring(i), ring(i));
  }
  for (int i = 0; i < kSegments; ++i) {
    // The modulo closes the tube: for i = 31 the next column is 0, so b1 = 0 and t1 = 1 reuse the
    // first pair.
    const int b0 = 2 * i, t0 = 2 * i + 1, b1 = 2 * ((i + 1) % kSegments), t1 = b1 + 1;
    pushTriangle(m, b0, b1, t1);
    pushTriangle(m, b0, t1, t0);
  }
  // The caps get vertices of their own, because a rim point needs a normal along the axis here and
  // a radial one on the side; shared vertices would shade the edge as if it were round.
  for (const bool top : {false, true}) {
    const Eigen::Vector3d n = top ? a : Eigen::Vector3d(-a);
    const Eigen::Vector3d base = c + a * (top ? to : from);
    const int centreIndex = vertexCount(m);
    pushVertex(m, base, n);
    for (int i = 0; i < kSegments; ++i) pushVertex(m, base + radius * ring(i), n);
    for (int i = 0; i < kSegments; ++i) {
      // The first cap has its centre at 64 and its rim at 65 to 96, the second its centre at 97
      // and its rim at 98 to 129. The modulo leads the last rim point back to the first.
      const int r0 = centreIndex + 1 + i, r1 = centreIndex + 1 + (i + 1) % kSegments;
      // The lower cap is seen from -a, where increasing angles run clockwise, so its triangles
      // list the rim points in reverse.
      if (top) {
        pushTriangle(m, centreIndex, r0, r1);
      } else {
        pushTriangle(m, centreIndex, r1, r0);
      }
    }
  }
  return m;
}

// An axis-aligned box between two corners, flat faces, outward counter-clockwise.
GlbMeshData box(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi) {
  GlbMeshData m;
  const Eigen::Vector3d centre = (lo + hi) / 2, half = (hi - lo) / 2;
  // Each of the six faces gets four vertices of its own, so that its normal stays flat up to the
  // edges.
  for (int k = 0; k < 3; ++k) {
    for (const double sign : {1.0, -1.0}) {
      const Eigen::Vector3d n = sign * Eigen::Vector3d::Unit(k);
      Eigen::Vector3d s = Eigen::Vector3d::Unit((k + 1) % 3), t = Eigen::Vector3d::Unit((k + 2) % 3);
      if (sign < 0) std::swap(s, t);  // keeps s x t = n
      // Multiplying by n keeps just the half extent across this face: with half = {1, 2, 3} and n
      // = -y, f is the centre moved by {0, -2, 0}.
      const Eigen::Vector3d f = centre + n.cwiseProduct(half);
      const Eigen::Vector3d hs = s.cwiseProduct(half), ht = t.cwiseProduct(half);
      const int first = vertexCount(m);
      // The corners run counter-clockwise as seen from outside, and the two triangles share the
      // diagonal from the first to the third corner.
      pushVertex(m, f - hs - ht, n);
      pushVertex(m, f + hs - ht, n);
      pushVertex(m, f + hs + ht, n);
      pushVertex(m, f - hs + ht, n);
      pushTriangle(m, first, first + 1, first + 2);
      pushTriangle(m, first, first + 2, first + 3);
    }
  }
  return m;
}

GlbMeshData merged(std::initializer_list<GlbMeshData> parts) {
  GlbMeshData m;
  for (const GlbMeshData& p : parts) m.append(p);
  return m;
}

struct Materials {
  int shell, graphite, aluminium, gripper;
};

// A braced list is evaluated from left to right, so on an empty writer the indices are 0 to 3 in
// the order of the struct's fields. Reordering one without the other would swap materials.
Materials addMaterials(GlbWriter& w) {
  return {w.addMaterial({QStringLiteral("shell_white"), {0.78, 0.79, 0.80, 1.0}, 0.05, 0.38}),
          w.addMaterial({QStringLiteral("joint_graphite"), {0.045, 0.048, 0.055, 1.0}, 0.35, 0.42}),
          w.addMaterial({QStringLiteral("flange_aluminium"), {0.62, 0.64, 0.66, 1.0}, 0.9, 0.3}),
          w.addMaterial({QStringLiteral("gripper_black"), {0.018, 0.018, 0.02, 1.0}, 0.1, 0.6})};
}

struct GripperShape {
  Eigen::Vector3d bodyLo, bodyHi;  // body box in the gripper body's frame
  double bodyX;                    // body's position along the tool roll axis
  Eigen::Vector3d jawHalf;         // half extents of a jaw
  double jawX, jawY, jawZ;         // jaw centre when closed (z: the right jaw; the left is mirrored)
};

void addGripper(GlbWriter& w, int joint6, const Materials& mat, const GripperShape& g) {
  // The second box is a 4 mm ledge on the body's front face, as tall as a jaw and as wide as the
  // body. Using jawY here works because the body's node is shifted along x only. For the standard
  // gripper it spans y from 0.0173 to 0.0393.
  const GlbMeshData body =
      merged({box(g.bodyLo, g.bodyHi),
              box({g.bodyHi.x(), g.jawY - g.jawHalf.y(), g.bodyLo.z()}, {g.bodyHi.x() + 0.004, g.jawY + g.jawHalf.y(), g.bodyHi.z()})});
  w.addMeshNode(QStringLiteral("G_body"), {g.bodyX, 0, 0}, joint6, body, mat.gripper);
  // The jaw is centred on its own origin and placed by its node, so moving the node moves the jaw.
  // With jawZ 0.0065 and half depth 0.005, each inner face lies 1.5 mm from the middle when
  // closed.
  const GlbMeshData jaw = box(-g.jawHalf, g.jawHalf);
  w.addMeshNode(QStringLiteral("G_L"), {g.jawX, g.jawY, -g.jawZ}, joint6, jaw, mat.aluminium);
  w.addMeshNode(QStringLiteral("G_R"), {g.jawX, g.jawY, g.jawZ}, joint6, jaw, mat.aluminium);
}

}  // namespace

const std::vector<ArmModelVariant>& allArmModelVariants() {
  static const std::vector<ArmModelVariant> all = {ArmModelVariant::plain, ArmModelVariant::standardGripper,
                                                   ArmModelVariant::compactGripper};
  return all;
}

// Each name must end in a four-character extension, because the build function cuts four
// characters off to name the scene: "arm_K5.glb" gives "arm_K5".
QString armModelFileName(ArmModelVariant variant) {
  switch (variant) {
    case ArmModelVariant::plain: return QStringLiteral("arm.glb");
    case ArmModelVariant::standardGripper: return QStringLiteral("arm_K5.glb");
    case ArmModelVariant::compactGripper: break;
  }
  return QStringLiteral("arm_K5L.glb");
}

QByteArray buildArmModelGlb(ArmModelVariant variant, const arm_geometry::ArmGeometry& geometry) {
  GlbWriter w;
  const Materials mat = addMaterials(w);
  // Entries 0 to 5 are read below, so the table must hold at least six joints.
  const auto& j = geometry.joints;
  // Link lengths along the chain, from the table.
  const double baseHeight = j[0].origin.y();
  const double shoulder = j[1].origin.y();
  const double upperArm = j[2].origin.y();
  const double forearmLower = j[3].origin.y();
  const double forearmUpper = j[4].origin.y();
  // The last offset is measured along x, not y: the wrist and what follows it extend along x at
  // rest.
  const double wrist = j[5].origin.x();

  const int base = w.addNode(QStringLiteral("base"), {0, 0, 0}, -1);
  w.addMeshNode(QStringLiteral("base_plate"), {0, 0, 0}, base, cylinder(Axis::y, 0.085, 0.0, 0.018), mat.graphite);
  w.addMeshNode(QStringLiteral("base_column"), {0, 0, 0}, base, cylinder(Axis::y, 0.056, 0.018, baseHeight - 0.004),
                mat.shell);

  const int joint1 = w.addNode(QStringLiteral("joint1"), j[0].origin, base);
  w.addMeshNode(QStringLiteral("link1_ring"), {0, 0, 0}, joint1, cylinder(Axis::y, 0.058, 0.0, 0.012), mat.graphite);
  w.addMeshNode(QStringLiteral("link1_turret"), {0, 0, 0}, joint1, cylinder(Axis::y, 0.05, 0.012, shoulder), mat.shell);
  // This barrel surrounds the second joint's axis but hangs on joint1, so it stays still while
  // joint2 turns inside it. The elbow and wrist barrels follow the same pattern.
  w.addMeshNode(QStringLiteral("link1_shoulder"), {0, 0, 0}, joint1,
                cylinder(Axis::z, 0.046, -0.056, 0.056, {0, shoulder, 0}), mat.shell);

  const int joint2 = w.addNode(QStringLiteral("joint2"), j[1].origin, joint1);
  // The cap starts at z = 0.056, exactly where the shoulder barrel ends, so the two must be
  // changed together. The caps at the elbow (0.042) and the wrist (0.036) meet their barrels in
  // the same way.
  w.addMeshNode(QStringLiteral("link2_shoulder_cap"), {0, 0, 0}, joint2, cylinder(Axis::z, 0.036, 0.056, 0.066),
                mat.graphite);
  w.addMeshNode(QStringLiteral("link2_upper_arm"), {0, 0, 0}, joint2, cylinder(Axis::y, 0.032, 0.03, upperArm - 0.02),
                mat.shell);
  w.addMeshNode(QStringLiteral("link2_elbow"), {0, 0, 0}, joint2,
                cylinder(Axis::z, 0.038, -0.042, 0.042, {0, upperArm, 0}), mat.shell);

  const int joint3 = w.addNode(QStringLiteral("joint3"), j[2].origin, joint2);
  w.addMeshNode(QStringLiteral("link3_elbow_cap"), {0, 0, 0}, joint3, cylinder(Axis::z, 0.028, 0.042, 0.05),
                mat.graphite);
  w.addMeshNode(QStringLiteral("link3_forearm"), {0, 0, 0}, joint3, cylinder(Axis::y, 0.029, 0.03, forearmLower),
                mat.shell);

  const int joint4 = w.addNode(QStringLiteral("joint4"), j[3].origin, joint3);
  w.addMeshNode(QStringLiteral("link4_roll_ring"), {0, 0, 0}, joint4, cylinder(Axis::y, 0.031, 0.0, 0.012),
                mat.graphite);
  w.addMeshNode(QStringLiteral("link4_forearm"), {0, 0, 0}, joint4, cylinder(Axis::y, 0.027, 0.012, forearmUpper),
                mat.shell);
  w.addMeshNode(QStringLiteral("link4_wrist"), {0, 0, 0}, joint4,
                cylinder(Axis::z, 0.031, -0.036, 0.036, {0, forearmUpper, 0}), mat.shell);

  const int joint5 = w.addNode(QStringLiteral("joint5"), j[4].origin, joint4);
  w.addMeshNode(QStringLiteral("link5_pivot_cap"), {0, 0, 0}, joint5, cylinder(Axis::z, 0.022, 0.036, 0.043),
                mat.graphite);
  w.addMeshNode(QStringLiteral("link5_wrist"), {0, 0, 0}, joint5, cylinder(Axis::x, 0.025, 0.0, wrist - 0.003),
                mat.shell);

  const int joint6 = w.addNode(QStringLiteral("joint6"), j[5].origin, joint5);
  // The flange begins 3 mm behind its joint, which is where the wrist cylinder of joint5 stops.
  w.addMeshNode(QStringLiteral("link6_flange"), {0, 0, 0}, joint6, cylinder(Axis::x, 0.029, -0.003, 0.009),
                mat.aluminium);

  // The tool plate and both gripper bodies start at x = 0.009, the front face of the flange.
  switch (variant) {
    case ArmModelVariant::plain:
      w.addMeshNode(QStringLiteral("link6_tool_plate"), {0, 0, 0}, joint6, cylinder(Axis::x, 0.022, 0.009, 0.016),
                    mat.graphite);
      break;
    case ArmModelVariant::standardGripper:
      addGripper(w, joint6, mat,
                 {{0.0, -0.014, -0.056}, {0.02, 0.044, 0.056}, 0.009, {0.015, 0.011, 0.005}, 0.037, 0.0283, 0.0065});
      break;
    case ArmModelVariant::compactGripper:
      addGripper(w, joint6, mat,
                 {{0.0, -0.01, -0.05}, {0.016, 0.04, 0.05}, 0.009, {0.012, 0.009, 0.004}, 0.035, 0.0283, 0.0055});
      break;
  }
  return w.write(armModelFileName(variant).chopped(4));
}

}  // namespace arm_model_gen
