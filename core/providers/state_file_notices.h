#pragma once

// The state files set aside in this run (their content could not be read): every store reports
// here, and the shell tells the operator of each once, naming the file, and logs it. Those named
// are kept on record in the state folder, so that a file set aside just before the program ended
// (killed before its notice showed) is named by the next start, once.

#include "core/communication/state_file_aside.h"
#include "platform/providers/provider.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace core {

// Every state file set aside in this run, oldest first.
extern const platform::StateProvider<std::vector<StateFileSetAside>> setAsideStateFilesProvider;

// A report that appends to setAsideStateFilesProvider of `ref`'s container (held weakly: once the
// container is gone it does nothing). For services made by providers; call it on the UI thread.
StateFileAsideReport stateFileAsideReporter(const platform::Ref& ref);

// The operator's words: "<what the file holds>文件“<name>”无法读取，已另存为“<new name>”，已按默认值重新开始"
// (e.g. "常用设备记录文件“robot_quick_access.json”无法读取，…"; the device configurations end with
// "能读取的配置已重新保存"); one set aside by an earlier run begins "上次运行时，".
QString stateFileSetAsideText(const StateFileSetAside& aside);

// One notice for several files set aside: the text above for one; for more, a line that says
// what befell them and where their content is, then the files ("<what> <name>", the device
// configurations and a file of an earlier run with their remark in brackets).
QString stateFilesSetAsideText(const std::vector<StateFileSetAside>& files);

// The record of the set-aside files named to the operator, beside them in the state folder:
// {"named": [<file name>, ...]}.
inline constexpr const char* kNamedSetAsideRecordFileName = "named_set_aside_files.json";
inline constexpr qint64 kNamedSetAsideRecordMaxBytes = 1024 * 1024;

// The files set aside in the state folder `stateFolder` ("<name>.unreadable-<…>") that the record
// does not name, by name, as set aside by an earlier run. A record whose content cannot be read is
// set aside at `wallMicros` (and is among those returned, as set aside now); one that cannot be
// opened names nothing. Blocking; never fails (a folder that cannot be listed has none).
std::vector<StateFileSetAside> unnamedSetAsideStateFiles(const QString& stateFolder, qint64 wallMicros);

// Puts the set-aside files `keptAs` (paths or names in `stateFolder`) on the record there, and
// drops from it the names of files no longer there; the record is replaced atomically. A record
// whose content cannot be read is set aside at `wallMicros` first. Blocking, safe on any thread;
// fails with the error of a record that cannot be read or written.
void recordNamedSetAsideStateFiles(const QString& stateFolder, const QStringList& keptAs, qint64 wallMicros);

}  // namespace core
