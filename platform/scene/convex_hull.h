#pragma once

#include <Eigen/Core>

#include <span>
#include <vector>

namespace platform::scene {

// The vertices of the 3D convex hull of a point set (quickhull with triangular faces), each input
// point at most once, in the order in which the hull's faces first reach them. Every corner of the
// hull is among them and every point returned lies on the hull; points inside it, or on a face or
// an edge within the working tolerance, are left out (ties are broken towards corners; only rare
// near-ties may leave such a point in).
// Fewer than four points, or points that span no volume (all on one plane, line or point), have no
// hull: the result is empty and the caller chooses its fallback. Reentrant; safe on any thread.
std::vector<Eigen::Vector3f> convexHullVertices(std::span<const Eigen::Vector3f> points);

// The same over a flat array of x, y, z triples; the result is flat too. A trailing incomplete
// triple is ignored.
std::vector<float> convexHullVertices(std::span<const float> xyz);

}  // namespace platform::scene
