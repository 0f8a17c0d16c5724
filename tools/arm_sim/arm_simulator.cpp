/*
 * Plays a robot arm controller over WebSockets: a control port answers JSON requests about the
 * arms, and one bridge port per arm takes the arm's serial, greets the client and then carries
 * requests and state frames. A simulated clock drives the arms, moved in small steps by a timer
 * or, in stepped mode, by explicit calls. Incoming texts first bring the clock up to date, then
 * pass the fault rules, a handler and the reply faults. No locks guard this state, so it belongs
 * to the thread of its Qt object.
 */
#include "tools/arm_sim/arm_simulator.h"

#include "tools/arm_sim/sim_arm.h"
#include "tools/arm_sim/sim_mdns_advertising.h"
#include "tools/vision_sim/vision_simulator.h"

#include "platform/text/json_decode.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>

namespace arm_sim {

namespace {

constexpr std::int64_t kPhysicsStepNs = 5'000'000;
// In real time, a frame more than this many periods late is skipped rather than sent in a burst.
constexpr std::int64_t kMaxLatePeriods = 4;
// Keys are compared as exact text, and the position in the array is the axis number from 0 to 5.
const char* const kAxisKeys[] = {"0x01", "0x02", "0x03", "0x04", "0x05", "0x06"};
const char* const kTuningFields[] = {"joint_min", "joint_max", "pos_kp", "pos_ki", "pos_kd",
                                     "vel_kp",    "vel_ki",    "vel_kd", "ff_kp",  "ff_kd"};

// A missing key and a value that is no string both read as empty text, so handlers see an ordinary
// mismatch instead of an exception.
std::string textOf(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The type is tested first because get would throw on a value that is no number.
bool isFiniteNumber(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

QString toQ(const Json& j) { return QString::fromStdString(j.dump()); }

std::int64_t toNs(std::chrono::milliseconds ms) { return std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count(); }

enum class RuleKind { Delay, Drop, ForeignRuntime, Reject, Close, Restart, StopFrames, Rewrite, Follow, Precede };

// The public fault methods fill this struct by position, so the order of the first seven fields
// must not change.
struct FaultRule {
  RuleKind kind;
  // Either "*" or the exact name of a request: the message type, or for an "api_request" its
  // method.
  std::string match;
  int arm;        // -1: every arm and the control port
  // Counted down at each use. A rule at 0 stays in the list but no longer matches.
  int remaining;  // -1: unlimited
  std::chrono::milliseconds delay{0};
  std::string reason;
  PendingOnRestart restartReply = PendingOnRestart::Drop;
  std::function<void(Json&)> rewrite;
  Json follow;  // Follow: the frame sent after the reply
  std::vector<QString> precede;  // Precede: the texts sent before the reply
};

// One client of the control port (arm -1) or of an arm's bridge. A frame handled without a
// socket has a capture list instead.
struct Peer {
  // Becomes null by itself once Qt deletes the socket, so it is tested before each use.
  QPointer<QWebSocket> socket;
  std::vector<QString>* capture = nullptr;
  int arm = -1;
  // Until this is set, the next text from a bridge client is read as the arm's serial and not as
  // JSON, and the client gets no state frames.
  bool serialReceived = false;
  std::string connectionId;
  std::int64_t acceptedAtNs = 0;
  std::int64_t stalledSinceNs = -1;  // since when state frames have been skipped for it
  // Set when the serial time-out has asked for a close, so that later passes do not ask again
  // while the handshake is under way.
  bool closing = false;
  // Set once the connection has been aborted; from then on nothing is sent to the client or read
  // from it on a bridge.
  bool cutOff = false;
};
using PeerPtr = std::shared_ptr<Peer>;

// A text waiting for its time. The weak pointer lets the client go away meanwhile, in which case
// the text is dropped without notice.
struct PendingSend {
  std::int64_t dueNs;
  std::weak_ptr<Peer> peer;
  QString text;
  int arm = -1;
  std::optional<Json> request;  // bridge requests: what a restarted runtime refuses
};

// Per-arm delivery state, kept at the same index as the arm itself. The counters count deliveries,
// so one frame to two clients adds 2.
struct ArmChannel {
  bool framesPaused = false;
  HelloMode helloMode = HelloMode::Normal;
  std::deque<FrameFault> frameFaults;
  std::int64_t framesSent = 0;
  std::int64_t framesSkipped = 0;
};

// The axis must be 0 to 5, since it indexes the limits directly. The range is symmetric: axis 1
// gets -2.18 to 2.18.
Json baseTuningAxis(int axis) {
  static const double limits[] = {3.14, 2.18, 2.18, 3.14, 1.57, 1.57};
  const double lim = limits[axis];
  return Json{{"joint_min", -lim}, {"joint_max", lim}, {"pos_kp", 30.0}, {"pos_ki", 0.0},  {"pos_kd", 1.5},
              {"vel_kp", 0.8},     {"vel_ki", 0.02},   {"vel_kd", 0.0},  {"ff_kp", 20.0}, {"ff_kd", 0.5}};
}

}  // namespace

struct ArmSimulator::Impl {
  ArmSimulator* q = nullptr;
  SimOptions opt;
  QElapsedTimer realClock;
  // Nanoseconds since start. Only advanceTo moves it forward, so handlers within one step see the
  // same time.
  std::int64_t simNow = 0;
  std::int64_t nextFrameAt = 0;
  QTimer tick;
  bool running = false;

  QWebSocketServer* control = nullptr;
  std::vector<QWebSocketServer*> bridges;
  // The same ports on the second address, when one is set.
  QWebSocketServer* secondControl = nullptr;
  std::vector<QWebSocketServer*> secondBridges;
  // The arms, their channels and the bridge servers share one index, which is also the number
  // public calls take.
  std::vector<std::unique_ptr<SimArm>> arms;
  std::vector<ArmChannel> channels;
  std::vector<PeerPtr> bridgePeers;
  std::vector<PeerPtr> controlPeers;
  // Searched from the front, so among matching rules of one kind the one added first is used up
  // first.
  std::vector<FaultRule> faults;
  std::vector<PendingSend> pending;

  // Controller-wide state.
  bool provisioned = true;
  bool maintenanceActive = false;
  QPointer<QWebSocket> maintenanceSocket;  // the control connection that began it (none: a handled frame)
  std::vector<std::string> controlTypes;
  ArmSimulator::RequestObserver requestObserver;
  // Stays set once a package has been accepted, so later setups no longer ask for an upload.
  bool modelUploaded = false;
  // Setup faults.
  bool hashChangesOnUpload = false;
  // Used up by the next commit that reaches the point of writing the arm's role.
  std::optional<std::string> commitRole;
  struct SetupFailure {
    std::string stage;
    std::string reason;
    std::string details;
  };
  std::optional<SetupFailure> setupFailure;
  std::string hashSalt;  // a profile changed behind the setup's back hashes differently
  std::map<std::string, std::string> displayNames;
  Json armsListPatch;  // merge patch applied to every "arms_list" reply (null: none)
  std::map<std::string, Json> tuningOverrides;  // serial -> overrides by axis key
  std::unique_ptr<vision_sim::VisionSimulator> vision;

  // ----- time -------------------------------------------------------------------------------

  std::int64_t framePeriodNs() const {
    // A rate of 30 Hz gives 33333333 ns. A rate of 0 switches frames off elsewhere, but this still
    // returns one second so that callers get a usable period.
    return opt.stateRateHz > 0 ? std::max<std::int64_t>(1, static_cast<std::int64_t>(std::llround(1e9 / opt.stateRateHz)))
                               : std::int64_t(1'000'000'000);
  }

  // The controller's clock when a frame leaves: simulated time in stepped mode, else the real
  // time (which may run a little ahead of the last simulated step).
  std::int64_t deviceNowNs() const {
    // Before start the real clock is invalid, and the simulated time serves instead.
    if (opt.steppedTime || !realClock.isValid()) return simNow;
    return std::max<std::int64_t>(simNow, realClock.nsecsElapsed());
  }

  void catchUp() {
    // Does nothing in stepped mode, where time moves through advance alone.
    if (!opt.steppedTime && realClock.isValid()) advanceTo(realClock.nsecsElapsed());
  }

  // Moves the arms in steps of at most 5 ms and stops at every frame time, so that frames leave
  // at their own rate (up to one per millisecond) with the arm's state of that moment.
  void advanceTo(std::int64_t t) {
    // With a 10 ms period and t 100 ms ahead, frames are left out until the lag is below 4 * 10 =
    // 40 ms. The arms still simulate the whole stretch, so motion loses nothing.
    const std::int64_t period = framePeriodNs();
    while (true) {
      // This comes before the end test, so a frame due exactly at t leaves in this call. With an 8
      // ms period the clock stops at 0, 5, 8, 13 and 16 ms, and frames leave at 0, 8 and 16.
      if (opt.stateRateHz > 0 && simNow >= nextFrameAt) {
        // Real time that fell far behind (a stalled process) skips frames instead of bursting.
        if (opt.steppedTime || t - simNow < kMaxLatePeriods * period) sendFrames();
        // Counting from the old due time rather than from now keeps the rate from drifting.
        nextFrameAt += period;
        if (nextFrameAt <= simNow) nextFrameAt = simNow + period;
      }
      if (simNow >= t) break;
      std::int64_t next = std::min(t, simNow + kPhysicsStepNs);
      if (opt.stateRateHz > 0) next = std::min(next, nextFrameAt);
      const std::int64_t dt = next - simNow;
      // The clock moves first, so the arms receive the end of the step together with its length.
      simNow = next;
      for (auto& arm : arms) arm->step(simNow, dt);
      // Flushing after each step lets a delayed reply leave between the frames around it, not
      // after the whole catch-up.
      flushPending();
    }
    // Needed when t was already reached and no step ran: a reply that is due now still leaves.
    flushPending();
    policeConnections();
  }

  void flushPending() {
    if (pending.empty()) return;
    // Due entries are moved out before any is sent, because sending can close a socket and run
    // handlers while the list is being walked. They leave in the order they were queued, even
    // where their due times differ within one step.
    std::vector<PendingSend> due;
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->dueNs <= simNow) {
        due.push_back(std::move(*it));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    for (const PendingSend& p : due) {
      if (const PeerPtr peer = p.peer.lock()) deliver(*peer, p.text, false);
    }
  }

  // Bridge clients that never sent their serial, and clients stalled for too long, are closed.
  void policeConnections() {
    // A copy, because closing a socket may run the handler that removes its peer from the list.
    const std::vector<PeerPtr> peers = bridgePeers;
    for (const PeerPtr& p : peers) {
      // Measured in simulated time from the moment of acceptance. In stepped mode a silent client
      // is therefore closed only once time has been advanced far enough.
      if (!p->serialReceived && !p->closing && p->socket && simNow - p->acceptedAtNs >= toNs(opt.serialTimeout)) {
        log(QStringLiteral("bridge client closed: no serial within %1 ms").arg(opt.serialTimeout.count()));
        p->closing = true;
        p->socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("serial time-out"));
      }
    }
  }

  // ----- sending ------------------------------------------------------------------------------

  void cutOff(Peer& p, const QString& why) {
    if (p.cutOff) return;
    // Set before the abort, because aborting can run the disconnect handler at once and re-enter
    // this code.
    p.cutOff = true;
    log(QStringLiteral("client disconnected: %1").arg(why));
    if (p.socket) p.socket->abort();
  }

  // Sends one frame to a client, within the bounds on what may wait unsent for it. Returns
  // whether the frame went out.
  bool deliver(Peer& p, const QString& text, bool stateFrame) {
    // A frame handled without a socket collects its answers here, free of the limits below.
    if (p.capture != nullptr) {
      p.capture->push_back(text);
      return true;
    }
    if (!p.socket || p.cutOff) return false;
    // Two limits apply. Above outputBacklogLimitBytes the client is cut off whatever the text;
    // above outputBacklogBytes only state frames are withheld, so replies still go out to a slow
    // client.
    const qint64 backlog = p.socket->bytesToWrite();
    if (backlog > opt.outputBacklogLimitBytes) {
      cutOff(p, QStringLiteral("more than %1 bytes unsent").arg(opt.outputBacklogLimitBytes));
      return false;
    }
    if (stateFrame) {
      if (backlog > opt.outputBacklogBytes) {
        // The stall is timed from the first withheld frame, and one frame that goes through resets
        // it. A client that is slow but keeps reading is thus never cut off for stalling.
        if (p.stalledSinceNs < 0) p.stalledSinceNs = simNow;
        if (simNow - p.stalledSinceNs >= toNs(opt.stalledClientTimeout)) cutOff(p, QStringLiteral("stopped reading"));
        return false;
      }
      p.stalledSinceNs = -1;
    }
    p.socket->sendTextMessage(text);
    p.socket->flush();  // into the kernel now, so that what stays unsent is what the client has not read
    return true;
  }

  // Returns shared pointers in a new list, so a caller can go on iterating even when a delivery
  // removes a client.
  std::vector<PeerPtr> armClients(int armIndex) const {
    std::vector<PeerPtr> out;
    for (const PeerPtr& p : bridgePeers) {
      if (p->arm == armIndex && p->serialReceived && !p->cutOff && (p->socket || p->capture != nullptr)) out.push_back(p);
    }
    return out;
  }

  // Each generated frame uses up one queued fault, oldest first.
  std::optional<FrameFault> takeFrameFault(int armIndex) {
    auto& queue = channels[static_cast<std::size_t>(armIndex)].frameFaults;
    if (queue.empty()) return std::nullopt;
    const FrameFault fault = queue.front();
    queue.pop_front();
    return fault;
  }

  // Changes a frame after it was built, so the arm's own counters and identity stay correct and
  // the next frame is normal again. The sequence faults stop at 0: with seq 4, LowerSeq gives
  // max(0, 4 - 10) = 0.
  void applyFrameFault(Json& inner, FrameFault fault, const SimArm& arm) const {
    const std::int64_t seq = arm.stateSeq();
    switch (fault) {
      case FrameFault::ForeignBridgeId:
        break;  // per client, below
      case FrameFault::WrongSerial:
        inner["serial_number"] = opt.serialPrefix + "9999";
        break;
      case FrameFault::RepeatedSeq:
        inner["state_seq"] = std::max<std::int64_t>(0, seq - 1);
        break;
      case FrameFault::LowerSeq:
        inner["state_seq"] = std::max<std::int64_t>(0, seq - 10);
        break;
      case FrameFault::OtherEpoch:
        inner["state_epoch"] = randomHex(8);
        break;
      case FrameFault::ForeignRuntime:
        inner["runtime_id"] = randomHex(16);
        break;
    }
  }

  void sendFrames() {
    // Stamped with the time of the state they carry: after a stall, the frames that catch up
    // leave in a burst but keep their own times, so that speeds read from them stay true.
    const std::int64_t published = simNow;
    for (std::size_t i = 0; i < arms.size(); ++i) {
      SimArm& arm = *arms[i];
      ArmChannel& channel = channels[i];
      // An arm that is paused, stopped or without clients builds no frame, so its queued frame
      // faults wait for the next one that does.
      if (channel.framesPaused || !arm.runtimeRunning()) continue;
      const std::vector<PeerPtr> clients = armClients(static_cast<int>(i));
      if (clients.empty()) continue;
      // The state is taken once per arm and shared by its clients, who therefore see the same
      // content; the loop fills in the connection id that differs between them.
      Json inner = arm.nextStateFrame(std::string(), published);
      const std::optional<FrameFault> fault = takeFrameFault(static_cast<int>(i));
      if (fault) applyFrameFault(inner, *fault, arm);
      for (const PeerPtr& c : clients) {
        const std::string connectionId = fault == FrameFault::ForeignBridgeId ? randomHex(16) : c->connectionId;
        inner["bridge_connection_id"] = connectionId;
        Json wrapper{{"type", "state_frame"}, {"bridge_connection_id", connectionId}};
        if (arm.session()) wrapper["bridge_session_id"] = arm.session()->id;
        // The frame travels as JSON text inside a JSON string, so a client has to decode twice.
        wrapper["frame"] = inner.dump();
        if (deliver(*c, toQ(wrapper), true)) {
          ++channel.framesSent;
        } else {
          ++channel.framesSkipped;
        }
      }
    }
  }

  // Sends past the reply faults and regardless of paused frames, since it carries events rather
  // than answers.
  void sendToArmClients(int armIndex, const Json& message) {
    const QString text = toQ(message);
    for (const PeerPtr& c : armClients(armIndex)) deliver(*c, text, false);
  }

  // The first unused rule of the kind that matches the request; using it counts it down.
  FaultRule* takeRule(RuleKind kind, const std::string& key, int armIndex) {
    for (auto& rule : faults) {
      if (rule.kind != kind || rule.remaining == 0) continue;
      if (rule.match != "*" && rule.match != key) continue;
      // The control port asks with -1, so a rule bound to arm 0 never strikes there, while a rule
      // for -1 strikes everywhere.
      if (rule.arm != -1 && rule.arm != armIndex) continue;
      // An unlimited rule holds -1 and is left alone; a rule added with 2 goes to 1, then 0, and
      // stops matching.
      if (rule.remaining > 0) --rule.remaining;
      // The pointer refers into the list, so it must not be used after a rule is added or the list
      // is cleared.
      return &rule;
    }
    return nullptr;
  }

  // Sends a reply through the reply faults that apply to it.
  void sendReply(const PeerPtr& peer, const std::string& key, int armIndex, Json replyJson, const Json* request = nullptr) {
    // The order of the kinds matters. Preceding texts go out even when the reply itself is then
    // dropped, and a dropped reply leaves the rules for rewriting, delay and following unused.
    if (const FaultRule* precede = takeRule(RuleKind::Precede, key, armIndex)) {
      for (const QString& text : precede->precede) deliver(*peer, text, false);
    }
    if (takeRule(RuleKind::Drop, key, armIndex) != nullptr) {
      log(QStringLiteral("dropped reply to %1").arg(QString::fromStdString(key)));
      return;
    }
    if (const FaultRule* rewrite = takeRule(RuleKind::Rewrite, key, armIndex)) rewrite->rewrite(replyJson);
    if (takeRule(RuleKind::ForeignRuntime, key, armIndex) != nullptr && replyJson.is_object()) {
      replyJson["runtime_id"] = randomHex(16);
    }
    // The text is fixed here, so a delayed reply describes the state at the time of the request
    // and not at the time of sending.
    const QString text = toQ(replyJson);
    if (const FaultRule* delay = takeRule(RuleKind::Delay, key, armIndex)) {
      PendingSend p{simNow + toNs(delay->delay), peer, text, armIndex, std::nullopt};
      // Keeping the request marks the reply as owed by the arm's runtime, so a restart can
      // withdraw or refuse it.
      if (request != nullptr) p.request = *request;
      pending.push_back(std::move(p));
      return;
    }
    // Reached only without a delay, so a following frame is neither sent nor used up for a reply
    // that was delayed.
    deliver(*peer, text, false);
    if (const FaultRule* follow = takeRule(RuleKind::Follow, key, armIndex)) deliver(*peer, toQ(follow->follow), false);
  }

  void log(const QString& line) { emit q->logLine(line); }

  // ----- runtime restarts ---------------------------------------------------------------------

  void restartRuntimeNow(int armIndex, PendingOnRestart pendingReplies) {
    // An arm index outside the list makes at() throw before anything has changed.
    SimArm& a = *arms.at(static_cast<std::size_t>(armIndex));
    if (!a.runtimeRunning()) {
      a.startRuntime(simNow);
    } else {
      a.restartRuntime(simNow);
    }
    // Replies the old runtime still owed: never sent, or refused by the new runtime.
    std::vector<PendingSend> owed;
    // Only replies that carry a request are taken back; delayed control replies have none and
    // still arrive. They leave the queue in both modes, and with Drop they simply vanish here.
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->arm == armIndex && it->request) {
        owed.push_back(std::move(*it));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    // Refusals go out at once, without waiting for the delay the replies had, and name the new
    // runtime because it has already started.
    if (pendingReplies == PendingOnRestart::Refuse) {
      for (const PendingSend& p : owed) {
        if (const PeerPtr peer = p.peer.lock()) deliver(*peer, toQ(rejectedApiReply(a, *p.request, "runtime_mismatch")), false);
      }
    }
    // Sent after the refusals, so the clients first learn the fate of their old requests and then
    // get the new time base.
    sendToArmClients(armIndex, Json{{"type", "time_anchor"}, {"kind", "time_anchor"}, {"time_anchor", a.timeAnchorJson()}});
    log(QStringLiteral("runtime of %1 restarted").arg(QString::fromStdString(a.serial())));
  }

  // ----- profile ------------------------------------------------------------------------------

  quint16 configuredBridgePort(int i) const {
    // A base port of 0 leaves the choice of both bridge ports to the system.
    if (opt.bridgeBasePort == 0) return 0;
    return i == 0 ? opt.bridgeBasePort : opt.secondBridgePort;
  }

  quint16 bridgePortOf(int i) const {
    const auto index = static_cast<std::size_t>(i);
    // Once a server exists its real port counts, which matters when the system chose it; before
    // that the configured number is reported.
    return index < bridges.size() ? bridges[index]->serverPort() : configuredBridgePort(i);
  }

  Json armProfileEntry(int i) const {
    const ArmSpec& s = arms[static_cast<std::size_t>(i)]->spec();
    return Json{{"arm_id", s.armId},       {"role", s.role},           {"sn", s.serial},    {"model", s.model},
                {"mount", s.mount},        {"runtime_index", i},       {"bridge_port", bridgePortOf(i)},
                {"sdk_slot", s.sdkSlot},   {"detected", true}};
  }

  Json profile() const {
    Json armList = Json::array();
    Json peripherals = Json::array();
    for (int i = 0; i < static_cast<int>(arms.size()); ++i) {
      armList.push_back(armProfileEntry(i));
      const std::string& armId = arms[static_cast<std::size_t>(i)]->spec().armId;
      peripherals.push_back(Json{{"peripheral_id", "camera_" + armId},
                                 {"kind", "camera"},
                                 {"provider", "arm_sim"},
                                 {"attached_to", armId},
                                 {"capabilities", opt.cameraCapabilities},
                                 {"available", true}});
    }
    return Json{{"schema_version", 1},          {"profile_id", "sim-" + opt.controllerId},
                {"product_kind", "halvorn"},    {"controller_id", opt.controllerId},
                {"arms", armList},              {"peripherals", peripherals}};
  }

  // Hashes the profile's JSON text, which includes the bridge ports as well as the arm's role,
  // model and mount. A change to any of these yields a new hash and makes an expected one stale.
  std::string profileHash() const {
    // Without a profile this word takes the place of the hash, so a setup request can state that
    // it expects none.
    if (!provisioned) return "absent";
    const QByteArray bytes = QByteArray::fromStdString(profile().dump() + hashSalt);
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
  }

  // The comparison is exact, including case. Callers must test for -1 before they use the result
  // as an index.
  int armBySerial(const std::string& sn) const {
    for (int i = 0; i < static_cast<int>(arms.size()); ++i) {
      if (arms[static_cast<std::size_t>(i)]->serial() == sn) return i;
    }
    return -1;
  }

  Json resourceJson(int i) const {
    const SimArm& a = *arms[static_cast<std::size_t>(i)];
    return Json{{"arm_id", a.spec().armId},
                {"sn", a.serial()},
                {"bridge_port", bridgePortOf(i)},
                {"running", a.runtimeRunning()},
                {"runtime_states", a.runtimeStates()}};
  }

  // ----- control port -------------------------------------------------------------------------

  Json handleControl(const Json& m, const Peer& peer) {
    // Types are tried in turn, and an unknown or missing one ends in an error reply, so each
    // control message gets an answer from here.
    const std::string type = textOf(m, "type");
    if (type == "ping") return Json{{"type", "pong"}, {"timestamp", m.value("timestamp", Json(nullptr))}};
    if (type == "list_arms") return armsList();
    if (type == "get_product_profile") {
      if (!provisioned) return Json{{"type", "product_profile"}, {"status", "unprovisioned"}};
      return Json{{"type", "product_profile"}, {"status", "ready"}, {"profile", profile()}};
    }
    if (type == "select_sn") return selectSn(m);
    if (type == "select_existing_runtime") return selectExisting(m);
    if (type == "get_end_effector_config") return endEffectorConfig(m, false);
    if (type == "configure_end_effector") return endEffectorConfig(m, true);
    if (type == "setup_single_arm") return advertisedChange(setupSingleArm(m));
    if (type == "set_display_name") return advertisedChange(setDisplayName(m));
    if (type == "save_initial_pose") return saveInitialPose(m);
    if (type == "get_motor_tuning") return getMotorTuning(m);
    if (type == "save_motor_tuning") return saveMotorTuning(m);
    if (type == "maintenance_begin") return maintenanceBegin(m, peer);
    if (type == "shutdown_control") return shutdownControl(m);
    // The vision simulator is offered what the types above did not claim, and an empty result
    // passes the message on. It therefore sees "maintenance_end" before the branch below does.
    if (vision) {
      if (std::optional<Json> reply = vision->handleControl(m)) return *reply;
    }
    // Acknowledged even when no maintenance is active, and from any control connection, not just
    // the one that began it.
    if (type == "maintenance_end") {
      if (maintenanceActive) log(QStringLiteral("maintenance ended"));
      maintenanceActive = false;
      maintenanceSocket = nullptr;
      return Json{{"type", "maintenance_end_ack"}};
    }
    return Json{{"type", "error"}, {"reason", "unknown_message_type"}, {"message_type", type}};
  }

  // A reply after which what the controller advertises may have changed.
  Json advertisedChange(Json reply) {
    // The argument was evaluated before this call, so listeners that read the state now see the
    // change. A refused request emits the signal too.
    emit q->advertisedStateChanged();
    return reply;
  }

  Json armsList() const {
    Json sns = Json::array();
    Json armEntries = Json::array();
    Json names = Json::object();
    for (int i = 0; i < static_cast<int>(arms.size()); ++i) {
      const SimArm& a = *arms[static_cast<std::size_t>(i)];
      sns.push_back(a.serial());
      armEntries.push_back(Json{{"sn", a.serial()}, {"arm_id", a.spec().armId}, {"running", a.runtimeRunning()}});
      // A name set by request wins over the one in the arm's spec.
      const auto it = displayNames.find(a.serial());
      names[a.serial()] = it != displayNames.end() ? it->second : a.spec().displayName;
    }
    Json reply{{"type", "arms_list"},
               {"controller_id", opt.controllerId},
               {"gui_protocol_version", 1},
               {"sdk_protocol_version", 3},
               {"sw_version", opt.swVersion},
               {"host_display_name", opt.hostDisplayName},
               {"capabilities",
                Json{{"single_arm_setup_v1", true}, {"single_arm_setup_required", false}, {"custom_mit_end_effector", true}}}};
    if (provisioned) {
      reply["product_summary"] =
          Json{{"provisioned", true}, {"product_kind", "halvorn"}, {"reason", "provisioned"}, {"profile", profile()}};
      reply["product_profile"] = profile();
    } else {
      reply["product_summary"] =
          Json{{"provisioned", false}, {"product_kind", "halvorn"}, {"reason", "profile_not_provisioned"}};
    }
    reply["available_sns"] = sns;
    reply["arms"] = armEntries;
    reply["display_names"] = names;
    // Applied last, so a patch can override or remove any field built above; {"sw_version": null}
    // takes that key out.
    if (!armsListPatch.is_null()) reply.merge_patch(armsListPatch);
    return reply;
  }

  Json selectSn(const Json& m) {
    const std::string sn = textOf(m, "sn");
    const int i = armBySerial(sn);
    auto error = [&](const char* reason, const std::string& details) {
      return Json{{"type", "select_error"}, {"reason", reason}, {"details", details}, {"sn", sn}};
    };
    // The checks run from the controller to the arm, and the first that fails names the reason;
    // the runtime is touched only after the last of them.
    if (!provisioned) return error("profile_not_provisioned", "the controller has no product profile");
    if (i < 0) return error("invalid_sn", "no arm with this serial");
    SimArm& a = *arms[static_cast<std::size_t>(i)];
    // The arm id is optional in this request, but when given it must match; the reply's details
    // then name the right one.
    if (m.contains("arm_id") && textOf(m, "arm_id") != a.spec().armId) return error("arm_id_mismatch", a.spec().armId);
    if (maintenanceActive) return error("maintenance_active", "maintenance is in progress");
    // Remembered before the start, because afterwards the runtime runs in both cases and the reply
    // could not tell them apart.
    const bool wasRunning = a.runtimeRunning();
    if (!wasRunning) {
      a.startRuntime(simNow);
    } else {
      a.applyPendingInitialPose();
    }
    log(QStringLiteral("selected %1 (bridge port %2)").arg(QString::fromStdString(sn)).arg(bridgePortOf(i)));
    return Json{{"type", "select_ack"},
                {"status", wasRunning ? "already_started" : "started"},
                {"controller_id", opt.controllerId},
                {"sn", sn},
                {"arm_id", a.spec().armId},
                {"bridge_port", bridgePortOf(i)},
                {"selection", "start_or_existing"},
                {"runtime_states", a.runtimeStates()}};
  }

  // Unlike the request above, this one never starts a runtime, and it insists on both the
  // controller id and the arm id.
  Json selectExisting(const Json& m) {
    const std::string sn = textOf(m, "sn");
    const int i = armBySerial(sn);
    auto error = [&](const char* reason) { return Json{{"type", "select_error"}, {"reason", reason}, {"sn", sn}}; };
    if (textOf(m, "controller_id") != opt.controllerId) return error("controller_identity_mismatch");
    // The index test must come first: for an unknown serial i is -1 and the second half is not
    // evaluated.
    if (i < 0 || textOf(m, "arm_id") != arms[static_cast<std::size_t>(i)]->spec().armId) return error("invalid_sn");
    const SimArm& a = *arms[static_cast<std::size_t>(i)];
    if (!a.runtimeRunning()) return error("runtime_not_running");
    return Json{{"type", "select_ack"},
                {"controller_id", opt.controllerId},
                {"sn", sn},
                {"arm_id", a.spec().armId},
                {"bridge_port", bridgePortOf(i)},
                {"selection", "existing_only"},
                {"status", "already_started"},
                {"runtime_states", a.runtimeStates()}};
  }

  // Returns the configuration to store, or nothing when it is to be refused. "none" is reduced to
  // its type, while the other kinds keep the fields that were sent.
  static std::optional<Json> normaliseEndEffector(const Json& ee) {
    if (!ee.is_object()) return std::nullopt;
    const std::string type = textOf(ee, "type");
    if (type == "none") return Json{{"type", "none"}};
    if (type == "gripper") {
      if (!ee.contains("model") || !ee["model"].is_string()) return std::nullopt;
      Json out = ee;
      // The model is stored under a second key as well, and the original key is kept.
      out["gripper_model"] = ee["model"];
      return out;
    }
    if (type == "screwdriver") {
      // Only the presence of the two speeds is tested here, not their type or value.
      if (!ee.contains("default_vel") || !ee.contains("max_vel")) return std::nullopt;
      return ee;
    }
    if (type == "custom") {
      const std::string model = textOf(ee, "model");
      const Json strength = ee.value("strength", Json());
      const Json lo = ee.value("stroke_min", Json());
      const Json hi = ee.value("stroke_max", Json());
      // Strength is a whole number 1..5, compared as the integer it is (never narrowed first).
      const bool strengthValid = strength.is_number_integer() && strength >= Json(1) && strength <= Json(5);
      // The stroke range must not be empty: 0 to 0 is refused, 0 to 0.1 passes.
      if ((model != "DM4310" && model != "DM4340") || !strengthValid || !isFiniteNumber(lo) || !isFiniteNumber(hi) ||
          lo.get<double>() >= hi.get<double>()) {
        return std::nullopt;
      }
      return ee;
    }
    return std::nullopt;
  }

  Json endEffectorConfig(const Json& m, bool configure) {
    const std::string sn = textOf(m, "sn");
    const int i = armBySerial(sn);
    Json reply{{"type", "end_effector_config"}, {"request_id", m.value("request_id", Json(nullptr))}};
    // Works on the shared reply, so a refusal keeps the type and the request id that the sender
    // matches it by.
    auto fail = [&](const char* reason) {
      reply["status"] = "error";
      reply["controller_id"] = opt.controllerId;
      reply["sn"] = sn;
      reply["reason"] = reason;
      return reply;
    };
    if (textOf(m, "controller_id") != opt.controllerId) return fail("controller_identity_mismatch");
    if (i < 0 || textOf(m, "arm_id") != arms[static_cast<std::size_t>(i)]->spec().armId) return fail("invalid_sn");
    SimArm& a = *arms[static_cast<std::size_t>(i)];
    if (configure) {
      // Reading works at any time, but changing is refused while the runtime runs, so it has to be
      // shut down first.
      if (a.runtimeRunning()) return fail("runtime_running");
      // A missing value reads as null, which is no object and so ends as an invalid end effector.
      const auto normalised = normaliseEndEffector(m.value("end_effector", Json()));
      if (!normalised) return fail("invalid_end_effector");
      a.setEndEffectorConfig(*normalised);
    }
    reply["status"] = "ready";
    reply["controller_id"] = opt.controllerId;
    reply["sn"] = sn;
    reply["arm_id"] = a.spec().armId;
    // Read back from the arm rather than echoed from the request, so the client sees what is
    // stored.
    reply["end_effector"] = a.endEffectorConfig();
    reply["runtime_states"] = a.runtimeStates();
    return reply;
  }

  Json setupSingleArm(const Json& m) {
    const std::string sn = textOf(m, "sn");
    Json reply{{"type", "single_arm_setup"},
               {"request_id", m.value("request_id", Json(nullptr))},
               {"controller_id", opt.controllerId},
               {"sn", sn}};
    auto fail = [&](const char* reason, const std::string& details = std::string()) {
      reply["status"] = "error";
      reply["reason"] = reason;
      if (!details.empty()) reply["details"] = details;
      return reply;
    };
    // Comes before the checks, so a prepared failure strikes even a request that is wrong in other
    // ways. It is used once; a stage that does not match leaves it waiting.
    if (setupFailure && (setupFailure->stage == "*" || setupFailure->stage == textOf(m, "stage"))) {
      // Copied first, because the reset below destroys the texts that the refusal needs.
      const SetupFailure failure = *setupFailure;
      setupFailure.reset();
      return fail(failure.reason.c_str(), failure.details);
    }
    if (textOf(m, "controller_id") != opt.controllerId) return fail("controller_identity_mismatch");
    // Setup is for a controller with exactly one arm, whose index can then only be 0.
    if (arms.size() != 1 || armBySerial(sn) != 0) return fail("replacement_arm_detection_mismatch");
    const std::string model = textOf(m, "model");
    const std::string mount = textOf(m, "mount");
    const std::string side = textOf(m, "side");
    if ((model != "v3" && model != "v4") || (mount != "upright" && mount != "side") || (side != "left" && side != "right")) {
      return fail("invalid_arm_configuration");
    }
    const std::string stage = textOf(m, "stage");
    const std::string current = profileHash();
    // Guards against overwriting a profile that changed since the client read it. Without the
    // field the check is skipped.
    if (m.contains("expected_profile_sha256") && textOf(m, "expected_profile_sha256") != current) {
      return fail("stale_product_profile");
    }
    // From here on refusals carry the current hash too, as they reuse this reply.
    reply["profile_sha256"] = current;
    if (stage == "prepare") {
      if (m.contains("upload")) {
        // A package that fails its check leaves modelUploaded as it was, so an earlier good upload
        // still counts.
        if (auto bad = checkModelPackage(m["upload"], sn)) return fail("urdf_verify_failed", *bad);
        modelUploaded = true;
        if (hashChangesOnUpload) {
          hashChangesOnUpload = false;
          // Stands for a profile that changed while the model travelled: the hash moves on.
          hashSalt += "changed";
          // Without a profile the hash would read "absent" whatever the salt, so a fixed
          // 64-character text shows the change instead.
          reply["profile_sha256"] = provisioned ? profileHash() : std::string(64, 'c');
        }
      }
      // Prepare without a package is a query: the answer says whether one still has to be sent.
      reply["status"] = opt.requireModelUpload && !modelUploaded ? "upload_required" : "ready";
      return reply;
    }
    if (stage != "commit") return fail("invalid_stage");
    // The profile may only name the arm once its model file is on the controller.
    if (opt.requireModelUpload && !modelUploaded) return fail("urdf_upload_required");
    ArmSpec spec = arms[0]->spec();
    spec.model = model;
    spec.mount = mount;
    // The requested side counts only for a side mount; an upright arm gets the role "left" even if
    // "right" was sent.
    spec.role = mount == "side" ? side : "left";
    if (commitRole) {
      spec.role = *commitRole;
      commitRole.reset();
    }
    // The spec must be stored before the hash and the profile are taken, so that the reply
    // describes the new state.
    arms[0]->setSpec(spec);
    provisioned = true;
    reply["status"] = "configured";
    reply["profile_sha256"] = profileHash();
    reply["profile"] = profile();
    return reply;
  }

  // The model package of a single-arm setup: metadata naming this arm and Base64 data whose size
  // and SHA-256 match the metadata.
  static std::optional<std::string> checkModelPackage(const Json& upload, const std::string& sn) {
    if (!upload.is_object() || !upload.contains("metadata") || !upload["metadata"].is_object()) return "missing metadata";
    const Json& meta = upload["metadata"];
    // Only the expected serial is trimmed and put in upper case, so for "ab0001" the metadata must
    // say "AB0001" exactly.
    const QString full = QString::fromStdString(sn).trimmed().toUpper();
    if (textOf(meta, "full_sn") != full.toStdString()) return "metadata names another arm";
    const std::string data = textOf(upload, "data_base64");
    // With this option a stray character makes decoding fail; by default Qt would skip it and
    // decode the rest.
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(data), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return "data is not Base64";
    const Json size = meta.value("size", Json());
    // The size is that of the decoded bytes: four Base64 characters without padding count as 3. A
    // number written as 3.0 is refused because it is no integer.
    if (!size.is_number_integer() || size.get<std::int64_t>() != decoded.decoded.size()) return "size mismatch";
    const std::string sha = QCryptographicHash::hash(decoded.decoded, QCryptographicHash::Sha256).toHex().toStdString();
    // toHex writes lower-case digits, so a digest in upper case does not match.
    if (textOf(meta, "sha256") != sha) return "sha256 mismatch";
    return std::nullopt;
  }

  Json setDisplayName(const Json& m) {
    const std::string sn = textOf(m, "sn");
    auto fail = [&](const char* reason) { return Json{{"type", "display_name_error"}, {"sn", sn}, {"reason", reason}}; };
    if (sn.empty()) return fail("missing_sn");
    const int i = armBySerial(sn);
    if (i < 0) return fail("invalid_sn");
    const Json nameValue = m.value("display_name", Json());
    if (!nameValue.is_string()) return fail("invalid_display_name");
    const QString name = QString::fromStdString(nameValue.get<std::string>()).trimmed();
    // The length counts UTF-16 units after trimming, so a character outside the basic plane takes
    // two of the 64. Control characters inside the name are refused, while those that count as
    // white space at its ends are already gone.
    if (name.size() > 64 || std::any_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; })) {
      return fail("invalid_display_name");
    }
    // A blank name removes the entry, and the arm list then shows the name from the arm's spec
    // again.
    if (name.isEmpty()) {
      displayNames.erase(sn);
    } else {
      displayNames[sn] = name.toStdString();
    }
    return Json{{"type", "display_name_ack"},
                {"sn", sn},
                {"display_name", name.toStdString()},
                {"status", name.isEmpty() ? "cleared" : "updated"}};
  }

  Json saveInitialPose(const Json& m) {
    const std::string sn = textOf(m, "sn");
    auto fail = [&](const char* reason) { return Json{{"type", "error"}, {"reason", reason}, {"sn", sn}}; };
    // The confirmation text is compared before anything else, so a request without it learns
    // nothing about the other fields.
    if (textOf(m, "confirm") != opt.initialPoseConfirm) return fail("confirmation_required");
    const int i = armBySerial(sn);
    if (i < 0) return fail("invalid_sn");
    const Json positions = m.value("positions", Json());
    if (!positions.is_array() || positions.size() != 6) return fail("invalid_positions");
    std::vector<double> q;
    // The angles are held twice: as a list for storing and replying, and as a joint vector for the
    // limit check.
    arm_geometry::JointVector v;
    for (std::size_t k = 0; k < 6; ++k) {
      if (!isFiniteNumber(positions[k])) return fail("invalid_positions");
      q.push_back(positions[k].get<double>());
      v[static_cast<int>(k)] = q.back();
    }
    // The six angles are checked together before anything is saved, so a refusal leaves the
    // earlier pose in place.
    if (!arm_geometry::withinLimits(arm_geometry::defaultArmGeometry(), v)) return fail("invalid_positions");
    arms[static_cast<std::size_t>(i)]->saveInitialPose(q);
    return Json{{"type", "initial_pose_saved"}, {"sn", sn}, {"positions", q}, {"requires_restart", true}};
  }

  Json tuningFor(const std::string& sn, bool effective) const {
    Json out = Json::object();
    const auto ov = tuningOverrides.find(sn);
    for (int k = 0; k < 6; ++k) {
      Json axis = baseTuningAxis(k);
      if (effective && ov != tuningOverrides.end() && ov->second.contains(kAxisKeys[k])) {
        // Overrides replace single fields: one that holds only "pos_kp" leaves the other nine at
        // their base values.
        for (const auto& [field, value] : ov->second[kAxisKeys[k]].items()) axis[field] = value;
      }
      out[kAxisKeys[k]] = axis;
    }
    return out;
  }

  // Returns the tuning both with and without the saved overrides, so a client can show what
  // differs. The model name is echoed and has no effect on the values.
  Json getMotorTuning(const Json& m) const {
    const std::string sn = textOf(m, "sn");
    if (armBySerial(sn) < 0) return Json{{"type", "error"}, {"reason", "invalid_sn"}, {"sn", sn}};
    return Json{{"type", "motor_tuning"},
                {"sn", sn},
                {"arm_model", m.value("arm_model", Json(nullptr))},
                {"tuning", tuningFor(sn, true)},
                {"base_tuning", tuningFor(sn, false)}};
  }

  Json saveMotorTuning(const Json& m) {
    const std::string sn = textOf(m, "sn");
    auto fail = [&](const char* reason) { return Json{{"type", "error"}, {"reason", reason}, {"sn", sn}}; };
    if (textOf(m, "confirm") != opt.motorTuningConfirm) return fail("confirmation_required");
    if (armBySerial(sn) < 0) return fail("invalid_sn");
    const Json tuning = m.value("tuning", Json());
    if (!tuning.is_object()) return fail("invalid_tuning");
    // Collected separately and stored only after the last field has passed, so a bad entry leaves
    // the previous tuning untouched.
    Json overrides = Json::object();
    for (const auto& [key, axis] : tuning.items()) {
      if (std::find(std::begin(kAxisKeys), std::end(kAxisKeys), key) == std::end(kAxisKeys) || !axis.is_object()) {
        return fail("invalid_tuning");
      }
      for (const auto& [field, value] : axis.items()) {
        if (std::find(std::begin(kTuningFields), std::end(kTuningFields), field) == std::end(kTuningFields) ||
            !isFiniteNumber(value)) {
          return fail("invalid_tuning");
        }
      }
      overrides[key] = axis;
    }
    // Replaces what was saved for this serial: after saving "0x01" and then only "0x02", the first
    // axis is back at its base values. An empty object clears them all.
    tuningOverrides[sn] = overrides;
    return Json{{"type", "motor_tuning_saved"}, {"sn", sn}, {"requires_restart", true}};
  }

  Json maintenanceBegin(const Json& m, const Peer& peer) {
    if (textOf(m, "controller_id") != opt.controllerId) {
      return Json{{"type", "maintenance_error"}, {"reason", "controller_identity_mismatch"}};
    }
    // One maintenance at a time, and a repeated begin from the same connection is refused as well.
    if (maintenanceActive) return Json{{"type", "maintenance_error"}, {"reason", "maintenance_active"}};
    maintenanceActive = true;
    // Ties the maintenance to its connection, so that losing the connection ends it. For a frame
    // handled without a socket this is null, and the maintenance lasts until it is ended by
    // request.
    maintenanceSocket = peer.socket;
    log(QStringLiteral("maintenance begun"));
    Json resources = Json::array();
    for (int i = 0; i < static_cast<int>(arms.size()); ++i) resources.push_back(resourceJson(i));
    return Json{{"type", "maintenance_ack"}, {"controller_id", opt.controllerId}, {"resources", resources}};
  }

  Json shutdownControl(const Json& m) {
    const std::string sn = textOf(m, "sn");
    auto fail = [&](const char* reason) { return Json{{"type", "shutdown_error"}, {"reason", reason}, {"sn", sn}}; };
    // Controller id and arm id are both optional here; only a value that is given and differs is
    // refused.
    if (m.contains("controller_id") && textOf(m, "controller_id") != opt.controllerId) {
      return fail("controller_identity_mismatch");
    }
    const int i = armBySerial(sn);
    if (i < 0) return fail("invalid_sn");
    SimArm& a = *arms[static_cast<std::size_t>(i)];
    if (m.contains("arm_id") && textOf(m, "arm_id") != a.spec().armId) return fail("arm_id_mismatch");
    // Only the literal true counts; a missing field, 1 or "true" reads as false.
    const bool maintenance = m.value("maintenance", Json(false)) == Json(true);
    if (maintenance && !maintenanceActive) return fail("maintenance_not_active");
    // The runtime stops before the clients are closed, so one that reconnects at once is turned
    // away by the accept code.
    a.stopRuntime(simNow);
    closeBridge(i);
    log(QStringLiteral("runtime of %1 stopped").arg(QString::fromStdString(sn)));
    Json reply{{"type", "shutdown_ack"}, {"status", "stopped"}, {"controller_id", opt.controllerId}, {"sn", sn}};
    reply["arm_id"] = a.spec().armId;
    reply["maintenance"] = maintenance;
    reply["runtime_states"] = a.runtimeStates();
    return reply;
  }

  // A refusal in the reply form the request's sender waits for: the typed error reply where the
  // message has one (with its "request_id" where replies are matched by it), else an "error" frame.
  Json controlRejection(const Json& m, const std::string& reason) const {
    // Builds the refusal without touching any state; the request it answers is never handled.
    const std::string type = textOf(m, "type");
    const std::string sn = textOf(m, "sn");
    if (type == "select_sn" || type == "select_existing_runtime") {
      return Json{{"type", "select_error"}, {"reason", reason}, {"sn", sn}};
    }
    if (type == "maintenance_begin") return Json{{"type", "maintenance_error"}, {"reason", reason}};
    if (type == "shutdown_control") return Json{{"type", "shutdown_error"}, {"reason", reason}, {"sn", sn}};
    if (type == "set_display_name") return Json{{"type", "display_name_error"}, {"sn", sn}, {"reason", reason}};
    if (type == "get_end_effector_config" || type == "configure_end_effector" || type == "setup_single_arm") {
      return Json{{"type", type == "setup_single_arm" ? "single_arm_setup" : "end_effector_config"},
                  {"request_id", m.value("request_id", Json(nullptr))},
                  {"controller_id", opt.controllerId},
                  {"sn", sn},
                  {"status", "error"},
                  {"reason", reason}};
    }
    return Json{{"type", "error"}, {"reason", reason}};
  }


  // ----- incoming frames ----------------------------------------------------------------------

  // A frame that is no JSON object (or nests too deep to be read safely) is answered with an
  // "invalid_json" error and otherwise ignored.
  std::optional<Json> readFrame(Peer& peer, const QString& text) {
    std::string details;
    std::optional<Json> m = platform::tryDecodeJson(text.toStdString(), opt.maxJsonDepth, &details);
    // Arrays and plain values are valid JSON but are refused here, since the handlers look up
    // keys.
    if (m && !m->is_object()) {
      m.reset();
      details = "not a JSON object";
    }
    if (!m) deliver(peer, toQ(Json{{"type", "error"}, {"reason", "invalid_json"}, {"details", details}}), false);
    return m;
  }

  void closePeer(Peer& peer) {
    // Asks for an orderly close, unlike the abort used for cut-off clients. A peer without a
    // socket is left as it is.
    if (peer.socket) peer.socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("closed"));
  }

  void onControlText(const PeerPtr& peer, const QString& text) {
    // Brings the arms up to the present first, so the request meets the state of its arrival time.
    catchUp();
    const std::optional<Json> parsed = readFrame(*peer, text);
    if (!parsed) return;
    const Json& m = *parsed;
    const std::string type = textOf(m, "type");
    // Pings are left out of the log and of the recorded types. A request that a fault then closes
    // or rejects has already been recorded here.
    if (type != "ping") {
      log(QStringLiteral("control <- %1").arg(QString::fromStdString(type)));
      controlTypes.push_back(type);
    }
    if (takeRule(RuleKind::Close, type, -1) != nullptr) {
      log(QStringLiteral("closing the control socket on %1").arg(QString::fromStdString(type)));
      closePeer(*peer);
      return;
    }
    // The request is not carried out, but its refusal still passes the reply faults and can be
    // delayed or dropped in turn.
    if (const FaultRule* reject = takeRule(RuleKind::Reject, type, -1)) {
      sendReply(peer, type, -1, controlRejection(m, reject->reason));
      return;
    }
    Json reply;
    // Reading a field with the wrong JSON type throws; the client then gets an error reply and the
    // connection stays open.
    try {
      reply = handleControl(m, *peer);
    } catch (const std::exception& e) {
      reply = Json{{"type", "error"}, {"reason", "invalid_request"}, {"details", e.what()}};
    }
    // No request is handed over, so restarting a runtime does not withdraw a delayed control
    // reply.
    sendReply(peer, type, -1, reply);
  }

  // ----- bridge ports -------------------------------------------------------------------------

  void sendHello(Peer& c) {
    SimArm& a = *arms[static_cast<std::size_t>(c.arm)];
    // A fresh and correct greeting is built each time, and the mode then damages exactly one
    // aspect of it.
    Json hello = a.sessionHello(c.connectionId, simNow);
    switch (channels[static_cast<std::size_t>(c.arm)].helloMode) {
      case HelloMode::Normal:
        break;
      case HelloMode::WrongProtocol:
        hello["protocol_version"] = 2;
        break;
      case HelloMode::MissingConnectionId:
        hello.erase("connection_id");
        break;
      // This mode and Omit leave without a proper greeting, yet the client already counts as
      // connected and goes on receiving state frames.
      case HelloMode::NotJson:
        deliver(c, QStringLiteral("session_hello protocol 3"), false);
        return;
      case HelloMode::Omit:
        return;
      case HelloMode::WrongSerial:
        hello["serial"] = opt.serialPrefix + "9999";
        break;
      case HelloMode::RuntimeIdNotText:
        hello["runtime_id"] = 12345;
        break;
      case HelloMode::TtlNotInteger:
        // The right number sent as text, so that only its type is wrong.
        hello["capabilities"]["discrete_target_ttl_ns"] = std::to_string(a.settings().discreteTargetTtlNs);
        break;
      case HelloMode::NoEefName:
        // The name appears in two places, and both have to go for it to be really absent.
        hello.erase("eef_name");
        hello["capabilities"].erase("eef_name");
        break;
      case HelloMode::NoTfLimitsContract:
        hello["capabilities"].erase("tf_limits_contract");
        break;
    }
    deliver(c, toQ(hello), false);
  }

  Json rejectedApiReply(const SimArm& a, const Json& request, const std::string& reason) const {
    const std::string type = textOf(request, "type");
    const std::string method = textOf(request, "method");
    // The kind follows the request, since the sender waits for a particular one: "stream_update"
    // gets a "stream_update_result", other API methods a "request_result", and "session_open" or
    // "resume" a "session_result".
    const char* kind = type == "api_request" ? (method == "stream_update" ? "stream_update_result" : "request_result")
                                             : "session_result";
    return Json{{"type", kind},
                {"kind", kind},
                {"protocol_version", 3},
                {"request_id", request.value("request_id", Json(nullptr))},
                {"runtime_id", a.runtimeId()},
                {"result", "rejected"},
                {"reason", reason},
                {"epoch", a.epochNumber()},
                {"seq", request.value("request_seq", Json(0))},
                {"time_anchor", a.timeAnchorJson()}};
  }

  void onBridgeText(const PeerPtr& peer, const QString& text) {
    // Taken before the catch-up, so the simulation's own work does not distort the arrival time
    // given to the observer.
    const auto received = std::chrono::steady_clock::now();
    catchUp();
    // The catch-up may have sent frames and cut this very client off, so this is tested after it.
    if (peer->cutOff) return;
    const int armIndex = peer->arm;
    SimArm& a = *arms[static_cast<std::size_t>(armIndex)];
    if (!peer->serialReceived) {
      // The first text is the bare serial, with surrounding white space allowed. Anything else is
      // answered with an error and closed, so there is no second try on the same connection.
      if (text.trimmed().toStdString() != a.serial()) {
        deliver(*peer, toQ(Json{{"type", "error"}, {"reason", "serial_mismatch"}}), false);
        if (peer->socket) peer->socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("serial mismatch"));
        return;
      }
      // Set before the greeting goes out. The connection id is made here as well, because both the
      // greeting and the later frames carry it.
      peer->serialReceived = true;
      peer->connectionId = randomHex(16);
      log(QStringLiteral("bridge %1 connected (%2)").arg(QString::fromStdString(a.serial()),
                                                         QString::fromStdString(peer->connectionId)));
      sendHello(*peer);
      return;
    }
    const std::optional<Json> parsed = readFrame(*peer, text);
    if (!parsed) return;
    const Json& m = *parsed;
    const std::string type = textOf(m, "type");
    // Answered before the observer and the fault rules, so keep-alive traffic neither shows up in
    // tests nor uses up a rule.
    if (type == "ping") {
      deliver(*peer, toQ(Json{{"type", "pong"}, {"timestamp", m.value("timestamp", Json(nullptr))}}), false);
      return;
    }
    if (requestObserver) {
      const RequestObserver observer = requestObserver;  // may end itself
      observer(armIndex, m, received);
    }
    const bool api = type == "api_request";
    if (!api && type != "session_open" && type != "resume") {
      deliver(*peer, toQ(Json{{"type", "error"}, {"reason", "unknown_message_type"}, {"message_type", type}}), false);
      return;
    }
    // Rules name an API request by its method and the two session messages by their type.
    const std::string key = api ? textOf(m, "method") : type;
    // Faults that strike when the request arrives, before it is handled.
    if (takeRule(RuleKind::Close, key, armIndex) != nullptr) {
      log(QStringLiteral("closing the bridge socket on %1").arg(QString::fromStdString(key)));
      closePeer(*peer);
      return;
    }
    if (const FaultRule* restart = takeRule(RuleKind::Restart, key, armIndex)) {
      // Copied before the restart, so nothing depends on the rule's place in the list while
      // clients are being notified.
      const PendingOnRestart reply = restart->restartReply;
      restartRuntimeNow(armIndex, reply);
      // With Refuse the code goes on, and the request that set off the restart is handled by the
      // new runtime.
      if (reply == PendingOnRestart::Drop) return;  // the old runtime took the request with it
    }
    // Pauses the frames and still handles the request. They stay paused until setFramesPaused
    // switches them on again.
    if (takeRule(RuleKind::StopFrames, key, armIndex) != nullptr) channels[static_cast<std::size_t>(armIndex)].framesPaused = true;
    if (const FaultRule* reject = takeRule(RuleKind::Reject, key, armIndex)) {
      sendReply(peer, key, armIndex, rejectedApiReply(a, m, reject->reason), &m);
      return;
    }
    Json reply;
    // A payload with the wrong shape throws inside the arm; the client gets a normal rejection
    // that carries its request id.
    try {
      if (type == "session_open") {
        reply = a.handleSessionOpen(m, simNow);
      } else if (type == "resume") {
        reply = a.handleResume(m, simNow);
      } else {
        reply = a.handleApiRequest(m, simNow);
      }
    } catch (const std::exception&) {
      reply = rejectedApiReply(a, m, "invalid_command_payload");
    }
    // The request goes along so that a restart during a delay can withdraw this reply or refuse
    // it.
    sendReply(peer, key, armIndex, reply, &m);
  }

  // A negative index closes the clients of every arm.
  void closeBridge(int armIndex) {
    const std::vector<PeerPtr> peers = bridgePeers;  // closing may edit the list at once
    for (const PeerPtr& p : peers) {
      if ((armIndex < 0 || p->arm == armIndex) && p->socket) {
        p->socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("closed"));
      }
    }
  }

  // Set for each accepted socket. Frame and message share one limit, so neither a single large
  // frame nor many small fragments can exceed it.
  void limitIncoming(QWebSocket* socket) const {
    socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(opt.maxIncomingMessageBytes));
    socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(opt.maxIncomingMessageBytes));
  }

  static void forget(std::vector<PeerPtr>& peers, QWebSocket* socket) {
    // Also sweeps out peers whose socket has already been deleted. Capturing peers have no socket
    // by design, so they are spared and are removed by the call that added them.
    peers.erase(std::remove_if(peers.begin(), peers.end(),
                               [socket](const PeerPtr& p) { return p->capture == nullptr && (p->socket == socket || !p->socket); }),
                peers.end());
  }

  void acceptBridge(QWebSocketServer* server, int armIndex) {
    // Needed so that the acceptance time below is current; with an old value the serial time-out
    // would run short.
    catchUp();
    while (server->hasPendingConnections()) {
      QWebSocket* socket = server->nextPendingConnection();
      // A pending socket belongs to its server. Moving it to the simulator lets it outlive the
      // server and lets the destructor find it.
      socket->setParent(q);
      limitIncoming(socket);
      // The client is told the reason and then closed without ever becoming a peer, so its
      // disconnect handler only has to delete the socket.
      if (!arms[static_cast<std::size_t>(armIndex)]->runtimeRunning()) {
        socket->sendTextMessage(toQ(Json{{"type", "error"}, {"reason", "runtime_not_running"}}));
        QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("runtime not running"));
        continue;
      }
      auto peer = std::make_shared<Peer>();
      peer->socket = socket;
      peer->arm = armIndex;
      peer->acceptedAtNs = simNow;
      bridgePeers.push_back(peer);
      // The handler holds the peer weakly: the list alone keeps it alive, and texts that arrive
      // after its removal are ignored.
      const std::weak_ptr<Peer> weak = peer;
      QObject::connect(socket, &QWebSocket::textMessageReceived, q, [this, weak](const QString& text) {
        if (const PeerPtr p = weak.lock()) onBridgeText(p, text);
      });
      QObject::connect(socket, &QWebSocket::disconnected, q, [this, socket] {
        forget(bridgePeers, socket);
        // Deleted later, because this runs inside a signal of the socket itself.
        socket->deleteLater();
      });
    }
  }

  void acceptControl(QWebSocketServer* server) {
    while (server->hasPendingConnections()) {
      QWebSocket* socket = server->nextPendingConnection();
      socket->setParent(q);
      limitIncoming(socket);
      // The arm stays at its default of -1, which marks a control client, and no serial is
      // expected from it.
      auto peer = std::make_shared<Peer>();
      peer->socket = socket;
      controlPeers.push_back(peer);
      const std::weak_ptr<Peer> weak = peer;
      QObject::connect(socket, &QWebSocket::textMessageReceived, q, [this, weak](const QString& text) {
        if (const PeerPtr p = weak.lock()) onControlText(p, text);
      });
      QObject::connect(socket, &QWebSocket::disconnected, q, [this, socket] {
        // A maintenance whose connection is gone has nobody left to end it.
        if (maintenanceActive && maintenanceSocket.data() == socket) {
          log(QStringLiteral("maintenance ended: its control connection closed"));
          maintenanceActive = false;
          maintenanceSocket = nullptr;
        }
        forget(controlPeers, socket);
        socket->deleteLater();
      });
    }
  }
};

ArmSimulator::ArmSimulator(SimOptions options, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()), options_(std::move(options)) {
  d->q = this;
  // Anything outside 1 to 2 is pulled in, so 0 gives one arm and 5 gives two.
  const int count = std::clamp(options_.armCount, 1, 2);
  options_.armCount = count;
  options_.stateRateHz = std::min(options_.stateRateHz, 1000.0);
  // The inner object works on its own copy, so the options have to be corrected before this line.
  d->opt = options_;
  d->provisioned = options_.provisioned;
  for (int i = 0; i < count; ++i) {
    ArmSpec spec;
    // The first arm gets the prefix followed by "0001", the second "0002".
    spec.serial = options_.serialPrefix + "000" + std::to_string(i + 1);
    spec.armId = i == 0 ? "left_arm" : "right_arm";
    spec.role = i == 0 ? "left" : "right";
    spec.sdkSlot = spec.role;
    spec.displayName = i == 0 ? "Sim Left" : "Sim Right";
    MotionSettings motion;
    if (options_.gripperVelocity) motion.gripperVelocity = *options_.gripperVelocity;
    // Only a scale above 1 has an effect, so the time contracts can be stretched but not
    // tightened. At 2.0 a span of 100 ms becomes 200 ms.
    if (options_.timeContractScale > 1.0) {
      const auto scaled = [&](std::int64_t ns) { return static_cast<std::int64_t>(ns * options_.timeContractScale); };
      motion.discreteTargetTtlNs = scaled(motion.discreteTargetTtlNs);
      motion.streamTargetTtlNs = scaled(motion.streamTargetTtlNs);
      motion.anchorValidNs = scaled(motion.anchorValidNs);
    }
    d->arms.push_back(std::make_unique<SimArm>(spec, i, motion, options_.startEnabled));
    d->channels.emplace_back();
    // The arm's own events go to the clients of that arm alone. The index is captured by value, as
    // the loop variable is gone when they arrive.
    d->arms.back()->setEventSink([this, i](const Json& message) { d->sendToArmClients(i, message); });
  }
  d->tick.setTimerType(Qt::PreciseTimer);
  // Fast rates need a fine tick; frames that fall due between ticks leave at the next one.
  d->tick.setInterval(d->framePeriodNs() < 10'000'000 ? 1 : 5);
  connect(&d->tick, &QTimer::timeout, this, [this] { d->catchUp(); });
}

ArmSimulator::~ArmSimulator() {
  stop();
  // Sockets still closing must not call back into the simulator while it is torn down.
  for (QWebSocket* socket : findChildren<QWebSocket*>()) {
    QObject::disconnect(socket, nullptr, this, nullptr);
    delete socket;
  }
}

namespace {
// Frames leave at once, as from a controller's server: without this, a reply that follows
// another frame waits for the client's delayed acknowledgement (tens of milliseconds). Accepted
// connections inherit the option from the listening socket.
void sendWithoutDelay(const QWebSocketServer& server) {
  const int on = 1;
  ::setsockopt(static_cast<int>(server.socketDescriptor()), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
}  // namespace

bool ArmSimulator::start(QString* error) {
  if (d->running) return true;
  // Stores the message and then undoes whatever was opened so far, so a failed start leaves no
  // port in use and can be tried again.
  auto fail = [&](const QString& text) {
    if (error != nullptr) *error = text;
    stop();
    return false;
  };
  d->control = new QWebSocketServer(QStringLiteral("arm_sim control"), QWebSocketServer::NonSecureMode, this);
  if (!d->control->listen(options_.address, options_.controlPort)) {
    return fail(QStringLiteral("control port %1: %2").arg(options_.controlPort).arg(d->control->errorString()));
  }
  sendWithoutDelay(*d->control);
  connect(d->control, &QWebSocketServer::newConnection, this, [this] { d->acceptControl(d->control); });
  std::vector<QWebSocketServer*> servers;
  for (int i = 0; i < static_cast<int>(d->arms.size()); ++i) {
    auto* server = new QWebSocketServer(QStringLiteral("arm_sim bridge"), QWebSocketServer::NonSecureMode, this);
    const quint16 port = d->configuredBridgePort(i);
    servers.push_back(server);
    if (!server->listen(options_.address, port)) {
      const QString text = QStringLiteral("bridge port %1: %2").arg(port).arg(server->errorString());
      // Handed over even on failure, since stop closes only the servers it finds in this list.
      d->bridges = servers;
      return fail(text);
    }
    sendWithoutDelay(*server);
    connect(server, &QWebSocketServer::newConnection, this, [this, server, i] { d->acceptBridge(server, i); });
  }
  d->bridges = servers;
  if (options_.secondAddress) {
    const QHostAddress second = *options_.secondAddress;
    d->secondControl = new QWebSocketServer(QStringLiteral("arm_sim control"), QWebSocketServer::NonSecureMode, this);
    // Uses the port the first server really got, not the configured one, because the system may
    // have chosen it; both addresses must offer the same number.
    if (!d->secondControl->listen(second, d->control->serverPort())) {
      return fail(QStringLiteral("control port %1 on %2: %3")
                      .arg(d->control->serverPort())
                      .arg(second.toString(), d->secondControl->errorString()));
    }
    sendWithoutDelay(*d->secondControl);
    connect(d->secondControl, &QWebSocketServer::newConnection, this, [this] { d->acceptControl(d->secondControl); });
    for (int i = 0; i < static_cast<int>(d->bridges.size()); ++i) {
      auto* server = new QWebSocketServer(QStringLiteral("arm_sim bridge"), QWebSocketServer::NonSecureMode, this);
      d->secondBridges.push_back(server);
      const quint16 port = d->bridges[static_cast<std::size_t>(i)]->serverPort();
      if (!server->listen(second, port)) {
        return fail(QStringLiteral("bridge port %1 on %2: %3").arg(port).arg(second.toString(), server->errorString()));
      }
      sendWithoutDelay(*server);
      connect(server, &QWebSocketServer::newConnection, this, [this, server, i] { d->acceptBridge(server, i); });
    }
  }
  if (options_.vision) {
    vision_sim::VisionOptions visionOptions;
    visionOptions.address = options_.address;
    visionOptions.previewPort = options_.previewPort;
    visionOptions.capturePort = options_.capturePort;
    visionOptions.calibrationPort = options_.calibrationPort;
    visionOptions.secondAddress = options_.secondAddress;
    auto vision = std::make_unique<vision_sim::VisionSimulator>(visionOptions);
    connect(vision.get(), &vision_sim::VisionSimulator::logLine, this, &ArmSimulator::logLine);
    QString visionError;
    // Kept in a local pointer until it runs, so after a failure it is destroyed and never answers
    // control messages.
    if (!vision->start(&visionError)) return fail(visionError);
    // The camera name must match the "peripheral_id" that the profile gives for the same arm.
    for (const auto& arm : d->arms) vision->addCamera(arm->serial(), "camera_" + arm->spec().armId);
    d->vision = std::move(vision);
  }
  d->running = true;
  // Time starts at zero only after all ports are open, so slow setup does not show up as simulated
  // time to catch up on.
  d->realClock.start();
  d->simNow = 0;
  d->nextFrameAt = 0;
  // In stepped mode the timer stays off, and nothing moves until advance is called.
  if (!options_.steppedTime) d->tick.start();
  return true;
}

void ArmSimulator::stop() {
  // The advertising holds a reference to this simulator, so it goes first, before the ports it
  // stands for close.
  mdns_.reset();
  d->tick.stop();
  // Works on copies, since an abort can run the disconnect handlers, which edit the original
  // lists.
  const std::vector<PeerPtr> peers = d->bridgePeers;
  for (const PeerPtr& p : peers) {
    if (p->socket) p->socket->abort();
  }
  d->bridgePeers.clear();
  const std::vector<PeerPtr> controlPeers = d->controlPeers;
  for (const PeerPtr& p : controlPeers) {
    if (p->socket) p->socket->abort();
  }
  d->controlPeers.clear();
  if (d->control != nullptr) {
    d->control->close();
    d->control->deleteLater();
    d->control = nullptr;
  }
  for (auto* server : d->bridges) {
    server->close();
    server->deleteLater();
  }
  d->bridges.clear();
  if (d->secondControl != nullptr) {
    d->secondControl->close();
    d->secondControl->deleteLater();
    d->secondControl = nullptr;
  }
  for (auto* server : d->secondBridges) {
    server->close();
    server->deleteLater();
  }
  d->secondBridges.clear();
  // Delayed replies are lost with their clients. Fault rules, tuning, display names and the arms
  // themselves are kept for another start.
  d->pending.clear();
  d->vision.reset();
  d->running = false;
}

bool ArmSimulator::startMdnsAdvertising(const SimMdnsOptions& options, QString* error) {
  // The old advertising ends before the new one is tried, so after a failure nothing is
  // advertised.
  mdns_.reset();
  auto advertising = std::make_unique<SimMdnsAdvertising>(*this, options);
  if (!advertising->start(error)) return false;
  mdns_ = std::move(advertising);
  return true;
}

// The same content as the answer to "list_arms", patch included, but untouched by the fault rules
// for replies.
QByteArray ArmSimulator::armsListReply() const { return QByteArray::fromStdString(d->armsList().dump()); }

quint16 ArmSimulator::controlPort() const { return d->control != nullptr ? d->control->serverPort() : 0; }

quint16 ArmSimulator::bridgePort(int arm) const {
  // Gives 0 for an unknown arm and while the simulator is stopped, because the server list is then
  // empty.
  return arm >= 0 && arm < static_cast<int>(d->bridges.size()) ? d->bridgePortOf(arm) : 0;
}

int ArmSimulator::armCount() const { return static_cast<int>(d->arms.size()); }

SimArm& ArmSimulator::arm(int index) { return *d->arms.at(static_cast<std::size_t>(index)); }

std::int64_t ArmSimulator::nowNs() const { return d->simNow; }

void ArmSimulator::advance(std::chrono::nanoseconds duration) {
  // In real time the duration is ignored: the arms only catch up with the clock.
  if (options_.steppedTime) {
    d->advanceTo(d->simNow + duration.count());
  } else {
    d->catchUp();
  }
}

void ArmSimulator::startRuntime(int arm) {
  d->catchUp();
  d->arms.at(static_cast<std::size_t>(arm))->startRuntime(d->simNow);
}

std::vector<QString> ArmSimulator::handleFrame(int arm, const QByteArray& bytes) {
  std::vector<QString> out;
  // What a socket refuses before anyone reads it: oversized frames and text that is not UTF-8.
  if (bytes.size() > d->opt.maxIncomingMessageBytes) return out;
  // Without state between calls, a sequence cut off at the end counts as an error too, instead of
  // waiting for more bytes.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder(bytes);
  if (decoder.hasError()) return out;
  auto peer = std::make_shared<Peer>();
  peer->capture = &out;
  // A valid arm index stands for a bridge client that has already given its serial; any other
  // number is treated as the control port.
  if (arm >= 0 && arm < armCount()) {
    peer->arm = arm;
    peer->serialReceived = true;
    peer->connectionId = randomHex(16);
    // Listed like a real client, so frames and events that the call sets off for this arm are
    // collected as well. In real time the catch-up can thus put state frames before the reply.
    d->bridgePeers.push_back(peer);
    d->onBridgeText(peer, text);
    d->bridgePeers.erase(std::remove(d->bridgePeers.begin(), d->bridgePeers.end(), peer), d->bridgePeers.end());
  } else {
    d->controlPeers.push_back(peer);
    d->onControlText(peer, text);
    d->controlPeers.erase(std::remove(d->controlPeers.begin(), d->controlPeers.end(), peer), d->controlPeers.end());
  }
  // The result list is about to leave this function, so nothing may write to it any more. A
  // delayed reply holds the peer only weakly and is lost when this call ends.
  peer->capture = nullptr;
  return out;
}

// Adds a rule behind the existing ones, as the other fault methods do. A count of -1 never runs
// out, and -1 for the arm covers both arms and the control port.
void ArmSimulator::delayReplies(const std::string& match, std::chrono::milliseconds delay, int count, int arm) {
  d->faults.push_back({RuleKind::Delay, match, arm, count, delay, {}});
}

void ArmSimulator::rewriteReplies(const std::string& match, std::function<void(nlohmann::ordered_json&)> rewrite,
                                  int count, int arm) {
  FaultRule rule{RuleKind::Rewrite, match, arm, count, {}, {}};
  rule.rewrite = std::move(rewrite);
  d->faults.push_back(std::move(rule));
}

void ArmSimulator::precedeReplies(const std::string& match, std::vector<QString> frames, int count, int arm) {
  FaultRule rule{RuleKind::Precede, match, arm, count, {}, {}};
  rule.precede = std::move(frames);
  d->faults.push_back(std::move(rule));
}

vision_sim::VisionSimulator* ArmSimulator::vision() const { return d->vision.get(); }

void ArmSimulator::followReplies(const std::string& match, nlohmann::ordered_json frame, int count, int arm) {
  FaultRule rule{RuleKind::Follow, match, arm, count, {}, {}};
  rule.follow = std::move(frame);
  d->faults.push_back(std::move(rule));
}

bool ArmSimulator::maintenanceActive() const { return d->maintenanceActive; }

std::vector<std::string> ArmSimulator::controlRequestTypes() const { return d->controlTypes; }

void ArmSimulator::clearControlRequestTypes() { d->controlTypes.clear(); }

void ArmSimulator::dropReplies(const std::string& match, int count, int arm) {
  d->faults.push_back({RuleKind::Drop, match, arm, count, {}, {}});
}

void ArmSimulator::replyWithForeignRuntime(const std::string& match, int count, int arm) {
  d->faults.push_back({RuleKind::ForeignRuntime, match, arm, count, {}, {}});
}

void ArmSimulator::rejectRequests(const std::string& match, const std::string& reason, int count, int arm) {
  d->faults.push_back({RuleKind::Reject, match, arm, count, {}, reason});
}

void ArmSimulator::closeOnRequest(const std::string& match, int count, int arm) {
  d->faults.push_back({RuleKind::Close, match, arm, count, {}, {}});
}

void ArmSimulator::restartOnRequest(const std::string& match, PendingOnRestart reply, int count, int arm) {
  // The last value lands in restartReply, the seventh field; the empty braces before it fill the
  // delay and the reason.
  d->faults.push_back({RuleKind::Restart, match, arm, count, {}, {}, reply});
}

void ArmSimulator::stopFramesOnRequest(const std::string& match, int count, int arm) {
  d->faults.push_back({RuleKind::StopFrames, match, arm, count, {}, {}});
}

// Removes the rules only. Replies already delayed still arrive, and frames that a rule has stopped
// stay paused.
void ArmSimulator::clearRequestFaults() { d->faults.clear(); }

void ArmSimulator::changeProfileHashOnUpload() { d->hashChangesOnUpload = true; }

void ArmSimulator::commitSetupWithRole(const std::string& role) { d->commitRole = role; }

void ArmSimulator::failSetup(const std::string& stage, const std::string& reason, const std::string& details) {
  // Replaces an earlier failure that has not struck yet. The stage "*" matches any stage.
  d->setupFailure = Impl::SetupFailure{stage, reason, details};
}

bool ArmSimulator::modelUploaded() const { return d->modelUploaded; }

void ArmSimulator::patchArmsList(const std::string& mergePatch) {
  // Malformed text throws before the assignment, so the earlier patch stays and no signal is sent.
  // Empty text removes the patch.
  d->armsListPatch = mergePatch.empty() ? Json() : Json::parse(mergePatch);
  emit advertisedStateChanged();
}

void ArmSimulator::restartRuntime(int arm, PendingOnRestart pending) {
  // Catching up first lets the old runtime live until now and sends replies that fell due before
  // the restart.
  d->catchUp();
  d->restartRuntimeNow(arm, pending);
}

void ArmSimulator::setFramesPaused(int arm, bool paused) { d->channels.at(static_cast<std::size_t>(arm)).framesPaused = paused; }

void ArmSimulator::setFaultFlags(int arm, std::int64_t flags, const std::string& reason) {
  // The arm is simulated up to the present without the change, which is then stamped with the
  // current time. The other setters that catch up do so for the same reason.
  d->catchUp();
  d->arms.at(static_cast<std::size_t>(arm))->setFaultFlags(flags, reason, d->simNow);
}

void ArmSimulator::setFeedbackStale(int arm, bool stale) {
  d->catchUp();
  d->arms.at(static_cast<std::size_t>(arm))->setFeedbackStale(stale, d->simNow);
}

void ArmSimulator::setJointValid(int arm, int joint, bool valid) {
  d->catchUp();
  d->arms.at(static_cast<std::size_t>(arm))->setJointValid(joint, valid);
}

void ArmSimulator::guideByHand(int arm, std::vector<std::vector<double>> path, double speed, bool loop) {
  SimArm& a = *d->arms.at(static_cast<std::size_t>(arm));
  // An empty path lets go of the arm, and the speed is not looked at in that case.
  if (path.empty()) {
    a.setHandGuidance(std::nullopt);
    return;
  }
  HandGuidance guidance;
  guidance.speed = speed;
  guidance.loop = loop;
  for (const std::vector<double>& point : path) {
    // Checked before anything reaches the arm, so a bad waypoint throws and leaves the current
    // guidance running.
    if (point.size() != static_cast<std::size_t>(arm_geometry::kJointCount)) {
      throw std::invalid_argument("a waypoint has six joint angles");
    }
    arm_geometry::JointVector q;
    for (int i = 0; i < arm_geometry::kJointCount; ++i) q[i] = point[static_cast<std::size_t>(i)];
    guidance.path.push_back(q);
  }
  // Written as a negation so that NaN is refused too: NaN > 0.0 is false.
  if (!(speed > 0.0) || !std::isfinite(speed)) throw std::invalid_argument("the hand's speed is above 0");
  a.setHandGuidance(std::move(guidance));
}

bool ArmSimulator::handGuiding(int arm) const { return d->arms.at(static_cast<std::size_t>(arm))->handGuiding(); }

void ArmSimulator::setStateIncomplete(int arm, bool incomplete) {
  d->arms.at(static_cast<std::size_t>(arm))->setStateIncomplete(incomplete);
}

void ArmSimulator::injectFrameFault(int arm, FrameFault fault, int count) {
  auto& queue = d->channels.at(static_cast<std::size_t>(arm)).frameFaults;
  // Each entry spoils one frame, so 3 spoils the next three that are built; 0 or less adds
  // nothing.
  for (int i = 0; i < count; ++i) queue.push_back(fault);
}

void ArmSimulator::setStopNeverConfirms(int arm, bool on) { d->arms.at(static_cast<std::size_t>(arm))->setStopNeverConfirms(on); }
void ArmSimulator::setMotionSlowdown(int arm, double factor) {
  d->catchUp();
  d->arms.at(static_cast<std::size_t>(arm))->setMotionSlowdown(factor);
}
void ArmSimulator::setRecoveryNeverClears(int arm, bool on) {
  d->arms.at(static_cast<std::size_t>(arm))->setRecoveryNeverClears(on);
}

void ArmSimulator::setDisableNeverConfirms(int arm, bool on) {
  // Includes index 0, which the setter for a single joint below does not accept.
  for (int joint = 0; joint <= 6; ++joint) d->arms.at(static_cast<std::size_t>(arm))->setJointStuckEnabled(joint, on);
}

void ArmSimulator::setJointStuckEnabled(int arm, int joint, bool stuck) {
  if (joint >= 1) d->arms.at(static_cast<std::size_t>(arm))->setJointStuckEnabled(joint, stuck);
}

void ArmSimulator::setJointEnabled(int arm, int joint, bool enabled) {
  d->catchUp();
  d->arms.at(static_cast<std::size_t>(arm))->setJointEnabled(joint, enabled);
}

// Replaces the earlier observer, and an empty function switches observing off. Pings and texts
// that are no JSON object never reach it.
void ArmSimulator::observeBridgeRequests(RequestObserver observer) { d->requestObserver = std::move(observer); }

// Takes effect at the next greeting; clients that are already connected keep the one they got.
void ArmSimulator::setHelloMode(int arm, HelloMode mode) { d->channels.at(static_cast<std::size_t>(arm)).helloMode = mode; }

void ArmSimulator::setFrameDiagnostics(int arm, const std::vector<SimDiagnostic>& diagnostics,
                                       const std::vector<SimDiagnostic>& controllerDiagnostics) {
  d->catchUp();
  d->arms.at(static_cast<std::size_t>(arm))->setFrameDiagnostics(diagnostics, controllerDiagnostics, d->simNow);
}

SimDiagnostic ArmSimulator::sendDiagnosticEvent(int arm, const SimDiagnostic& event) {
  d->catchUp();
  SimArm& a = *d->arms.at(static_cast<std::size_t>(arm));
  // Uses the device clock rather than the last step, so in real time an event between two steps
  // gets its true time. The stamped copy goes to the clients and back to the caller, who can
  // compare the two.
  const SimDiagnostic stamped = a.stampDiagnostic(event, d->deviceNowNs());
  d->sendToArmClients(arm, Json{{"type", "diagnostic_event"},
                                {"kind", "diagnostic_event"},
                                {"serial_number", a.serial()},
                                {"observed_runtime_id", a.runtimeId()},
                                {"event", stamped.toJson()}});
  return stamped;
}

void ArmSimulator::closeBridgeConnections(int arm) { d->closeBridge(arm); }

void ArmSimulator::closeControlConnections() {
  // A copy again, as closing can remove peers from the list during the loop.
  const std::vector<PeerPtr> peers = d->controlPeers;
  for (const PeerPtr& p : peers) d->closePeer(*p);
}

int ArmSimulator::bridgeConnectionCount(int arm) const {
  return static_cast<int>(std::count_if(d->bridgePeers.begin(), d->bridgePeers.end(), [arm](const PeerPtr& p) {
    // Counts clients that have given their serial and are still served, so one that is waiting in
    // the handshake or has been cut off is left out.
    return p->arm == arm && p->socket && p->serialReceived && !p->cutOff;
  }));
}

int ArmSimulator::controlConnectionCount() const {
  return static_cast<int>(std::count_if(d->controlPeers.begin(), d->controlPeers.end(),
                                        [](const PeerPtr& p) { return !p->socket.isNull(); }));
}

std::int64_t ArmSimulator::framesSent(int arm) const { return d->channels.at(static_cast<std::size_t>(arm)).framesSent; }

// Counts state frames withheld from slow clients or lost to cut-off ones; frames left out because
// of lag or a pause are not included.
std::int64_t ArmSimulator::framesSkipped(int arm) const { return d->channels.at(static_cast<std::size_t>(arm)).framesSkipped; }

}  // namespace arm_sim
