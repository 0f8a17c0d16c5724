// arm_sim: a simulated arm controller to run beside the application on one machine.

#include "tools/arm_sim/arm_simulator.h"
#include "tools/arm_sim/sim_command_channel.h"
#include "tools/arm_sim/sim_mdns_advertising.h"
#include "tools/command_lines.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>
#include <QTextStream>

#include <cstdio>

// Works in a fixed order: declare and parse the options, check them, start the simulator, start
// the advertisement, run the start commands, then read standard input from within the event loop.
// A check or start that fails in here returns 2 before the event loop is entered, so a calling
// script can tell it from a normal end.
int main(int argc, char** argv) {
  // Has to exist before the parser, the network objects and the event loop, which build on it.
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("arm_sim"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Simulated arm controller (control WebSocket and per-arm bridges)."));
  parser.addHelpOption();
  // Where an option is given a last text argument, that is its default. parser.value() returns it
  // when the option is absent, so a default goes through the same conversion as a typed value.
  const QCommandLineOption address({QStringLiteral("a"), QStringLiteral("address")},
                                   QStringLiteral("Address to listen on (default 127.0.0.1)."), QStringLiteral("address"),
                                   QStringLiteral("127.0.0.1"));
  const QCommandLineOption controlPort(QStringLiteral("control-port"), QStringLiteral("Control port (default 8888)."),
                                       QStringLiteral("port"), QStringLiteral("8888"));
  const QCommandLineOption bridgePort(QStringLiteral("bridge-port"),
                                      QStringLiteral("Bridge port of the first arm (default 8889; 0: every bridge on a free port)."),
                                      QStringLiteral("port"), QStringLiteral("8889"));
  const QCommandLineOption secondBridgePort(QStringLiteral("second-bridge-port"),
                                            QStringLiteral("Bridge port of the second arm (default 8895, which leaves the "
                                                           "OTA, vision and VR ports 8890-8894 and 8898-8899 free)."),
                                            QStringLiteral("port"), QStringLiteral("8895"));
  const QCommandLineOption arms(QStringLiteral("arms"), QStringLiteral("Number of arms, 1 or 2 (default 2)."),
                                QStringLiteral("count"), QStringLiteral("2"));
  const QCommandLineOption rate(QStringLiteral("rate"), QStringLiteral("State frames per second and arm, up to 1000 (default 50)."),
                                QStringLiteral("hz"), QStringLiteral("50"));
  const QCommandLineOption controllerId(QStringLiteral("controller-id"), QStringLiteral("Controller id (rdk- and 16 hex digits)."),
                                        QStringLiteral("id"));
  const QCommandLineOption serialPrefix(QStringLiteral("serial-prefix"),
                                        QStringLiteral("Letters of the arms' serials before their numbers (default SIMARM)."),
                                        QStringLiteral("prefix"), QStringLiteral("SIMARM"));
  const QCommandLineOption unprovisioned(QStringLiteral("unprovisioned"),
                                         QStringLiteral("Start without a product profile (single-arm setup needed)."));
  const QCommandLineOption modelUpload(QStringLiteral("require-model-upload"),
                                       QStringLiteral("Single-arm setup asks for the arm's model file."));
  const QCommandLineOption startDisabled(QStringLiteral("start-disabled"), QStringLiteral("Joints come up disabled."));
  const QCommandLineOption quiet({QStringLiteral("q"), QStringLiteral("quiet")}, QStringLiteral("Do not log requests."));
  const QCommandLineOption exec(QStringLiteral("exec"),
                                QStringLiteral("Fault commands to run at start, separated by ';' (the same commands are read "
                                               "from standard input, one per line; 'help' lists them)."),
                                QStringLiteral("commands"));
  const QCommandLineOption mdns(QStringLiteral("mdns"),
                                QStringLiteral("Advertise the controller over mDNS (_armcontrol._tcp, through the system's "
                                               "dns_sd daemon) with a TXT record from its state."));
  const QCommandLineOption mdnsName(QStringLiteral("mdns-name"),
                                    QStringLiteral("mDNS service name (default arm-sim- and the controller id's last 6 digits)."),
                                    QStringLiteral("name"));
  const QCommandLineOption mdnsTxt(QStringLiteral("mdns-txt"),
                                   QStringLiteral("Set a TXT entry of the advertisement (KEY alone leaves the key out); "
                                                  "may be repeated."),
                                   QStringLiteral("key=value"));
  // The default comes from the application's own constant, so both sides stay in step when that
  // constant changes.
  const QCommandLineOption motorTuningConfirm(QStringLiteral("motor-tuning-confirm"),
                                              QStringLiteral("\"confirm\" text that save_motor_tuning must carry "
                                                             "(default: the application's default)."),
                                              QStringLiteral("text"), QString::fromLatin1(core::kSaveMotorTuningConfirmation));
  const QCommandLineOption initialPoseConfirm(QStringLiteral("initial-pose-confirm"),
                                              QStringLiteral("\"confirm\" text that save_initial_pose must carry "
                                                             "(default: the application's default)."),
                                              QStringLiteral("text"), QString::fromLatin1(core::kSaveInitialPoseConfirmation));
  // An option has to be added before process() runs; one that is declared but not added would be
  // refused as unknown on the command line.
  parser.addOptions({motorTuningConfirm, initialPoseConfirm});
  parser.addOptions({address, controlPort, bridgePort, secondBridgePort, arms, rate, controllerId, serialPrefix, unprovisioned, modelUpload,
                     startDisabled, quiet, exec});
  parser.addOptions({mdns, mdnsName, mdnsTxt});
  const QCommandLineOption handGuide(
      QStringLiteral("hand-guide"),
      QStringLiteral("A hand guides the arm while gravity compensation runs: \"ARM SPEED [loop] Q1,..,Q6 ...\" "
                     "(waypoints in rad, SPEED in rad/s), as the guide command."),
      QStringLiteral("guidance"));
  parser.addOption(handGuide);
  const QCommandLineOption vision(QStringLiteral("vision"),
                                  QStringLiteral("Run the vision runtimes: the control port answers the camera preview and "
                                                 "capture commands and the calibration runtime's start and stop, and the preview (8892), capture "
                                                 "(8894) and hand-eye calibration (8891, HTTP and WebSocket) runtimes serve on the same address."));
  const QCommandLineOption previewPort(QStringLiteral("preview-port"), QStringLiteral("Preview runtime port (default 8892)."),
                                       QStringLiteral("port"), QStringLiteral("8892"));
  const QCommandLineOption capturePort(QStringLiteral("capture-port"), QStringLiteral("Capture runtime port (default 8894)."),
                                       QStringLiteral("port"), QStringLiteral("8894"));
  const QCommandLineOption calibrationPort(QStringLiteral("calibration-port"),
                                           QStringLiteral("Hand-eye calibration runtime port (default 8891)."),
                                           QStringLiteral("port"), QStringLiteral("8891"));
  parser.addOptions({vision, previewPort, capturePort, calibrationPort});
  const QCommandLineOption cameraCapabilities(
      QStringLiteral("camera-capabilities"),
      QStringLiteral("Capabilities of each arm's end camera in the product profile, separated by ',' (default "
                     "rgb_preview; e.g. rgb_preview,point_cloud_capture,hand_eye_calibration; empty: none)."),
      QStringLiteral("list"), QStringLiteral("rgb_preview"));
  parser.addOption(cameraCapabilities);
  // Prints the help or a message about an unknown option and ends the process itself, so nothing
  // below runs in those cases. The values are still plain text at this point.
  parser.process(app);

  // Returns the exit code, so a caller can print the reason and leave main with a single `return
  // fail(...)`.
  auto fail = [](const QString& text) {
    std::fprintf(stderr, "arm_sim: %s\n", qPrintable(text));
    return 2;
  };
  arm_sim::SimOptions options;
  options.address = QHostAddress(parser.value(address));
  // QHostAddress stays null for text that is not a literal address, so a host name such as
  // localhost is refused instead of being looked up.
  if (options.address.isNull()) return fail(QStringLiteral("invalid address: ") + parser.value(address));
  bool ok = false;
  const uint cport = parser.value(controlPort).toUInt(&ok);
  // The range is tested on the wide type, before the cast to quint16 below, where 65536 would wrap
  // to 0. Empty, negative or non-numeric text clears `ok`.
  if (!ok || cport > 65535) return fail(QStringLiteral("invalid control port"));
  const uint bport = parser.value(bridgePort).toUInt(&ok);
  if (!ok || bport > 65535) return fail(QStringLiteral("invalid bridge port"));
  const uint bport2 = parser.value(secondBridgePort).toUInt(&ok);
  if (!ok || bport2 > 65535) return fail(QStringLiteral("invalid second bridge port"));
  const int count = parser.value(arms).toInt(&ok);
  if (!ok || count < 1 || count > 2) return fail(QStringLiteral("--arms must be 1 or 2"));
  const double hz = parser.value(rate).toDouble(&ok);
  if (!ok || !(hz > 0.0) || hz > 1000.0) return fail(QStringLiteral("--rate must lie in (0, 1000]"));
  options.controlPort = static_cast<quint16>(cport);
  options.bridgeBasePort = static_cast<quint16>(bport);
  options.secondBridgePort = static_cast<quint16>(bport2);
  options.armCount = count;
  options.stateRateHz = hz;
  // The option names the exception and the field the normal case, so the flag is inverted.
  // startEnabled below works the same way.
  options.provisioned = !parser.isSet(unprovisioned);
  options.requireModelUpload = parser.isSet(modelUpload);
  options.startEnabled = !parser.isSet(startDisabled);
  options.vision = parser.isSet(vision);
  options.previewPort = static_cast<quint16>(parser.value(previewPort).toUInt());
  options.capturePort = static_cast<quint16>(parser.value(capturePort).toUInt());
  options.calibrationPort = static_cast<quint16>(parser.value(calibrationPort).toUInt());
  // Cleared first, so that an empty option value really gives a list without entries instead of
  // leaving the field's default in place.
  options.cameraCapabilities.clear();
  for (const QString& capability : parser.value(cameraCapabilities).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    // Entries are trimmed and blank ones dropped: "rgb_preview, ,point_cloud_capture" gives two
    // capabilities.
    if (!capability.trimmed().isEmpty()) options.cameraCapabilities.push_back(capability.trimmed().toStdString());
  }
  // An option given with an empty value replaces the default text by nothing, so the defaults
  // alone do not rule out an empty confirmation.
  if (parser.value(motorTuningConfirm).isEmpty() || parser.value(initialPoseConfirm).isEmpty()) {
    return fail(QStringLiteral("confirmation texts must not be empty"));
  }
  options.motorTuningConfirm = parser.value(motorTuningConfirm).toStdString();
  options.initialPoseConfirm = parser.value(initialPoseConfirm).toStdString();
  if (parser.isSet(controllerId)) {
    const QString id = parser.value(controllerId);
    // \A and \z tie the pattern to the whole text, whereas `$` would also accept a trailing
    // newline. rdk-0123456789abcdef passes; the same id with capital digits or 15 digits does not.
    // Without the option the field keeps the value SimOptions gave it.
    if (!QRegularExpression(QStringLiteral("\\Ardk-[0-9a-f]{16}\\z")).match(id).hasMatch()) {
      return fail(QStringLiteral("--controller-id must be rdk- followed by 16 lower-case hexadecimal digits"));
    }
    options.controllerId = id.toStdString();
  }

  // The default runs through this check too, so a changed default must also fit the pattern.
  if (!QRegularExpression(QStringLiteral("\\A[A-Z]{1,12}\\z")).match(parser.value(serialPrefix)).hasMatch()) {
    return fail(QStringLiteral("--serial-prefix must be 1 to 12 capital letters"));
  }
  options.serialPrefix = parser.value(serialPrefix).toStdString();

  arm_sim::ArmSimulator sim(options);
  QTextStream out(stdout);
  // Connected before start(), so lines logged while starting are shown as well. The lambda holds
  // `out` by reference, and Qt::endl flushes after each line, which matters when the output is
  // read through a pipe.
  if (!parser.isSet(quiet)) {
    QObject::connect(&sim, &arm_sim::ArmSimulator::logLine, &app, [&out](const QString& line) {
      out << line << Qt::endl;
    });
  }
  QString error;
  if (!sim.start(&error)) return fail(error);
  // The ports are asked from the simulator after the start and not copied from the options,
  // because a bridge port of 0 stands for a free one that is not known earlier.
  out << "arm_sim: controller " << QString::fromStdString(options.controllerId) << " on "
      << options.address.toString() << ':' << sim.controlPort();
  // Arms are indexed from 0 in the code and shown from 1.
  for (int i = 0; i < sim.armCount(); ++i) out << ", arm " << (i + 1) << " bridge " << sim.bridgePort(i);
  out << Qt::endl;

  // Any of the three options switches the advertisement on, so --mdns-name or --mdns-txt works
  // without --mdns.
  if (parser.isSet(mdns) || parser.isSet(mdnsName) || parser.isSet(mdnsTxt)) {
    arm_sim::SimMdnsOptions mdnsOptions;
    mdnsOptions.serviceName = parser.value(mdnsName);
    for (const QString& entry : parser.values(mdnsTxt)) {
      // The first '=' splits the entry, so "path=a=b" sets path to "a=b" and "path=" sets it to an
      // empty text. "path" alone has no '=' and goes to the removed keys, and "=a" is refused for
      // its missing key.
      const qsizetype equals = entry.indexOf(QLatin1Char('='));
      if (equals == 0) return fail(QStringLiteral("--mdns-txt needs a key: ") + entry);
      if (equals < 0) {
        mdnsOptions.txtRemoved << entry;
      } else {
        mdnsOptions.txtOverrides.insert(entry.left(equals), entry.mid(equals + 1));
      }
    }
    if (!sim.startMdnsAdvertising(mdnsOptions, &error)) return fail(QStringLiteral("mDNS: ") + error);
    // The advertising object is fetched after startMdnsAdvertising() has succeeded, since
    // mdnsAdvertising() can be null otherwise, as the command handler below allows for.
    QObject::connect(sim.mdnsAdvertising(), &arm_sim::SimMdnsAdvertising::registered, &app, [&out](const QString& name) {
      out << "arm_sim: advertised as " << name << Qt::endl;
    });
    QObject::connect(sim.mdnsAdvertising(), &arm_sim::SimMdnsAdvertising::failed, &app, [&out](const QString& text) {
      out << "arm_sim: mDNS advertisement failed: " << text << Qt::endl;
    });
  }

  // The control channel: commands from --exec, then one per line from standard input.
  arm_sim::SimCommandChannel channel(sim);
  // Shared by --exec and standard input, so both take the same commands. It holds `sim`, `channel`
  // and `out` by reference and must not be called after main has left its scope.
  auto run = [&](const QString& command) {
    // "mdns ..." lines drive the advertisement; the rest are fault injections.
    const QStringList words = command.trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    // The first word has to match exactly and in lower case; the words after it are passed on as
    // the arguments.
    if (!words.isEmpty() && words.first() == QLatin1String("mdns")) {
      arm_sim::SimMdnsAdvertising* advertising = sim.mdnsAdvertising();
      out << (advertising != nullptr ? advertising->execute(words.mid(1)) : QStringLiteral("error: started without --mdns"))
          << Qt::endl;
      return;
    }
    // The command goes on as typed, without trimming. An empty answer prints nothing, not even a
    // blank line.
    const QString answer = channel.execute(command);
    if (!answer.isEmpty()) out << answer << Qt::endl;
  };
  // Set before the --exec commands, so a command there already finds the guidance in place. A bad
  // value ends the program, whereas an error from an --exec command is just printed and the run
  // goes on.
  if (parser.isSet(handGuide)) {
    const QString answer = channel.execute(QStringLiteral("guide ") + parser.value(handGuide));
    if (answer.startsWith(QLatin1String("error"))) return fail(QStringLiteral("--hand-guide: ") + answer);
  }
  if (parser.isSet(exec)) {
    // Commands run in the order given, and "a;;b" runs two.
    for (const QString& command : parser.value(exec).split(QLatin1Char(';'), Qt::SkipEmptyParts)) run(command);
  }
  // The result is kept in a local so that it lives as long as the event loop, which delivers the
  // input lines.
  const auto commandLines = tools::readCommandLines(&app, run);
  return QCoreApplication::exec();
}
