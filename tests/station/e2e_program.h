#pragma once

// The program itself at the application's end of the private test network, driven as a person
// would: it runs on a virtual X server of its own with a diagnostics run, whose ui.json says which
// controls and texts it shows and where; xdotool clicks them. The simulated controller at the
// controller's end is asked through its control channel (the E2eProcess's standard input).
//
//   E2E_PROGRAM_OR_SKIP(network);
//   E2eProgram program(PALOMET_PROGRAM);
//   ASSERT_TRUE(program.started()) << program.report();
//   ASSERT_TRUE(program.connectListedArm(sim, "SIMARM0001")) << program.report();
//   ASSERT_TRUE(program.clickWhenEnabled("key:shell.navigation.apps")) << program.report();
//
// A program that dies by a signal (not the kill of the handle's end) leaves its core file under
// the tests' artefact folder and its stack on the test's standard error (ProgramCrashTrace).

#include "core/services/diagnostics/gui_diagnostic_source.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"
#include "support/e2e_network.h"
#include "tests/support/json_files.h"
#include "tests/support/program_crash_trace.h"
#include "tests/support/virtual_x_server.h"
#include "tests/support/x_close_request.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e_program {

using namespace std::chrono_literals;
using platform::ordered_json;

// The answer of the simulator's control channel to `command`: the first text printed after it
// was sent that matches `answer`.
inline std::optional<QString> ask(testing_support::E2eProcess& sim, const QString& command,
                                  const QRegularExpression& answer) {
  const qsizetype from = sim.output().size();
  sim.send(command);
  std::optional<QString> found;
  testing_support::waitUntil(
      [&] {
        const QRegularExpressionMatch match = answer.match(sim.output().mid(from));
        if (match.hasMatch()) found = match.captured(0);
        return found.has_value();
      },
      10s);
  return found;
}

// The simulated controller (one arm) at the controller's end of the network, advertised as
// `mdnsName`; `more` adds its other options.
inline testing_support::E2eProcess startArmSim(const testing_support::E2eNetwork& network, const char* controllerId,
                                               const char* mdnsName, const QStringList& more = {}) {
  return testing_support::E2eProcess(QStringLiteral(ARM_SIM_PROGRAM),
                                     QStringList{"-q", "--address", network.controllerIp, "--arms", "1", "--controller-id",
                                                 controllerId, "--mdns", "--mdns-name", mdnsName} +
                                         more);
}
// The simulator's answer to `command` that matches `pattern` (empty when none came).
inline QString simAnswer(testing_support::E2eProcess& sim, const QString& command, const char* pattern) {
  return ask(sim, command, QRegularExpression(QString::fromLatin1(pattern))).value_or(QString());
}
// The simulator's "operation 1" line: what its arm 1 runs, or last ran.
inline std::string simOperation(testing_support::E2eProcess& sim) {
  return simAnswer(sim, QStringLiteral("operation 1"), "operation [^\n]*").toStdString();
}

// The joints of the simulator's arm 1 and its initial pose, from its "pose 1" answer (empty when
// it gave none).
struct SimJoints {
  std::vector<double> joints;
  std::vector<double> initial;
};
inline SimJoints simJoints(testing_support::E2eProcess& sim) {
  const QString line = ask(sim, QStringLiteral("pose 1"), QRegularExpression(QStringLiteral("joints [^\n]*"))).value_or(QString());
  const QRegularExpressionMatch match = QRegularExpression(QStringLiteral("joints ([^;]*); initial ([^\n]*)")).match(line);
  SimJoints read;
  for (const QString& angle : match.captured(1).split(u' ', Qt::SkipEmptyParts)) read.joints.push_back(angle.toDouble());
  for (const QString& angle : match.captured(2).split(u' ', Qt::SkipEmptyParts)) read.initial.push_back(angle.toDouble());
  return read;
}
// Whether six joint angles lie within `tolerance` of six others.
inline bool jointsNear(const std::vector<double>& joints, const std::vector<double>& to, double tolerance = 1e-3) {
  if (joints.size() != 6 || to.size() != 6) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    if (std::abs(joints[i] - to[i]) > tolerance) return false;
  }
  return true;
}

// The record of `document` (its "controls" or "texts") whose id is `id`, or null.
inline ordered_json recordWithId(const ordered_json& document, const char* list, const std::string& id) {
  for (const auto& record : document.value(list, ordered_json::array())) {
    if (record.value("id", ordered_json()) == id) return record;
  }
  return nullptr;
}
inline ordered_json controlWithId(const ordered_json& document, const std::string& id) {
  return recordWithId(document, "controls", id);
}

class E2eProgram {
 public:
  // Xvfb and xdotool, or what is missing.
  static QString missingTools() {
    QStringList missing;
    for (const char* tool : {"Xvfb", "xdotool"}) {
      if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) missing << QString::fromLatin1(tool);
    }
    return missing.join(QStringLiteral(", "));
  }

  // `environment`: variables set for the program besides (or over) the run's own.
  explicit E2eProgram(const QString& program, const QString& screen = QStringLiteral("1600x1000x24"),
                      const QProcessEnvironment& environment = {})
      : server_(std::make_unique<testing_support::VirtualXServer>(
            QStandardPaths::findExecutable(QStringLiteral("Xvfb")), screen)) {
    if (!home_.isValid() || server_->display().isEmpty()) return;
    diagnostics_ = home_.filePath(QStringLiteral("diagnostics"));
    QDir().mkpath(diagnostics_);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), server_->display());
    env.insert(QStringLiteral("HOME"), home_.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home_.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_.path());
    env.insert(core::kDiagnosticsDirVariable, diagnostics_);
    for (const QString& name : environment.keys()) env.insert(name, environment.value(name));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::MergedChannels);
    crash_.prepare(process_);
    QObject::connect(&process_, &QProcess::finished, [this, program](int code, QProcess::ExitStatus status) {
      if (status != QProcess::CrashExit || (killed_ && code == SIGKILL)) return;
      if (const std::optional<QString> report = crash_.collect(process_, program)) {
        std::cerr << report->toStdString() << std::endl;
      }
    });
    process_.start(program, {});
    process_.waitForStarted();
  }
  ~E2eProgram() {
    if (process_.state() == QProcess::NotRunning) return;
    killed_ = true;
    process_.kill();
    process_.waitForFinished(5000);
  }
  E2eProgram(const E2eProgram&) = delete;
  E2eProgram& operator=(const E2eProgram&) = delete;

  bool started() const { return process_.state() != QProcess::NotRunning; }
  QProcess& process() { return process_; }
  QString home() const { return home_.path(); }

  // What the program printed since the last call.
  std::string printed() {
    const std::string fresh = QString::fromUtf8(process_.readAll()).toStdString();
    everything_ += fresh;
    return fresh;
  }
  // Everything the program printed so far.
  const std::string& printedInAll() {
    printed();
    return everything_;
  }
  // What it printed and its own logs (the tail of each).
  std::string logs() {
    std::string output = printed();
    QDirIterator files(home_.filePath(QStringLiteral("data")), {QStringLiteral("*.log"), QStringLiteral("*.jsonl")},
                       QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
      const QString file = files.next();
      output += "\n--- " + file.toStdString() + "\n" + testing_support::readFileBytes(file).right(6000).toStdString();
    }
    return output;
  }

  // The application log file ("gui.jsonl" below the program's data folder) as it is on disk now;
  // empty while there is none.
  QString logFile() const {
    QDirIterator files(home_.filePath(QStringLiteral("data")), {QStringLiteral("gui.jsonl")}, QDir::Files,
                       QDirIterator::Subdirectories);
    return files.hasNext() ? QString::fromUtf8(testing_support::readFileBytes(files.next())) : QString();
  }
  // The message of the last entry of that file (empty when there is none).
  QString lastLogMessage() const {
    const QStringList lines = logFile().split(u'\n', Qt::SkipEmptyParts);
    if (lines.isEmpty()) return {};
    try {
      return QString::fromStdString(ordered_json::parse(lines.back().toStdString()).value("message", std::string()));
    } catch (const std::exception&) {
      return {};
    }
  }
  // Ends the program's X server, as a session end that stops the display first.
  void stopDisplay() { server_.reset(); }

  // The newest UI snapshot (an empty object before the first one).
  ordered_json ui() const {
    const QByteArray bytes = testing_support::readFileBytes(diagnostics_ + QStringLiteral("/ui.json"));
    try {
      return bytes.isEmpty() ? ordered_json::object() : ordered_json::parse(bytes.toStdString());
    } catch (const std::exception&) {
      return ordered_json::object();
    }
  }
  ordered_json control(const std::string& id) const { return controlWithId(ui(), id); }
  // Whether the control `id` is shown enabled.
  bool enabled(const std::string& id) const {
    const ordered_json shown = control(id);
    return !shown.is_null() && shown.value("enabled", false);
  }
  // A text field of the control `id` ("label", "value"), empty while the control is not shown.
  std::string field(const std::string& id, const char* name) const {
    const ordered_json shown = control(id);
    return shown.is_object() ? shown.value(name, std::string()) : std::string();
  }
  // Whether a visible text reads `text` (keyed or not).
  bool showsText(const QString& text) const {
    for (const auto& record : ui().value("texts", ordered_json::array())) {
      if (record.value("text", std::string()) == text.toStdString()) return true;
    }
    return false;
  }
  // The messages of every notice (snack bar) shown so far, oldest first, from the run's journal
  // (read on from where the last call stopped).
  QStringList notices() {
    QFile journal(diagnostics_ + QStringLiteral("/events.jsonl"));
    if (!journal.open(QIODevice::ReadOnly) || !journal.seek(journalRead_)) return notices_;
    const QByteArray fresh = journal.readAll();
    const qsizetype complete = fresh.lastIndexOf('\n') + 1;  // a line still being written waits
    journalRead_ += complete;
    for (const QByteArray& line : fresh.left(complete).split('\n')) {
      if (!line.contains("\"snackbar_visible\"")) continue;
      try {
        const ordered_json event = ordered_json::parse(line.toStdString());
        notices_ << QString::fromStdString(event["data"].value("message", std::string()));
      } catch (const std::exception&) {
      }
    }
    return notices_;
  }
  // Whether the run's journal (events.jsonl) holds `fragment` anywhere (an event's JSON text).
  bool journalHas(const QString& fragment) const {
    return QString::fromUtf8(testing_support::readFileBytes(diagnostics_ + QStringLiteral("/events.jsonl"))).contains(fragment);
  }
  // Whether a visible text (keyed or not) holds `fragment`.
  bool showsTextContaining(const QString& fragment) const {
    for (const auto& record : ui().value("texts", ordered_json::array())) {
      if (QString::fromStdString(record.value("text", std::string())).contains(fragment)) return true;
    }
    return false;
  }
  // The text of the keyed text `id` ("key:<key>"), or none.
  std::optional<QString> text(const std::string& id) const {
    const ordered_json record = recordWithId(ui(), "texts", id);
    if (record.is_null()) return std::nullopt;
    return QString::fromStdString(record.value("text", std::string()));
  }
  // The controls and texts shown, with what the program printed: for failure messages.
  std::string report() {
    const ordered_json shown = ui();
    return "\ncontrols: " + shown.value("controls", ordered_json::array()).dump() +
           "\ntexts: " + shown.value("texts", ordered_json::array()).dump() + "\n" + printed();
  }

  // A picture of the whole screen as `name` (a PNG) in the tests' artefact folder: its path.
  QString screenshot(const QString& name) {
    const QString path = testing_support::artefactDir().filePath(name);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), server_->display());
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path});
    tool.waitForFinished(20000);
    return path;
  }

  // Asks the program's window to close, as a window manager's close button does.
  bool requestClose() { return testing_support::requestClose(server_->display().toLatin1(), window().toUInt()); }

  // Waits for a window of the program besides its main window (a file dialog) and gives it the
  // keyboard; false when none showed within `limit`. Of several, the largest: the dialog, not the
  // completion list of its name field, a window of its own that may close at any moment (given
  // the keyboard, it would keep the dialog from its keys; waited for until it has it, it may never
  // get it).
  bool focusDialog(std::chrono::milliseconds limit = 30s) {
    const QString main = window();
    QString dialog;
    if (!testing_support::waitUntil(
            [&] {
              const QStringList shown =
                  xdo({"search", "--onlyvisible", "--pid", QString::number(process_.processId())}).split(u'\n');
              qint64 largest = 0;
              for (const QString& candidate : shown) {
                if (candidate.isEmpty() || candidate == main) continue;
                const QString geometry = xdo({"getwindowgeometry", "--shell", candidate});
                const QRegularExpression width(QStringLiteral("WIDTH=(\\d+)")), height(QStringLiteral("HEIGHT=(\\d+)"));
                const qint64 area = width.match(geometry).captured(1).toLongLong() *
                                    height.match(geometry).captured(1).toLongLong();
                if (area > largest) {
                  largest = area;
                  dialog = candidate;
                }
              }
              return !dialog.isEmpty();
            },
            limit)) {
      return false;
    }
    xdo({"windowfocus", dialog});
    return true;
  }
  // Whether a window of the program besides its main window shows.
  bool dialogShown() {
    const QStringList shown = xdo({"search", "--onlyvisible", "--pid", QString::number(process_.processId())}).split(u'\n');
    return std::any_of(shown.begin(), shown.end(),
                       [&](const QString& candidate) { return !candidate.isEmpty() && candidate != window(); });
  }
  // Types `text` into the window that has the keyboard, then presses the keys `keys` (xdotool
  // names: "Return", "Escape").
  void type(const QString& text, const QStringList& keys = {}) {
    if (!text.isEmpty()) xdo({"type", "--delay", "5", text});
    if (!keys.isEmpty()) xdo(QStringList{"key"} + keys);
  }

  // Clicks the middle of `control` (a record of the snapshot).
  void click(const ordered_json& control) {
    const ordered_json& box = control["bounds"];
    const int x = static_cast<int>(box["x"].get<double>() + box["width"].get<double>() / 2);
    const int y = static_cast<int>(box["y"].get<double>() + box["height"].get<double>() / 2);
    xdo({"mousemove", "--window", window(), QString::number(x), QString::number(y), "click", "1"});
  }
  // Waits until the control `id` shows enabled and has stood still for a moment (a dialog or page
  // that slides in has arrived), then clicks it; false when it never did. Still means in two
  // snapshots the program wrote after the one that first showed it there, not only over time:
  // a program too busy to renew its snapshot would look still while its page moved on (a click
  // then lands on whatever has taken the control's old place).
  bool clickWhenEnabled(const std::string& id, std::chrono::milliseconds limit = 30s) {
    ordered_json shown;
    ordered_json bounds;
    qint64 seenIn = 0;  // the snapshot in which `bounds` were first seen
    QElapsedTimer still;
    if (!testing_support::waitUntil(
            [&] {
              const ordered_json snapshot = ui();
              const ordered_json sequence = snapshot.value("snapshot_sequence", ordered_json());
              const qint64 current = sequence.is_number_integer() ? sequence.get<qint64>() : 0;
              shown = controlWithId(snapshot, id);
              if (shown.is_null() || !shown.value("enabled", false)) {
                bounds = nullptr;
                return false;
              }
              if (shown["bounds"].is_null()) {
                scrollTowards(shown);
                bounds = nullptr;
                return false;
              }
              // (Laid out but hidden, or under another layer.)
              if (!shown.value("visible", true)) {
                bounds = nullptr;
                return false;
              }
              if (shown["bounds"] != bounds) {
                bounds = shown["bounds"];
                seenIn = current;
                still.start();
                return false;
              }
              return still.elapsed() >= 300 && current >= seenIn + 2;
            },
            limit)) {
      return false;
    }
    click(shown);
    return true;
  }
  // One turn of the mouse wheel over the middle of the window (or of the shown control `over`, for
  // a view that is not the one in the middle), down or up; it returns once the snapshot shows it
  // (or after two seconds, at the end of the view).
  void scroll(bool down, const std::string& over = {}) {
    const ordered_json shown = ui();
    const ordered_json frame = shown.value("window", ordered_json::object());
    double x = frame.value("width", 0.0) / 2;
    double y = frame.value("height", 0.0) / 2;
    if (const ordered_json target = over.empty() ? ordered_json() : controlWithId(shown, over);
        target.is_object() && target["bounds"].is_object()) {
      x = target["bounds"]["x"].get<double>() + target["bounds"]["width"].get<double>() / 2;
      y = target["bounds"]["y"].get<double>() + target["bounds"]["height"].get<double>() / 2;
    }
    xdo({"mousemove", "--window", window(), QString::number(static_cast<int>(x)), QString::number(static_cast<int>(y)),
         "click", down ? "5" : "4"});
    const ordered_json before = shown.value("snapshot_sequence", ordered_json());
    testing_support::waitUntil([&] { return ui().value("snapshot_sequence", ordered_json()) != before; }, 2s);
  }
  // Clicks the control `id` (as clickWhenEnabled) until `done` holds, up to three times: for a
  // control whose click does the same however often it lands (navigation, a dialog's answer).
  template <typename Done>
  bool clickUntil(const std::string& id, Done done, std::chrono::milliseconds limit = 20s) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (done()) return true;
      if (!clickWhenEnabled(id) && done()) return true;
      if (testing_support::waitUntil(done, limit)) return true;
    }
    return false;
  }

  // Clicks the connect button of the listed arm `serial` (a first start's guided tour, when it
  // shows, is skipped first) until the simulated controller has the program as its bridge client
  // and the shell shows the connected arm; false when that never happened.
  bool connectListedArm(testing_support::E2eProcess& sim, const QString& serial) {
    const std::string skip = "key:onboarding.welcome.skip";
    const std::string host = "key:discovery.host." + serial.toStdString();
    const QRegularExpression statusLine(QStringLiteral("arm 1 [^\n]*\n"));
    // (Enabled or not: an arm that an earlier run disabled on its way out connects disabled.)
    const QRegularExpression connected(QStringLiteral("\\w+, \\w+, 1 bridge client\\(s\\)"));
    bool linked = false;
    for (int attempt = 0; attempt < 3 && !linked; ++attempt) {
      ordered_json shown;
      if (!testing_support::waitUntil(
              [&] {
                shown = ui();
                return !controlWithId(shown, host).is_null() || !controlWithId(shown, skip).is_null();
              },
              60s)) {
        return false;
      }
      if (!controlWithId(shown, skip).is_null()) {
        click(controlWithId(shown, skip));
        if (!testing_support::waitUntil([&] { return control(skip).is_null(); }, 20s)) return false;
        continue;
      }
      click(controlWithId(shown, host));
      linked = testing_support::waitUntil(
          [&] { return ask(sim, QStringLiteral("status"), statusLine).value_or(QString()).contains(connected); }, 30s);
    }
    // The connect step has handed the arm over: the shell shows its status bar with the disconnect.
    return linked && testing_support::waitUntil([&] { return !control("key:shell.disconnect").is_null(); }, 60s);
  }
  // Connects the listed arm `serial` of a second controller whose arm has the arm id of one already
  // connected (the list shows its side taken): its device configuration puts it on the right side
  // first. False when a step failed.
  bool connectListedArmOnTheRight(testing_support::E2eProcess& sim, const QString& serial) {
    const std::string configure = "key:discovery.config." + serial.toStdString();
    const std::string slot = "key:settings.slot";
    if (!clickUntil("key:shell.navigation.connection", [&] { return enabled(configure); }, 60s) ||
        !clickUntil(configure, [&] { return enabled(slot); })) {
      return false;
    }
    const auto rightChosen = [&] { return control(slot).dump().find("右臂") != std::string::npos; };
    for (int attempt = 0; attempt < 3 && !rightChosen(); ++attempt) {
      if (!clickWhenEnabled(slot)) return false;
      type(QString(), {QStringLiteral("Down"), QStringLiteral("Return")});
      testing_support::waitUntil(rightChosen, 5s);
    }
    return rightChosen() && clickUntil("key:settings.save", [&] { return control(slot).is_null(); }) &&
           connectListedArm(sim, serial);
  }

 private:
  // A control laid out outside its scrolled view: one turn of the mouse wheel towards it.
  void scrollTowards(const ordered_json& control) {
    const ordered_json& place = control["layout_bounds"];
    const ordered_json frame = ui().value("window", ordered_json::object());
    if (!place.is_object() || !frame.is_object()) return;
    scroll(place.value("y", 0.0) > frame.value("height", 0.0) / 2);
  }

  // The program's window on the X server.
  const QString& window() {
    if (window_.isEmpty()) {
      window_ = xdo({"search", "--sync", "--onlyvisible", "--pid", QString::number(process_.processId())})
                    .section(u'\n', 0, 0);
    }
    return window_;
  }

  static QString currentTestName() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test != nullptr ? QString::fromLatin1(test->test_suite_name()) + u'.' + QString::fromLatin1(test->name())
                           : QStringLiteral("program");
  }

  QString xdo(const QStringList& arguments) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), server_->display());
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.start(QStandardPaths::findExecutable(QStringLiteral("xdotool")), arguments);
    tool.waitForFinished(20000);
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
  }

  QTemporaryDir home_;
  // Where the program runs, and what it leaves when it crashes.
  testing_support::ProgramCrashTrace crash_{currentTestName()};
  bool killed_ = false;  // the end of the handle killed it
  std::unique_ptr<testing_support::VirtualXServer> server_;
  QString diagnostics_;
  QProcess process_;
  QString window_;
  std::string everything_;
  qint64 journalRead_ = 0;
  QStringList notices_;
};

// On the pose page (shown): three turns of a circle typed into the path editor, around the
// simulated arm's own place and with its tool's orientation (its start pose: 0.35, 0, 0.388 m;
// roll 0, pitch 1.6016, yaw 0 rad) so that every point is reachable, started at the slow preset;
// true once the run goes on (the bar's play button reads "暂停").
inline bool startPoseCircle(E2eProgram& program) {
  // (The switch turns the editor on and off: one click.)
  if (!program.clickWhenEnabled("key:path.enabled")) return false;
  // The editor opens below the fold of the page's right column: the wheel over a control of that
  // column still in view brings `id` up.
  const auto bringUp = [&](const std::string& id) {
    return testing_support::waitUntil(
        [&] {
          ordered_json shown = program.control(id);
          if (shown.is_null() || (shown.value("visible", false) && shown["bounds"].is_object())) return !shown.is_null();
          for (const char* anchor : {"key:path.enabled", "key:path.circle.radius", "key:path.orientation.roll"}) {
            ordered_json over = program.control(anchor);
            if (!over["bounds"].is_object() || !shown["layout_bounds"].is_object()) continue;
            program.scroll(shown["layout_bounds"]["y"].get<double>() > over["bounds"]["y"].get<double>(), anchor);
            break;
          }
          return false;
        },
        30s);
  };
  const auto typeInto = [&](const std::string& id, const QString& text) {
    // (On a busy machine the column may still move under the click, and the X server may drop a
    // typed key: the field is clicked until it has the focus and typed again until it holds the
    // text.)
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!bringUp(id) || !program.clickWhenEnabled(id)) return false;
      const auto focused = [&] {
        const ordered_json control = program.control(id);
        return control.is_object() && control.value("has_focus", false);
      };
      if (!testing_support::waitUntil(focused, 10s)) continue;
      program.type(QString(), {"ctrl+a"});
      program.type(text);
      if (testing_support::waitUntil([&] { return program.field(id, "value") == text.toStdString(); }, 10s)) return true;
    }
    return false;
  };
  const std::string start = "key:path.start";
  return typeInto("key:path.circle.center-z", QStringLiteral("0.388")) &&
         typeInto("key:path.circle.end-angle", QStringLiteral("18.85")) &&
         typeInto("key:path.orientation.pitch", QStringLiteral("1.6016")) && bringUp("key:path.speed.safe") &&
         program.clickWhenEnabled("key:path.speed.safe") && bringUp(start) && program.clickWhenEnabled(start) &&
         testing_support::waitUntil([&] { return program.field("key:trajectory.play_pause", "label") == "暂停"; }, 30s);
}

}  // namespace e2e_program

// Skips the test (with the reason) unless it runs inside scripts/e2e_env.sh and the machine has
// what E2eProgram needs (Xvfb, xdotool); `name` is the private network, as E2E_NETWORK_OR_SKIP.
#define E2E_PROGRAM_OR_SKIP(name)                                                            \
  E2E_NETWORK_OR_SKIP(name);                                                                 \
  if (const QString name##_missing = e2e_program::E2eProgram::missingTools();                \
      !name##_missing.isEmpty())                                                             \
  GTEST_SKIP() << "needs " << name##_missing.toStdString()                                   \
               << " (scripts/setup.sh installs xvfb and xdotool)"
