#pragma once

// The local workstation service peer on a free loopback port, and a direct HTTP client for the
// workstation clients under test.

#include "core/communication/bounded_http.h"
#include "core/services/workstation/assembly_service_models.h"
#include "core/utils/arm_geometry.h"
#include "platform/testing/test_support.h"
#include "platform/text/text_form.h"
#include "tools/grasp_service_sim/grasp_service_sim.h"

#include <QNetworkAccessManager>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace testing_support {

class WorkstationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grasp_service_sim::GraspServiceOptions options;
    options.port = 0;
    options.root = folder.path();
    sim = std::make_unique<grasp_service_sim::GraspServiceSim>(options);
    grasp_service_sim::installWorkstationPaths(*sim);
    QString error;
    ASSERT_TRUE(sim->start(&error)) << error.toStdString();
  }

  QString baseUrl() const { return sim->baseUrl(); }

  static std::shared_ptr<QNetworkAccessManager> directClient() {
    return std::shared_ptr<QNetworkAccessManager>(core::createDirectNetworkAccessManager(),
                                                  [](QNetworkAccessManager* client) { client->deleteLater(); });
  }

  // Adds a fault to `path` as the console line "fault PATH ..." does.
  void fault(const QString& path, const QString& kindAndArguments) {
    const QString answer = sim->execute(QStringLiteral("fault ") + path + QLatin1Char(' ') + kindAndArguments);
    ASSERT_EQ(answer, QStringLiteral("ok")) << answer.toStdString();
  }

  // The requests the service got on `path`.
  std::vector<grasp_service_sim::RecordedRequest> requestsTo(const QString& path) const {
    std::vector<grasp_service_sim::RecordedRequest> out;
    for (const auto& request : sim->requests()) {
      if (request.path == path) out.push_back(request);
    }
    return out;
  }

  // A session scanned, reconstructed and segmented as the grasp paths leave it: one cluster per
  // work-table object, ranked by size.
  std::string seedSegmentedSession() {
    grasp_service_sim::SimSession& session = sim->createSession("SN-TEST");
    session.captureCount = 8;
    session.scenePath = session.directory + QStringLiteral("/scene.ply");
    session.pointCount = 30'000;
    session.sceneSegmentedPath = session.directory + QStringLiteral("/scene_segmented.ply");
    std::vector<grasp_service_sim::SceneObject> objects = grasp_service_sim::workTableObjects();
    std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) {
      return a.size[0] * a.size[1] * a.size[2] > b.size[0] * b.size[1] * b.size[2];
    });
    int rank = 0;
    for (const auto& object : objects) {
      grasp_service_sim::SimCluster cluster;
      cluster.rank = ++rank;
      cluster.clusterId = rank - 1;
      cluster.pointCount = 4000 / rank;
      cluster.centroid = {object.center[0], object.center[1], object.size[2] / 2};
      cluster.extent = object.size;
      cluster.path = session.directory + QStringLiteral("/cluster_%1.ply").arg(rank);
      cluster.objectName = object.name;
      session.clusters.push_back(cluster);
    }
    return session.id;
  }

  QTemporaryDir folder;
  std::unique_ptr<grasp_service_sim::GraspServiceSim> sim;
};

// The failure of a task as its text form, or "ok".
template <typename T>
QString failureText(QCoro::Task<T> task, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  try {
    runTask(std::move(task), deadline);
    return QStringLiteral("ok");
  } catch (const std::exception& error) {
    return platform::errorText(error);
  }
}

// Whether the simulated arm's tool reaches the pose (the arm's own inverse kinematics).
inline bool reachable(const core::AssemblyPoseInfo& pose) {
  if (pose.matrix.size() != 4) return false;
  Eigen::Matrix4d m;
  for (int r = 0; r < 4; ++r) {
    if (pose.matrix[r].size() != 4) return false;
    for (int c = 0; c < 4; ++c) m(r, c) = pose.matrix[r][c];
  }
  Eigen::Isometry3d target = Eigen::Isometry3d::Identity();
  target.linear() = m.block<3, 3>(0, 0);
  target.translation() = m.block<3, 1>(0, 3);
  return arm_geometry::inverseKinematics(arm_geometry::defaultArmGeometry(), target, arm_geometry::JointVector::Zero())
      .converged;
}

}  // namespace testing_support
