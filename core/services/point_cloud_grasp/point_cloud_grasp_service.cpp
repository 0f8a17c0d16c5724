/*
 * Turns each step of the grasp workflow into one HTTP exchange and its JSON reply into a typed
 * result. A step builds its address with _buildUri, fills a JSON body if it posts one, awaits the
 * shared workstation helper and hands the reply object to the result type's fromJson. The helpers
 * receive graspTexts(), which gives their errors this service's wording and exception type. The
 * steps share only client_, which dispose() drops, so no step may be started after it.
 */
#include "core/services/point_cloud_grasp/point_cloud_grasp_service.h"

#include "core/communication/bounded_http.h"
#include "core/services/workstation/workstation_http.h"
#include "platform/text/json.h"

#include <QNetworkAccessManager>

namespace core {

using platform::ordered_json;

namespace {

const WorkstationClientTexts& graspTexts() {
  // Built on the first call and kept until the process ends, so the reference stays valid while a
  // request is suspended. The failure function returns an exception_ptr, which lets the shared
  // helper raise this service's exception without knowing its type.
  static const WorkstationClientTexts texts{
      .invalidAddress = QStringLiteral("点云抓取服务地址无效"),
      .invalidReply = QStringLiteral("点云抓取服务返回了非法响应"),
      .requestFailedPrefix = QStringLiteral("点云抓取服务请求失败: HTTP "),
      .failure = [](const QString& message) { return std::make_exception_ptr(PointCloudGraspException(message)); },
      .contentType = "application/json; charset=utf-8",
  };
  return texts;
}

}  // namespace

PointCloudGraspException::PointCloudGraspException(const QString& message)
    : std::runtime_error(message.toStdString()) {}

// The test on client runs before the move, so a passed client is taken over and an empty one is
// replaced.
PointCloudGraspService::PointCloudGraspService(std::shared_ptr<QNetworkAccessManager> client)
    : client_(client ? std::move(client) : std::shared_ptr<QNetworkAccessManager>(createDirectNetworkAccessManager())) {}

PointCloudGraspService::~PointCloudGraspService() = default;

void PointCloudGraspService::dispose() {
  if (!client_) return;
  // Aborting comes before the reset: a client passed in may have other owners, and dropping this
  // pointer alone would then leave its requests running. A second dispose() finds client_ empty
  // and returns.
  abortHttpRequests(*client_);
  client_.reset();
}

QUrl PointCloudGraspService::_buildUri(const QString& base, const QString& apiPath) {
  // The core:: is needed: inside the class the plain name finds this two-argument member, which
  // hides the namespace function.
  return core::_buildUri(base, apiPath, graspTexts());
}

QCoro::Task<PointCloudGraspServiceHealth> PointCloudGraspService::fetchHealth(QString serviceBaseUrl) {
  // Being in a coroutine, a bad address is thrown to whoever awaits the task, not at the call
  // itself.
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/point-cloud-grasp/health"));
  const ordered_json reply = co_await _requestObject(client_, address, graspTexts());
  co_return PointCloudGraspServiceHealth::fromJson(reply);
}

QCoro::Task<PointCloudScanResult> PointCloudGraspService::startScan(QString serviceBaseUrl, QString deviceBaseUrl,
                                                                    QString sessionHint,
                                                                    std::optional<QString> sessionId,
                                                                    std::int64_t count, double intervalSeconds,
                                                                    double settleSeconds) {
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/point-cloud-grasp/scan"));
  ordered_json body = ordered_json::object();
  body["deviceBaseUrl"] = deviceBaseUrl.toStdString();
  // Without a session the key is still sent, with the value null, rather than left out.
  body["sessionId"] = sessionId ? ordered_json(sessionId->toStdString()) : ordered_json(nullptr);
  body["sessionHint"] = sessionHint.toStdString();
  body["count"] = count;
  body["intervalSeconds"] = intervalSeconds;
  body["settleSeconds"] = settleSeconds;
  body["checkHealth"] = true;
  const ordered_json reply = co_await _postObject(client_, address, std::move(body), graspTexts());
  co_return PointCloudScanResult::fromJson(reply);
}

QCoro::Task<PointCloudReconstructionResult> PointCloudGraspService::reconstruct(QString serviceBaseUrl,
                                                                                QString sessionId,
                                                                                std::vector<double> gripperExclusionBoxMm,
                                                                                bool removeTablePlane) {
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/point-cloud-grasp/reconstruct"));
  // Created as an array from the start, so an empty vector is sent as [] and not as null.
  ordered_json box = ordered_json::array();
  for (double value : gripperExclusionBoxMm) box.push_back(value);
  ordered_json body = ordered_json::object();
  body["sessionId"] = sessionId.toStdString();
  body["clipGripperPoints"] = true;
  body["gripperExclusionBoxMm"] = std::move(box);
  body["removeTablePlane"] = removeTablePlane;
  body["estimateNormals"] = true;
  const ordered_json reply = co_await _postObject(client_, address, std::move(body), graspTexts());
  co_return PointCloudReconstructionResult::fromJson(reply);
}

QCoro::Task<PointCloudSegmentationResult> PointCloudGraspService::segment(QString serviceBaseUrl, QString sessionId,
                                                                          bool removeTablePlane, double voxelSizeMm) {
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/point-cloud-grasp/segment"));
  ordered_json body = ordered_json::object();
  body["sessionId"] = sessionId.toStdString();
  body["estimateNormals"] = true;
  body["removeTablePlane"] = removeTablePlane;
  // The voxel size is the caller's to choose, unlike the two values below.
  body["voxelSizeMm"] = voxelSizeMm;
  // Fixed: the caller cannot change the clustering distance or the region of interest.
  body["clusterEpsMm"] = 14.0;
  body["roi"] = ordered_json::array({0.1, 0.7, -0.3, 0.42, 0.0, 0.3});
  const ordered_json reply = co_await _postObject(client_, address, std::move(body), graspTexts());
  co_return PointCloudSegmentationResult::fromJson(reply);
}

QCoro::Task<PointCloudPoseFitResult> PointCloudGraspService::fit(QString serviceBaseUrl, QString sessionId,
                                                                 QString modelPath, std::int64_t clusterRank) {
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/point-cloud-grasp/fit"));
  ordered_json body = ordered_json::object();
  body["sessionId"] = sessionId.toStdString();
  // Only the path's text is sent; the model file is not opened here.
  body["modelPath"] = modelPath.toStdString();
  body["clusterRank"] = clusterRank;
  const ordered_json reply = co_await _postObject(client_, address, std::move(body), graspTexts());
  co_return PointCloudPoseFitResult::fromJson(reply);
}

const platform::Provider<std::shared_ptr<PointCloudGraspService>> pointCloudGraspServiceProvider{
    [](platform::Ref& ref) {
      auto service = std::make_shared<PointCloudGraspService>();
      // The callback holds the service too, so it still exists when the provider is disposed, and
      // its requests end even if a caller keeps a pointer to it.
      ref.onDispose([service] { service->dispose(); });
      return service;
    }};

}  // namespace core
