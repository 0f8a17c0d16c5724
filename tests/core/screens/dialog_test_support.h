#pragma once

// The dialogs open over a test's window: a control of one by its key, how many are open, every
// text they show, and a tap on the barrier. A dialog that is closing counts as gone.

#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_label.h"

#include <QLabel>
#include <QStringList>
#include <QTest>
#include <QWidget>

namespace screen_test {

template <typename W = QWidget>
W* inOpenDialog(QWidget* window, const QString& key) {
  for (auto* overlay : window->findChildren<LumaverilDialogOverlay*>()) {
    if (overlay->isClosing()) continue;
    if (auto* found = overlay->findChild<W*>(key)) return found;
  }
  return nullptr;
}

inline int openDialogCount(QWidget* window) {
  int open = 0;
  for (auto* overlay : window->findChildren<LumaverilDialogOverlay*>()) open += overlay->isClosing() ? 0 : 1;
  return open;
}

// Titles and subtitles first, then every label and paragraph.
inline QStringList openDialogTexts(QWidget* window) {
  QStringList out;
  for (auto* overlay : window->findChildren<LumaverilDialogOverlay*>()) {
    if (overlay->isClosing()) continue;
    for (auto* frame : overlay->findChildren<LumaverilDialogFrame*>()) {
      out << frame->frameOptions().title;
      if (frame->frameOptions().subtitle) out << *frame->frameOptions().subtitle;
    }
    for (auto* label : overlay->findChildren<QLabel*>()) out << label->text();
    for (auto* paragraph : overlay->findChildren<LumaverilParagraph*>()) out << paragraph->text();
  }
  return out;
}

// A tap on the barrier of the dialogs open now.
inline void tapOpenDialogBarrier(QWidget* window) {
  for (auto* overlay : window->findChildren<LumaverilDialogOverlay*>()) {
    if (!overlay->isClosing()) QTest::mouseClick(overlay, Qt::LeftButton, {}, QPoint(3, 3));
  }
}

}  // namespace screen_test
