/*
 * Writes a library entry as a JSON document under a file name derived from its name. Candidate
 * paths are tried in turn until one is free or already holds a document of the same name, and that
 * path is then written and returned.
 */
#include "core/trajectory/joint_trajectory_export.h"

#include "core/communication/bounded_file_io.h"
#include "platform/async/clock.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"

#include <QDir>
#include <QFileInfo>

namespace core {

namespace {

// A document larger than any export of 200000 frames is not one of ours.
constexpr qint64 kExistingDocumentMaxBytes = 64 * 1024 * 1024;

// Whether `path` may be written for a trajectory named `name`: it does not exist, or it holds a
// trajectory document of that same name.
QCoro::Task<bool> usableFor(QString path, QString name) {
  const QFileInfo info(path);
  // exists() follows links and is false for a dangling one. The link test makes such a path count
  // as taken, and the isFile test then refuses it.
  if (!info.exists() && !info.isSymLink()) co_return true;
  if (!info.isFile()) co_return false;
  QByteArray bytes;
  try {
    bytes = co_await readBytesWithLimit(path, kExistingDocumentMaxBytes);
  } catch (const std::exception&) {
    // A file that cannot be read, or is over the limit, counts as someone else's: the search moves
    // to the next number and the export does not fail.
    co_return false;
  }
  const auto document = platform::tryDecodeJsonObject(std::string_view(bytes.constData(), std::size_t(bytes.size())));
  if (!document) co_return false;
  const auto existing = platform::optString(*document, "name");
  // The full names are compared, since different names can share one file name.
  co_return existing && *existing == name;
}

}  // namespace

QString jointTrajectoryExportFileName(const QString& name) {
  QString safe = name;
  // Units are replaced one for one: "Arm 1" becomes "Arm_1", and a character stored as a surrogate
  // pair becomes two underscores.
  for (QChar& c : safe) {
    const char16_t u = c.unicode();
    const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_';
    if (!keep) c = QLatin1Char('_');
  }
  return QStringLiteral("kestrix_trajectory_") + safe + QStringLiteral(".json");
}

QCoro::Task<QString> chooseJointTrajectoryExportPath(QString folder, QString name) {
  const QDir dir(folder);
  const QString fileName = jointTrajectoryExportFileName(name);
  const QString stem = fileName.chopped(5);  // without ".json"
  // There is no upper bound; the loop ends only at a usable candidate.
  for (int n = 1;; ++n) {
    const QString candidate = dir.filePath(n == 1 ? fileName : stem + QLatin1Char('_') + QString::number(n) + QStringLiteral(".json"));
    if (co_await usableFor(candidate, name)) co_return candidate;
  }
}

QCoro::Task<QString> exportJointTrajectory(QString folder, JointTrajectoryEntry entry) {
  const QString path = co_await chooseJointTrajectoryExportPath(folder, entry.name);
  // Stands in for an entry without frames, which is written with an empty "points" array.
  const JointFrames empty;
  const platform::ordered_json document =
      jointTrajectoryDocumentJson(entry.name, entry.points ? *entry.points : empty, platform::clock().wallMicros());
  co_await writeStringAtomically(path, QString::fromStdString(document.dump()));
  co_return path;
}

}  // namespace core
