#include "core/services/discovery/arm_link_reconnect.h"

#include "core/communication/controller_endpoints.h"
#include "core/communication/robot_communicator.h"
#include "core/communication/robot_requests.h"
#include "core/communication/ws_communicator.h"
#include "core/providers/arm_state_providers.h"
#include "core/providers/robot_latency_provider.h"
#include "core/services/arm_command/arm_session_readiness.h"
#include "core/services/discovery/arm_connect_handover.h"
#include "core/services/discovery/product_providers.h"
#include "core/services/maintenance/gateway_request.h"
#include "platform/async/clock.h"
#include "platform/async/detach.h"
#include "platform/async/timer.h"
#include "platform/providers/providers.h"
#include "platform/text/json.h"

#include <QDebug>

#include <algorithm>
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

// Lost links whose controller has been seen not taking links since they ended. Kept apart from
// the provider's builds: a rebuild (another arm of the same controller reconnected) starts the
// reconnect of a link still lost anew, by then perhaps with its controller back up.
std::vector<std::weak_ptr<RobotCommunicator>>& linksOfControllersGone() {
  static std::vector<std::weak_ptr<RobotCommunicator>> links;
  return links;
}

bool controllerWentAwayFor(const RobotCommunicatorPtr& lost) {
  auto& links = linksOfControllersGone();
  std::erase_if(links, [](const std::weak_ptr<RobotCommunicator>& link) { return link.expired(); });
  return std::any_of(links.begin(), links.end(), [&lost](const auto& link) { return link.lock() == lost; });
}

void noteControllerWentAway(const RobotCommunicatorPtr& lost) {
  if (!controllerWentAwayFor(lost)) linksOfControllersGone().push_back(lost);
}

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

GatewayReplyRule replyRule(const char* type) {
  GatewayReplyRule rule;
  rule.expectedType = QString::fromLatin1(type);
  rule.errorFrame = [](const platform::ordered_json& frame) {
    return std::make_exception_ptr(std::runtime_error("controller refused: " + gatewayErrorReason(frame).toStdString()));
  };
  rule.closed = [] { return std::make_exception_ptr(std::runtime_error("control link closed")); };
  rule.limit = kArmLinkReselectReplyLimit.get();
  return rule;
}

// Selects the arm again on `control`, as connecting it did, when the controller is the arm's own
// (the controller id that its profile names): a controller that came back without the arm's
// runtime starts it again. Gives the bridge port that the controller names; fails otherwise.
QCoro::Task<int> selectAgain(RobotCommunicatorPtr control, ArmConnection arm, QString controllerId) {
  const platform::ordered_json list =
      co_await requestGatewayReply(control, platform::ordered_json{{"type", "list_arms"}}, replyRule("arms_list"));
  const auto id = list.find("controller_id");
  if (id == list.end() || *id != platform::ordered_json(controllerId.toStdString())) {
    throw std::runtime_error("another controller answers at " + arm.ip.toStdString());
  }
  const platform::ordered_json ack = co_await requestGatewayReply(
      control,
      platform::ordered_json{{"type", "select_sn"},
                             {"sn", arm.serial.toStdString()},
                             {"arm_id", arm.controllerArmIdOrKey().toStdString()}},
      replyRule("select_ack"));
  const auto status = ack.find("status");
  if (status == ack.end() ||
      (*status != platform::ordered_json("started") && *status != platform::ordered_json("already_started"))) {
    throw std::runtime_error("selection not acknowledged");
  }
  co_return bridgePortFromSelectAck(ack);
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

QCoro::Task<void> reconnect(std::shared_ptr<Watch> watch, Ref ref, ArmConnection arm, RobotCommunicatorPtr lost) {
  qDebug().noquote() << QStringLiteral("Arm link lost: ") + arm.serial + QStringLiteral(" ") + arm.armId +
                            QStringLiteral(" at ") + arm.ip + QLatin1Char(':') + QString::number(arm.wsPort);
  // A controller that went away (its control port stopped taking links) and came back has lost
  // the arm's runtime with it: the arm is selected again once it is back. A runtime that stopped
  // while the controller stayed up was stopped on purpose (maintenance, another operator) and is
  // left alone: the bridge is tried again until someone starts it.
  {
    RobotCommunicatorPtr probe = co_await openControlLink(arm);
    if (!probe) noteControllerWentAway(lost);
    co_await disposeQuietly(std::move(probe));
  }
  while (true) {
    co_await platform::sleepFor(kArmLinkReconnectInterval.get());
    if (!wanted(watch, ref, arm, lost)) co_return;
    Attempt attempt = co_await openBridge(watch, ref, arm, lost, arm.wsPort);
    if (!attempt.session && wanted(watch, ref, arm, lost)) {
      co_await disposeQuietly(std::exchange(attempt.link, nullptr));
      RobotCommunicatorPtr control = co_await openControlLink(arm);
      if (!control) {
        noteControllerWentAway(lost);
      } else if (controllerWentAwayFor(lost) && wanted(watch, ref, arm, lost)) {
        std::optional<int> port;
        try {
          const std::optional<QString> controllerId = knownControllerId(ref, arm);
          if (!controllerId) throw std::runtime_error("no profile names the arm's controller");
          port = co_await selectAgain(control, arm, *controllerId);
        } catch (const std::exception& e) {
          qDebug().noquote() << QStringLiteral("Arm not selected again: ") + arm.serial + QStringLiteral(": ") +
                                    QString::fromUtf8(e.what());
        }
        co_await disposeQuietly(std::exchange(control, nullptr));
        if (port && wanted(watch, ref, arm, lost)) {
          qDebug().noquote() << QStringLiteral("Arm selected again after its controller came back: ") + arm.serial;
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
                              const RobotCommunicatorPtr& link) {
  const std::weak_ptr<Watch> weakWatch = watch;
  const std::weak_ptr<RobotCommunicator> weakLink = link;
  auto started = std::make_shared<bool>(false);
  const auto ended = [weakWatch, weakLink, ref, arm, started] {
    const std::shared_ptr<Watch> w = weakWatch.lock();
    const RobotCommunicatorPtr lost = weakLink.lock();
    if (!w || !lost || std::exchange(*started, true) || !wanted(w, ref, arm, lost)) return;
    platform::detach(reconnect(w, ref, arm, lost), QStringLiteral("arm link reconnect"));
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
  for (const auto& [connection, link] : followed) {
    if (!link || connection.ip.isEmpty() || connection.wsPort <= 0) continue;
    watch->subscriptions.push_back(follow(watch, ref, connection, link));
  }
  ref.onDispose([watch] {
    watch->alive = false;
    watch->subscriptions.clear();
  });
  return std::monostate{};
}};

}  // namespace core
