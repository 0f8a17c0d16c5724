/*
 * Turns one line of text into calls on the arm simulator and its optional vision part, and returns
 * the reply as text. execute() splits the line into words and hands them to run(), which strips
 * trailing options, finds the command by its first word, checks and converts the arguments, then
 * makes the call. The helpers raise CommandError on bad input, and execute() turns that into an
 * "error: ..." reply. Nothing is kept here between lines: all lasting state lives in the simulator
 * objects reached through sim_.
 */
#include "tools/arm_sim/sim_command_channel.h"

#include "tools/arm_sim/arm_simulator.h"
#include "tools/arm_sim/sim_arm.h"
#include "tools/vision_sim/vision_simulator.h"

#include <QLocale>
#include <QRegularExpression>

#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>

namespace arm_sim {

namespace {

// Marks a mistake in the typed command, as opposed to any other exception. execute() catches just
// this type around run(), so a new input check has to raise it, normally through fail(), for its
// text to become a reply.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Being noreturn, it lets callers end a branch with it: onOff() needs no return after its last
// check, and code after a null or range check can rely on the value.
[[noreturn]] void fail(const QString& text) { throw CommandError(text.toStdString()); }

// Reads decimal, or hexadecimal after a lowercase "0x": "16" and "0x10" both give 16. A leading
// zero does not mean octal, so "010" is 10. Text left over after the digits, or a value beyond 64
// bits, fails.
std::int64_t integerOf(const QString& word) {
  bool ok = false;
  const qlonglong value = word.startsWith(QLatin1String("0x")) ? word.mid(2).toLongLong(&ok, 16) : word.toLongLong(&ok, 10);
  if (!ok) fail(QStringLiteral("not an integer: ") + word);
  return value;
}

double numberOf(const QString& word) {
  bool ok = false;
  const double value = word.toDouble(&ok);
  if (!ok || !std::isfinite(value)) fail(QStringLiteral("not a finite number: ") + word);
  return value;
}

QString anglesText(const std::vector<double>& angles) {
  QStringList words;
  // The shortest form that reads back as the same double, so 0.1 prints as "0.1" and angles from a
  // reply can be typed into a later command without loss.
  for (const double angle : angles) words.push_back(QString::number(angle, 'g', QLocale::FloatingPointShortest));
  return words.join(QLatin1Char(' '));
}

// Accepts exactly these two lowercase words; "1", "true" or "ON" raise an error that quotes the
// word.
bool onOff(const QString& word) {
  if (word == QLatin1String("on")) return true;
  if (word == QLatin1String("off")) return false;
  fail(QStringLiteral("expected on or off, got ") + word);
}

// Looks a word up in a table of allowed names and raises an error listing them all when it is
// absent. The list comes out in the map's sorted order, not the order in which the table was
// written.
template <typename T>
T choose(const std::map<QString, T>& table, const QString& word, const char* what) {
  const auto it = table.find(word);
  if (it == table.end()) {
    QStringList names;
    for (const auto& entry : table) names.push_back(entry.first);
    // The three texts go into a single arg() call, which fills the markers in one pass. With
    // chained calls, a typed word such as "%3" would itself be taken for a marker.
    fail(QStringLiteral("unknown %1 %2 (one of: %3)").arg(QLatin1String(what), word, names.join(QLatin1Char(' '))));
  }
  // Returned by value because callers pass tables built in the call itself, which are gone once
  // the full expression ends.
  return it->second;
}

PendingOnRestart restartReply(const QString& word) {
  return choose<PendingOnRestart>({{QStringLiteral("drop"), PendingOnRestart::Drop}, {QStringLiteral("refuse"), PendingOnRestart::Refuse}},
                                  word, "reply");
}

// Trailing "count=N" and "arm=N" words of a request fault.
struct RuleScope {
  // One use unless count=N says otherwise; -1 stands for every matching request.
  int count = 1;
  // Stays -1 when no arm= word was given. armOf() never returns a negative index, so the value
  // cannot be confused with a chosen arm.
  int arm = -1;
};

}  // namespace

// run() does not read this text, so a command or option added there needs its line added here by
// hand.
QString SimCommandChannel::help() {
  return QStringLiteral(
      "Commands (ARM is 1, 2, left or right; request faults end with optional count=N (-1: every) and arm=ARM):\n"
      "  status\n"
      "  pose ARM [Q1 .. Q6]             the joint angles and the initial pose (rad); with six angles, puts\n"
      "                                  the joints there at rest\n"
      "  operation ARM                   what runs on the arm: \"operation METHOD STATE\", or \"operation none\"\n"
      "                                  with \", last METHOD STATE\" when one ran before\n"
      "  eef ARM                         the end effector's position in the base frame (m)\n"
      "  fault ARM FLAGS [REASON]        driver fault bits (0: none); they stay latched until recover_fault\n"
      "  stale ARM on|off                joint feedback stops arriving\n"
      "  joint-valid ARM JOINT on|off    a joint's feedback marked invalid\n"
      "  incomplete ARM on|off           state frames lack the last joint\n"
      "  frame-fault ARM KIND [COUNT]    KIND: foreign-bridge-id wrong-serial repeated-seq lower-seq other-epoch foreign-runtime\n"
      "  hello ARM MODE                  MODE: normal wrong-protocol missing-connection-id not-json omit wrong-serial\n"
      "                                  runtime-id-not-text ttl-not-integer no-eef-name no-tf-limits-contract\n"
      "                                  (for the next bridge links)\n"
      "  diag ARM LAYER SEVERITY CODE [CAN_ID [ARG0 [ARG1 [SEQUENCE]]]]   sends a diagnostic_event\n"
      "  frame-diag ARM LAYER SEVERITY CODE [CAN_ID] | frame-diag ARM clear   the frames' diagnostics lists\n"
      "  stop-unconfirmed ARM on|off     the stop is never reported confirmed\n"
      "  recovery-unconfirmed ARM on|off recover_fault is accepted but the fault stays latched\n"
      "  disable-unconfirmed ARM on|off  disable leaves every joint and the end effector enabled\n"
      "  stuck-enabled ARM JOINT on|off  disable leaves this joint enabled\n"
      "  joint-enabled ARM JOINT on|off\n"
      "  guide ARM SPEED [loop] Q1,..,Q6 [Q1,..,Q6 ...] | guide ARM off\n"
      "                                  a hand moves the joints through the waypoints (rad) at SPEED rad/s\n"
      "                                  while gravity compensation runs\n"
      "  frames ARM on|off               state frames flow or stop\n"
      "  slow ARM FACTOR                 the joints move FACTOR times slower than their limits allow (1: at\n"
      "                                  full speed): a move outlasts the time its caller allows it\n"
      "  restart ARM [drop|refuse]       new runtime id and state epoch; delayed replies dropped or refused\n"
      "  close ARM|control               the controller closes those sockets\n"
      "  drop MATCH | delay MATCH MS | foreign-runtime MATCH | reject MATCH REASON | close-on MATCH |\n"
      "  restart-on MATCH drop|refuse | stop-frames-on MATCH   request faults; MATCH is a message type,\n"
      "                                  a bridge method, session_open, resume or *\n"
      "  clear                           forgets every request fault\n"
      "  setup fail prepare|commit|* REASON [DETAILS]   the next single-arm setup request of that stage\n"
      "                                  answers status error\n"
      "  setup hash-changes              after the next model upload the profile hash moves on\n"
      "  setup commit-role ROLE          the next setup commit writes ROLE instead of the chosen side\n"
      "  arms-list PATCH                 every arms_list reply changed by the JSON merge patch PATCH (the rest\n"
      "                                  of the line; null removes a key); arms-list alone ends it\n"
      "  camera disabled ARM on|off      (--vision) the arm's configuration sets its camera disconnected\n"
      "  camera calibration on|off       the calibration runtime holds the camera\n"
      "  calibration ARM                 the calibration runtime for the arm: running or stopped, its session\n"
      "                                  open or closed, how many results were applied\n"
      "  calibration samples MS          a sample every MS while a session is open (0: only the next command's)\n"
      "  calibration sample accepted|rejected   a sample of the open session now\n"
      "  calibration metrics MS          preview metrics every MS while a session is open (0: none)\n"
      "  camera size WxH | camera rate HZ   frames drawn from now on\n"
      "  camera health ok|starting|404|no-ok|other-id   what the health endpoints answer\n"
      "  camera frames ok|404|stall|503 [REASON]|oversize BYTES   what the frame endpoints answer\n"
      "  camera delay MS                 every vision HTTP answer held back\n"
      "  camera served                   how many frame requests were answered with a picture\n"
      "  help");
}

// Maps the user's arm word to the simulator's zero-based index: "left" or "1" gives 0, "right" or
// "2" gives 1. The words stand for positions and are not compared with the role in ArmSpec.
int SimCommandChannel::armOf(const QString& word) const {
  int index = -1;
  if (word == QLatin1String("left") || word == QLatin1String("1")) index = 0;
  if (word == QLatin1String("right") || word == QLatin1String("2")) index = 1;
  // Covers both an unknown word, which leaves index at -1, and an arm that is not simulated: with
  // one arm, "right" gives 1, which is not below armCount() and fails.
  if (index < 0 || index >= sim_.armCount()) fail(QStringLiteral("no arm ") + word);
  return index;
}

// Entry point for one line. A blank line yields a null string, a failed command a text starting
// with "error: ", and anything else the text run() returns.
QString SimCommandChannel::execute(const QString& line) {
  const QStringList words = line.trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  if (words.isEmpty()) return QString();
  // Handled before run() because splitting would collapse whitespace inside JSON strings, and the
  // option loop there would take a last word containing "=" for an option.
  if (words.front() == QLatin1String("arms-list")) {
    // The patch is JSON: the rest of the line as it stands.
    const QString patch = line.trimmed().mid(words.front().size()).trimmed();
    // Catches std::exception, since what a bad patch raises comes from the simulator and its JSON
    // parsing and not from fail().
    try {
      sim_.patchArmsList(patch.toStdString());
    } catch (const std::exception& e) {
      return QStringLiteral("error: invalid JSON patch: ") + QString::fromStdString(e.what());
    }
    return QStringLiteral("ok");
  }
  try {
    return run(words);
  } catch (const CommandError& e) {
    return QStringLiteral("error: ") + QString::fromStdString(e.what());
  }
}

// Finds the command by comparing the first word with each branch in turn; a branch returns its own
// reply. What no branch claims falls through to the request faults at the end. Arguments are
// converted before the simulator call that uses them, so a malformed word raises its error without
// that call being made.
QString SimCommandChannel::run(const QStringList& allWords) {
  const QString command = allWords.front();
  // Request faults take trailing count=/arm= words.
  QStringList words = allWords;
  RuleScope scope;
  // Takes options off the end until the last word has no "=", always leaving the command word. It
  // runs for every command, so the last argument of any of them cannot contain "=". For "drop
  // resume count=3 arm=2" it reads arm, then count, and leaves "drop resume". A repeated option
  // ends with its leftmost value, because that one is read last.
  while (words.size() > 1 && words.back().contains(QLatin1Char('='))) {
    const QString option = words.takeLast();
    // Everything after the first "=", so a second "=" stays in the value and makes the conversion
    // fail.
    const QString value = option.section(QLatin1Char('='), 1);
    if (option.startsWith(QLatin1String("count="))) {
      scope.count = static_cast<int>(integerOf(value));
    } else if (option.startsWith(QLatin1String("arm="))) {
      scope.arm = armOf(value);
    } else {
      fail(QStringLiteral("unknown option ") + option);
    }
  }
  // The count includes the command word and is taken after options are removed: need(3) fits
  // "delay MATCH MS". It sets a minimum only; further words are ignored unless a branch checks for
  // them.
  auto need = [&](int count, const char* usage) {
    if (words.size() < count) fail(QStringLiteral("usage: ") + QLatin1String(usage));
  };
  const QString ok = QStringLiteral("ok");

  if (command == QLatin1String("help")) return help();
  if (command == QLatin1String("camera")) {
    vision_sim::VisionSimulator* vision = sim_.vision();
    if (vision == nullptr) fail(QStringLiteral("started without --vision"));
    // Tested before need(3), as it is the one camera command with just two words.
    if (words.size() == 2 && words[1] == QLatin1String("served")) {
      return QStringLiteral("camera served %1").arg(vision->framesServed());
    }
    need(3, "camera disabled|calibration|size|rate|health|frames|delay ...|served");
    const QString what = words[1];
    if (what == QLatin1String("disabled")) {
      need(4, "camera disabled ARM on|off");
      // The vision side knows the arm by serial number, so the index is translated here.
      vision->setCameraDisabled(sim_.arm(armOf(words[2])).serial(), onOff(words[3]));
    } else if (what == QLatin1String("calibration")) {
      vision->setCalibrationHoldsCamera(onOff(words[2]));
    } else if (what == QLatin1String("size")) {
      // Splits at a lowercase "x" and wants exactly two parts: "640x480" gives 640 and 480, while
      // "640X480" stays one part and is refused. Hexadecimal sizes cannot be used, since their
      // "0x" would split too.
      const QStringList wh = words[2].split(QLatin1Char('x'));
      if (wh.size() != 2) fail(QStringLiteral("usage: camera size WxH"));
      vision->setFrameSize(static_cast<int>(integerOf(wh[0])), static_cast<int>(integerOf(wh[1])));
    } else if (what == QLatin1String("rate")) {
      vision->setFrameRate(numberOf(words[2]));
    } else if (what == QLatin1String("health")) {
      vision->setHealthFault(choose<vision_sim::HealthFault>({{QStringLiteral("ok"), vision_sim::HealthFault::None},
                                                              {QStringLiteral("starting"), vision_sim::HealthFault::Starting},
                                                              {QStringLiteral("404"), vision_sim::HealthFault::NotFound},
                                                              {QStringLiteral("no-ok"), vision_sim::HealthFault::NoOk},
                                                              {QStringLiteral("other-id"), vision_sim::HealthFault::OtherIdentity}},
                                                             words[2], "health"));
    } else if (what == QLatin1String("frames")) {
      const vision_sim::FrameFault fault =
          choose<vision_sim::FrameFault>({{QStringLiteral("ok"), vision_sim::FrameFault::None},
                                          {QStringLiteral("404"), vision_sim::FrameFault::NotFound},
                                          {QStringLiteral("stall"), vision_sim::FrameFault::Stalled},
                                          {QStringLiteral("503"), vision_sim::FrameFault::Unavailable},
                                          {QStringLiteral("oversize"), vision_sim::FrameFault::Oversized}},
                                         words[2], "frames");
      // The fourth word serves two purposes: it is the reason text, and for oversize also the byte
      // count. "oversize 5000" thus passes the reason "5000" along with 5000 bytes; without a
      // fourth word the reason is the default and the count is 0.
      const std::string reason = words.size() > 3 ? words[3].toStdString() : std::string("preview_not_ready");
      const qint64 bytes = fault == vision_sim::FrameFault::Oversized && words.size() > 3 ? integerOf(words[3]) : 0;
      vision->setFrameFault(fault, reason, bytes);
    } else if (what == QLatin1String("delay")) {
      vision->setResponseDelay(std::chrono::milliseconds(integerOf(words[2])));
    } else {
      fail(QStringLiteral("unknown camera command ") + what);
    }
    return ok;
  }
  if (command == QLatin1String("status")) {
    QStringList lines;
    for (int i = 0; i < sim_.armCount(); ++i) {
      const SimArm& a = sim_.arm(i);
      // Each arg() call fills the lowest-numbered markers still left, so the calls must stay in
      // marker order. Flags print in decimal although "fault" also takes hexadecimal: 0x10 shows
      // as 16. The first number is the latched bits and the bracketed one those the driver asserts
      // now, so the two can differ until recover_fault.
      lines.push_back(QStringLiteral("arm %1 %2: runtime %3 %4, fault flags %5 (active %6), %7, %8, %9 bridge client(s)")
                          .arg(i + 1)
                          .arg(QString::fromStdString(a.serial()),
                               a.runtimeRunning() ? QStringLiteral("running") : QStringLiteral("stopped"),
                               QString::fromStdString(a.runtimeId()))
                          .arg(a.faultFlags())
                          .arg(a.activeFaultFlags())
                          .arg(QString::fromStdString(a.enabledState()), QString::fromStdString(a.stopState()))
                          .arg(sim_.bridgeConnectionCount(i)));
    }
    return lines.join(QLatin1Char('\n'));
  }
  if (command == QLatin1String("pose")) {
    need(2, "pose ARM [Q1 .. Q6]");
    SimArm& a = sim_.arm(armOf(words[1]));
    // With only the arm given, the command reads and changes nothing: it reports the current joint
    // angles and the initial pose advertised in the hello.
    if (words.size() == 2) {
      const auto q = a.jointPositions();
      return QStringLiteral("joints ") + anglesText(std::vector<double>(q.data(), q.data() + q.size())) +
             QStringLiteral("; initial ") + anglesText(a.initialPose());
    }
    // Command, arm and six angles make eight words. Unlike most commands, this one refuses extra
    // words as well as missing ones.
    if (words.size() != 8) fail(QStringLiteral("usage: pose ARM [Q1 .. Q6]"));
    arm_geometry::JointVector q;
    // All six angles are converted before the pose is set, so an error in the last one leaves the
    // joints where they were.
    for (int i = 0; i < 6; ++i) q[i] = numberOf(words[2 + i]);
    a.setJointPositions(q);
    return ok;
  }
  if (command == QLatin1String("operation")) {
    need(2, "operation ARM");
    const SimArm& arm = sim_.arm(armOf(words[1]));
    const auto text = [](const SimArm::Operation& op) {
      return QString::fromStdString(op.method) + QLatin1Char(' ') + QString::fromStdString(op.state);
    };
    // A running operation is reported first; otherwise the newest one gives the "last" part. Both
    // lookups concern the arm itself, so gripper or screwdriver operations do not appear.
    if (const SimArm::Operation* op = arm.armOperation()) return QStringLiteral("operation ") + text(*op);
    const SimArm::Operation* last = arm.lastArmOperation();
    return last == nullptr ? QStringLiteral("operation none") : QStringLiteral("operation none, last ") + text(*last);
  }
  if (command == QLatin1String("eef")) {
    need(2, "eef ARM");
    const Json pose = sim_.arm(armOf(words[1])).eefPoseJson();
    // anglesText() only formats numbers; here they are metres, not angles.
    return QStringLiteral("eef ") + anglesText({pose["x"].get<double>(), pose["y"].get<double>(), pose["z"].get<double>()});
  }
  if (command == QLatin1String("calibration")) {
    vision_sim::VisionSimulator* vision = sim_.vision();
    if (vision == nullptr) fail(QStringLiteral("started without --vision"));
    need(2, "calibration ARM|samples MS|sample accepted|rejected|metrics MS");
    vision_sim::CalibrationRuntimeSim& calibration = vision->calibration();
    // These keywords stand where the status form has its arm, so they must be tested before
    // armOf(), which would refuse them as unknown arms.
    if (words[1] == QLatin1String("samples") || words[1] == QLatin1String("metrics")) {
      need(3, "calibration samples|metrics MS");
      const std::chrono::milliseconds interval(integerOf(words[2]));
      // Zero is let through because it is the documented way to turn the periodic messages off.
      if (interval.count() < 0) fail(QStringLiteral("the interval must not be negative"));
      words[1] == QLatin1String("samples") ? calibration.setSampleInterval(interval) : calibration.setMetricsInterval(interval);
      return ok;
    }
    if (words[1] == QLatin1String("sample")) {
      need(3, "calibration sample accepted|rejected");
      const bool accepted = choose<bool>({{QStringLiteral("accepted"), true}, {QStringLiteral("rejected"), false}}, words[2], "sample");
      if (!calibration.injectSample(accepted)) fail(QStringLiteral("no calibration session is open"));
      return ok;
    }
    const std::string serial = sim_.arm(armOf(words[1])).serial();
    // The calibration runtime serves one serial at a time. While it runs for the other arm, this
    // arm reads as stopped with its session closed, yet its applied results are still counted
    // below.
    const bool running = calibration.running() && calibration.runningSerial() == serial;
    return QStringLiteral("calibration %1, session %2, %3 applied result(s)")
        .arg(running ? QStringLiteral("running") : QStringLiteral("stopped"),
             running && calibration.sessionOpen() ? QStringLiteral("open") : QStringLiteral("closed"))
        .arg(calibration.appliedResults(serial).size());
  }
  if (command == QLatin1String("fault")) {
    need(3, "fault ARM FLAGS [REASON]");
    const int arm = armOf(words[1]);
    // Without a REASON the default text is used. The reason is a single word: anything after it is
    // ignored.
    sim_.setFaultFlags(arm, integerOf(words[2]), words.size() > 3 ? words[3].toStdString() : "driver_reported_fault");
    return ok;
  }
  if (command == QLatin1String("stale")) {
    need(3, "stale ARM on|off");
    sim_.setFeedbackStale(armOf(words[1]), onOff(words[2]));
    return ok;
  }
  if (command == QLatin1String("joint-valid") || command == QLatin1String("stuck-enabled") ||
      command == QLatin1String("joint-enabled")) {
    need(4, "joint-valid|stuck-enabled|joint-enabled ARM JOINT on|off");
    const int arm = armOf(words[1]);
    const auto joint = integerOf(words[2]);
    // Checked while still 64 bits wide, before the casts below: 4294967297 would typically become
    // 1 when narrowed to int and pass as a real joint. Joint 0, which SimArm uses for the end
    // effector, is refused here.
    if (joint < 1 || joint > 6) fail(QStringLiteral("joint must be 1..6"));
    const bool on = onOff(words[3]);
    if (command == QLatin1String("joint-valid")) sim_.setJointValid(arm, static_cast<int>(joint), on);
    if (command == QLatin1String("stuck-enabled")) sim_.setJointStuckEnabled(arm, static_cast<int>(joint), on);
    if (command == QLatin1String("joint-enabled")) sim_.setJointEnabled(arm, static_cast<int>(joint), on);
    return ok;
  }
  if (command == QLatin1String("guide")) {
    need(3, "guide ARM SPEED [loop] Q1,..,Q6 [Q1,..,Q6 ...] | guide ARM off");
    const int arm = armOf(words[1]);
    // Must come before the four-word check and the speed conversion, since "off" is neither a
    // speed nor followed by waypoints. The empty path is what ends the guidance.
    if (words[2] == QLatin1String("off")) {
      sim_.guideByHand(arm, {});
      return ok;
    }
    need(4, "guide ARM SPEED [loop] Q1,..,Q6 [Q1,..,Q6 ...]");
    const double speed = numberOf(words[2]);
    if (!(speed > 0.0)) fail(QStringLiteral("the speed must be above 0"));
    int first = 3;
    const bool loop = words[3] == QLatin1String("loop");
    // The optional word moves the first waypoint from index 3 to index 4.
    if (loop) ++first;
    std::vector<std::vector<double>> path;
    for (int w = first; w < words.size(); ++w) {
      // A waypoint is one word such as "0,0.5,0,0,0,0". A space after a comma would split it into
      // two words, and the first would fail the count of six.
      const QStringList angles = words[w].split(QLatin1Char(','));
      if (angles.size() != 6) fail(QStringLiteral("a waypoint is six angles joined by commas: ") + words[w]);
      std::vector<double> q;
      for (const QString& angle : angles) q.push_back(numberOf(angle));
      path.push_back(std::move(q));
    }
    // Reached by "guide ARM SPEED loop" with no waypoints, which passes the four-word check. An
    // empty path has to be refused because it would mean "off" to guideByHand().
    if (path.empty()) fail(QStringLiteral("usage: guide ARM SPEED [loop] Q1,..,Q6 [Q1,..,Q6 ...]"));
    sim_.guideByHand(arm, std::move(path), speed, loop);
    return ok;
  }
  if (command == QLatin1String("incomplete")) {
    need(3, "incomplete ARM on|off");
    sim_.setStateIncomplete(armOf(words[1]), onOff(words[2]));
    return ok;
  }
  if (command == QLatin1String("frame-fault")) {
    need(3, "frame-fault ARM KIND [COUNT]");
    const std::map<QString, FrameFault> kinds{{QStringLiteral("foreign-bridge-id"), FrameFault::ForeignBridgeId},
                                              {QStringLiteral("wrong-serial"), FrameFault::WrongSerial},
                                              {QStringLiteral("repeated-seq"), FrameFault::RepeatedSeq},
                                              {QStringLiteral("lower-seq"), FrameFault::LowerSeq},
                                              {QStringLiteral("other-epoch"), FrameFault::OtherEpoch},
                                              {QStringLiteral("foreign-runtime"), FrameFault::ForeignRuntime}};
    const int arm = armOf(words[1]);
    // Affects one frame when COUNT is left out.
    sim_.injectFrameFault(arm, choose(kinds, words[2], "frame fault"), words.size() > 3 ? static_cast<int>(integerOf(words[3])) : 1);
    return ok;
  }
  if (command == QLatin1String("hello")) {
    need(3, "hello ARM MODE");
    const std::map<QString, HelloMode> modes{{QStringLiteral("normal"), HelloMode::Normal},
                                             {QStringLiteral("wrong-protocol"), HelloMode::WrongProtocol},
                                             {QStringLiteral("missing-connection-id"), HelloMode::MissingConnectionId},
                                             {QStringLiteral("not-json"), HelloMode::NotJson},
                                             {QStringLiteral("omit"), HelloMode::Omit},
                                             {QStringLiteral("wrong-serial"), HelloMode::WrongSerial},
                                             {QStringLiteral("runtime-id-not-text"), HelloMode::RuntimeIdNotText},
                                             {QStringLiteral("ttl-not-integer"), HelloMode::TtlNotInteger},
                                             {QStringLiteral("no-eef-name"), HelloMode::NoEefName},
                                             {QStringLiteral("no-tf-limits-contract"), HelloMode::NoTfLimitsContract}};
    const int arm = armOf(words[1]);
    sim_.setHelloMode(arm, choose(modes, words[2], "hello mode"));
    return ok;
  }
  if (command == QLatin1String("diag") || command == QLatin1String("frame-diag")) {
    const bool frames = command == QLatin1String("frame-diag");
    // The clear form has three words, so it is recognised before the check for five. It empties
    // both diagnostics lists.
    if (frames && words.size() == 3 && words[2] == QLatin1String("clear")) {
      sim_.setFrameDiagnostics(armOf(words[1]), {}, {});
      return ok;
    }
    need(5, frames ? "frame-diag ARM LAYER SEVERITY CODE [CAN_ID] | frame-diag ARM clear"
                   : "diag ARM LAYER SEVERITY CODE [CAN_ID [ARG0 [ARG1 [SEQUENCE]]]]");
    const int arm = armOf(words[1]);
    // Starts from the defaults of SimDiagnostic; arguments left out keep them, so canId stays
    // unset. Layer, severity and code go through as typed, with no check against the known names,
    // which allows sending ones a client has never seen.
    SimDiagnostic event;
    event.layer = words[2].toStdString();
    event.severity = words[3].toStdString();
    event.code = words[4].toStdString();
    if (words.size() > 5) event.canId = integerOf(words[5]);
    if (frames) {
      // The same diagnostic goes into both lists of the state frame. Words after CAN_ID are not
      // read in this form.
      sim_.setFrameDiagnostics(arm, {event}, {event});
      return ok;
    }
    // The optional arguments are positional: giving a SEQUENCE means giving CAN_ID, ARG0 and ARG1
    // too. Leaving it out, or typing 0, asks for the arm's next number.
    if (words.size() > 6) event.arg0 = integerOf(words[6]);
    if (words.size() > 7) event.arg1 = integerOf(words[7]);
    if (words.size() > 8) event.sequence = integerOf(words[8]);
    // The reply is built from the returned copy, not from event, whose time is still 0 and whose
    // sequence may be: it is the copy that carries the values actually sent.
    const SimDiagnostic sent = sim_.sendDiagnosticEvent(arm, event);
    return QStringLiteral("ok sequence %1 timestamp_us %2").arg(sent.sequence).arg(sent.timestampUs);
  }
  if (command == QLatin1String("stop-unconfirmed") || command == QLatin1String("disable-unconfirmed") ||
      command == QLatin1String("recovery-unconfirmed") || command == QLatin1String("frames")) {
    need(3, "stop-unconfirmed|disable-unconfirmed|recovery-unconfirmed|frames ARM on|off");
    const int arm = armOf(words[1]);
    const bool on = onOff(words[2]);
    if (command == QLatin1String("stop-unconfirmed")) sim_.setStopNeverConfirms(arm, on);
    if (command == QLatin1String("disable-unconfirmed")) sim_.setDisableNeverConfirms(arm, on);
    if (command == QLatin1String("recovery-unconfirmed")) sim_.setRecoveryNeverClears(arm, on);
    // The sense is inverted: "on" means frames flow, so it sets paused to false.
    if (command == QLatin1String("frames")) sim_.setFramesPaused(arm, !on);
    return ok;
  }
  if (command == QLatin1String("slow")) {
    need(3, "slow ARM FACTOR");
    const double factor = numberOf(words[2]);
    // SimArm::setMotionSlowdown() quietly treats factors below 1 as 1. Refusing them here tells
    // the user that 0.5 does not speed the arm up.
    if (!(factor >= 1.0)) fail(QStringLiteral("FACTOR must be 1 or more"));
    sim_.setMotionSlowdown(armOf(words[1]), factor);
    return ok;
  }
  if (command == QLatin1String("restart")) {
    need(2, "restart ARM [drop|refuse]");
    const int arm = armOf(words[1]);
    sim_.restartRuntime(arm, words.size() > 2 ? restartReply(words[2]) : PendingOnRestart::Drop);
    // Read after the restart, so the reply names the new runtime id.
    return QStringLiteral("ok runtime ") + QString::fromStdString(sim_.arm(arm).runtimeId());
  }
  if (command == QLatin1String("close")) {
    need(2, "close ARM|control");
    // Tested first, because armOf() would refuse "control" as an unknown arm.
    if (words[1] == QLatin1String("control")) {
      sim_.closeControlConnections();
    } else {
      sim_.closeBridgeConnections(armOf(words[1]));
    }
    return ok;
  }
  if (command == QLatin1String("clear")) {
    sim_.clearRequestFaults();
    return ok;
  }
  if (command == QLatin1String("setup")) {
    need(2, "setup fail|hash-changes|commit-role ...");
    if (words[1] == QLatin1String("fail")) {
      need(4, "setup fail prepare|commit|* REASON [DETAILS]");
      if (words[2] != QLatin1String("prepare") && words[2] != QLatin1String("commit") && words[2] != QLatin1String("*")) {
        fail(QStringLiteral("stage must be prepare, commit or *"));
      }
      // DETAILS is every word from the fifth on, joined by single spaces, so wider gaps in the
      // typed line are not kept. With no such words it is empty.
      sim_.failSetup(words[2].toStdString(), words[3].toStdString(), words.mid(4).join(QLatin1Char(' ')).toStdString());
    } else if (words[1] == QLatin1String("hash-changes")) {
      sim_.changeProfileHashOnUpload();
    } else if (words[1] == QLatin1String("commit-role")) {
      need(3, "setup commit-role ROLE");
      sim_.commitSetupWithRole(words[2].toStdString());
    } else {
      fail(QStringLiteral("unknown setup fault ") + words[1]);
    }
    return ok;
  }
  // Request faults.
  if (words.size() < 2) fail(QStringLiteral("unknown command ") + command + QStringLiteral(" (try help)"));
  // From here on the commands share the form "COMMAND MATCH ..." and use the count and arm options
  // gathered above. MATCH is not checked in this method against the known message types or
  // methods, so an "ok" does not mean that a request will ever match.
  const std::string match = words[1].toStdString();
  if (command == QLatin1String("drop")) {
    sim_.dropReplies(match, scope.count, scope.arm);
  } else if (command == QLatin1String("delay")) {
    need(3, "delay MATCH MS");
    sim_.delayReplies(match, std::chrono::milliseconds(integerOf(words[2])), scope.count, scope.arm);
  } else if (command == QLatin1String("foreign-runtime")) {
    sim_.replyWithForeignRuntime(match, scope.count, scope.arm);
  } else if (command == QLatin1String("reject")) {
    need(3, "reject MATCH REASON");
    sim_.rejectRequests(match, words[2].toStdString(), scope.count, scope.arm);
  } else if (command == QLatin1String("close-on")) {
    sim_.closeOnRequest(match, scope.count, scope.arm);
  } else if (command == QLatin1String("restart-on")) {
    need(3, "restart-on MATCH drop|refuse");
    sim_.restartOnRequest(match, restartReply(words[2]), scope.count, scope.arm);
  } else if (command == QLatin1String("stop-frames-on")) {
    sim_.stopFramesOnRequest(match, scope.count, scope.arm);
  } else {
    // Catches an unknown command typed with arguments; one typed alone is already refused by the
    // word count above.
    fail(QStringLiteral("unknown command ") + command + QStringLiteral(" (try help)"));
  }
  return ok;
}

}  // namespace arm_sim
