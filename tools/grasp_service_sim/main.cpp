// The local workstation service on loopback, to run beside the application:
//
//   grasp_service_sim [--port 8893] [--root DIR] [--fault "PATH KIND [ARGS]" ...] [--exec "CMD;CMD"]
//
// It prints the address it listens on, then every request. Standard input takes one command a
// line ("fault PATH KIND [ARGS]", "clear [PATH]", "requests", "health" and the commands of the
// path families); each answer is printed.

#include "tools/command_lines.h"
#include "tools/grasp_service_sim/grasp_service_sim.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QTextStream>

int main(int argc, char** argv) {
  // Pictures are drawn without a screen.
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
  QGuiApplication app(argc, argv);
  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("The local workstation service (grasp, assembly, print-bed pickup)"));
  parser.addHelpOption();
  const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Port (default 8893; 0: a free one)."),
                                QStringLiteral("port"), QStringLiteral("8893"));
  const QCommandLineOption root(QStringLiteral("root"),
                                QStringLiteral("Folder of sessions and files (default: a temporary folder)."),
                                QStringLiteral("dir"));
  const QCommandLineOption fault(QStringLiteral("fault"), QStringLiteral("A fault: \"PATH KIND [ARGS]\" (as the fault command)."),
                                 QStringLiteral("fault"));
  const QCommandLineOption exec(QStringLiteral("exec"), QStringLiteral("Commands to run first, separated by \";\"."),
                                QStringLiteral("commands"));
  const QCommandLineOption quiet({QStringLiteral("q"), QStringLiteral("quiet")}, QStringLiteral("Do not log requests."));
  parser.addOptions({port, root, fault, exec, quiet});
  parser.process(app);

  QTextStream out(stdout);
  QTextStream err(stderr);
  bool ok = false;
  const uint portNumber = parser.value(port).toUInt(&ok);
  if (!ok || portNumber > 65535) {
    err << "grasp_service_sim: invalid port " << parser.value(port) << Qt::endl;
    return 2;
  }
  grasp_service_sim::GraspServiceOptions options;
  options.port = static_cast<quint16>(portNumber);
  options.root = parser.value(root);
  grasp_service_sim::GraspServiceSim sim(options);
  grasp_service_sim::installWorkstationPaths(sim);
  if (!parser.isSet(quiet)) {
    QObject::connect(&sim, &grasp_service_sim::GraspServiceSim::logLine, &app,
                     [&out](const QString& line) { out << line << Qt::endl; });
  }
  const auto run = [&](const QString& command) {
    const QString answer = sim.execute(command);
    if (!answer.isEmpty()) out << answer << Qt::endl;
    return answer;
  };
  for (const QString& entry : parser.values(fault)) {
    if (run(QStringLiteral("fault ") + entry).startsWith(QLatin1String("error"))) return 2;
  }
  if (parser.isSet(exec)) {
    for (const QString& command : parser.value(exec).split(QLatin1Char(';'), Qt::SkipEmptyParts)) run(command);
  }
  QString error;
  if (!sim.start(&error)) {
    err << "grasp_service_sim: " << error << Qt::endl;
    return 1;
  }
  out << "grasp_service_sim listening on " << sim.baseUrl() << " (root " << sim.root() << ")" << Qt::endl;
  const auto commandLines = tools::readCommandLines(&app, [&](const QString& line) { run(line); });
  return app.exec();
}
