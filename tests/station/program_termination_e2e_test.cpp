// The program itself ended by the system inside the private test network: a one-arm simulated
// controller advertises itself at the controller's end; the program, on a virtual X server of its
// own, lists it and its connect button is clicked (found through the diagnostics run's ui.json);
// the arm is put away from its initial pose; then the program gets SIGTERM, as from `kill`, the
// terminal's Ctrl+C or the end of the session. It parks and disables the arm before it ends, with
// exit code 0.

#include "core/services/diagnostics/gui_diagnostic_source.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"
#include "support/e2e_network.h"
#include "tests/support/json_files.h"
#include "tests/support/virtual_x_server.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace {

using testing_support::E2eProcess;
using testing_support::waitUntil;
using namespace std::chrono_literals;

// The answer of the simulator's control channel to `command`: the first line printed after it
// was sent that matches `answer`.
std::optional<QString> ask(E2eProcess& sim, const QString& command, const QRegularExpression& answer) {
  const qsizetype from = sim.output().size();
  sim.send(command);
  std::optional<QString> found;
  waitUntil([&] {
    const QRegularExpressionMatch match = answer.match(sim.output().mid(from));
    if (match.hasMatch()) found = match.captured(0);
    return found.has_value();
  }, 10s);
  return found;
}

// The control of `document` whose id is `id`, or null.
platform::ordered_json controlWithId(const platform::ordered_json& document, const std::string& id) {
  for (const auto& control : document.value("controls", platform::ordered_json::array())) {
    if (control.value("id", platform::ordered_json()) == id) return control;
  }
  return nullptr;
}

TEST(ProgramTerminationE2eTest, SigtermParksAndDisablesTheConnectedArmAndExitsWithCodeZero) {
  E2E_NETWORK_OR_SKIP(network);
  const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
  const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
  if (xvfb.isEmpty() || xdotool.isEmpty()) GTEST_SKIP() << "needs Xvfb and xdotool (scripts/setup.sh installs xvfb and xdotool)";
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());

  // The controller, with the program's own ports (the program cannot be pointed elsewhere).
  E2eProcess sim(QStringLiteral(ARM_SIM_PROGRAM),
                 {"-q", "--address", network.controllerIp, "--arms", "1", "--controller-id", "rdk-00000000000000e8",
                  "--mdns", "--mdns-name", "arm-sim-termination"});
  ASSERT_TRUE(sim.process()->waitForStarted());

  testing_support::VirtualXServer server(xvfb, QStringLiteral("1600x1000x24"));
  const QString display = server.display();
  ASSERT_FALSE(display.isEmpty()) << "Xvfb did not start";

  const QString diagnostics = home.filePath(QStringLiteral("diagnostics"));
  ASSERT_TRUE(QDir().mkpath(diagnostics));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("DISPLAY"), display);
  env.insert(QStringLiteral("HOME"), home.path());
  env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
  env.insert(core::kDiagnosticsDirVariable, diagnostics);
  QProcess program;
  program.setProcessEnvironment(env);
  program.setProcessChannelMode(QProcess::MergedChannels);
  program.start(QStringLiteral(PALOMET_PROGRAM), {});
  ASSERT_TRUE(program.waitForStarted());
  struct ProgramStop {
    QProcess& p;
    ~ProgramStop() {
      if (p.state() == QProcess::NotRunning) return;
      p.kill();
      p.waitForFinished(5000);
    }
  } programStop{program};
  const auto printed = [&] { return QString::fromUtf8(program.readAll()).toStdString(); };

  // The connection page lists the controller's arm; its button is clicked on the X server.
  const auto ui = [&]() -> platform::ordered_json {
    const QByteArray bytes = testing_support::readFileBytes(diagnostics + QStringLiteral("/ui.json"));
    try {
      return bytes.isEmpty() ? platform::ordered_json::object() : platform::ordered_json::parse(bytes.toStdString());
    } catch (const std::exception&) {
      return platform::ordered_json::object();
    }
  };
  QProcessEnvironment xenv = QProcessEnvironment::systemEnvironment();
  xenv.insert(QStringLiteral("DISPLAY"), display);
  const auto xdo = [&](const QStringList& arguments) {
    QProcess tool;
    tool.setProcessEnvironment(xenv);
    tool.start(xdotool, arguments);
    tool.waitForFinished(20000);
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
  };
  QString window;
  // Clicks the middle of `control` (from the snapshot).
  const auto click = [&](const platform::ordered_json& control) {
    if (window.isEmpty()) {
      window = xdo({"search", "--sync", "--onlyvisible", "--pid", QString::number(program.processId())}).section(u'\n', 0, 0);
    }
    const platform::ordered_json& box = control["bounds"];
    const int x = static_cast<int>(box["x"].get<double>() + box["width"].get<double>() / 2);
    const int y = static_cast<int>(box["y"].get<double>() + box["height"].get<double>() / 2);
    xdo({"mousemove", "--window", window, QString::number(x), QString::number(y), "click", "1"});
  };
  const auto snapshotText = [&] {
    return "\ncontrols: " + ui().value("controls", platform::ordered_json::array()).dump() + "\n" + printed();
  };
  const QRegularExpression statusLine(QStringLiteral("arm 1 [^\n]*\n"));
  const QRegularExpression connected(QStringLiteral("ALL_ENABLED, \\w+, 1 bridge client\\(s\\)"));
  const auto armConnected = [&](std::chrono::milliseconds limit) {
    return waitUntil([&] { return ask(sim, QStringLiteral("status"), statusLine).value_or(QString()).contains(connected); },
                     limit);
  };

  // The listed arm's connect button is clicked (a first start's guided tour, when it shows, is
  // skipped first) until the controller has the program as its client.
  const std::string skip = "key:onboarding.welcome.skip";
  const std::string host = "key:discovery.host.SIMARM0001";
  bool linked = false;
  for (int attempt = 0; attempt < 3 && !linked; ++attempt) {
    platform::ordered_json shown;
    ASSERT_TRUE(waitUntil([&] {
      shown = ui();
      return !controlWithId(shown, host).is_null() || !controlWithId(shown, skip).is_null();
    }, 60s)) << snapshotText() << sim.output().toStdString();
    if (!controlWithId(shown, skip).is_null()) {
      click(controlWithId(shown, skip));
      ASSERT_TRUE(waitUntil([&] { return controlWithId(ui(), skip).is_null(); }, 20s)) << snapshotText();
      continue;
    }
    click(controlWithId(shown, host));
    linked = armConnected(30s);
  }
  ASSERT_TRUE(linked) << sim.output().toStdString() << snapshotText();
  // The connect step has handed the arm over: the shell shows its status bar with the disconnect.
  ASSERT_TRUE(waitUntil([&] { return !controlWithId(ui(), "key:shell.disconnect").is_null(); }, 60s)) << snapshotText();

  // The arm stands away from its initial pose.
  ASSERT_TRUE(ask(sim, QStringLiteral("pose 1 0.1 -0.3 0.7 0 -0.4 0.25"), QRegularExpression(QStringLiteral("(^|\n)ok\n"))))
      << sim.output().toStdString();

  // The system asks the program to end.
  program.terminate();
  ASSERT_TRUE(program.waitForFinished(120000)) << "the program did not end";
  // The program's own log says why a park did not happen.
  std::string output = printed();
  QDirIterator logs(home.filePath(QStringLiteral("data")), {QStringLiteral("*.log"), QStringLiteral("*.jsonl")}, QDir::Files,
                    QDirIterator::Subdirectories);
  while (logs.hasNext()) {
    const QString file = logs.next();
    output += "\n--- " + file.toStdString() + "\n" + testing_support::readFileBytes(file).right(6000).toStdString();
  }
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output;
  EXPECT_EQ(program.exitCode(), 0) << output;

  // The arm is back at its initial pose and disabled, and no client is left.
  const std::optional<QString> status = ask(sim, QStringLiteral("status"), statusLine);
  ASSERT_TRUE(status.has_value()) << sim.output().toStdString();
  EXPECT_TRUE(status->contains(QStringLiteral(", DISABLED, "))) << status->toStdString();
  EXPECT_TRUE(status->contains(QStringLiteral(" 0 bridge client(s)"))) << status->toStdString();
  const std::optional<QString> pose =
      ask(sim, QStringLiteral("pose 1"), QRegularExpression(QStringLiteral("joints ([^;]*); initial ([^\n]*)\n")));
  ASSERT_TRUE(pose.has_value()) << sim.output().toStdString();
  const QRegularExpressionMatch angles = QRegularExpression(QStringLiteral("joints ([^;]*); initial ([^\n]*)")).match(*pose);
  const QStringList joints = angles.captured(1).split(u' ');
  const QStringList initial = angles.captured(2).split(u' ');
  ASSERT_EQ(joints.size(), 6) << pose->toStdString();
  ASSERT_EQ(initial.size(), 6) << pose->toStdString();
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(joints[i].toDouble(), initial[i].toDouble(), 1e-6) << "joint " << i + 1;
}

}  // namespace
