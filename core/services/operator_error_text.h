#pragma once

// What the operator reads of a failure, and the log entry beside it. Every page that shows a
// failure builds its line here: the page's Chinese lead-in, then the reason.
//  - an arm command's failure: its reason code through the reason table
//    (arm_command_error_text.h), never the code itself;
//  - a controller's refusal of a one-exchange request (UnexpectedReplyError with the
//    controller's reason) or a ReasonCodeStateError: the same table;
//  - anything else: the words of its kind (error_kind_text.h), naming the subject.
// The error's own text (English, with paths and codes) goes to the log entry only.
//
//   catch (...) {
//     showNotice(reportOperatorError(container_, QStringLiteral("blocks"), QStringLiteral("加载失败: "),
//                                    std::current_exception(), ErrorSubject::file(path)));
//   }

#include "core/communication/error_kind_text.h"

#include <QString>

#include <exception>

namespace platform {
class ProviderContainer;
}

namespace core {

class AppLogService;

// The reason alone. Never fails.
QString operatorErrorText(const std::exception& error, const ErrorSubject& subject = {});
QString operatorErrorText(const std::exception_ptr& error, const ErrorSubject& subject = {});

// `leadIn` followed by the reason; the same line goes to the log as an error entry of
// `category`, with the error's type and own text in its details. Never fails.
QString reportOperatorError(AppLogService& log, const QString& category, const QString& leadIn,
                            const std::exception_ptr& error, const ErrorSubject& subject = {});
// The same through the container's application log.
QString reportOperatorError(platform::ProviderContainer& container, const QString& category, const QString& leadIn,
                            const std::exception_ptr& error, const ErrorSubject& subject = {});
// The same through the application's root container (logged only while a scope is alive), for
// widgets that hold no container.
QString reportOperatorError(const QString& category, const QString& leadIn, const std::exception_ptr& error,
                            const ErrorSubject& subject = {});

}  // namespace core
