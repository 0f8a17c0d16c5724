/*
 * Keeps the completed tour version in one small JSON file. Reads decode the file through
 * versionOfText, while writes pass through writes_, so each completeNow compares its version with
 * what the one before it stored. A lower version therefore does not replace a higher one written
 * through the same object.
 */
#include "core/services/app/onboarding_storage.h"

#include "core/communication/bounded_file_io.h"
#include "core/communication/io_errors.h"
#include "platform/async/clock.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <QDir>
#include <QFileInfo>

#include <limits>

namespace core {

namespace {

const char* const kVersionKey = "onboarding_completed_version";

// The stored version of a file's text; 0 when the text holds none. Text that is not blank and not
// a JSON object is refused (platform::FormatException).
int versionOfText(const QString& text) {
  const std::optional<platform::ordered_json> object =
      stateFileJsonObject(text, QStringLiteral("新手引导记录必须是 JSON 对象"));
  if (!object) return 0;
  const auto it = object->find(kVersionKey);
  if (it == object->end() || !it->is_number_integer()) return 0;
  // Read as unsigned because a value above the signed 64-bit range would not survive a signed
  // read. The cap prevents narrowing into a wrong number: 3000000000 gives 2147483647.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                              : static_cast<int>(value);
  }
  const auto value = it->get<std::int64_t>();
  if (value <= 0) return 0;
  return value > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(value);
}

}  // namespace

FileOnboardingStorage::FileOnboardingStorage(QString applicationSupportFolder, StateFileAsideReport report)
    : folder_(std::move(applicationSupportFolder)), report_(std::move(report)) {}

QString FileOnboardingStorage::storageFile() const {
  return folder_ + QStringLiteral("/kestrix_gui/onboarding.json");
}

QCoro::Task<int> FileOnboardingStorage::completedVersion() {
  co_return readStateFile(storageFile(), kOnboardingFileMaxBytes, 0, versionOfText, report_,
                          platform::clock().wallMicros());
}

QCoro::Task<void> FileOnboardingStorage::complete(int version) {
  // The queued call holds a bare this, so the store must outlive its turn; finish ensures that by
  // holding a shared pointer until complete ends.
  QCoro::Task<void> queued = writes_.run<void>([this, version] { return completeNow(version); });
  co_await std::move(queued);
}

QCoro::Task<void> FileOnboardingStorage::completeNow(int version) {
  QCoro::Task<int> read = completedVersion();
  const int stored = co_await std::move(read);
  // With 1 stored, completing 1 again writes nothing; a missing file reads as 0, so 1 is written.
  if (stored >= version) co_return;
  // Built afresh, so other keys of the old file are not carried over.
  platform::ordered_json record = platform::ordered_json::object();
  record[kVersionKey] = version;
  QCoro::Task<void> write = writeStringAtomically(storageFile(), platform::fromUtf8Text(record.dump()));
  co_await std::move(write);
}

}  // namespace core
