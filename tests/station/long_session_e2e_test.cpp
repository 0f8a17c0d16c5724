// A long session of the program itself, end to end in the private test network, as an operator
// spends a shift with it: the program on a virtual X server of its own at the application's end,
// the simulated controller (one arm, its vision runtimes) at the controller's end, the
// application store's program on loopback at the application's end. The arm is connected; every
// tab is visited; the program gallery opens a template in the block page, whose program runs and
// is stopped; the page's open dialog is given hostile files (a link to /dev/zero among them), its
// save dialog is cancelled inside a folder, programs are uploaded (one to a store that never
// answers); the page's zero gravity is switched on and the page left by "直接退出" while that
// upload still waits; the function panel's other pages are opened and left. Then the program is
// ended, once by its window's close button and once by SIGTERM: the arm ends parked and disabled,
// and the program ends with code 0 and nothing from the sanitizers (the suite's sanitized build
// runs this very session under AddressSanitizer and UndefinedBehaviorSanitizer).

#include "core/models/block_program.h"
#include "platform/testing/test_support.h"
#include "support/e2e_network.h"
#include "tests/station/e2e_program.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace {

using e2e_program::ask;
using e2e_program::E2eProgram;
using testing_support::E2eProcess;
using testing_support::waitUntil;
using namespace std::chrono_literals;

// The application store's program on loopback, with an authority of its own.
class StoreProgram {
 public:
  explicit StoreProgram(const QString& folder) {
    QDir().mkpath(folder + QStringLiteral("/pki"));
    QDir().mkpath(folder + QStringLiteral("/uploads"));
    uploads_ = folder + QStringLiteral("/uploads");
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral(APP_STORE_PROGRAM),
                   {"--pki", folder + QStringLiteral("/pki"), "--folder", uploads_, "--path", "/store"});
    // It prints the authority to trust, then where it takes uploads.
    const QRegularExpression trust(QStringLiteral("trust the authority (\\S+)\n"));
    const QRegularExpression taking(QStringLiteral("taking uploads at (https://127\\.0\\.0\\.1:\\d+)/store/apps"));
    waitUntil([&] {
      output_ += QString::fromUtf8(process_.readAll());
      authority_ = trust.match(output_).captured(1);
      origin_ = taking.match(output_).captured(1);
      return !origin_.isEmpty() && !authority_.isEmpty();
    });
  }
  ~StoreProgram() {
    process_.kill();
    process_.waitForFinished(5000);
  }
  bool started() const { return !origin_.isEmpty() && QFile::exists(authority_); }
  QString output() { return output_ += QString::fromUtf8(process_.readAll()); }
  void send(const QString& line) { process_.write((line + QLatin1Char('\n')).toUtf8()); }
  // What a diagnostics run needs to upload there.
  QProcessEnvironment environment() const {
    QProcessEnvironment env;
    env.insert(QStringLiteral("KESTRIX_HIL_CA_CERT"), authority_);
    env.insert(QStringLiteral("KESTRIX_HIL_HTTPS_ORIGIN"), origin_);
    env.insert(QStringLiteral("KESTRIX_HIL_APP_STORE_URL"), origin_ + QStringLiteral("/store"));
    return env;
  }
  // The uploads kept so far.
  int uploads() const { return static_cast<int>(QDir(uploads_).entryList({QStringLiteral("upload-*.json")}).size()); }

 private:
  QProcess process_;
  QString output_;
  QString origin_;
  QString authority_;
  QString uploads_;
};

// What the sanitizers print when they find something.
bool holdsSanitizerReport(const std::string& output) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "SUMMARY: "}) {
    if (output.find(mark) != std::string::npos) return true;
  }
  return false;
}

// The session, ended by the window's close button (confirmed) or else by SIGTERM.
void runLongSession(const testing_support::E2eNetwork& network, bool byWindowClose) {

  // The files the operator opens and the folder the save dialog goes into.
  QTemporaryDir files;
  ASSERT_TRUE(files.isValid());
  const auto file = [&](const char* name) { return files.filePath(QString::fromLatin1(name)); };
  ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), file("zero.arm")));
  const auto write = [&](const char* name, const QByteArray& bytes) {
    QFile out(file(name));
    return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
  };
  ASSERT_TRUE(write("oversized.arm", QByteArray(10 * 1024 * 1024 + 1, ' ')));
  ASSERT_TRUE(write("nested.arm", QByteArray(200000, '[')));
  ASSERT_TRUE(write("not-utf8.arm", QByteArray("{\"name\": \"\xff\xfe\"}")));
  ASSERT_TRUE(write("huge-number.arm", QByteArray(R"({"id":"1","name":"x","blocks":[],"createdAt":1e999})")));
  // A program that runs for a few seconds: J1 out, a wait, back.
  const core::Program good(QStringLiteral("1700000000000"), QStringLiteral("巡检"), QStringLiteral("operator"),
                           std::nullopt,
                           {core::Block(QStringLiteral("1"), core::BlockType::backToInitial),
                            core::Block(QStringLiteral("2"), core::BlockType::moveJoint,
                                        platform::ordered_json{{"jointId", 1}, {"position", 0.3}}),
                            core::Block(QStringLiteral("3"), core::BlockType::wait, platform::ordered_json{{"seconds", 4.0}}),
                            core::Block(QStringLiteral("4"), core::BlockType::backToInitial)});
  ASSERT_TRUE(write("good.arm", QByteArray::fromStdString(good.serializeUtf8())));
  ASSERT_TRUE(QDir().mkpath(file("saved/inner")));

  StoreProgram store(files.filePath(QStringLiteral("store")));
  ASSERT_TRUE(store.started()) << store.output().toStdString();

  E2eProcess sim(QStringLiteral(ARM_SIM_PROGRAM),
                 {"-q", "--address", network.controllerIp, "--arms", "1", "--vision", "--camera-capabilities",
                  "rgb_preview,point_cloud_capture,hand_eye_calibration", "--controller-id", "rdk-00000000000000eb",
                  "--mdns", "--mdns-name", "arm-sim-long-session", "--exec", "calibration samples 0"});
  ASSERT_TRUE(sim.process()->waitForStarted());
  E2eProgram program(QStringLiteral(PALOMET_PROGRAM), QStringLiteral("1600x1000x24"), store.environment());
  ASSERT_TRUE(program.started()) << "Xvfb or the program did not start";
  ASSERT_TRUE(program.connectListedArm(sim, QStringLiteral("SIMARM0001")))
      << sim.output().toStdString() << program.report();

  const auto answer = [&](const QString& command, const char* pattern) {
    return ask(sim, command, QRegularExpression(QString::fromLatin1(pattern))).value_or(QString());
  };
  const auto operation = [&] { return answer(QStringLiteral("operation 1"), "operation [^\n]*").toStdString(); };
  const auto failure = [&] {
    return "\nscreen: " + program.screenshot(QStringLiteral("long-session-failure.png")).toStdString() + "\nsimulator: " + sim.output().toStdString() + "\nstore: " + store.output().toStdString() +
           "\nnotices: " + program.notices().join(u'|').toStdString() + program.report();
  };
  // A control in the snapshot, and one that shows.
  const auto present = [&](const char* id) { return !program.control(id).is_null(); };
  const auto visible = [&](const char* id) {
    const platform::ordered_json control = program.control(id);
    return !control.is_null() && control.value("visible", false);
  };
  // A notice that begins with `text`, shown after the first `after` notices.
  const auto noticed = [&](qsizetype after, const QString& text, std::chrono::milliseconds limit = 30s) {
    return waitUntil(
        [&] {
          const QStringList notices = program.notices();
          return std::any_of(notices.begin() + std::min(after, notices.size()), notices.end(),
                             [&](const QString& notice) { return notice.startsWith(text); });
        },
        limit);
  };
  // Opens the tab `name` until `control` is there.
  const auto tab = [&](const char* name, const char* control) {
    return program.clickUntil(std::string("key:shell.navigation.") + name, [&] { return present(control); });
  };

  // 1. Every tab of the shell.
  for (const auto& [name, control] : std::initializer_list<std::pair<const char*, const char*>>{
           {"joints", "key:joint.speed.safe"},
           {"teaching", "key:teaching.import"},
           {"pose", "key:pose.mode.absolute"},
           {"interaction", "key:interactive.mode.translate"},
           {"camera", "key:camera.refresh"},
           {"logs", "key:logs.export"},
       }) {
    ASSERT_TRUE(tab(name, control)) << name << failure();
  }

  // 2. The program gallery opens a template in the block page; it runs to its end.
  ASSERT_TRUE(tab("apps", "key:app.store")) << failure();
  ASSERT_TRUE(program.clickUntil("key:app.store", [&] { return visible("key:store.task.local_reset"); })) << failure();
  ASSERT_TRUE(program.clickUntil("key:store.task.local_reset", [&] { return visible("key:store.open.use"); }))
      << failure();
  ASSERT_TRUE(program.clickUntil("key:store.open.use", [&] { return visible("key:blocks.run"); })) << failure();
  qsizetype seen = program.notices().size();
  ASSERT_TRUE(program.clickWhenEnabled("key:blocks.run")) << failure();
  ASSERT_TRUE(noticed(seen, QStringLiteral("程序执行完成"))) << failure();

  // 3. Hostile files in the open dialog, each refused with the page's notice; then a good one.
  const auto open = [&](const char* name, const QString& notice) {
    const qsizetype before = program.notices().size();
    if (!program.clickWhenEnabled("key:blocks.open")) return false;
    // (On a busy machine the keys typed as the dialog comes up may reach none of its fields: while
    // the dialog stays and no answer came, the path is typed again over what the field holds.)
    for (int attempt = 0; attempt < 3; ++attempt) {
      // (A dialog that still showed when the answer was late may take the path as the next
      // attempt looks for it: then the answer comes without it.)
      if (!program.focusDialog(attempt == 0 ? 30s : 10s)) return attempt > 0 && noticed(before, notice, 60s);
      program.type(QString(), {QStringLiteral("ctrl+a")});
      program.type(file(name), {QStringLiteral("Return")});
      if (noticed(before, notice, 10s)) return waitUntil([&] { return !program.dialogShown(); }, 30s);
      // The dialog took the path: the load's answer may come later than that on a busy machine.
      if (!program.dialogShown()) return noticed(before, notice, 60s);
    }
    return false;
  };
  for (const char* hostile : {"zero.arm", "oversized.arm", "nested.arm", "not-utf8.arm", "huge-number.arm"}) {
    ASSERT_TRUE(open(hostile, QStringLiteral("加载失败: "))) << hostile << failure();
  }
  ASSERT_TRUE(open("good.arm", QStringLiteral("程序已加载: 巡检"))) << failure();

  // 4. The save dialog goes into a folder and is cancelled there (the first Escape may only close
  //    the name field's completion list, whose closing can leave the keyboard with no window: the
  //    dialog is given it again before each Escape): nothing is written.
  ASSERT_TRUE(program.clickWhenEnabled("key:blocks.save")) << failure();
  ASSERT_TRUE(program.focusDialog()) << failure();
  program.type(file("saved/inner"), {QStringLiteral("Return")});
  ASSERT_TRUE(waitUntil(
      [&] {
        if (!program.focusDialog(2s)) return !program.dialogShown();
        program.type(QString(), {QStringLiteral("Escape")});
        return waitUntil([&] { return !program.dialogShown(); }, 500ms);
      },
      30s))
      << failure();
  EXPECT_TRUE(QDir(file("saved/inner")).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));

  // 5. An upload the store takes; zero gravity; one the store never answers, and the page is left
  //    by "直接退出" while that one waits: leaving ends zero gravity and the arm holds.
  const auto upload = [&] {
    return program.clickWhenEnabled("key:blocks.upload") && program.clickWhenEnabled("key:blocks.upload.confirm");
  };
  seen = program.notices().size();
  ASSERT_TRUE(upload()) << failure();
  ASSERT_TRUE(noticed(seen, QStringLiteral("上传成功"))) << failure();
  EXPECT_EQ(store.uploads(), 1);
  // (A click while the upload's dialog still fades out lands on its barrier, not on the switch.)
  ASSERT_TRUE(waitUntil([&] { return !present("key:blocks.upload.confirm"); }, 30s)) << failure();
  ASSERT_TRUE(program.clickWhenEnabled("key:blocks.gravity")) << failure();
  ASSERT_TRUE(waitUntil([&] { return operation() == "operation start_gravity_compensation RUNNING"; }, 30s))
      << operation() << failure();
  store.send(QStringLiteral("stall"));
  seen = program.notices().size();
  ASSERT_TRUE(upload()) << failure();
  ASSERT_TRUE(noticed(seen, QStringLiteral("正在上传..."))) << failure();
  ASSERT_TRUE(program.clickUntil("key:blocks.back", [&] { return visible("key:blocks.exit.direct"); })) << failure();
  ASSERT_TRUE(program.clickUntil("key:blocks.exit.direct", [&] { return !present("key:blocks.run"); })) << failure();
  EXPECT_TRUE(waitUntil([&] { return operation() == "operation none, last enable_hold SUCCEEDED"; }, 30s))
      << operation();

  // 6. The block page again, from its card: the good program runs and is stopped while it runs.
  //    The page is left by another tab (it goes without its exit dialog); a command the arm takes
  //    there clears the cancelled motion's warning.
  ASSERT_TRUE(program.clickUntil("key:app.blocks", [&] { return visible("key:blocks.run"); })) << failure();
  ASSERT_TRUE(open("good.arm", QStringLiteral("程序已加载: 巡检"))) << failure();
  ASSERT_TRUE(program.clickWhenEnabled("key:blocks.run")) << failure();
  ASSERT_TRUE(program.clickWhenEnabled("key:blocks.stop")) << failure();
  ASSERT_TRUE(waitUntil([&] { return visible("key:blocks.run") && !visible("key:blocks.stop"); }, 60s)) << failure();
  ASSERT_TRUE(tab("joints", "key:joint.mode.normal")) << failure();
  ASSERT_TRUE(program.clickUntil("key:joint.mode.normal", [&] { return !program.text("key:fault.command-error"); }))
      << failure();
  ASSERT_TRUE(tab("apps", "key:app.vr")) << failure();

  // 7. The function panel's other pages, each opened and left.
  for (const auto& page : std::initializer_list<std::pair<const char*, const char*>>{
           {"key:app.vr", "key:vr.back"},
           {"key:app.capabilities", "key:capabilities.back"},
           {"key:app.grasp", "key:grasp.back"},
           {"key:app.assembly", "key:assembly.back"},
           {"key:app.print-pickup", "key:pickup.back"},
       }) {
    const char* card = page.first;
    const char* back = page.second;
    ASSERT_TRUE(program.clickUntil(card, [&] { return visible(back); })) << card << failure();
    ASSERT_TRUE(program.clickUntil(back, [&] { return !present(back); })) << card << failure();
  }
  // The hand-eye calibration: its runtime comes up, and its exit is confirmed.
  ASSERT_TRUE(program.clickUntil("key:app.hand-eye", [&] { return present("key:handeye.start"); })) << failure();
  ASSERT_TRUE(waitUntil([&] { return present("key:handeye.start") && program.control("key:handeye.start")["enabled"]; }, 60s))
      << failure();
  ASSERT_TRUE(program.clickUntil("key:handeye.exit", [&] { return visible("key:handeye.exit-dialog.confirm"); }))
      << failure();
  ASSERT_TRUE(program.clickUntil("key:handeye.exit-dialog.confirm", [&] { return !present("key:handeye.exit"); }))
      << failure();

  // 8. The end.
  if (byWindowClose) {
    ASSERT_TRUE(program.requestClose()) << failure();
    ASSERT_TRUE(program.clickWhenEnabled("key:shell.exit-confirm")) << failure();
  } else {
    program.process().terminate();
  }
  ASSERT_TRUE(program.process().waitForFinished(120000)) << "the program did not end" << failure();
  const std::string output = program.printedInAll() + program.logs();
  EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit) << output;
  EXPECT_EQ(program.process().exitCode(), 0) << output;
  EXPECT_FALSE(holdsSanitizerReport(program.printedInAll())) << program.printedInAll();

  // The arm is back at its initial pose, disabled, in no mode, and no client is left.
  const QString status = answer(QStringLiteral("status"), "arm 1 [^\n]*");
  EXPECT_TRUE(status.contains(QStringLiteral(", DISABLED, "))) << status.toStdString();
  EXPECT_TRUE(status.contains(QStringLiteral(" 0 bridge client(s)"))) << status.toStdString();
  const QRegularExpressionMatch pose = QRegularExpression(QStringLiteral("joints ([^;]*); initial ([^\n]*)"))
                                           .match(answer(QStringLiteral("pose 1"), "joints [^\n]*"));
  const QStringList joints = pose.captured(1).split(u' ');
  const QStringList initial = pose.captured(2).split(u' ');
  ASSERT_EQ(joints.size(), 6) << pose.captured(0).toStdString();
  ASSERT_EQ(initial.size(), 6) << pose.captured(0).toStdString();
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(joints[i].toDouble(), initial[i].toDouble(), 1e-6) << "joint " << i + 1;
}

TEST(LongSessionClosedE2eTest, EndedByTheWindowsCloseButtonTheArmIsParkedAndTheProgramEndsClean) {
  E2E_PROGRAM_OR_SKIP(network);
  runLongSession(network, true);
}

TEST(LongSessionTerminatedE2eTest, EndedBySigtermTheArmIsParkedAndTheProgramEndsClean) {
  E2E_PROGRAM_OR_SKIP(network);
  runLongSession(network, false);
}

}  // namespace
