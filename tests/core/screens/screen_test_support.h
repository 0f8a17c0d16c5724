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

// The toast of a snack bar (none when its content holds no pill).
inline std::optional<ShownToast> toastOf(const LumaverilSnackBarController& bar) {
  if (bar.content() == nullptr) return std::nullopt;
  auto* pill = bar.content()->findChild<LumaverilToastPill*>();
  if (pill == nullptr) pill = qobject_cast<LumaverilToastPill*>(bar.content());
  if (pill == nullptr) return std::nullopt;
  auto* keyed = qobject_cast<DiagnosticSnackBarContent*>(bar.content());
  return ShownToast{pill->message(), pill->tone(), keyed != nullptr ? keyed->controlId() : QString()};
}

inline std::optional<ShownToast> shownToast(QWidget* context) {
  LumaverilSnackBarController* current = LumaverilToastHost::of(context)->current();
  if (current == nullptr || current->isClosed()) return std::nullopt;
  return toastOf(*current);
}

// Every toast handed to the window of `context` while this lives, in order: a toast whose time on
// screen ran out before the test looked (a slow machine) is still here.
class ToastRecorder {
 public:
  explicit ToastRecorder(QWidget* context) {
    connection_ = QObject::connect(LumaverilToastHost::of(context), &LumaverilToastHost::added,
                                   [this](LumaverilSnackBarController* bar) {
                                     if (const std::optional<ShownToast> toast = bar ? toastOf(*bar) : std::nullopt) {
                                       toasts_.push_back(*toast);
                                     }
                                   });
  }
  ~ToastRecorder() { QObject::disconnect(connection_); }
  ToastRecorder(const ToastRecorder&) = delete;
  ToastRecorder& operator=(const ToastRecorder&) = delete;

  const std::vector<ShownToast>& toasts() const { return toasts_; }
  std::optional<ShownToast> last() const { return toasts_.empty() ? std::nullopt : std::optional(toasts_.back()); }
  void clear() { toasts_.clear(); }

 private:
  QMetaObject::Connection connection_;
  std::vector<ShownToast> toasts_;
};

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
