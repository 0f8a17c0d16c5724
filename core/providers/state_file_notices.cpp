#include "core/providers/state_file_notices.h"

#include <QFileInfo>

namespace core {

const platform::StateProvider<std::vector<StateFileSetAside>> setAsideStateFilesProvider{
    [](platform::Ref&) { return std::vector<StateFileSetAside>{}; }};

StateFileAsideReport stateFileAsideReporter(const platform::Ref& ref) {
  auto holder = ref.notifier(setAsideStateFilesProvider);
  return [holder](const StateFileSetAside& aside) {
    if (!holder.isAlive()) return;
    std::vector<StateFileSetAside> next = holder.state();
    next.push_back(aside);
    holder.set(std::move(next));
  };
}

QString stateFileSetAsideText(const StateFileSetAside& aside) {
  const QString name = QFileInfo(aside.file).fileName();
  QString what = QStringLiteral("状态");
  QString after = QStringLiteral("已按默认值重新开始");
  if (name == QLatin1String("robot_quick_access.json")) what = QStringLiteral("常用设备记录");
  if (name == QLatin1String("robot_aliases.json")) what = QStringLiteral("机械臂名称记录");
  if (name == QLatin1String("camera_preview_overlay.json")) what = QStringLiteral("画面浮窗位置记录");
  if (name == QLatin1String("onboarding.json")) what = QStringLiteral("新手引导记录");
  if (name == QLatin1String("robot_device_configs.json")) {
    // The store writes in its place what it could read of it, with the saves since.
    what = QStringLiteral("设备配置");
    after = QStringLiteral("能读取的配置已重新保存");
  }
  return what + QStringLiteral("文件“") + name + QStringLiteral("”无法读取，已另存为“") + QFileInfo(aside.keptAs).fileName() +
         QStringLiteral("”，") + after;
}

}  // namespace core
