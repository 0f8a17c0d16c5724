// The Qt Bluetooth central on a machine without a usable Bluetooth adapter (the test machines):
// every operation fails with a BleException within its limit instead of hanging, and nothing
// is reported on the scan stream. Skipped where an adapter is present.

#include "platform/async/durations.h"
#include "platform/ble/ble_central.h"
#include "platform/testing/test_support.h"

#include <QBluetoothLocalDevice>
#include <QLoggingCategory>

#include <gtest/gtest.h>

namespace {

using testing_support::runTask;

TEST(QtBleCentralTest, WithoutAnAdapterEveryOperationFails) {
  if (!QBluetoothLocalDevice::allDevices().isEmpty()) GTEST_SKIP() << "a Bluetooth adapter is present";
  std::shared_ptr<platform::BleCentral> central = platform::createQtBleCentral();
  int reported = 0;
  platform::Subscription results = central->scanResults().listen([&](const platform::BleScanResult&) { ++reported; },
                                                                {}, [](std::exception_ptr) {});
  // The scan's failure is what the connection page shows the operator: in their words.
  try {
    runTask(central->startScan());
    ADD_FAILURE() << "the scan started";
  } catch (const platform::BleException& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("未找到可用的蓝牙适配器"));
  }
  EXPECT_FALSE(central->isScanning());
  EXPECT_NO_THROW(runTask(central->stopScan()));
  // The central's own connect limit, shortened by its key.
  platform::ScopedDurationOverride connectLimit(platform::NamedDuration{"ble.connect", std::chrono::seconds(15)},
                                                std::chrono::milliseconds(300));
  EXPECT_THROW(runTask(central->connect(QStringLiteral("00:11:22:33:44:55"))), platform::BleException);
  EXPECT_THROW(runTask(central->discoverServices(QStringLiteral("00:11:22:33:44:55"))), platform::BleException);
  const platform::BleCharacteristicRef status{QStringLiteral("00:11:22:33:44:55"),
                                              QStringLiteral("cebf6740-ce81-426d-84a8-a7db7724b289"),
                                              QStringLiteral("5cd0c984-c497-4eac-b56d-263b71e73bb9")};
  EXPECT_THROW(runTask(central->setNotifications(status, true)), platform::BleException);
  EXPECT_THROW(runTask(central->write(status, QByteArray("x"), platform::BleWriteType::withResponse)),
               platform::BleException);
  EXPECT_NO_THROW(runTask(central->disconnect(QStringLiteral("00:11:22:33:44:55"))));
  EXPECT_EQ(reported, 0);
}

// Qt Bluetooth's debug lines stay off even when the logging rules ask for them: they may carry
// the values written to a peripheral.
TEST(QtBleCentralTest, BluetoothDebugLinesStayOff) {
  std::shared_ptr<platform::BleCentral> central = platform::createQtBleCentral();
  QLoggingCategory::setFilterRules(QStringLiteral("qt.bluetooth*=true\nqt.other.test=true"));
  QLoggingCategory bluez("qt.bluetooth.bluez.test");
  QLoggingCategory other("qt.other.test");
  EXPECT_FALSE(bluez.isDebugEnabled());
  EXPECT_FALSE(bluez.isInfoEnabled());
  EXPECT_TRUE(bluez.isWarningEnabled());
  EXPECT_TRUE(other.isDebugEnabled());
  QLoggingCategory::setFilterRules(QString());
}

TEST(QtBleCentralTest, UuidText) {
  EXPECT_EQ(platform::bleUuidText(QStringLiteral(" {CEBF6740-CE81-426D-84A8-A7DB7724B289} ")),
            QStringLiteral("cebf6740-ce81-426d-84a8-a7db7724b289"));
  EXPECT_EQ(platform::bleUuidText(QStringLiteral("2834e29d-fdb8-43f5-b900-83a5cf9b7e49")),
            QStringLiteral("2834e29d-fdb8-43f5-b900-83a5cf9b7e49"));
}

}  // namespace
