/*
 * Converts alias text to a name map and back, and connects both conversions to the helpers that
 * read and replace the state file. Each direction passes through the same filter, so blank serials
 * or names neither enter memory from the file nor reach the file from memory. The path is worked
 * out on every load and save, creating the folder if needed, so even a load can fail on the
 * folder. No names are cached: each load goes back to the file.
 */
#include "core/services/discovery/robot_alias_service.h"

#include "core/communication/bounded_file_io.h"
#include "core/communication/io_errors.h"
#include "core/providers/application_support_folder_provider.h"
#include "core/providers/state_file_notices.h"
#include "platform/async/clock.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"

#include <QDir>
#include <QFileInfo>

#include <utility>
#include <vector>

namespace core {

using platform::ordered_json;

namespace {

// The pairs worth keeping, trimmed, in order (a later pair of the same serial wins in place).
RobotNameMap keptNames(const std::vector<std::pair<QString, QString>>& pairs) {
  std::vector<std::pair<QString, QString>> kept;
  kept.reserve(pairs.size());
  for (const auto& [rawSerial, rawName] : pairs) {
    // Trimming comes before the merge so that serials differing only in outer spaces meet: " A1"
    // with "x", then "A1" with "y", ends as A1 with "y". A later pair with a blank name is skipped
    // and does not clear the earlier one.
    const QString serial = rawSerial.trimmed();
    const QString name = rawName.trimmed();
    if (!serial.isEmpty() && !name.isEmpty()) kept.emplace_back(serial, name);
  }
  return RobotNameMap{}.withEntries(kept);
}

}  // namespace

RobotNameMap parseRobotAliases(const QString& text) {
  // Blank text is not valid JSON, so it has to return before the decoder would reject it.
  if (text.trimmed().isEmpty()) return {};
  // The decoder's own format error for text that is no JSON (or nested too deeply).
  const ordered_json decoded = platform::decodeJson(text);
  if (!decoded.is_object()) throw platform::FormatException(QStringLiteral("机械臂名称必须是 JSON 对象"));
  std::vector<std::pair<QString, QString>> pairs;
  pairs.reserve(decoded.size());
  for (const auto& [key, value] : decoded.items()) {
    // Null becomes empty text so that keptNames drops the pair instead of keeping a name made from
    // the null.
    pairs.emplace_back(platform::fromUtf8Text(key), value.is_null() ? QString() : platform::textForm(value));
  }
  return keptNames(pairs);
}

QString encodeRobotAliases(const RobotNameMap& aliases) {
  // The append below skips the duplicate check, so it relies on this pass having merged equal
  // serials.
  const RobotNameMap kept = keptNames(std::vector<std::pair<QString, QString>>(aliases.begin(), aliases.end()));
  ordered_json object = ordered_json::object();
  // Keys are unique after keptNames: members are appended without a lookup each.
  auto& members = static_cast<ordered_json::object_t::Container&>(object.get_ref<ordered_json::object_t&>());
  for (const auto& [serial, name] : kept) members.emplace_back(serial.toStdString(), name.toStdString());
  return platform::fromUtf8Text(object.dump());
}

RobotAliasService::RobotAliasService(QString applicationSupportFolder, StateFileAsideReport report)
    : folder_(std::move(applicationSupportFolder)), report_(std::move(report)) {}

QString RobotAliasService::storageFile() const {
  const QString folder = folder_ + QStringLiteral("/kestrix_gui");
  // mkpath also succeeds when the folder already exists, so repeated calls are harmless.
  if (!QDir().mkpath(folder)) throw FileSystemException(QStringLiteral("Cannot create the folder"), folder);
  return folder + QStringLiteral("/robot_aliases.json");
}

QCoro::Task<RobotNameMap> RobotAliasService::loadAliases() const {
  const QString file = storageFile();
  co_return readStateFile(file, kRobotAliasesMaxBytes, RobotNameMap{}, parseRobotAliases, report_,
                          platform::clock().wallMicros());
}

QCoro::Task<void> RobotAliasService::saveAliases(RobotNameMap aliases) const {
  const QString file = storageFile();
  // The whole text is encoded before the write begins, so a failure in encoding leaves the file
  // untouched.
  QCoro::Task<void> write = writeStringAtomically(file, encodeRobotAliases(aliases));
  co_await std::move(write);
}

const platform::Provider<std::shared_ptr<const RobotAliasService>> robotAliasServiceProvider{[](platform::Ref& ref) {
  // Watching the folder means a change of it yields a new service; an existing one keeps the
  // folder it was built with.
  return std::make_shared<const RobotAliasService>(ref.watch(applicationSupportFolderProvider), stateFileAsideReporter(ref));
}};

}  // namespace core
