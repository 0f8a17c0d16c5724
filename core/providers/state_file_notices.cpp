#include "core/providers/state_file_notices.h"

#include "core/communication/bounded_file_io.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace core {

namespace {

// What the file `name` holds, in the operator's words, and what became of its content.
struct StateFileWords {
  QString what = QStringLiteral("状态");
  QString after = QStringLiteral("已按默认值重新开始");
  bool rewritten = false;  // what could be read was saved again (the device configurations)
};

StateFileWords wordsFor(const QString& name) {
  StateFileWords words;
  if (name == QLatin1String("robot_quick_access.json")) words.what = QStringLiteral("常用设备记录");
  if (name == QLatin1String("robot_aliases.json")) words.what = QStringLiteral("机械臂名称记录");
  if (name == QLatin1String("camera_preview_overlay.json")) words.what = QStringLiteral("画面浮窗位置记录");
  if (name == QLatin1String("onboarding.json")) words.what = QStringLiteral("新手引导记录");
  if (name == QLatin1String(kNamedSetAsideRecordFileName)) words.what = QStringLiteral("另存文件提示记录");
  if (name == QLatin1String("robot_device_configs.json")) {
    // The store writes in its place what it could read of it, with the saves since.
    words.what = QStringLiteral("设备配置");
    words.after = QStringLiteral("能读取的配置已重新保存");
    words.rewritten = true;
  }
  return words;
}

// The record's names: a JSON object whose "named" is a list of texts; anything else is refused.
QStringList parseNamedRecord(const QString& text) {
  const std::optional<platform::ordered_json> object =
      stateFileJsonObject(text, QStringLiteral("另存文件提示记录必须是 JSON 对象"));
  QStringList names;
  if (!object) return names;
  const auto named = object->find("named");
  if (named == object->end()) return names;
  if (!named->is_array()) throw platform::FormatException(QStringLiteral("另存文件提示记录的 named 必须是文本列表"));
  for (const platform::ordered_json& name : *named) {
    if (!name.is_string()) throw platform::FormatException(QStringLiteral("另存文件提示记录的 named 必须是文本列表"));
    names << platform::fromUtf8Text(name.get<std::string>());
  }
  return names;
}

QString recordFile(const QString& stateFolder) {
  return QDir(stateFolder).filePath(QString::fromLatin1(kNamedSetAsideRecordFileName));
}

bool isThere(const QString& path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); }

}  // namespace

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
  const StateFileWords words = wordsFor(name);
  return (aside.earlierRun ? QStringLiteral("上次运行时，") : QString()) + words.what + QStringLiteral("文件“") + name +
         QStringLiteral("”无法读取，已另存为“") + QFileInfo(aside.keptAs).fileName() + QStringLiteral("”，") + words.after;
}

QString stateFilesSetAsideText(const std::vector<StateFileSetAside>& files) {
  if (files.size() == 1) return stateFileSetAsideText(files.front());
  // Short enough not to hide the page for long: the new names follow one rule, and the log holds
  // each of them.
  QStringList named;
  for (const StateFileSetAside& aside : files) {
    const QString name = QFileInfo(aside.file).fileName();
    const StateFileWords words = wordsFor(name);
    QStringList remarks;
    if (words.rewritten) remarks << words.after;
    if (aside.earlierRun) remarks << QStringLiteral("上次运行时");
    named << words.what + QLatin1Char(' ') + name +
                 (remarks.isEmpty() ? QString() : QStringLiteral("（") + remarks.join(QStringLiteral("，")) + QStringLiteral("）"));
  }
  return QStringLiteral("以下 %1 个状态文件无法读取，已按默认值重新开始，原内容已另存在同一文件夹（文件名后加 .unreadable-时间，"
                        "详见日志）：\n")
             .arg(files.size()) +
         named.join(QStringLiteral("、"));
}

std::vector<StateFileSetAside> unnamedSetAsideStateFiles(const QString& stateFolder, qint64 wallMicros) {
  std::vector<StateFileSetAside> found;
  QStringList named;
  try {
    named = readStateFile(recordFile(stateFolder), kNamedSetAsideRecordMaxBytes, QStringList(), parseNamedRecord,
                          [&found](const StateFileSetAside& aside) { found.push_back(aside); }, wallMicros);
  } catch (...) {
    // A record that cannot be opened names nothing: every file set aside is named (again).
  }
  const QStringList present =
      QDir(stateFolder)
          .entryList({QStringLiteral("*") + QLatin1String(kStateFileSetAsideMark) + QStringLiteral("*")},
                     QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  for (const QString& name : present) {
    const QString path = QDir(stateFolder).filePath(name);
    if (named.contains(name)) continue;
    if (std::any_of(found.begin(), found.end(), [&](const StateFileSetAside& aside) { return aside.keptAs == path; })) {
      continue;
    }
    const QString original = QDir(stateFolder).filePath(name.left(name.lastIndexOf(QLatin1String(kStateFileSetAsideMark))));
    found.push_back(StateFileSetAside{original, path, QString(), true});
  }
  return found;
}

void recordNamedSetAsideStateFiles(const QString& stateFolder, const QStringList& keptAs, qint64 wallMicros) {
  const QString file = recordFile(stateFolder);
  QStringList names = readStateFile(file, kNamedSetAsideRecordMaxBytes, QStringList(), parseNamedRecord, {}, wallMicros);
  for (const QString& path : keptAs) {
    const QString name = QFileInfo(path).fileName();
    if (!names.contains(name)) names << name;
  }
  platform::ordered_json list = platform::ordered_json::array();
  for (const QString& name : names) {
    if (isThere(QDir(stateFolder).filePath(name))) list.push_back(name.toStdString());
  }
  const platform::ordered_json record{{"named", std::move(list)}};
  replaceFileAtomically(file, QByteArray::fromStdString(record.dump()));
}

}  // namespace core
