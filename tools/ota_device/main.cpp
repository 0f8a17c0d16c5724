// Serves a controller's firmware update service over plain HTTP on 127.0.0.1, for running the
// application's firmware upgrade against it:
//
//   ota_device --port 8890 [--legacy] [--version 2.0.9] [--board rpi5] [--controller-id rdk-...]
//              [--final success|failed|rolled_back|rollback_failed] [--error TEXT]
//              [--applying-ms 1500] [--offline-ms 3000] [--size-only-uploads]
//              [--keep-version] [--controller-id-after rdk-...]

#include "tools/ota_device/ota_device.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

// Options are read first, then the device and its reboot plan are filled in, and listening comes
// last, so the first request already meets the finished setup. The exit code is 1 when the port
// cannot be opened, otherwise that of the event loop.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Loopback firmware update service of a controller"));
  parser.addHelpOption();
  // Values stay text until they are used below. A port that is no number converts to 0, which has
  // the system pick a free one.
  const QCommandLineOption port({"p", "port"}, QStringLiteral("Port (0: a free one)."), QStringLiteral("port"), QStringLiteral("8890"));
  const QCommandLineOption legacy(QStringLiteral("legacy"), QStringLiteral("Answer as the old updater."));
  const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Installed firmware."), QStringLiteral("version"), QStringLiteral("2.0.9"));
  const QCommandLineOption board(QStringLiteral("board"), QStringLiteral("rpi5 or rdk-x5."), QStringLiteral("board"), QStringLiteral("rpi5"));
  const QCommandLineOption controller(QStringLiteral("controller-id"), QStringLiteral("Controller id."), QStringLiteral("id"));
  const QCommandLineOption finalState(QStringLiteral("final"), QStringLiteral("State after the reboot."), QStringLiteral("state"), QStringLiteral("success"));
  const QCommandLineOption error(QStringLiteral("error"), QStringLiteral("Error text of the final state."), QStringLiteral("text"));
  const QCommandLineOption applying(QStringLiteral("applying-ms"), QStringLiteral("Time in \"applying\"."), QStringLiteral("ms"), QStringLiteral("1500"));
  const QCommandLineOption offline(QStringLiteral("offline-ms"), QStringLiteral("Reboot gap."), QStringLiteral("ms"), QStringLiteral("3000"));
  const QCommandLineOption sizeOnly(QStringLiteral("size-only-uploads"),
                                    QStringLiteral("Check uploads by size alone, without hashing them."));
  const QCommandLineOption keepVersion(QStringLiteral("keep-version"),
                                       QStringLiteral("A final success that installed nothing: the old version stays."));
  const QCommandLineOption controllerAfter(QStringLiteral("controller-id-after"),
                                           QStringLiteral("Controller id answered after the reboot."), QStringLiteral("id"));
  parser.addOptions({port, legacy, version, board, controller, finalState, error, applying, offline, sizeOnly, keepVersion,
                     controllerAfter});
  // Ends the process itself for --help and for unknown options, so the code below sees parsed
  // input.
  parser.process(app);

  tools::OtaDevice device;
  device.setLegacyUpdater(parser.isSet(legacy));
  device.setVersion(parser.value(version));
  device.setTargetPlatform(parser.value(board));
  device.setHashUploads(!parser.isSet(sizeOnly));
  if (parser.isSet(controller)) device.setControllerId(parser.value(controller));
  tools::OtaDeviceApplyPlan plan;
  plan.finalState = parser.value(finalState);
  // Set only when given, because statusJson() adds an error to its reply whenever one is present.
  if (parser.isSet(error)) plan.error = parser.value(error);
  // With the defaults, an automatic plan spends 1500 ms in "applying" and 3000 ms offline, so the
  // final state shows about 4500 ms after an accepted apply. Text that is no number counts as 0
  // ms.
  plan.applyingFor = std::chrono::milliseconds(parser.value(applying).toLongLong());
  plan.offlineFor = std::chrono::milliseconds(parser.value(offline).toLongLong());
  plan.installs = !parser.isSet(keepVersion);
  // Left unset, the id from before the reboot stays; comeBack() replaces it when the plan carries
  // one.
  if (parser.isSet(controllerAfter)) plan.controllerIdAfter = parser.value(controllerAfter);
  device.setApplyPlan(plan);
  if (!device.listen(static_cast<quint16>(parser.value(port).toUInt()))) {
    std::fprintf(stderr, "ota_device: cannot listen on port %s\n", qPrintable(parser.value(port)));
    return 1;
  }
  // The port is read back from the device, since the requested one may have been 0.
  std::printf("ota_device listening on http://127.0.0.1:%u\n", unsigned(device.port()));
  // A piped stdout is buffered; without the flush a script waiting for this line would not see it
  // while the server runs.
  std::fflush(stdout);
  return app.exec();
}
