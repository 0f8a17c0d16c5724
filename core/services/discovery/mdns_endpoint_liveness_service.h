#pragma once

// Whether a listed controller still answers: a plain TCP connection to one of its addresses.
// Nothing is sent; an accepted connection is the whole test.

#include "platform/async/durations.h"

#include <QHostAddress>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

namespace core {

// Time allowed for one TCP connection of the liveness test.
inline constexpr platform::NamedDuration kMdnsLivenessConnectTimeout{"mdns.liveness_connect",
                                                                     std::chrono::milliseconds(900)};

class MdnsEndpointLivenessService {
 public:
  // One connection attempt: whether (address, port) accepted a TCP connection within the time
  // given. Never fails.
  using Connector = std::function<QCoro::Task<bool>(QHostAddress, quint16, std::chrono::milliseconds)>;

  // A plain TCP connection per attempt, closed at once (the default), or `connector`.
  explicit MdnsEndpointLivenessService(Connector connector = {});

  // True as soon as one of `addresses` (trimmed IP literals; blanks, host names and repeats are
  // skipped) accepts a TCP connection on `port` within kMdnsLivenessConnectTimeout; the addresses
  // are tried one after another. A port outside 1..65535 is false without any attempt. Never
  // fails. Once `*cancelled` is true no further address is tried (false). The test keeps its own
  // copy of the connector: it may outlive this service.
  QCoro::Task<bool> anyReachable(QStringList addresses, int port, std::shared_ptr<const bool> cancelled = {}) const;

 private:
  Connector connector_;
};

}  // namespace core
