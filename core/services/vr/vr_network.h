#pragma once

// The VR page's seam to the machine's network: listing the interfaces (to choose the address
// shown to the operator and announced to the headset) and binding the discovery beacon's UDP
// socket. The system's VrNetwork uses QNetworkInterface and QUdpSocket; tests hand the page a
// recording one, so that no real broadcast leaves a test outside the private test network.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace core {

// A failure of the network seam, with the system's text.
class VrNetworkError : public std::runtime_error {
 public:
  explicit VrNetworkError(const QString& message);
};

// An interface as the system names it ("wlp2s0", "Wi-Fi") with its addresses.
struct VrNetworkInterface {
  QString name;
  QList<QHostAddress> addresses;
};

// The beacon's socket.
class VrDatagramSocket {
 public:
  virtual ~VrDatagramSocket();
  // Allows sending to broadcast addresses; throws VrNetworkError.
  virtual void setBroadcast(bool enabled) = 0;
  // Sends one datagram; throws VrNetworkError ("Network is unreachable", ...) when it was not sent.
  virtual void send(const QByteArray& payload, const QHostAddress& address, quint16 port) = 0;
  // Closes the socket; idempotent.
  virtual void close() = 0;
};

class VrNetwork {
 public:
  virtual ~VrNetwork();
  // The interfaces in the system's order, without loopback and link-local addresses (an
  // interface left without addresses is left out).
  virtual QCoro::Task<std::vector<VrNetworkInterface>> interfaces() const;
  // A UDP socket bound to any IPv4 address and a port the system chooses; throws VrNetworkError.
  virtual QCoro::Task<std::unique_ptr<VrDatagramSocket>> bindDiscoverySocket() const;

  // The system's network (one shared instance).
  static std::shared_ptr<const VrNetwork> systemDefault();
};

// The local IPv4 address shown and announced, or none. First pass: interfaces whose names hold
// none of "Clash", "cfw", "蓝牙", "Bluetooth", "Loopback" but hold one of "Wi-Fi", "WLAN", "wlan",
// "en0", "eth" or begin with "wl" or "en" (Linux's wireless and wired names), in order; of each,
// the first IPv4 address that is not loopback and begins with "192.168.". Second pass when the
// first found none: the first IPv4 address that is not loopback on any interface.
std::optional<QString> chooseVrLocalIPv4(const std::vector<VrNetworkInterface>& interfaces);

// The beacon's datagram: {"type":"kestrix-vr-discovery","ip":IP,"port":P} without spaces, IP ""
// without an address.
QByteArray vrDiscoveryPayload(const std::optional<QString>& localIp, int port);

// Where the beacon goes: 255.255.255.255, and a.b.c.255 when the address has four parts a.b.c.d.
QList<QHostAddress> vrDiscoveryDestinations(const QString& localIp);

}  // namespace core
