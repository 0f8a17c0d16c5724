/*
 * Reports a failed read as a danger toast on `context` and completes without suspending; the other
 * arguments go unused, and a null `context` shows nothing.
 */
#include "core/widgets/motor_tuning_admin_dialog.h"

#include "core/widgets/lumaveril_toast.h"

#include <QPointer>
#include <QWidget>

QCoro::Task<void> showMotorTuningAdminDialog(QString, QWidget* context, std::optional<std::array<double, 6>>, QString,
                                             QString, platform::ProviderReader, QString, QString) {
  QPointer<QWidget> page(context);
  if (page) {
    showLumaverilToast(page, QStringLiteral("读取调参配置失败：当前版本尚未提供电机调参服务"), LumaverilTone::danger);
  }
  co_return;
}
