/*
 * Loads, replaces and updates one small JSON record on disk. Each operation gets its path from
 * storageFile(), reads through readStateFile with parseQuickAccessText as the parser, and writes
 * through writeStringAtomically. The service keeps no copy of the record, so updateState has to
 * read the file before it applies a change. loadState turns a failure into the empty record, while
 * saveState and updateState let it reach the caller.
 */
#include "core/services/discovery/robot_quick_access_service.h"

#include "core/communication/bounded_file_io.h"
#include "core/communication/io_errors.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/state_file_notices.h"
#include "platform/async/clock.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <QDir>
#include <QFileInfo>

namespace core {

RobotQuickAccessService::RobotQuickAccessService(QString applicationSupportFolder, StateFileAsideReport report)
    : folder_(std::move(applicationSupportFolder)), report_(std::move(report)) {}

namespace {

// The record of the file's text: blank text is the empty record; anything but a JSON object is
// refused (platform::FormatException).
RobotQuickAccessState parseQuickAccessText(const QString& text) {
  const std::optional<platform::ordered_json> object =
      stateFileJsonObject(text, QStringLiteral("常用设备记录必须是 JSON 对象"));
  return object ? RobotQuickAccessState::fromJson(*object) : RobotQuickAccessState::empty();
}

}  // namespace

// mkpath also succeeds when the folder exists, so each call may repeat it, and a folder removed
// while the program runs is made again.
QString RobotQuickAccessService::storageFile() const {
  const QString folder = folder_ + QStringLiteral("/kestrix_gui");
  if (!QDir().mkpath(folder)) throw FileSystemException(QStringLiteral("Cannot create the folder"), folder);
  return folder + QStringLiteral("/robot_quick_access.json");
}

QCoro::Task<RobotQuickAccessState> RobotQuickAccessService::loadState() const {
  try {
    // storageFile() is called inside the try, so a folder that cannot be created also gives the
    // empty record.
    co_return readStateFile(storageFile(), kRobotQuickAccessMaxBytes, RobotQuickAccessState::empty(),
                            parseQuickAccessText, report_, platform::clock().wallMicros());
  } catch (...) {
    // A file that cannot be read at all is no record (it stays where it is).
  }
  co_return RobotQuickAccessState::empty();
}

QCoro::Task<void> RobotQuickAccessService::saveState(RobotQuickAccessState state) const {
  const QString file = storageFile();
  const QString text = platform::fromUtf8Text(state.toJson().dump());
  QCoro::Task<void> write = writeStringAtomically(file, text);
  co_await std::move(write);
}

QCoro::Task<RobotQuickAccessState> RobotQuickAccessService::updateState(
    std::function<RobotQuickAccessState(const RobotQuickAccessState&)> change) const {
  const QString file = storageFile();
  const RobotQuickAccessState onDisk = readStateFile(file, kRobotQuickAccessMaxBytes, RobotQuickAccessState::empty(),
                                                     parseQuickAccessText, report_, platform::clock().wallMicros());
  // The coroutine does not suspend between the read above and the call of writeStringAtomically. A
  // co_await added here would let another update on this thread run in between and have its change
  // overwritten.
  const RobotQuickAccessState next = change(onDisk);
  QCoro::Task<void> write = writeStringAtomically(file, platform::fromUtf8Text(next.toJson().dump()));
  co_await std::move(write);
  co_return next;
}

const platform::Provider<std::shared_ptr<const RobotQuickAccessService>> robotQuickAccessServiceProvider{
    [](platform::Ref& ref) {
      return std::make_shared<const RobotQuickAccessService>(ref.watch(applicationSupportFolderProvider),
                                                             stateFileAsideReporter(ref));
    }};

}  // namespace core
