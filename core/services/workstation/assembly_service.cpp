/*
 * Talks to the assembly service over HTTP and turns its JSON answers into typed results. Each call
 * follows one path: build the address from the base URL and a fixed path, send a GET or a JSON
 * POST through the shared helpers, then parse the object returned. All calls share one client and
 * one set of error texts. The service may own its client or borrow it, and this decides what
 * disposal does.
 */
#include "core/services/workstation/assembly_service.h"

#include "core/communication/bounded_http.h"
#include "core/services/workstation/workstation_http.h"

#include <QNetworkAccessManager>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

namespace core {

using platform::ordered_json;

AssemblyServiceException::AssemblyServiceException(const QString& message)
    : std::runtime_error(message.toStdString()) {}

// The shared helpers are handed this table with each call; its factory makes their failures arrive
// as AssemblyServiceException. It is built once, on first use.
const WorkstationClientTexts& AssemblyService::texts() {
  static const WorkstationClientTexts kTexts{
      QStringLiteral("装配服务地址无效"), QStringLiteral("装配服务返回了非法响应"),
      QStringLiteral("装配服务请求失败: HTTP "),
      [](const QString& message) { return std::make_exception_ptr(AssemblyServiceException(message)); },
      "application/json"};
  return kTexts;
}

// ownsClient_ must read `client` before the move empties it. Members are initialised in the order
// of their declaration, so that order matters here.
AssemblyService::AssemblyService(std::shared_ptr<QNetworkAccessManager> client)
    : ownsClient_(client == nullptr), client_(client ? std::move(client) : createWorkstationHttpClient()) {}

AssemblyService::~AssemblyService() { dispose(); }

void AssemblyService::dispose() {
  if (!client_) return;
  // A borrowed client may carry other users' requests, so only an owned one has its requests
  // aborted. The reset makes a second call, such as the destructor's, do nothing.
  if (ownsClient_) abortHttpRequests(*client_);
  client_.reset();
}

// The strings are taken by value, here and in the other calls, because a coroutine can outlive the
// caller's temporaries.
QCoro::Task<AssemblyServiceHealth> AssemblyService::fetchHealth(QString serviceBaseUrl) {
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/point-cloud-grasp/health"), texts());
  co_return AssemblyServiceHealth::fromJson(co_await _requestObject(client_, address, texts()));
}

QCoro::Task<AssemblyPartsCatalog> AssemblyService::listParts(QString serviceBaseUrl) {
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/assembly/parts"), texts());
  co_return AssemblyPartsCatalog::fromJson(co_await _requestObject(client_, address, texts()));
}

QCoro::Task<AssemblyProcessesCatalog> AssemblyService::listProcesses(QString serviceBaseUrl,
                                                                     std::optional<QString> partId) {
  QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/assembly/processes"), texts());
  // Without a part the address has no query at all; a part that is present but empty still adds
  // one.
  if (partId) address.setQuery(workstationQuery(QStringLiteral("partId"), *partId));
  co_return AssemblyProcessesCatalog::fromJson(co_await _requestObject(client_, address, texts()));
}

QCoro::Task<AssemblyPoseEstimateResult> AssemblyService::estimatePose(QString serviceBaseUrl, QString sessionId,
                                                                      QString partId, std::int64_t clusterRank) {
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/assembly/estimate-pose"), texts());
  ordered_json body = ordered_json::object();
  body["sessionId"] = sessionId.toStdString();
  body["partId"] = partId.toStdString();
  body["clusterRank"] = clusterRank;
  body["autoSelectCluster"] = true;
  body["cameraSource"] = "wrist";
  // Sent as an explicit null, so the key is present in the body, unlike the optional poses of
  // planProcess.
  body["detectionMode"] = nullptr;
  co_return AssemblyPoseEstimateResult::fromJson(co_await _postObject(client_, address, std::move(body), texts()));
}

QCoro::Task<AssemblyProcessPlanResult> AssemblyService::planProcess(QString serviceBaseUrl, QString sessionId,
                                                                    QString partId, QString processId,
                                                                    std::optional<PoseMatrix> currentEefPose,
                                                                    std::optional<PoseMatrix> placePoseOverride) {
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/assembly/plan-process"), texts());
  ordered_json body = ordered_json::object();
  body["sessionId"] = sessionId.toStdString();
  body["processId"] = processId.toStdString();
  body["partId"] = partId.toStdString();
  body["cameraSource"] = "wrist";
  // An absent pose leaves its key out of the body altogether.
  if (currentEefPose) body["currentEefPose"] = matrixMember(*currentEefPose);
  if (placePoseOverride) body["placePoseOverride"] = matrixMember(*placePoseOverride);
  co_return AssemblyProcessPlanResult::fromJson(co_await _postObject(client_, address, std::move(body), texts()));
}

// The service is given the provider's client, so a non-null one counts as borrowed and disposal
// only lets go of it. The dispose handler holds the service alive until then; a holder that keeps
// it longer has a service without a client.
const platform::Provider<std::shared_ptr<AssemblyService>> assemblyServiceProvider{[](platform::Ref& ref) {
  auto service = std::make_shared<AssemblyService>(ref.read(workstationHttpClientProvider));
  ref.onDispose([service] { service->dispose(); });
  return service;
}};

}  // namespace core
