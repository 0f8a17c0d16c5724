// vr_headset: a VR headset to run beside the application. It joins the VR page's WebSocket server
// at --url, or finds it by its discovery beacon (--discover), sends hand frames and prints what
// comes back; commands come from --exec and standard input, one per line ("help" lists them).

#include "tools/command_lines.h"
#include "tools/vr_headset/vr_headset.h"
#include "tools/vr_headset/vr_headset_commands.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

// Runs one VrHeadset from the command line: checks the options, ties the script and commands to
// the headset's signals, then joins the given address or listens for the beacon and enters the
// event loop. The handlers are connected before the join begins, so its first signals are not
// missed. Commands from --exec and from standard input take the same path through run(). Bad
// options and a beacon port that cannot be opened end with code 2; --exit-after ends with 0, or 1
// after protocol errors.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("vr_headset"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("A VR headset for the application's VR page (WebSocket, MessagePack, UDP beacon)."));
  parser.addHelpOption();
  const QCommandLineOption url(QStringLiteral("url"), QStringLiteral("Join this address (ws://host:port/path)."),
                               QStringLiteral("url"));
  const QCommandLineOption discover(QStringLiteral("discover"),
                                    QStringLiteral("Find the page by its discovery beacon and join the address it announces."));
  const QCommandLineOption discoveryPort(QStringLiteral("discovery-port"), QStringLiteral("UDP port of the beacon (default 8898)."),
                                         QStringLiteral("port"), QStringLiteral("8898"));
  const QCommandLineOption script(QStringLiteral("script"),
                                  QStringLiteral("Once joined, send hand frames: still, circle or clutch."), QStringLiteral("name"));
  const QCommandLineOption rate(QStringLiteral("rate"), QStringLiteral("Frames a second of the script (default 30)."),
                               QStringLiteral("hz"), QStringLiteral("30"));
  const QCommandLineOption exec(QStringLiteral("exec"),
                                QStringLiteral("Commands to run once joined, separated by ';' (the same commands are read from "
                                               "standard input, one per line; 'help' lists them)."),
                                QStringLiteral("commands"));
  const QCommandLineOption exitAfter(QStringLiteral("exit-after"),
                                     QStringLiteral("End after this many joint frames and print the status."),
                                     QStringLiteral("count"));
  parser.addOptions({url, discover, discoveryPort, script, rate, exec, exitAfter});
  parser.process(app);

  auto fail = [](const QString& text) {
    std::fprintf(stderr, "vr_headset: %s\n", qPrintable(text));
    return 2;
  };
  // Equal answers mean both options or neither were given, and each case is refused.
  if (parser.isSet(url) == parser.isSet(discover)) return fail(QStringLiteral("give either --url or --discover"));
  bool ok = false;
  const uint port = parser.value(discoveryPort).toUInt(&ok);
  // The range is checked on the wide type because the later cast to 16 bits would wrap, turning
  // 70000 into 4464.
  if (!ok || port == 0 || port > 65535) return fail(QStringLiteral("invalid discovery port"));
  const double hz = parser.value(rate).toDouble(&ok);
  // Written as a negated comparison so that NaN is refused too; hz <= 0.0 would let it pass.
  if (!ok || !(hz > 0.0) || hz > 1000.0) return fail(QStringLiteral("--rate must lie in (0, 1000]"));
  // Zero, negative and unreadable counts leave the check timer out, and the program then runs on
  // until something else ends it.
  const int stopAfter = parser.isSet(exitAfter) ? parser.value(exitAfter).toInt() : 0;

  vr_headset::VrHeadset headset;
  vr_headset::VrHeadsetCommands commands(headset);
  QTextStream out(stdout);
  QObject::connect(&headset, &vr_headset::VrHeadset::logLine, &app, [&out](const QString& line) {
    out << "vr_headset: " << line << Qt::endl;
  });
  // Commands without an answer print nothing, not an empty line.
  auto run = [&](const QString& command) {
    const QString answer = commands.execute(command);
    if (!answer.isEmpty()) out << answer << Qt::endl;
  };
  // The script starts before the --exec commands, so these can act on it. An unknown script name
  // is reported but does not end the program. Captured references stay valid because main() does
  // not return before the event loop does.
  QObject::connect(&headset, &vr_headset::VrHeadset::opened, &app, [&] {
    if (parser.isSet(script) && !headset.startScript(parser.value(script), hz)) out << "error: unknown script" << Qt::endl;
    if (parser.isSet(exec)) {
      // Empty parts are dropped, so "status;;help;" runs two commands.
      for (const QString& command : parser.value(exec).split(QLatin1Char(';'), Qt::SkipEmptyParts)) run(command);
    }
  });
  if (stopAfter > 0) {
    auto* check = new QTimer(&app);
    QObject::connect(check, &QTimer::timeout, &app, [&] {
      // The count is polled every 50 ms, so some frames beyond the wanted number may have arrived
      // when the status is printed.
      if (static_cast<int>(headset.jointFrames().size()) < stopAfter) return;
      run(QStringLiteral("status"));
      QCoreApplication::exit(headset.protocolErrors().isEmpty() ? 0 : 1);
    });
    check->start(50);
  }

  if (parser.isSet(url)) {
    const QUrl address(parser.value(url));
    // QUrl accepts many forms, so the scheme and host are checked as well; wss addresses are
    // refused.
    if (!address.isValid() || address.scheme() != QLatin1String("ws") || address.host().isEmpty()) {
      return fail(QStringLiteral("--url must be ws://host:port/path"));
    }
    headset.connectTo(address);
  } else {
    QString error;
    if (!headset.discover(static_cast<quint16>(port), &error)) return fail(QStringLiteral("cannot listen for the beacon: ") + error);
  }

  // Input is read only once the join or the beacon search has begun, so the option errors above
  // return without touching it. The result is held in a local that lasts until the event loop has
  // ended.
  const auto commandLines = tools::readCommandLines(&app, run);
  return QCoreApplication::exec();
}
