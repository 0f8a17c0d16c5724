// GoogleTest main for every test executable: one offscreen Qt application for the whole run.

#include "platform/ui/guarded_application.h"

#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("TESSEL_TEST", "1");
  // Tests never touch the user's real application-support folder.
  QStandardPaths::setTestModeEnabled(true);
  platform::GuardedApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
