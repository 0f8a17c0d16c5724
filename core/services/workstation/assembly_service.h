#pragma once

// The client of the local workstation service's assembly endpoints. Stateless: every operation
// takes the service's base address, sends one request and answers with a fully read model or
// fails: AssemblyServiceException for an unusable address (nothing is sent) and for the
// service's refusals, the format and type errors of the models, and the HTTP layer's transport,
// time-out and size-limit failures unchanged. Nothing is retried.

#include "core/services/workstation/assembly_service_models.h"
#include "platform/providers/provider.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace core {

struct WorkstationClientTexts;

class AssemblyServiceException : public std::runtime_error {
 public:
  explicit AssemblyServiceException(const QString& message);
  // The text form is the message alone.
  QString message() const { return QString::fromUtf8(what()); }
};

class AssemblyService {
 public:
  // `client`: the scope's HTTP client; none makes a direct client of the service's own.
  explicit AssemblyService(std::shared_ptr<QNetworkAccessManager> client = nullptr);
  ~AssemblyService();
  AssemblyService(const AssemblyService&) = delete;
  AssemblyService& operator=(const AssemblyService&) = delete;

  // GET "/api/point-cloud-grasp/health": the service answers it with the assembly members.
  QCoro::Task<AssemblyServiceHealth> fetchHealth(QString serviceBaseUrl);
  // GET "/api/assembly/parts".
  QCoro::Task<AssemblyPartsCatalog> listParts(QString serviceBaseUrl);
  // GET "/api/assembly/processes", with the query "partId" only when a part id is given.
  QCoro::Task<AssemblyProcessesCatalog> listProcesses(QString serviceBaseUrl, std::optional<QString> partId);
  // POST "/api/assembly/estimate-pose" for the session of a segmentation (or reconstruction).
  QCoro::Task<AssemblyPoseEstimateResult> estimatePose(QString serviceBaseUrl, QString sessionId, QString partId,
                                                       std::int64_t clusterRank);
  // POST "/api/assembly/plan-process" for the session of a pose estimate; each matrix is sent
  // only when given.
  QCoro::Task<AssemblyProcessPlanResult> planProcess(QString serviceBaseUrl, QString sessionId, QString partId,
                                                     QString processId, std::optional<PoseMatrix> currentEefPose,
                                                     std::optional<PoseMatrix> placePoseOverride);
  // Ends the requests running on a client of the service's own and lets go of the client; later
  // requests fail with the HTTP layer's transport failure.
  void dispose();

  static const WorkstationClientTexts& texts();

 private:
  bool ownsClient_;  // before client_: it is set from the argument first
  std::shared_ptr<QNetworkAccessManager> client_;
};

// One AssemblyService for the scope, on workstationHttpClientProvider's client when the scope
// gives one; disposed with the provider.
extern const platform::Provider<std::shared_ptr<AssemblyService>> assemblyServiceProvider;

}  // namespace core
