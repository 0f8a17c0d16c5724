/*
 * Checks that text with Chinese characters and a line break reads back unchanged from Qt's
 * clipboard.
 */
#include "platform/desktop/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

namespace {

TEST(SystemClipboardTest, PutsTheTextOnTheApplicationsClipboard) {
  const QString text = QStringLiteral("[09:05:03] [INFO] [system] 启动\nsecond line");
  platform::systemClipboard()->setText(text);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
  // A null text leaves the clipboard reading as empty.
  platform::SystemClipboard().setText(QString());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString());
}

}  // namespace
