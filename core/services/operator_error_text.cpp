/*
 * Turns a caught exception into one line for the operator and, where a log is at hand, records
 * that line with the original error. The exception's dynamic type selects the wording, with the
 * most specific types tested first and a general description as the last resort. The reporting
 * overloads narrow down to the one that takes a log: the global form finds the root container, and
 * the container form finds its log service.
 */
#include "core/services/operator_error_text.h"

#include "core/communication/io_failures.h"
#include "core/communication/network_failure_text.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_command_result.h"
#include "core/services/maintenance/one_exchange_websocket.h"
#include "core/services/point_cloud_grasp/point_cloud_grasp_service.h"
#include "core/services/workstation/assembly_service.h"
#include "core/services/workstation/print_bed_pickup_service.h"
#include "platform/providers/provider_core.h"
#include "platform/text/text_form.h"
#include "platform/providers/provider_scope.h"

namespace core {

// The first matching test decides, so a new exception type that needs its own words must be tested
// before the final describeError.
QString operatorErrorText(const std::exception& error, const ErrorSubject& subject) {
  if (const auto* command = dynamic_cast<const ArmCommandException*>(&error)) {
    return describeArmCommandException(*command);
  }
  // A workstation service's own failure carries the service's words (its reply's "message").
  if (dynamic_cast<const AssemblyServiceException*>(&error) != nullptr ||
      dynamic_cast<const PrintBedPickupServiceException*>(&error) != nullptr ||
      dynamic_cast<const PointCloudGraspException*>(&error) != nullptr) {
    return platform::errorText(error);
  }
  // The socket's own message is left out of the result. The recorded network failure, such as
  // remoteClosed, picks the kind, and a missing one counts as a failed connection.
  if (const auto* socket = dynamic_cast<const OneShotSocketException*>(&error)) {
    ErrorDescription description;
    description.kind = socket->networkFailure() ? errorKindOf(*socket->networkFailure()) : ErrorKind::connectionFailed;
    return errorKindText(description, subject);
  }
  if (const auto* coded = dynamic_cast<const ReasonCodeStateError*>(&error)) return describeArmCommandError(coded->reason());
  // Needs a reason from the controller: an unexpected reply without one falls through to the
  // general description. A subject that is a service is named; for other subjects the line starts
  // with "设备拒绝了请求：".
  if (const auto* reply = dynamic_cast<const UnexpectedReplyError*>(&error); reply != nullptr && reply->peerReason()) {
    const QString who = subject.kind == ErrorSubject::Kind::service ? subject.name : QStringLiteral("设备");
    return who + QStringLiteral("拒绝了请求：") + describeArmCommandError(*reply->peerReason());
  }
  return describeError(error, subject);
}

QString operatorErrorText(const std::exception_ptr& error, const ErrorSubject& subject) {
  // Rethrowing is how the stored exception regains its type for the tests above. A null pointer
  // throws nothing, and an exception outside std::exception is swallowed, so both reach the
  // describeError call at the end.
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return operatorErrorText(e, subject);
  } catch (...) {
  }
  return describeError(error, subject);
}

QString reportOperatorError(AppLogService& log, const QString& category, const QString& leadIn,
                            const std::exception_ptr& error, const ErrorSubject& subject) {
  const QString line = leadIn + operatorErrorText(error, subject);
  AppLogService::ErrorOptions options;
  // The original error goes along separately because the line holds only the operator's wording;
  // without it the technical detail would be lost.
  options.error = AppLogError::of(error);
  log.error(category, line, options);
  return line;
}

QString reportOperatorError(platform::ProviderContainer& container, const QString& category, const QString& leadIn,
                            const std::exception_ptr& error, const ErrorSubject& subject) {
  return reportOperatorError(*container.read(appLogServiceProvider), category, leadIn, error, subject);
}

QString reportOperatorError(const QString& category, const QString& leadIn, const std::exception_ptr& error,
                            const ErrorSubject& subject) {
  // Without a root container there is no log to reach, so the operator still gets the same line
  // but no entry is written.
  if (platform::hasRootContainer()) return reportOperatorError(platform::rootContainer(), category, leadIn, error, subject);
  return leadIn + operatorErrorText(error, subject);
}

}  // namespace core
