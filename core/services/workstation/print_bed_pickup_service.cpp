/*
 * Sends the pickup requests to the workstation service and hands each reply to the matching model.
 * Every operation runs the same path: _buildUri checks the address and joins the endpoint, a JSON
 * body is built for a post, the shared HTTP helper waits for the reply, and fromJson reads it. The
 * one state the operations share is the HTTP client, which dispose() lets go of for good. The
 * session id ties the later steps together: estimate, plan and execute each need one, while the
 * scan is sent without.
 */
#include "core/services/workstation/print_bed_pickup_service.h"

#include "core/communication/bounded_http.h"
#include "core/services/workstation/workstation_http.h"

#include <QNetworkAccessManager>

#include <nlohmann/json.hpp>

namespace core {

using platform::ordered_json;

namespace {

// The three ids that estimate, plan and execute have in common; each caller adds its own members
// afterwards. toStdString gives UTF-8, which the JSON writer expects.
ordered_json sessionBody(const QString& sessionId, const QString& printerId, const QString& recipeId) {
  ordered_json body = ordered_json::object();
  body["sessionId"] = sessionId.toStdString();
  body["printerId"] = printerId.toStdString();
  body["recipeId"] = recipeId.toStdString();
  return body;
}

}  // namespace

PrintBedPickupServiceException::PrintBedPickupServiceException(const QString& message)
    : std::runtime_error(message.toStdString()) {}

// The shared HTTP helpers know nothing of this service: they take their messages and the exception
// to throw from here. With status 503 and no message in the reply, the prefix gives "打印板取件服务请求失败:
// HTTP 503".
const WorkstationClientTexts& PrintBedPickupService::texts() {
  static const WorkstationClientTexts kTexts{
      QStringLiteral("打印板取件服务地址无效"), QStringLiteral("打印板取件服务返回了非法响应"),
      QStringLiteral("打印板取件服务请求失败: HTTP "),
      [](const QString& message) { return std::make_exception_ptr(PrintBedPickupServiceException(message)); },
      "application/json"};
  return kTexts;
}

// ownsClient_ has to be settled while the argument still holds its pointer. If the move came
// first, a shared client would look like the service's own, and dispose() would abort requests
// that belong to others.
PrintBedPickupService::PrintBedPickupService(std::shared_ptr<QNetworkAccessManager> client)
    : ownsClient_(client == nullptr), client_(client ? std::move(client) : createWorkstationHttpClient()) {}

PrintBedPickupService::~PrintBedPickupService() { dispose(); }

// May be called repeatedly: the provider calls it and the destructor calls it again, when client_
// is already null and nothing is left to do.
void PrintBedPickupService::dispose() {
  if (!client_) return;
  // A shared client is only released, so requests on it run on. A request in progress holds its
  // own shared_ptr, which keeps the client alive until that request ends.
  if (ownsClient_) abortHttpRequests(*client_);
  client_.reset();
}

// The address is taken by value because a coroutine can outlive the caller's string. A bad address
// throws inside the coroutine, so the caller meets the exception when awaiting the task. client_
// is copied into the request before the wait, and no member of the service is read after it.
QCoro::Task<PrintBedPickupHealth> PrintBedPickupService::fetchHealth(QString serviceBaseUrl) {
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/print-bed-pickup/health"), texts());
  co_return PrintBedPickupHealth::fromJson(co_await _requestObject(client_, address, texts()));
}

QCoro::Task<PrintBedPickupPrintersCatalog> PrintBedPickupService::listPrinters(QString serviceBaseUrl) {
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/print-bed-pickup/printers"), texts());
  co_return PrintBedPickupPrintersCatalog::fromJson(co_await _requestObject(client_, address, texts()));
}

QCoro::Task<PrintBedPickupRecipesCatalog> PrintBedPickupService::listRecipes(QString serviceBaseUrl,
                                                                             std::optional<QString> printerId) {
  QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/print-bed-pickup/recipes"), texts());
  // None asks for the recipes without a filter, while an empty id still sends "printerId=" with no
  // value.
  if (printerId) address.setQuery(workstationQuery(QStringLiteral("printerId"), *printerId));
  co_return PrintBedPickupRecipesCatalog::fromJson(co_await _requestObject(client_, address, texts()));
}

// An empty object as reply still gives a result, not ready and without reasons, since the ready
// check has no required member.
QCoro::Task<PrintBedPickupReadyCheck> PrintBedPickupService::checkReady(QString serviceBaseUrl, QString printerId,
                                                                        bool robotBusy) {
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/print-bed-pickup/check-ready"), texts());
  ordered_json body = ordered_json::object();
  body["printerId"] = printerId.toStdString();
  body["robotBusy"] = robotBusy;
  co_return PrintBedPickupReadyCheck::fromJson(co_await _postObject(client_, address, std::move(body), texts()));
}

// The returned check is the service's answer to the mark and can still say not ready, so read its
// ready flag instead of taking a finished call as consent.
QCoro::Task<PrintBedPickupReadyCheck> PrintBedPickupService::markReady(QString serviceBaseUrl, QString printerId,
                                                                       bool robotBusy) {
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/print-bed-pickup/mark-ready"), texts());
  ordered_json body = ordered_json::object();
  body["printerId"] = printerId.toStdString();
  body["ready"] = true;
  // Stores the member as JSON null; without this line "note" would be missing from the body
  // altogether.
  body["note"] = nullptr;
  body["robotBusy"] = robotBusy;
  co_return PrintBedPickupReadyCheck::fromJson(co_await _postObject(client_, address, std::move(body), texts()));
}

// deviceBaseUrl travels as data in the body; only serviceBaseUrl goes through the address checks
// of _buildUri.
QCoro::Task<PointCloudScanResult> PrintBedPickupService::startScan(QString serviceBaseUrl, QString printerId,
                                                                   QString recipeId, QString deviceBaseUrl,
                                                                   bool robotBusy, QString sessionHint) {
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/print-bed-pickup/scan"), texts());
  ordered_json body = ordered_json::object();
  body["printerId"] = printerId.toStdString();
  body["recipeId"] = recipeId.toStdString();
  body["deviceBaseUrl"] = deviceBaseUrl.toStdString();
  body["robotBusy"] = robotBusy;
  body["sessionId"] = nullptr;
  body["sessionHint"] = sessionHint.toStdString();
  co_return PointCloudScanResult::fromJson(co_await _postObject(client_, address, std::move(body), texts()));
}

QCoro::Task<PrintBedPickupPoseEstimateResult> PrintBedPickupService::estimatePose(QString serviceBaseUrl,
                                                                                  QString sessionId, QString printerId,
                                                                                  QString recipeId) {
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/print-bed-pickup/estimate-pose"), texts());
  ordered_json body = sessionBody(sessionId, printerId, recipeId);
  // Fixed here, so callers cannot choose another camera; the result's cameraSource is read from
  // the reply and not taken from this value.
  body["cameraSource"] = "wrist";
  co_return PrintBedPickupPoseEstimateResult::fromJson(co_await _postObject(client_, address, std::move(body), texts()));
}

QCoro::Task<PrintBedPickupPlanResult> PrintBedPickupService::plan(QString serviceBaseUrl, QString sessionId,
                                                                  QString printerId, QString recipeId, bool robotBusy,
                                                                  std::optional<PoseMatrix> currentEefPose) {
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/print-bed-pickup/plan"), texts());
  ordered_json body = sessionBody(sessionId, printerId, recipeId);
  body["robotBusy"] = robotBusy;
  // Without a pose the member is left out, not sent as null. With one it has the form
  // {"currentEefPose": {"matrix": [[...], ...]}}.
  if (currentEefPose) body["currentEefPose"] = matrixMember(*currentEefPose);
  co_return PrintBedPickupPlanResult::fromJson(co_await _postObject(client_, address, std::move(body), texts()));
}

QCoro::Task<PrintBedPickupPlanCandidate> PrintBedPickupService::execute(QString serviceBaseUrl, QString sessionId,
                                                                        QString printerId, QString recipeId,
                                                                        bool robotBusy) {
  const QUrl address = _buildUri(serviceBaseUrl, QStringLiteral("/api/print-bed-pickup/execute"), texts());
  ordered_json body = sessionBody(sessionId, printerId, recipeId);
  body["robotBusy"] = robotBusy;
  // The reply needs a name because nestedObject returns a reference into it. When "selectedPlan"
  // is missing or null, the candidate is read from an empty object and the error names
  // symmetryDeg, its first required number.
  const ordered_json reply = co_await _postObject(client_, address, std::move(body), texts());
  // Only the selected plan is read, as a nested candidate: without one the reply fails on the
  // candidate's first required number.
  co_return PrintBedPickupPlanCandidate::fromJson(nestedObject(reply, "selectedPlan"));
}

// The client provider gives null unless a scope replaces it, and the service then makes and owns a
// client.
const platform::Provider<std::shared_ptr<PrintBedPickupService>> printBedPickupServiceProvider{[](platform::Ref& ref) {
  auto service = std::make_shared<PrintBedPickupService>(ref.read(workstationHttpClientProvider));
  // The callback holds the service alive until the provider is disposed. Code that keeps its
  // pointer longer still has a valid object, but its next request fails because the client is
  // gone.
  ref.onDispose([service] { service->dispose(); });
  return service;
}};

}  // namespace core
