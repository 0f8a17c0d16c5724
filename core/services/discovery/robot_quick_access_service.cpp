#include "core/services/discovery/robot_quick_access_service.h"

#include "core/communication/bounded_file_io.h"
#include "core/communication/io_errors.h"
#include "core/providers/application_support_folder_provider.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <QDir>
#include <QFileInfo>

namespace core {

RobotQuickAccessService::RobotQuickAccessService(QString applicationSupportFolder)
    : folder_(std::move(applicationSupportFolder)) {}

QString RobotQuickAccessService::storageFile() const {
  const QString folder = folder_ + QStringLiteral("/kestrix_gui");
  if (!QDir().mkpath(folder)) throw FileSystemException(QStringLiteral("Cannot create the folder"), folder);
  return folder + QStringLiteral("/robot_quick_access.json");
}

QCoro::Task<RobotQuickAccessState> RobotQuickAccessService::loadState() const {
  try {
    const QString file = storageFile();
    if (!QFileInfo::exists(file)) co_return RobotQuickAccessState::empty();
    QCoro::Task<QString> read = readStringWithLimit(file, kRobotQuickAccessMaxBytes);
    const QString text = co_await std::move(read);
    if (text.trimmed().isEmpty()) co_return RobotQuickAccessState::empty();
    const QByteArray utf8 = text.toUtf8();
    const std::optional<platform::ordered_json> object =
        platform::tryDecodeJsonObject(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    if (!object) co_return RobotQuickAccessState::empty();
    co_return RobotQuickAccessState::fromJson(*object);
  } catch (...) {
    // A record that cannot be read is no record.
  }
  co_return RobotQuickAccessState::empty();
}

QCoro::Task<void> RobotQuickAccessService::saveState(RobotQuickAccessState state) const {
  const QString file = storageFile();
  const QString text = platform::fromUtf8Text(state.toJson().dump());
  QCoro::Task<void> write = writeStringAtomically(file, text);
  co_await std::move(write);
}

const platform::Provider<std::shared_ptr<const RobotQuickAccessService>> robotQuickAccessServiceProvider{
    [](platform::Ref& ref) {
      return std::make_shared<const RobotQuickAccessService>(ref.watch(applicationSupportFolderProvider));
    }};

}  // namespace core
