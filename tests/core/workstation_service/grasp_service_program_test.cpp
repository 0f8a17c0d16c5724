// The workstation service peer as a person runs it: the program on a free port, faults from its
// options and from standard input, the requests it prints.

#include "core/services/workstation/assembly_service.h"
#include "core/services/workstation/print_bed_pickup_service.h"

#include "tests/core/workstation_service/workstation_service_fixture.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace core {
namespace {

using testing_support::failureText;
using testing_support::runTask;
using testing_support::waitUntil;

// Starts the simulator as a separate process and steers it in the two ways open to a user: a fault
// given as an option at the start, then commands written to its standard input. Port 0 lets the
// system choose, so the address has to be read from the program's output before the clients can
// call it.
TEST(GraspServiceProgramTest, OptionsAndStandardInputDriveTheFaults) {
  // Declared before the process, so it is destroyed after it and the directory outlives the
  // program that writes there.
  QTemporaryDir root;
  QProcess program;
  program.start(QStringLiteral(GRASP_SERVICE_SIM_PROGRAM),
                {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--root"), root.path(),
                 QStringLiteral("--fault"), QStringLiteral("/api/assembly/parts status 500 资产目录不可读")});
  ASSERT_TRUE(program.waitForStarted());
  QByteArray out;
  QRegularExpressionMatch match;
  const QRegularExpression listening(QStringLiteral(R"(listening on (http://127\.0\.0\.1:\d+))"));
  ASSERT_TRUE(waitUntil([&] {
    // Output arrives in pieces, so it is collected and the whole text is searched each time.
    out += program.readAllStandardOutput();
    match = listening.match(QString::fromUtf8(out));
    return match.hasMatch();
  })) << out.toStdString();
  const QString base = match.captured(1);

  AssemblyService assembly;
  PrintBedPickupService pickup;
  EXPECT_EQ(failureText(assembly.listParts(base)), QStringLiteral("资产目录不可读"));
  EXPECT_EQ(runTask(pickup.fetchHealth(base)).printerCount, 1);

  // The commands are handled in order, so once the requests are printed, the fault is cleared and
  // the printer is printing.
  program.write("clear\nprinter state printing\nrequests\n");
  ASSERT_TRUE(waitUntil([&] {
    out += program.readAllStandardOutput();
    return out.contains("GET /api/print-bed-pickup/health");
  })) << out.toStdString();
  EXPECT_EQ(runTask(assembly.listParts(base)).parts.size(), 2u);
  const PrintBedPickupReadyCheck check = runTask(pickup.checkReady(base, QStringLiteral("x1c_station_01"), false));
  EXPECT_FALSE(check.ready);
  EXPECT_EQ(check.reasons, QStringList{QStringLiteral("printer_printing")});
  // The parts' models lie under the given root.
  EXPECT_TRUE(QFile::exists(root.filePath(QStringLiteral("assembly_assets/gear_housing/model.ply"))));

  program.write("nonsense\n");
  ASSERT_TRUE(waitUntil([&] {
    out += program.readAllStandardOutput();
    return out.contains("error: unknown command nonsense");
  })) << out.toStdString();
  program.terminate();
  program.waitForFinished();
}

}  // namespace
}  // namespace core
