#pragma once

// The client of the local workstation service's print-bed pickup endpoints, the twin of
// AssemblyService: stateless, one request per operation, every reply read whole into a model,
// PrintBedPickupServiceException for an unusable address (nothing sent) and the service's
// refusals. A printer that is not ready is data (a ready check with "ready" false), not a failure.

#include "core/services/point_cloud_grasp/point_cloud_grasp_models.h"
#include "core/services/workstation/print_bed_pickup_models.h"
#include "platform/providers/provider.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace core {

struct WorkstationClientTexts;

class PrintBedPickupServiceException : public std::runtime_error {
 public:
  explicit PrintBedPickupServiceException(const QString& message);
  // The text form is the message alone.
  QString message() const { return QString::fromUtf8(what()); }
};

class PrintBedPickupService {
 public:
  // `client`: the scope's HTTP client; none makes a direct client of the service's own.
  explicit PrintBedPickupService(std::shared_ptr<QNetworkAccessManager> client = nullptr);
  ~PrintBedPickupService();
  PrintBedPickupService(const PrintBedPickupService&) = delete;
  PrintBedPickupService& operator=(const PrintBedPickupService&) = delete;

  // GET "/api/print-bed-pickup/health".
  QCoro::Task<PrintBedPickupHealth> fetchHealth(QString serviceBaseUrl);
  // GET "/api/print-bed-pickup/printers".
  QCoro::Task<PrintBedPickupPrintersCatalog> listPrinters(QString serviceBaseUrl);
  // GET "/api/print-bed-pickup/recipes", with the query "printerId" only when one is given.
  QCoro::Task<PrintBedPickupRecipesCatalog> listRecipes(QString serviceBaseUrl, std::optional<QString> printerId);
  // POST "/api/print-bed-pickup/check-ready": {"printerId", "robotBusy"}.
  QCoro::Task<PrintBedPickupReadyCheck> checkReady(QString serviceBaseUrl, QString printerId, bool robotBusy);
  // POST "/api/print-bed-pickup/mark-ready": {"printerId", "ready": true, "note": null, "robotBusy"}.
  QCoro::Task<PrintBedPickupReadyCheck> markReady(QString serviceBaseUrl, QString printerId, bool robotBusy);
  // POST "/api/print-bed-pickup/scan": the service scans the plate through the capture runtime at
  // `deviceBaseUrl` (the arm's, port 8894); "sessionId" is always null, `sessionHint` the arm's
  // serial, "_" and the printer id.
  QCoro::Task<PointCloudScanResult> startScan(QString serviceBaseUrl, QString printerId, QString recipeId,
                                              QString deviceBaseUrl, bool robotBusy, QString sessionHint);
  // POST "/api/print-bed-pickup/estimate-pose" for the scan's session.
  QCoro::Task<PrintBedPickupPoseEstimateResult> estimatePose(QString serviceBaseUrl, QString sessionId,
                                                             QString printerId, QString recipeId);
  // POST "/api/print-bed-pickup/plan" for the estimate's session; the matrix only when given.
  QCoro::Task<PrintBedPickupPlanResult> plan(QString serviceBaseUrl, QString sessionId, QString printerId,
                                             QString recipeId, bool robotBusy, std::optional<PoseMatrix> currentEefPose);
  // POST "/api/print-bed-pickup/execute" for the plan's session: the reply's "selectedPlan".
  QCoro::Task<PrintBedPickupPlanCandidate> execute(QString serviceBaseUrl, QString sessionId, QString printerId,
                                                   QString recipeId, bool robotBusy);
  // Ends the requests running on a client of the service's own and lets go of the client; later
  // requests fail with the HTTP layer's transport failure.
  void dispose();

  static const WorkstationClientTexts& texts();

 private:
  bool ownsClient_;  // before client_: it is set from the argument first
  std::shared_ptr<QNetworkAccessManager> client_;
};

// One PrintBedPickupService for the scope, on workstationHttpClientProvider's client when the
// scope gives one; disposed with the provider.
extern const platform::Provider<std::shared_ptr<PrintBedPickupService>> printBedPickupServiceProvider;

}  // namespace core
