// A capability package that a test starts through the plugin manager:
//
//   sample_plugin --port N [--state DIR] [--ready-after MS] [--status CODE] [--hang-after MS]
//                 [--exit-after MS [--exit-code C]] [--crash-after MS] [--ignore-term]
//                 [--stdout-bytes N] [--stderr-bytes N] [--output-once] [--spawn-child]
//
// It answers "GET /health" on 127.0.0.1:N with the status (200 unless --status) once it is
// ready (before that nothing listens). Control paths do the same on request:
// "/control/exit", "/control/crash", "/control/hang" (stop answering), "/control/status/CODE".
// At start it writes "launch.json" (argv, working folder, environment, pid) to its state folder
// (--state, else KESTRIX_PLUGIN_STATE_DIR); a child started with --spawn-child lives until it is
// killed and its pid goes to "child.pid" there. With --ignore-term each terminate signal it
// ignores adds one "T" to "term.log" there. --output-once writes the --stdout-bytes and
// --stderr-bytes only in its first run (it leaves "poured" in the state folder); "output.done"
// appears there once they are written.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

int termLog = -1;

void noteTerminate(int) {
  if (termLog >= 0) (void)!::write(termLog, "T", 1);
}

struct Behaviour {
  int status = 200;
  bool hung = false;
};

// Writes `total` bytes to `fd` as fast as the reader takes them.
void pour(int fd, qint64 total) {
  static const QByteArray block(64 * 1024, 'x');
  qint64 left = total;
  while (left > 0) {
    const qint64 n = std::min<qint64>(left, block.size());
    const ssize_t written = ::write(fd, block.constData(), size_t(n));
    if (written <= 0) return;
    left -= written;
  }
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
}

QByteArray reasonOf(int status) { return status == 200 ? "OK" : "Status"; }

void answer(QTcpSocket* socket, Behaviour& behaviour) {
  const QByteArray request = socket->readAll();
  const int lineEnd = request.indexOf("\r\n");
  if (lineEnd < 0) return;
  const QList<QByteArray> line = request.left(lineEnd).split(' ');
  const QByteArray path = line.size() > 1 ? line[1] : QByteArray();
  if (path == "/control/exit") {
    std::exit(0);
  } else if (path == "/control/crash") {
    std::abort();
  } else if (path == "/control/hang") {
    behaviour.hung = true;
    return;
  } else if (path.startsWith("/control/status/")) {
    behaviour.status = path.mid(16).toInt();
  }
  if (behaviour.hung) return;
  const QByteArray body = R"({"status":"ok"})";
  socket->write("HTTP/1.1 " + QByteArray::number(behaviour.status) + ' ' + reasonOf(behaviour.status) +
                "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body);
  socket->disconnectFromHost();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  const auto option = [&](const QString& name) -> QString {
    const qsizetype i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
  };
  const auto flag = [&](const QString& name) { return args.contains(name); };

  const quint16 port = quint16(option(QStringLiteral("--port")).toUInt());
  if (port == 0) {
    std::fprintf(stderr, "sample_plugin: --port is required\n");
    return 2;
  }
  QString stateDir = option(QStringLiteral("--state"));
  if (stateDir.isEmpty()) stateDir = qEnvironmentVariable("KESTRIX_PLUGIN_STATE_DIR");
  if (flag(QStringLiteral("--ignore-term"))) {
    if (!stateDir.isEmpty()) {
      QDir().mkpath(stateDir);
      termLog = ::open((stateDir + QStringLiteral("/term.log")).toLocal8Bit().constData(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    struct sigaction action {};
    action.sa_handler = noteTerminate;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
  }

  if (!stateDir.isEmpty()) {
    QDir().mkpath(stateDir);
    QJsonObject launch;
    QJsonArray argvJson;
    for (const QString& arg : args) argvJson.append(arg);
    launch[QStringLiteral("argv")] = argvJson;
    launch[QStringLiteral("cwd")] = QDir::currentPath();
    QJsonObject env;
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& key : environment.keys()) env[key] = environment.value(key);
    launch[QStringLiteral("env")] = env;
    launch[QStringLiteral("pid")] = qint64(::getpid());
    writeFile(stateDir + QStringLiteral("/launch.json"), QJsonDocument(launch).toJson());
  }

  if (flag(QStringLiteral("--spawn-child"))) {
    const pid_t child = ::fork();
    if (child == 0) {
      std::signal(SIGTERM, SIG_DFL);
      if (termLog >= 0) ::close(termLog);
      for (;;) ::pause();
    }
    if (!stateDir.isEmpty()) writeFile(stateDir + QStringLiteral("/child.pid"), QByteArray::number(child));
  }

  qint64 stdoutBytes = option(QStringLiteral("--stdout-bytes")).toLongLong();
  qint64 stderrBytes = option(QStringLiteral("--stderr-bytes")).toLongLong();
  if (flag(QStringLiteral("--output-once")) && !stateDir.isEmpty()) {
    const QString poured = stateDir + QStringLiteral("/poured");
    if (QFile::exists(poured)) {
      stdoutBytes = stderrBytes = 0;
    } else {
      writeFile(poured, "1");
    }
  }
  if (stdoutBytes > 0 || stderrBytes > 0) {
    // "output.done" in the state folder once everything is written.
    std::thread([stdoutBytes, stderrBytes, stateDir] {
      std::thread out([stdoutBytes] { pour(STDOUT_FILENO, stdoutBytes); });
      pour(STDERR_FILENO, stderrBytes);
      out.join();
      if (!stateDir.isEmpty()) writeFile(stateDir + QStringLiteral("/output.done"), "1");
    }).detach();
  }

  Behaviour behaviour;
  if (!option(QStringLiteral("--status")).isEmpty()) behaviour.status = option(QStringLiteral("--status")).toInt();

  QTcpServer server;
  const auto serve = [&] {
    if (!server.listen(QHostAddress::LocalHost, port)) {
      std::fprintf(stderr, "sample_plugin: cannot listen on %u\n", unsigned(port));
      std::exit(3);
    }
  };
  QObject::connect(&server, &QTcpServer::newConnection, [&] {
    while (QTcpSocket* socket = server.nextPendingConnection()) {
      QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, &behaviour] { answer(socket, behaviour); });
    }
  });
  const int readyAfter = option(QStringLiteral("--ready-after")).toInt();
  if (readyAfter > 0) {
    QTimer::singleShot(readyAfter, serve);
  } else {
    serve();
  }
  if (const QString hang = option(QStringLiteral("--hang-after")); !hang.isEmpty()) {
    QTimer::singleShot(hang.toInt(), [&behaviour] { behaviour.hung = true; });
  }
  if (const QString exitAfter = option(QStringLiteral("--exit-after")); !exitAfter.isEmpty()) {
    const int code = option(QStringLiteral("--exit-code")).toInt();
    QTimer::singleShot(exitAfter.toInt(), [code] { std::_Exit(code); });
  }
  if (const QString crashAfter = option(QStringLiteral("--crash-after")); !crashAfter.isEmpty()) {
    QTimer::singleShot(crashAfter.toInt(), [] { std::abort(); });
  }
  std::printf("sample_plugin: serving on %u\n", unsigned(port));
  std::fflush(stdout);
  return app.exec();
}
