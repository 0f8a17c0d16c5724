#pragma once

// The toolkit's own texts in Chinese: the buttons and labels of the dialogs it draws itself
// (the file dialogs' "查看：", "文件名：", "打开", "取消", the standard buttons). They come from
// the toolkit's translation of its base module in its translations folder (on Debian, the
// package qt6-translations-l10n that scripts/setup.sh installs).

#include <QString>

class QCoreApplication;

namespace platform {

// Installs the Chinese translation of the toolkit's texts on `application` (the translator is a
// child of it). False, and the toolkit keeps its English, when the translation cannot be loaded.
bool installToolkitTranslations(QCoreApplication& application);

// The folder the translations are read from.
QString toolkitTranslationsFolder();

}  // namespace platform
