#pragma once

// What the page tests share: finding controls by key, clicking them, choosing an option of a
// selector by its key, and reading the toast shown.

#include "core/widgets/shell/diagnostic_snack_bar.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "platform/desktop/clipboard.h"
#include "tests/support/widget_keys.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace screen_test {

using testing_support::byKey;
using testing_support::click;

// Chooses the option whose key (under `role`) is `key`, as a pick from the popup does.
inline void choose(QComboBox* box, const QString& key, int role) {
  ASSERT_NE(box, nullptr);
  for (int i = 0; i < box->count(); ++i) {
    if (box->itemData(i, role).toString() == key) {
      box->setCurrentIndex(i);
      emit box->activated(i);
      return;
    }
  }
  ADD_FAILURE() << "no option " << key.toStdString();
}

// The toast shown now in the window of `context`: its message and tone, none without one.
struct ShownToast {
  QString message;
  LumaverilTone tone;
  QString key;  // the diagnostic content's control id ("" for a plain toast)
};

inline std::optional<ShownToast> shownToast(QWidget* context) {
  LumaverilSnackBarController* current = LumaverilToastHost::of(context)->current();
  if (current == nullptr || current->isClosed() || current->content() == nullptr) return std::nullopt;
  auto* pill = current->content()->findChild<LumaverilToastPill*>();
  if (pill == nullptr) pill = qobject_cast<LumaverilToastPill*>(current->content());
  if (pill == nullptr) return std::nullopt;
  auto* keyed = qobject_cast<DiagnosticSnackBarContent*>(current->content());
  return ShownToast{pill->message(), pill->tone(), keyed != nullptr ? keyed->controlId() : QString()};
}

// The system clipboard, or a failure while one is set.
class SwitchableClipboard final : public platform::Clipboard {
 public:
  void setText(const QString& text) override {
    if (failure) throw platform::ClipboardError(failure->toStdString());
    platform::systemClipboard()->setText(text);
  }
  std::optional<QString> failure;
};

}  // namespace screen_test
