/*
 * Gives the VR page its view of the machine's network and the means to announce itself there. The
 * interface list feeds the choice of a local IPv4 address; that address goes into the beacon's
 * payload and also decides the destinations, to which a bound datagram socket then sends. Socket
 * failures surface as VrNetworkError, while finding no usable address is an ordinary empty result.
 */
#include "core/services/vr/vr_network.h"

#include "platform/text/json.h"

#include <QNetworkInterface>
#include <QUdpSocket>

#include <sys/socket.h>

#include <array>

namespace core {

VrNetworkError::VrNetworkError(const QString& message) : std::runtime_error(message.toStdString()) {}

VrDatagramSocket::~VrDatagramSocket() = default;
VrNetwork::~VrNetwork() = default;

namespace {

class SystemDatagramSocket final : public VrDatagramSocket {
 public:
  explicit SystemDatagramSocket(std::unique_ptr<QUdpSocket> socket) : socket_(std::move(socket)) {}
  ~SystemDatagramSocket() override { close(); }

  void setBroadcast(bool enabled) override {
    if (!socket_) throw VrNetworkError(QStringLiteral("Socket is closed"));
    // The option takes an int, so the bool is widened before its address and size are passed.
    const int value = enabled ? 1 : 0;
    if (::setsockopt(static_cast<int>(socket_->socketDescriptor()), SOL_SOCKET, SO_BROADCAST, &value, sizeof value) != 0) {
      throw VrNetworkError(QStringLiteral("Cannot enable broadcast"));
    }
  }
  void send(const QByteArray& payload, const QHostAddress& address, quint16 port) override {
    if (!socket_) throw VrNetworkError(QStringLiteral("Socket is closed"));
    // writeDatagram returns -1 on failure, so one comparison covers both an error and a short
    // write.
    if (socket_->writeDatagram(payload, address, port) != payload.size()) throw VrNetworkError(socket_->errorString());
  }
  void close() override {
    if (socket_) socket_->close();
    // The empty pointer is the closed state: a second close does nothing, while setBroadcast and
    // send throw.
    socket_.reset();
  }

 private:
  std::unique_ptr<QUdpSocket> socket_;
};

class SystemVrNetwork final : public VrNetwork {};

bool holdsAny(const QString& name, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (name.contains(QString::fromUtf8(word))) return true;
  }
  return false;
}

bool isIPv4(const QHostAddress& address) { return address.protocol() == QAbstractSocket::IPv4Protocol; }

}  // namespace

QCoro::Task<std::vector<VrNetworkInterface>> VrNetwork::interfaces() const {
  std::vector<VrNetworkInterface> result;
  for (const QNetworkInterface& entry : QNetworkInterface::allInterfaces()) {
    VrNetworkInterface item{entry.humanReadableName(), {}};
    for (const QNetworkAddressEntry& address : entry.addressEntries()) {
      const QHostAddress ip = address.ip();
      if (ip.isLoopback() || ip.isLinkLocal()) continue;
      item.addresses.append(ip);
    }
    if (!item.addresses.isEmpty()) result.push_back(std::move(item));
  }
  co_return result;
}

QCoro::Task<std::unique_ptr<VrDatagramSocket>> VrNetwork::bindDiscoverySocket() const {
  auto socket = std::make_unique<QUdpSocket>();
  // Port 0 lets the system pick a free port. As this is a coroutine, the exception reaches the
  // caller when it awaits the task.
  if (!socket->bind(QHostAddress::AnyIPv4, 0)) throw VrNetworkError(socket->errorString());
  std::unique_ptr<VrDatagramSocket> bound = std::make_unique<SystemDatagramSocket>(std::move(socket));
  co_return bound;
}

std::shared_ptr<const VrNetwork> VrNetwork::systemDefault() {
  static const std::shared_ptr<const VrNetwork> network = std::make_shared<SystemVrNetwork>();
  return network;
}

std::optional<QString> chooseVrLocalIPv4(const std::vector<VrNetworkInterface>& interfaces) {
  for (const VrNetworkInterface& entry : interfaces) {
    // The exclusion is tested before the preference, so a name that holds words of both lists is
    // passed over here. Matching is case-sensitive.
    if (holdsAny(entry.name, {"Clash", "cfw", "蓝牙", "Bluetooth", "Loopback"})) continue;
    const bool preferred = holdsAny(entry.name, {"Wi-Fi", "WLAN", "wlan", "en0", "eth"}) ||
                           entry.name.startsWith(QLatin1String("wl")) || entry.name.startsWith(QLatin1String("en"));
    if (!preferred) continue;
    for (const QHostAddress& address : entry.addresses) {
      if (isIPv4(address) && !address.isLoopback() && address.toString().startsWith(QLatin1String("192.168."))) {
        return address.toString();
      }
    }
  }
  // Names no longer count here, so an interface excluded above can still supply the address.
  for (const VrNetworkInterface& entry : interfaces) {
    for (const QHostAddress& address : entry.addresses) {
      if (isIPv4(address) && !address.isLoopback()) return address.toString();
    }
  }
  return std::nullopt;
}

QByteArray vrDiscoveryPayload(const std::optional<QString>& localIp, int port) {
  platform::ordered_json payload = platform::ordered_json::object();
  payload["type"] = "kestrix-vr-discovery";
  payload["ip"] = localIp.value_or(QString()).toStdString();
  payload["port"] = port;
  return QByteArray::fromStdString(payload.dump());
}

QList<QHostAddress> vrDiscoveryDestinations(const QString& localIp) {
  QList<QHostAddress> destinations{QHostAddress(QStringLiteral("255.255.255.255"))};
  const QStringList parts = localIp.split(QLatin1Char('.'));
  if (parts.size() == 4) destinations.append(QHostAddress(parts.mid(0, 3).join(QLatin1Char('.')) + QStringLiteral(".255")));
  return destinations;
}

}  // namespace core
