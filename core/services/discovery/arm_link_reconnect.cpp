#include "core/services/discovery/arm_link_reconnect.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/robot_communicator.h"
#include "core/communication/robot_requests.h"
#include "core/communication/ws_communicator.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_latency_provider.h"
#include "core/providers/arm_session_status_label.h"
#include "core/providers/connected_arm_names.h"
#include "core/services/app/app_log_providers.h"
#include "core/services/app/app_log_service.h"
#include "core/services/arm_command/arm_session_readiness.h"
#include "core/services/discovery/connect_failure_text.h"
#include "core/services/discovery/arm_connect_handover.h"
#include "core/services/discovery/product_providers.h"
#include "core/services/maintenance/gateway_request.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/shared_result.h"
#include "platform/async/timer.h"
#include "platform/providers/providers.h"
#include "platform/text/json.h"

#include <QDebug>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace core {

using platform::Provider;
using platform::Ref;

namespace {

// What one build of the provider watches: it is over once the build is.
struct Watch {
  bool alive = true;
  std::vector<platform::Subscription> subscriptions;
};

// The arm's link as the providers hold it now: by arm id when it has one, else by slot.
RobotCommunicatorPtr currentLink(const Ref& ref, const ArmConnection& arm) {
  if (!arm.armId.isEmpty()) return ref.read(communicatorByArmIdProvider).value(arm.armId).value_or(nullptr);
  return ref.read(communicatorBySlotProvider).value(arm.slot).value_or(nullptr);
}

// The arm's connection as the providers hold it now.
std::optional<ArmConnection> currentConnection(const Ref& ref, const ArmConnection& arm) {
  if (!arm.armId.isEmpty()) return ref.read(connectedArmInstancesProvider).value(arm.armId);
  return ref.read(connectedArmsProvider).value(arm.slot);
}

// Still wanted: the build lives, and the arm is still connected through the lost link.
bool wanted(const std::shared_ptr<Watch>& watch, const Ref& ref, const ArmConnection& arm,
            const RobotCommunicatorPtr& lost) {
  return watch->alive && ref.isCurrent() && currentLink(ref, arm) == lost && currentConnection(ref, arm).has_value();
}

QCoro::Task<void> disposeQuietly(RobotCommunicatorPtr link) {
  if (!link) co_return;
  try {
    co_await link->dispose();
  } catch (...) {
    // A link that fails to close has nothing more to say.
  }
}

// Whether the controllers of the followed arms went away (their process ended, or they restarted)
// since an arm's bridge link was handed over. Each controller is watched through one link to its
// control port, held open while an arm of it is followed: a controller that ends closes it,
// however short its outage, and whatever came first, its arms' bridges ending or it. A controller
// seen not taking links when a lost bridge is looked into counts as gone too. A watch that ended
// while the arms' bridges stayed up (only that socket went) says nothing of a restart: the
// bridges still up when it is opened again start counting from there.
class ControllerPresence : public std::enable_shared_from_this<ControllerPresence> {
 public:
  // Watches the controllers at `ips` and no others.
  void keep(const std::set<QString>& ips) {
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (ips.count(it->first) != 0) {
        ++it;
        continue;
      }
      stop(*it->second);
      it = watches_.erase(it);
    }
    for (const QString& ip : ips) {
      if (watches_.count(ip) != 0) continue;
      auto watch = std::make_shared<Watch>();
      watches_.emplace(ip, watch);
      platform::detach(keepWatching(weak_from_this(), ip, watch), QStringLiteral("arm controller watch"));
    }
  }

  // `link`, an arm's bridge to the controller at `ip`, is followed: counted from now when new.
  void follow(const RobotCommunicatorPtr& link, const QString& ip) {
    std::erase_if(links_, [](const Followed& f) { return f.link.expired(); });
    for (const Followed& f : links_) {
      if (f.link.lock() == link) return;
    }
    links_.push_back(Followed{link, ip, ends(ip), false, false, opens(ip), watching(ip)});
  }
  void ended(const RobotCommunicatorPtr& link) {
    Followed* f = find(link);
    if (f == nullptr || f->ended) return;
    f->ended = true;
    // No watch of its controller was open at any time while the link lived (a loaded machine, a
    // controller that restarted right after the hand-over): nothing could see the controller end,
    // so its going away cannot be ruled out.
    f->unwatched = !f->watchedAtStart && opens(f->ip) == f->opensAtStart;
  }
  // The controller at the lost link's address was seen not taking links.
  void noteWentAway(const RobotCommunicatorPtr& link) {
    if (Followed* f = find(link)) f->wentAway = true;
  }
  // The controller of `link` went away since the link was handed over.
  bool wentAwayFor(const RobotCommunicatorPtr& link) {
    const Followed* f = find(link);
    return f != nullptr && (f->wentAway || f->unwatched || f->endsAtStart != ends(f->ip));
  }

  QCoro::Task<void> dispose() {
    std::vector<RobotCommunicatorPtr> open;
    for (auto& [ip, watch] : watches_) {
      watch->wanted = false;
      if (watch->link) open.push_back(std::exchange(watch->link, nullptr));
    }
    watches_.clear();
    for (RobotCommunicatorPtr& link : open) co_await disposeQuietly(std::move(link));
  }

 private:
  struct Watch {
    bool wanted = true;
    std::int64_t ends = 0;   // watch links that ended
    std::int64_t opens = 0;  // watch links that opened
    RobotCommunicatorPtr link;
  };
  struct Followed {
    std::weak_ptr<RobotCommunicator> link;
    QString ip;
    std::int64_t endsAtStart = 0;
    bool ended = false;
    bool wentAway = false;
    std::int64_t opensAtStart = 0;
    bool watchedAtStart = false;
    bool unwatched = false;
  };

  std::int64_t ends(const QString& ip) const {
    const auto it = watches_.find(ip);
    return it == watches_.end() ? 0 : it->second->ends;
  }
  std::int64_t opens(const QString& ip) const {
    const auto it = watches_.find(ip);
    return it == watches_.end() ? 0 : it->second->opens;
  }
  bool watching(const QString& ip) const {
    const auto it = watches_.find(ip);
    return it != watches_.end() && it->second->link != nullptr;
  }
  Followed* find(const RobotCommunicatorPtr& link) {
    for (Followed& f : links_) {
      if (f.link.lock() == link) return &f;
    }
    return nullptr;
  }
  static void stop(Watch& watch) {
    watch.wanted = false;
    if (RobotCommunicatorPtr link = std::exchange(watch.link, nullptr)) {
      platform::detach(disposeQuietly(std::move(link)), QStringLiteral("arm controller watch close"));
    }
  }
  // The bridges of `ip` still up after its watch ended: their controller did not restart.
  void watchOpenedAgain(const QString& ip) {
    for (Followed& f : links_) {
      if (f.ip == ip && !f.ended && !f.link.expired()) f.endsAtStart = ends(ip);
    }
  }

  static QCoro::Task<void> keepWatching(std::weak_ptr<ControllerPresence> weak, QString ip, std::shared_ptr<Watch> watch) {
    bool first = true;
    while (watch->wanted) {
      if (!first) co_await platform::sleepFor(kArmLinkReconnectInterval.get());
      first = false;
      if (!watch->wanted) co_return;
      RobotCommunicatorPtr link;
      try {
        link = co_await createDiscoveryCommunicator(ip, kLinkHandshakeTimeout.get());
      } catch (...) {
        link = nullptr;  // not up (yet)
      }
      if (!watch->wanted || !link) {
        co_await disposeQuietly(std::move(link));
        continue;
      }
      auto closed = std::make_shared<platform::SharedResult<void>>();
      platform::Subscription subscription = link->rawMessageStream().listen(
          [](const QString&) {}, [closed] { closed->complete(); }, [closed](std::exception_ptr) { closed->complete(); });
      watch->link = link;
      ++watch->opens;
      if (watch->ends > 0) {
        if (const std::shared_ptr<ControllerPresence> self = weak.lock()) self->watchOpenedAgain(ip);
      }
      try {
        co_await closed->wait();
      } catch (...) {
        // Abandoned: the watch ends either way.
      }
      subscription.cancel();
      if (watch->link == link) watch->link.reset();
      if (watch->wanted) ++watch->ends;
      co_await disposeQuietly(std::move(link));
    }
  }

  std::map<QString, std::shared_ptr<Watch>> watches_;
  std::vector<Followed> links_;
};

const Provider<std::shared_ptr<ControllerPresence>> controllerPresenceProvider{[](Ref& ref) {
  auto presence = std::make_shared<ControllerPresence>();
  ref.onDispose([presence] { return presence->dispose(); });
  return presence;
}};

// The controller id of the arm's controller as its profile names it; none when no profile is known.
std::optional<QString> knownControllerId(const Ref& ref, const ArmConnection& arm) {
  if (!arm.armId.isEmpty()) {
    if (const std::optional<ProductProfile> own = ref.read(productProfileByArmIdProvider).value(arm.armId)) {
      return own->controllerId;
    }
  }
  if (ref.read(connectedControllerIpProvider) != std::optional<QString>(arm.ip)) return std::nullopt;
  const std::optional<ProductProfile> last = ref.read(connectedProductProfileProvider);
  if (!last || !last->armBySerial(arm.serial)) return std::nullopt;
  return last->controllerId;
}

// A link to the control port of the arm's controller; none when the controller does not take it.
QCoro::Task<RobotCommunicatorPtr> openControlLink(ArmConnection arm) {
  RobotCommunicatorPtr link;
  try {
    link = co_await createCommunicator(TextMap{{QStringLiteral("ip"), arm.ip},
                                               {QStringLiteral("ws_port"), QString::number(controllerEndpoints().controlPort)},
                                               {QStringLiteral("serial"), arm.serial}},
                                       false);
  } catch (...) {
    link = nullptr;
  }
  co_return link;
}

// The controller did not take the arm back: why, in the operator's words (`text`), and the
// controller's own code (`code`) for the log.
class ReselectRefusal : public std::runtime_error {
 public:
  ReselectRefusal(QString code, QString text, const std::string& what)
      : std::runtime_error(what), code_(std::move(code)), text_(std::move(text)) {}
  const QString& code() const { return code_; }
  const QString& text() const { return text_; }

 private:
  QString code_;
  QString text_;
};

// The reconnect goes on asking once a second: what a refusal says of the link's return.
const char* const kBackOnceItsControllerAnswers = "这台机械臂所属的控制器重新应答后，连接会自动恢复。";

GatewayReplyRule replyRule(const char* type, const ArmConnection& arm) {
  GatewayReplyRule rule;
  rule.expectedType = QString::fromLatin1(type);
  rule.errorFrame = [arm](const platform::ordered_json& frame) {
    const QString reason = gatewayErrorReason(frame);
    const std::string what = "controller refused: " + reason.toStdString();
    if (reason == QLatin1String("invalid_sn")) {
      return std::make_exception_ptr(ReselectRefusal(
          reason,
          QStringLiteral("控制器上已没有这台机械臂（序列号 ") + arm.serial + QStringLiteral("）；") +
              QString::fromUtf8(kBackOnceItsControllerAnswers),
          what));
    }
    const std::optional<QString> details = platform::optString(frame, "details");
    return std::make_exception_ptr(ReselectRefusal(
        reason, QStringLiteral("控制器没有重新选择这台机械臂：") + describeConnectFailure(reason, details), what));
  };
  rule.closed = [] { return std::make_exception_ptr(std::runtime_error("control link closed")); };
  rule.limit = kArmLinkReselectReplyLimit.get();
  return rule;
}

// The controller answering on `control` is the arm's own (the controller id that its profile
// names); fails otherwise (ReselectRefusal when another controller answers).
QCoro::Task<void> checkArmsController(RobotCommunicatorPtr control, ArmConnection arm, QString controllerId) {
  const platform::ordered_json list =
      co_await requestGatewayReply(control, platform::ordered_json{{"type", "list_arms"}}, replyRule("arms_list", arm));
  const auto id = list.find("controller_id");
  if (id == list.end() || *id != platform::ordered_json(controllerId.toStdString())) {
    const QString answered = id != list.end() && id->is_string() ? platform::fromJsonString(*id) : QString();
    throw ReselectRefusal(
        QStringLiteral("controller_identity_mismatch"),
        QStringLiteral("该地址上应答的是另一台控制器") +
            (answered.isEmpty() ? QString() : QStringLiteral("（") + answered + QStringLiteral("）")) +
            QStringLiteral("，不是这台机械臂所属的控制器，不会在其上启动机械臂；") +
            QString::fromUtf8(kBackOnceItsControllerAnswers),
        "another controller answers at " + arm.ip.toStdString() + ": " + answered.toStdString() + " instead of " +
            controllerId.toStdString());
  }
}

// Selects the arm again on `control` (the arm's own controller), as connecting it did: a
// controller that came back without the arm's runtime starts it again. Gives the bridge port
// that the controller names; fails otherwise (ReselectRefusal when the controller answers but
// will not take the arm back).
QCoro::Task<int> selectAgain(RobotCommunicatorPtr control, ArmConnection arm) {
  const platform::ordered_json ack = co_await requestGatewayReply(
      control,
      platform::ordered_json{{"type", "select_sn"},
                             {"sn", arm.serial.toStdString()},
                             {"arm_id", arm.controllerArmIdOrKey().toStdString()}},
      replyRule("select_ack", arm));
  const auto status = ack.find("status");
  if (status == ack.end() ||
      (*status != platform::ordered_json("started") && *status != platform::ordered_json("already_started"))) {
    throw std::runtime_error("selection not acknowledged");
  }
  co_return bridgePortFromSelectAck(ack);
}

// What the reconnect found out about the arm's lost link, ending the arm's link notice; none
// clears it.
void setRecovery(const Ref& ref, const ArmConnection& arm, const std::optional<QString>& text) {
  if (!ref.isCurrent()) return;
  const QString key = armResourceKey(arm);
  const OrderedMap<QString, QString> current = ref.read(armLinkRecoveryProvider);
  if (current.value(key) == text) return;
  ref.notifier(armLinkRecoveryProvider).set(text ? current.with(key, *text) : current.without(key));
}

// `message` names the arm itself.
void logReconnect(const Ref& ref, AppLogLevel level, const QString& message, const ArmConnection& arm,
                  AppLogDetails details = {}) {
  if (!ref.isCurrent()) return;
  details.emplace_back(QStringLiteral("serial"), platform::toJsonString(arm.serial));
  details.emplace_back(QStringLiteral("arm_id"), platform::toJsonString(arm.armId));
  details.emplace_back(QStringLiteral("ip"), platform::toJsonString(arm.ip));
  ref.read(appLogServiceProvider)->add(level, QStringLiteral("connection"), message, details);
}

// What one attempt found out about the controller.
struct Attempt {
  RobotCommunicatorPtr link;
  std::optional<ArmOperationalSession> session;
  int port = 0;
};

// One opening of the arm's bridge at `port` and the wait for its session; the link stays with
// the result (closed by the caller unless it is handed over).
QCoro::Task<Attempt> openBridge(std::shared_ptr<Watch> watch, Ref ref, ArmConnection arm, RobotCommunicatorPtr lost,
                                int port) {
  Attempt out;
  out.port = port;
  try {
    out.link = co_await createCommunicator(TextMap{{QStringLiteral("ip"), arm.ip},
                                                   {QStringLiteral("ws_port"), QString::number(port)},
                                                   {QStringLiteral("serial"), arm.serial}},
                                           true);
    if (wanted(watch, ref, arm, lost)) {
      const std::optional<QString> resource = arm.resource.isEmpty() ? std::nullopt : std::optional<QString>(arm.resource);
      out.session = co_await waitForOperationalArmSession(out.link, resource, arm.serial, kArmLinkReconnectSessionLimit.get());
    }
  } catch (...) {
    out.session.reset();  // the arm's bridge is not back yet
  }
  co_return out;
}

QCoro::Task<void> reconnect(std::shared_ptr<Watch> watch, Ref ref, ArmConnection arm, RobotCommunicatorPtr lost,
                            std::shared_ptr<ControllerPresence> presence) {
  qDebug().noquote() << QStringLiteral("Arm link lost: ") + arm.serial + QStringLiteral(" ") + arm.armId +
                            QStringLiteral(" at ") + arm.ip + QLatin1Char(':') + QString::number(arm.wsPort);
  // A controller that went away (its control port stopped taking links, or its watch saw it end)
  // and came back has lost the arm's runtime with it: the arm is selected again once it is back.
  // A runtime that stopped while the controller stayed up was stopped on purpose (maintenance,
  // another operator) and is left alone: the bridge is tried again until someone starts it.
  {
    RobotCommunicatorPtr probe = co_await openControlLink(arm);
    if (!probe) presence->noteWentAway(lost);
    co_await disposeQuietly(std::move(probe));
  }
  bool restartTold = false;
  std::optional<QString> refusalTold;
  while (true) {
    co_await platform::sleepFor(kArmLinkReconnectInterval.get());
    if (!wanted(watch, ref, arm, lost)) {
      setRecovery(ref, arm, std::nullopt);
      co_return;
    }
    Attempt attempt = co_await openBridge(watch, ref, arm, lost, arm.wsPort);
    if (!attempt.session && wanted(watch, ref, arm, lost)) {
      co_await disposeQuietly(std::exchange(attempt.link, nullptr));
      RobotCommunicatorPtr control = co_await openControlLink(arm);
      if (!control) {
        presence->noteWentAway(lost);
      } else if (presence->wentAwayFor(lost) && wanted(watch, ref, arm, lost)) {
        std::optional<int> port;
        try {
          const std::optional<QString> controllerId = knownControllerId(ref, arm);
          if (!controllerId) throw std::runtime_error("no profile names the arm's controller");
          co_await checkArmsController(control, arm, *controllerId);
          // Only the arm's own controller back at the address restarted (and lost the runtime).
          if (wanted(watch, ref, arm, lost) && !std::exchange(restartTold, true)) {
            logReconnect(ref, AppLogLevel::warning,
                         QStringLiteral("控制器已重启，机械臂运行时随之停止，正在重新选择：") + armLogName(arm), arm);
            setRecovery(ref, arm, QStringLiteral("控制器已重启，正在重新选择机械臂，完成后可继续操作。"));
          }
          port = co_await selectAgain(control, arm);
        } catch (const ReselectRefusal& refusal) {
          // Said once on screen and once in the log while it stays the same.
          if (refusalTold != refusal.text() && wanted(watch, ref, arm, lost)) {
            refusalTold = refusal.text();
            logReconnect(ref, AppLogLevel::warning,
                         QStringLiteral("没有重新选择机械臂 ") + armLogName(arm) + QStringLiteral("：") + refusal.text(), arm,
                         {{QStringLiteral("reason"), platform::toJsonString(refusal.code())},
                          {QStringLiteral("error"), platform::ordered_json(std::string(refusal.what()))}});
            setRecovery(ref, arm, refusal.text());
          }
        } catch (const std::exception& e) {
          qDebug().noquote() << QStringLiteral("Arm not selected again: ") + arm.serial + QStringLiteral(": ") +
                                    QString::fromUtf8(e.what());
        }
        co_await disposeQuietly(std::exchange(control, nullptr));
        if (port && wanted(watch, ref, arm, lost)) {
          refusalTold.reset();
          logReconnect(ref, AppLogLevel::info, QStringLiteral("控制器重启后已重新选择机械臂：") + armLogName(arm), arm,
                       {{QStringLiteral("bridge_port"), platform::ordered_json(*port)}});
          attempt = co_await openBridge(watch, ref, arm, lost, *port);
        }
      }
      co_await disposeQuietly(std::move(control));
    }
    if (!attempt.session || !wanted(watch, ref, arm, lost)) {
      co_await disposeQuietly(std::move(attempt.link));
      continue;
    }
    const std::optional<ArmConnection> now = currentConnection(ref, arm);
    const ArmConnection connection = armConnectionWithSession(now->copyWith({.wsPort = attempt.port}), *attempt.session);
    RobotCommunicatorPtr link = std::move(attempt.link);
    // (The hand-over rebuilds this provider: what is left to write goes first.)
    setRecovery(ref, arm, std::nullopt);
    if (restartTold) {
      ref.notifier(armControllerRestartNoticeProvider)
          .set(armLogName(connection) + QStringLiteral("的控制器已重启，已重新选择机械臂，连接已恢复。请确认机械臂状态后继续操作。"));
    }
    writeReconnectedArm(ref, connection, link);
    Ref heartbeat = ref;
    startLinkHeartbeat(*link, connection.ip, heartbeat);
    qDebug().noquote() << QStringLiteral("Arm link restored: ") + arm.serial + QStringLiteral(" ") + arm.armId;
    co_await disposeQuietly(std::move(lost));
    co_return;
  }
}

// Starts a reconnect when `link` ends.
platform::Subscription follow(const std::shared_ptr<Watch>& watch, const Ref& ref, const ArmConnection& arm,
                              const RobotCommunicatorPtr& link, const std::shared_ptr<ControllerPresence>& presence) {
  const std::weak_ptr<Watch> weakWatch = watch;
  const std::weak_ptr<RobotCommunicator> weakLink = link;
  auto started = std::make_shared<bool>(false);
  presence->follow(link, arm.ip);
  const auto ended = [weakWatch, weakLink, ref, arm, started, presence] {
    const std::shared_ptr<Watch> w = weakWatch.lock();
    const RobotCommunicatorPtr lost = weakLink.lock();
    if (lost) presence->ended(lost);
    if (!w || !lost || std::exchange(*started, true) || !wanted(w, ref, arm, lost)) return;
    platform::detach(reconnect(w, ref, arm, lost, presence), QStringLiteral("arm link reconnect"));
  };
  return link->rawMessageStream().listen([](const QString&) {}, ended, [ended](std::exception_ptr) { ended(); });
}

}  // namespace

void writeReconnectedArm(const Ref& ref, const ArmConnection& connection, const RobotCommunicatorPtr& link) {
  const ArmSlot slot = connection.slot;
  const QString& armId = connection.armId;
  const bool hasArmId = !armId.isEmpty();
  const bool active = hasArmId ? ref.read(activeArmIdProvider) == std::optional<QString>(armId)
                               : !ref.read(activeArmIdProvider).has_value() && ref.read(activeArmSlotProvider) == slot;
  const ArmSessionStatus status = handshakeOperationalArmSessionStatus(connection.stateSeq, platform::clock().wallMicros());
  // The side's entries are the arm's own only while the side holds this arm (or nothing): the
  // arm of another serial in it keeps its entries.
  const std::optional<ArmConnection> inSide = ref.read(connectedArmsProvider).value(slot);
  const bool ownsSide = !inSide || inSide->serial == connection.serial;
  platform::ProviderBatch batch(ref);
  if (ownsSide) {
    ref.notifier(connectedArmsProvider).set(ref.read(connectedArmsProvider).with(slot, connection));
    ref.notifier(communicatorBySlotProvider).set(ref.read(communicatorBySlotProvider).with(slot, link));
    ref.notifier(armSessionStatusBySlotProvider).set(ref.read(armSessionStatusBySlotProvider).with(slot, status));
  }
  if (hasArmId) {
    ref.notifier(connectedArmInstancesProvider).set(ref.read(connectedArmInstancesProvider).with(armId, connection));
    ref.notifier(communicatorByArmIdProvider).set(ref.read(communicatorByArmIdProvider).with(armId, link));
    ref.notifier(armSessionStatusByArmIdProvider).set(ref.read(armSessionStatusByArmIdProvider).with(armId, status));
  }
  if (active) {
    ref.notifier(communicatorProvider).set(link);
    ref.notifier(selectedRobotProvider).set(connection.toSelectedRobotMap());
    ref.notifier(connectionStatusProvider).set(QStringLiteral("已连接"));
  }
}

const platform::StateProvider<std::optional<QString>> armControllerRestartNoticeProvider{std::optional<QString>{}};

const Provider<std::monostate> armLinkReconnectProvider{[](Ref& ref) {
  auto watch = std::make_shared<Watch>();
  const ByArmId<RobotCommunicatorPtr> byArmId = ref.watch(communicatorByArmIdProvider);
  const ByArmId<ArmConnection> instances = ref.watch(connectedArmInstancesProvider);
  const BySlot<RobotCommunicatorPtr> bySlot = ref.watch(communicatorBySlotProvider);
  const BySlot<ArmConnection> arms = ref.watch(connectedArmsProvider);
  // Every connected arm: each one known by arm id, and each one known only by its side.
  std::vector<std::pair<ArmConnection, RobotCommunicatorPtr>> followed;
  for (const auto& [armId, connection] : instances) followed.emplace_back(connection, byArmId.value(armId).value_or(nullptr));
  for (const auto& [slot, arm] : arms) {
    if (arm.armId.isEmpty()) followed.emplace_back(arm, bySlot.value(slot).value_or(nullptr));
  }
  const std::shared_ptr<ControllerPresence> presence = ref.read(controllerPresenceProvider);
  std::set<QString> controllers;
  for (const auto& [connection, link] : followed) {
    if (!link || connection.ip.isEmpty() || connection.wsPort <= 0) continue;
    controllers.insert(connection.ip);
    watch->subscriptions.push_back(follow(watch, ref, connection, link, presence));
  }
  presence->keep(controllers);
  ref.onDispose([watch] {
    watch->alive = false;
    watch->subscriptions.clear();
  });
  return std::monostate{};
}};

}  // namespace core
