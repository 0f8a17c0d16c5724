// Serves the controller's vision runtimes over plain HTTP on their own, with the given cameras
// already started (the simulated controller starts them by command when run with --vision):
//
//   vision_sim [--address 127.0.0.1] [--preview-port 8892] [--capture-port 8894]
//              [--camera SERIAL=CAMERA_ID ...] [--size 1280x720] [--rate 30]

#include "tools/vision_sim/vision_simulator.h"

#include <QCommandLineParser>
#include <QGuiApplication>

#include <cstdio>

// Turns the command line into a VisionOptions, starts one VisionSimulator with it and then runs
// the Qt event loop on which the HTTP answers and the frame timer depend. The ports are opened
// first; the cameras are added and started afterwards, with the same control message that
// handleControl takes from a controller. Log lines go to standard output. A failed start goes to
// standard error and ends the process with code 1.
int main(int argc, char** argv) {
  // Drawing needs no screen.
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
  // Qt picks its platform plugin while this object is constructed, so the variable must be set
  // before it. A value already in the environment wins over offscreen.
  QGuiApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("The controller's vision runtimes (preview, capture and hand-eye calibration)"));
  parser.addHelpOption();
  const QCommandLineOption address(QStringLiteral("address"), QStringLiteral("Address to listen on."), QStringLiteral("ip"),
                                   QStringLiteral("127.0.0.1"));
  const QCommandLineOption previewPort(QStringLiteral("preview-port"), QStringLiteral("Preview port (0: a free one)."),
                                       QStringLiteral("port"), QStringLiteral("8892"));
  const QCommandLineOption capturePort(QStringLiteral("capture-port"), QStringLiteral("Capture port (0: a free one)."),
                                       QStringLiteral("port"), QStringLiteral("8894"));
  const QCommandLineOption camera(QStringLiteral("camera"), QStringLiteral("An arm's camera, started at once."),
                                  QStringLiteral("serial=id"));
  const QCommandLineOption size(QStringLiteral("size"), QStringLiteral("Frame size."), QStringLiteral("WxH"),
                                QStringLiteral("320x240"));
  const QCommandLineOption rate(QStringLiteral("rate"), QStringLiteral("Frames a second."), QStringLiteral("hz"),
                                QStringLiteral("30"));
  const QCommandLineOption calibrationPort(QStringLiteral("calibration-port"),
                                           QStringLiteral("Hand-eye calibration port (0: a free one)."),
                                           QStringLiteral("port"), QStringLiteral("8891"));
  parser.addOptions({address, previewPort, capturePort, calibrationPort, camera, size, rate});
  parser.process(app);

  vision_sim::VisionOptions options;
  options.address = QHostAddress(parser.value(address));
  // Text that is no number converts to 0, which asks for a free port just like an explicit 0. The
  // log line of start() tells which ports were opened.
  options.previewPort = static_cast<quint16>(parser.value(previewPort).toUInt());
  options.capturePort = static_cast<quint16>(parser.value(capturePort).toUInt());
  options.calibrationPort = static_cast<quint16>(parser.value(calibrationPort).toUInt());
  const QStringList wh = parser.value(size).split(QLatin1Char('x'));
  // 640x480 splits into 640 and 480. Text that does not split into exactly two parts leaves the
  // default size of VisionOptions in place.
  if (wh.size() == 2) {
    options.frameWidth = wh[0].toInt();
    options.frameHeight = wh[1].toInt();
  }
  options.frameRateHz = parser.value(rate).toDouble();
  vision_sim::VisionSimulator sim(options);
  // Connected before start(), because start() itself logs the opened ports. The flush lets a
  // reader on a pipe see each line at once.
  QObject::connect(&sim, &vision_sim::VisionSimulator::logLine, [](const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
  });
  QString error;
  if (!sim.start(&error)) {
    std::fprintf(stderr, "vision_sim: %s\n", qPrintable(error));
    return 1;
  }
  // The option may be repeated, one SERIAL=ID per camera; an entry without exactly one equals sign
  // is passed over.
  for (const QString& entry : parser.values(camera)) {
    const QStringList parts = entry.split(QLatin1Char('='));
    if (parts.size() != 2) continue;
    // The camera must be known before the start command, which otherwise is refused with
    // camera_not_found. The reply is not looked at here.
    sim.addCamera(parts[0].toStdString(), parts[1].toStdString());
    sim.handleControl(vision_sim::Json{{"type", "start_camera_preview"}, {"camera_id", parts[1].toStdString()}});
  }
  return app.exec();
}
