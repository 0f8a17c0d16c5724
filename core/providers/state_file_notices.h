#pragma once

// The state files set aside in this run (their content could not be read): every store reports
// here, and the shell tells the operator of each once, naming the file, and logs it.

#include "core/communication/state_file_aside.h"
#include "platform/providers/provider.h"

#include <QString>

#include <vector>

namespace core {

// Every state file set aside in this run, oldest first.
extern const platform::StateProvider<std::vector<StateFileSetAside>> setAsideStateFilesProvider;

// A report that appends to setAsideStateFilesProvider of `ref`'s container (held weakly: once the
// container is gone it does nothing). For services made by providers; call it on the UI thread.
StateFileAsideReport stateFileAsideReporter(const platform::Ref& ref);

// The operator's words: "<what the file holds>文件“<name>”无法读取，已另存为“<new name>”，已按默认值重新开始"
// (e.g. "常用设备记录文件“robot_quick_access.json”无法读取，…"; the device configurations end with
// "能读取的配置已重新保存").
QString stateFileSetAsideText(const StateFileSetAside& aside);

}  // namespace core
