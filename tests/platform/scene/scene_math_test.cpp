// The scene maths: compose/decompose round trips, Euler and quaternion in step, look-at, the
// inverse, bounds and ray tests.

#include "platform/scene/bounds.h"
#include "platform/scene/color.h"
#include "platform/scene/scene_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace platform::scene {
namespace {

void expectNear(Vector3 a, Vector3 b, float tolerance, const char* what) {
  EXPECT_NEAR(a.x, b.x, tolerance) << what;
  EXPECT_NEAR(a.y, b.y, tolerance) << what;
  EXPECT_NEAR(a.z, b.z, tolerance) << what;
}

// Same rotation (q and −q are one rotation).
void expectSameRotation(Quaternion a, Quaternion b, float tolerance, const char* what) {
  // A negative dot product means the two are nearer to each other with one sign flipped, so b is
  // negated before the components are compared. Identity as (0, 0, 0, 1) and as (0, 0, 0, −1) has
  // the dot product −1 and passes.
  const float sign = a.dot(b) < 0 ? -1.0f : 1.0f;
  EXPECT_NEAR(a.x, sign * b.x, tolerance) << what;
  EXPECT_NEAR(a.y, sign * b.y, tolerance) << what;
  EXPECT_NEAR(a.z, sign * b.z, tolerance) << what;
  EXPECT_NEAR(a.w, sign * b.w, tolerance) << what;
}

TEST(SceneMath, ComposeThenDecomposeGivesTheParts) {
  struct Case {
    const char* name;
    Vector3 position;
    Euler rotation;
    Vector3 scale;
  };
  // A matrix with a negative determinant only tells that an odd number of axes is mirrored, not
  // which. The "mirrored x" row therefore holds only while decompose() puts the sign on x; a row
  // mirrored in y would describe its matrix by other parts than those given.
  const Case cases[] = {
      {"identity", {0, 0, 0}, {0, 0, 0}, {1, 1, 1}},
      {"translation only", {1.5f, -2.25f, 3}, {0, 0, 0}, {1, 1, 1}},
      {"quarter turn about x", {0, 0, 0}, {kPi / 2, 0, 0}, {1, 1, 1}},
      {"all three angles", {0.3f, 0.2f, -0.1f}, {0.4f, -1.1f, 2.5f}, {1, 1, 1}},
      {"uneven scale", {-4, 5, 6}, {-0.7f, 0.2f, 0.9f}, {0.5f, 2, 3.25f}},
      {"half turn", {0, 1, 0}, {kPi, 0, 0}, {2, 2, 2}},
      {"tiny scale", {0, 0, 0}, {0.1f, 0.2f, 0.3f}, {0.001f, 0.002f, 0.003f}},
      {"mirrored x", {1, 2, 3}, {0.3f, 0.1f, -0.2f}, {-1, 1, 1}},
  };
  for (const Case& c : cases) {
    const Quaternion q = Quaternion::fromEuler(c.rotation);
    const Matrix4 m = Matrix4::compose(c.position, q, c.scale);
    Vector3 position, scale;
    Quaternion rotation;
    m.decompose(position, rotation, scale);
    EXPECT_EQ(position, c.position) << c.name << ": the translation is stored as given";
    // The tolerance grows with the scale but never falls below 2e-6: "uneven scale" takes max(0.5,
    // 2, 1) = 2 and allows 4e-6, while "tiny scale" stays at 2e-6.
    expectNear(scale, c.scale, 2e-6f * std::max({std::fabs(c.scale.x), std::fabs(c.scale.y), 1.0f}), c.name);
    expectSameRotation(rotation, q, 2e-6f, c.name);
    // And back again, element by element.
    const Matrix4 again = Matrix4::compose(position, rotation, scale);
    // Absolute for elements up to 1, relative above: a translation of 6 may be off by 2.4e-5.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(again.e[i], m.e[i], 4e-6f * std::max(1.0f, std::fabs(m.e[i]))) << c.name;
  }
}

TEST(SceneMath, AxisAlignedPartsComeBackExactly) {
  // The translation and scale are all powers of two and the angle is 0, so nothing is rounded on
  // the way. That is what allows exact comparison here, unlike in the table of cases above.
  const Matrix4 m = Matrix4::compose({0.25f, -0.5f, 8}, Quaternion::fromAxisAngle({0, 1, 0}, 0), {2, 4, 0.5f});
  Vector3 position, scale;
  Quaternion rotation;
  m.decompose(position, rotation, scale);
  EXPECT_EQ(position, Vector3(0.25f, -0.5f, 8));
  EXPECT_EQ(scale, Vector3(2, 4, 0.5f));
  EXPECT_EQ(rotation, Quaternion());
}

TEST(SceneMath, EulerXyzTurnsAboutZFirst) {
  // Rx(90°)·Ry(0)·Rz(90°) applied to +x: Rz takes x to y, then Rx takes y to z.
  const Quaternion q = Quaternion::fromEuler({kPi / 2, 0, kPi / 2});
  expectNear(Vector3(1, 0, 0).applyQuaternion(q), {0, 0, 1}, 1e-6f, "x after z then x");
  const Matrix4 m = Matrix4::rotationX(kPi / 2) * Matrix4::rotationY(0) * Matrix4::rotationZ(kPi / 2);
  // Ties the Euler order to the matrix order: fromEuler() has to agree with the product Rx·Ry·Rz,
  // or nodes and hand-built matrices would turn differently.
  expectSameRotation(Quaternion::fromRotationMatrix(m), q, 1e-6f, "matrix product");
}

TEST(SceneMath, EulerAndQuaternionRoundTrip) {
  // The last case has y at a quarter turn, where x and z turn about the same axis and only their
  // combination can be recovered.
  const Euler cases[] = {{0.1f, 0.2f, 0.3f}, {-2.0f, 1.2f, 0.4f}, {3.0f, -0.5f, -3.0f}, {0.5f, kPi / 2, 0}};
  for (const Euler& e : cases) {
    const Quaternion q = Quaternion::fromEuler(e);
    const Euler back = Euler::fromQuaternion(q);
    // The angles may differ (gimbal lock) but the rotation must not.
    expectSameRotation(Quaternion::fromEuler(back), q, 2e-6f, "rotation of the recovered angles");
  }
  // Away from gimbal lock and with y inside ±90°, the angles themselves come back, not merely the
  // same rotation.
  const Euler plain = Euler::fromQuaternion(Quaternion::fromEuler({0.1f, 0.2f, 0.3f}));
  EXPECT_NEAR(plain.x, 0.1f, 1e-6f);
  EXPECT_NEAR(plain.y, 0.2f, 1e-6f);
  EXPECT_NEAR(plain.z, 0.3f, 1e-6f);
}

TEST(SceneMath, ProductAppliesTheRightFactorFirst) {
  const Quaternion a = Quaternion::fromAxisAngle({0, 0, 1}, kPi / 2);
  const Quaternion b = Quaternion::fromAxisAngle({1, 0, 0}, kPi / 2);
  // b first: y → z; then a about z leaves z.
  expectNear(Vector3(0, 1, 0).applyQuaternion(a * b), {0, 0, 1}, 1e-6f, "a * b");
  // a first: y → −x; then b about x leaves −x.
  expectNear(Vector3(0, 1, 0).applyQuaternion(b * a), {-1, 0, 0}, 1e-6f, "b * a");
  expectSameRotation(Quaternion::fromRotationMatrix(Matrix4::rotation(a) * Matrix4::rotation(b)), a * b, 1e-6f,
                     "matrix product order");
}

TEST(SceneMath, LookAtPointsMinusZAtTheTarget) {
  // The arguments are eye, target and up. From (0, 0, 5) the origin already lies along −z, so this
  // case needs no turn at all.
  const Matrix4 m = Matrix4::lookAt({0, 0, 5}, {0, 0, 0}, {0, 1, 0});
  expectNear(Vector3(0, 0, -1).transformDirection(m), {0, 0, -1}, 1e-6f, "straight ahead");
  const Matrix4 side = Matrix4::lookAt({3, 0, 0}, {0, 0, 0}, {0, 1, 0});
  expectNear(Vector3(0, 0, -1).transformDirection(side), {-1, 0, 0}, 1e-6f, "from +x");
  expectNear(Vector3(0, 1, 0).transformDirection(side), {0, 1, 0}, 1e-6f, "up stays up");
  // Looking straight down along up does not degenerate.
  const Matrix4 down = Matrix4::lookAt({0, 5, 0}, {0, 0, 0}, {0, 1, 0});
  // The view direction is parallel to up, so their cross product is zero and normalising it would
  // give no usable axis. The wider tolerance of 1e-3 in the next check admits a direction tilted
  // slightly off the vertical to get out of this.
  EXPECT_TRUE(Vector3(0, 0, -1).transformDirection(down).isFinite());
  EXPECT_NEAR(Vector3(0, 0, -1).transformDirection(down).y, -1, 1e-3f);
}

TEST(SceneMath, InverseUndoesAndASingularMatrixGivesZero) {
  const Matrix4 m = Matrix4::compose({1, 2, 3}, Quaternion::fromEuler({0.3f, -0.2f, 1.0f}), {2, 0.5f, 1.5f});
  const Matrix4 product = m * m.inverse();
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(product.e[i], Matrix4().e[i], 1e-5f);
  // A scale of 0 in y makes the determinant 0. The inverse is then zero in all 16 elements, the
  // last one included, rather than infinite or NaN.
  const Matrix4 flat = Matrix4::scaling({1, 0, 1});
  for (float v : flat.inverse().e) EXPECT_EQ(v, 0.0f);
}

TEST(SceneMath, PerspectiveMapsTheNearAndFarPlanes) {
  // Left, right, top, bottom, near, far. Depth runs from −1 to 1 after the division by w: with
  // near 1 and far 10, z = −10 gives (110/9 − 20/9) / 10 = 1, and z = −1 gives 11/9 − 20/9 = −1.
  const Matrix4 p = Matrix4::perspective(-1, 1, 1, -1, 1, 10);
  EXPECT_NEAR(Vector3(0, 0, -1).applyMatrix4(p).z, -1, 1e-6f);
  EXPECT_NEAR(Vector3(0, 0, -10).applyMatrix4(p).z, 1, 1e-6f);
  expectNear(Vector3(1, 1, -1).applyMatrix4(p), {1, 1, -1}, 1e-6f, "near corner");
}

TEST(SceneMath, BoxesSpheresAndRays) {
  Box3 box;
  EXPECT_TRUE(box.isEmpty());
  // The first point has to set both bounds by itself. If an empty box counted the origin as
  // inside, min.z would be 0 and the size in z 5; the points alone give min (−1, 0, 3) and max (1,
  // 2, 5).
  box.expandByPoint({1, 2, 3}).expandByPoint({-1, 0, 5});
  EXPECT_EQ(box.center(), Vector3(0, 1, 4));
  EXPECT_EQ(box.size(), Vector3(2, 2, 2));
  EXPECT_EQ(box.corners()[0], Vector3(-1, 0, 3));
  // The order of the corners is fixed: corner 1 differs from corner 0 in z only, and corner 7 is
  // max.
  EXPECT_EQ(box.corners()[1], Vector3(-1, 0, 5));
  EXPECT_EQ(box.corners()[7], Vector3(1, 2, 5));
  const Box3 moved = box.applyMatrix4(Matrix4::translation({10, 0, 0}));
  EXPECT_EQ(moved.min, Vector3(9, 0, 3));

  const Ray ray{{0, 1, 0}, {0, 0, 1}};
  ASSERT_TRUE(ray.intersectBox(box));
  // The box spans z from 3 to 5 and the ray starts at z = 0. Reversed, it has the box behind it
  // and finds nothing.
  EXPECT_FLOAT_EQ(*ray.intersectBox(box), 3);
  EXPECT_FALSE((Ray{{0, 1, 0}, {0, 0, -1}}.intersectBox(box)));
  // From inside: the exit distance.
  EXPECT_FLOAT_EQ(*Ray({0, 1, 4}, {0, 0, 1}).intersectBox(box), 1);

  const Sphere sphere{{0, 0, 10}, 2};
  // The nearer of the two crossings: centre at 10 less the radius of 2. The next ray passes 3 from
  // the centre and misses.
  EXPECT_FLOAT_EQ(*Ray({0, 0, 0}, {0, 0, 1}).intersectSphere(sphere), 8);
  EXPECT_FALSE(Ray({0, 3, 0}, {0, 0, 1}).intersectSphere(sphere));

  const Plane ground = Plane::fromNormalAndCoplanarPoint({0, 1, 0}, {0, -2, 0});
  // The plane is y = −2, so going down from y = 3 takes 5; going up never meets it.
  EXPECT_FLOAT_EQ(*Ray({0, 3, 0}, {0, -1, 0}).intersectPlane(ground), 5);
  EXPECT_FALSE(Ray({0, 3, 0}, {0, 1, 0}).intersectPlane(ground));

  // A counter-clockwise triangle seen from +z; a ray towards −z sees its front.
  const Vector3 a{-1, -1, 0}, b{1, -1, 0}, c{0, 1, 0};
  EXPECT_FLOAT_EQ(*Ray({0, 0, 5}, {0, 0, -1}).intersectTriangle(a, b, c, true), 5);
  // The last argument leaves out faces seen from behind. The same ray hits once it is false.
  EXPECT_FALSE(Ray({0, 0, -5}, {0, 0, 1}).intersectTriangle(a, b, c, true));
  EXPECT_TRUE(Ray({0, 0, -5}, {0, 0, 1}).intersectTriangle(a, b, c, false));

  Vector3 onRay, onSegment;
  // The result is the squared distance. The segment stands upright at x = 1, z = 4, so the closest
  // points are (0, 0, 4) and (1, 0, 4), and the square of 1 is 1.
  EXPECT_NEAR(Ray({0, 0, 0}, {0, 0, 1}).distanceSqToSegment({1, -1, 4}, {1, 1, 4}, &onRay, &onSegment), 1, 1e-6f);
  expectNear(onRay, {0, 0, 4}, 1e-6f, "closest on the ray");
  expectNear(onSegment, {1, 0, 4}, 1e-6f, "closest on the segment");
}

// Near the binary32 limit the centre is summed in double, and the sphere of points holds every
// one of them, its radius rounded up.
TEST(SceneMath, BoundsNearTheBinary32LimitStayFinite) {
  // In binary32 the sum 6.4e38 would overflow to infinity, although its half, 3.2e38, fits.
  const Box3 far({3e38f, 0, 0}, {3.4e38f, 0, 0});
  EXPECT_TRUE(std::isfinite(far.center().x));
  EXPECT_FLOAT_EQ(far.center().x, float((double(3e38f) + double(3.4e38f)) / 2));
  const float a = 1e30f;
  // No binary32 value lies between a and b, so the centre cannot be their true midpoint and has to
  // round. A radius of half the gap could then leave one of the points outside.
  const float b = std::nextafter(a, 2e30f);
  const std::vector<float> xyz{a, 0, 0, b, 0, 0};
  const Sphere sphere = Sphere::fromPoints(xyz);
  for (std::size_t i = 0; i < xyz.size(); i += 3) {
    // Compared in double, so that the check itself does not round away the small difference it
    // looks for.
    EXPECT_LE(std::abs(double(xyz[i]) - double(sphere.center.x)), double(sphere.radius)) << i;
  }
  // A value above the binary32 range becomes infinity, which still bounds the points, while an
  // exactly representable one is not widened.
  EXPECT_EQ(roundedUpRadius(1e39), std::numeric_limits<float>::infinity());
  EXPECT_EQ(roundedUpRadius(2.0), 2.0f);
}

TEST(SceneMath, HexColoursAreSrgbAndRoundTrip) {
  for (std::uint32_t hex : {0x000000u, 0xFFFFFFu, 0x16191Du, 0xF3F2EEu, 0xDFAA70u, 0x22C55Eu, 0x808080u}) {
    EXPECT_EQ(Color::fromHex(hex).hex(), hex) << std::hex << hex;
  }
  // 0x80 is 128/255 ≈ 0.502 in sRGB, and ((0.502 + 0.055) / 1.055)^2.4 ≈ 0.216 in linear light.
  // The components are held linear, and hex() converts them back.
  EXPECT_NEAR(Color::fromHex(0x808080).r, 0.2158605f, 1e-6f);
  // linear() takes its components as they are, without clamping at 1, so brighter colours keep
  // their value.
  EXPECT_EQ(Color::linear(3.4f, 0, 0).r, 3.4f);
}

}  // namespace
}  // namespace platform::scene
