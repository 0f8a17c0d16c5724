#pragma once

// State files whose content cannot be read are set aside, never written over: the file is renamed
// beside itself, its bytes kept exactly as they were, and whoever owns it reports that once, so
// that the operator learns what was lost and where it is kept. Every store of the application's
// state folder reads its file through readStateFile.

#include "core/communication/bounded_file_io.h"
#include "core/communication/io_errors.h"
#include "platform/text/json.h"

#include <QFileInfo>
#include <QString>

#include <exception>
#include <optional>
#include <functional>
#include <utility>

namespace core {

// A state file set aside: the path it had, the path it has now, and why it could not be read
// (the system's own text, for the log). `earlierRun`: set aside by a run that ended before it
// named the file (the reason is no longer known).
struct StateFileSetAside {
  QString file;
  QString keptAs;
  QString reason;
  bool earlierRun = false;
  bool operator==(const StateFileSetAside&) const = default;
};

// A state file's text as a JSON object: none for blank text; text that is not a JSON object is
// refused (platform::FormatException) with `refusal`, the Chinese reason the operator sees.
std::optional<platform::ordered_json> stateFileJsonObject(const QString& text, const QString& refusal);

// Where a store reports a file it set aside (on the thread that read it).
using StateFileAsideReport = std::function<void(const StateFileSetAside&)>;

// What a state file's name is followed by once it is set aside (then its UTC time).
inline constexpr const char* kStateFileSetAsideMark = ".unreadable-";

// Renames `file` to "<file>.unreadable-<UTC time yyyyMMdd'T'HHmmss'Z'>" (with "-2", "-3", ... when
// that name is taken) at the wall time `wallMicros`, and returns the new path. rename(2) never
// copies: the bytes stay as they were. Fails with FileSystemException and then leaves the file
// where it is.
QString setStateFileAside(const QString& file, qint64 wallMicros);

// Why a file's content was refused, as the log says it (the error's text form).
QString stateFileRefusalText(std::exception_ptr error);

// Reads the state file `file`: `parse` gets its text (strict UTF-8, at most `maxBytes` bytes) and
// throws for content it refuses. A missing file gives `absent`. A file whose content is refused
// (over the limit, not UTF-8, refused by `parse`) is set aside at `wallMicros`, reported, and gives
// `absent`: what it held is kept, and nothing is written over it unread. A file that cannot be
// opened or read at all (a FileSystemException: no permission, a folder in its place) may be whole:
// it stays where it is and the read fails with that error; so does a failed rename. Blocking.
template <typename T, typename Parse>
T readStateFile(const QString& file, qint64 maxBytes, T absent, Parse&& parse, const StateFileAsideReport& report,
                qint64 wallMicros) {
  const QFileInfo info(file);
  if (!info.exists() && !info.isSymLink()) return absent;
  std::exception_ptr refused;
  try {
    return parse(readFileStringWithLimit(file, maxBytes));
  } catch (const FileSystemException&) {
    throw;
  } catch (...) {
    refused = std::current_exception();
  }
  StateFileSetAside aside{file, setStateFileAside(file, wallMicros), stateFileRefusalText(refused)};
  if (report) report(aside);
  return absent;
}

}  // namespace core
