#pragma once

// The client of the local point-cloud grasp workstation service: health, a multi-view scan
// through the arm's capture runtime, reconstruction in the robot base frame, segmentation into
// clusters and a model fit onto one cluster. It keeps no address, session or cache: every call
// takes the service's base address and stands on its own. Several calls may run at once; a
// caller that starts a newer step drops late replies itself.
//
//   auto service = container.read(pointCloudGraspServiceProvider);
//   const PointCloudScanResult scan = co_await service->startScan(base, device, serial, std::nullopt, 8, 0.8, 0.3);
//
// Failures: a bad base address, an error status (the service's "message", else
// "点云抓取服务请求失败: HTTP " + code) and a success reply that is no JSON object are
// PointCloudGraspException; a reply that misses a required member is a FormatException
// "缺少或非法字段: " + key; transport failures, time-outs and the reply size limit pass unchanged.
// Every request has the workstation service's limits (workstation_http.h: 15 s between body
// chunks, 90 s for the body, 90 s for the head, 2 MiB).

#include "core/services/point_cloud_grasp/point_cloud_grasp_models.h"
#include "platform/providers/provider.h"

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class QNetworkAccessManager;

namespace core {

class PointCloudGraspException : public std::runtime_error {
 public:
  explicit PointCloudGraspException(const QString& message);
  QString message() const { return QString::fromUtf8(what()); }
};

class PointCloudGraspService {
 public:
  // `client`: none makes a direct client (no proxy) of its own.
  explicit PointCloudGraspService(std::shared_ptr<QNetworkAccessManager> client = nullptr);
  ~PointCloudGraspService();
  PointCloudGraspService(const PointCloudGraspService&) = delete;
  PointCloudGraspService& operator=(const PointCloudGraspService&) = delete;

  QCoro::Task<PointCloudGraspServiceHealth> fetchHealth(QString serviceBaseUrl);
  QCoro::Task<PointCloudScanResult> startScan(QString serviceBaseUrl, QString deviceBaseUrl, QString sessionHint,
                                              std::optional<QString> sessionId, std::int64_t count,
                                              double intervalSeconds, double settleSeconds);
  // `gripperExclusionBoxMm`: x, y and z as minimum/maximum pairs, in millimetres.
  QCoro::Task<PointCloudReconstructionResult> reconstruct(QString serviceBaseUrl, QString sessionId,
                                                          std::vector<double> gripperExclusionBoxMm,
                                                          bool removeTablePlane = true);
  QCoro::Task<PointCloudSegmentationResult> segment(QString serviceBaseUrl, QString sessionId,
                                                    bool removeTablePlane = true, double voxelSizeMm = 3.0);
  QCoro::Task<PointCloudPoseFitResult> fit(QString serviceBaseUrl, QString sessionId, QString modelPath,
                                           std::int64_t clusterRank);
  // Ends every request still running and closes the client.
  void dispose();

  // The request address: the base (trimmed; http or https with a host, no user information,
  // query or fragment) with one trailing "/" of its path removed, followed by `apiPath`;
  // otherwise PointCloudGraspException "点云抓取服务地址无效".
  static QUrl _buildUri(const QString& base, const QString& apiPath);

 private:
  std::shared_ptr<QNetworkAccessManager> client_;
};

extern const platform::Provider<std::shared_ptr<PointCloudGraspService>> pointCloudGraspServiceProvider;

}  // namespace core
