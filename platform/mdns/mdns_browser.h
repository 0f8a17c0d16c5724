#pragma once

// The mDNS/DNS-SD browser as the application uses it: one browser per service type, initialised,
// listened to, started, asked to resolve what it found, and stopped.
//
//   auto browser = createMdnsBrowser(QStringLiteral("_armcontrol._tcp"));
//   co_await browser->initialize();
//   Subscription sub = browser->events().listen(onEvent, {}, onError);
//   co_await browser->start();
//   ... on MdnsEventKind::found: co_await browser->resolve(event.service);
//   co_await browser->stop();
//
// Events arrive on the UI event loop. A found service carries only its name and type; resolved and
// updated ones carry the resolved host (an IPv4 address text), the port and the TXT map; a lost
// one carries only its name and type. A resolution that fails later arrives as resolveFailed
// with the error's text. Failures of the browser's own connection arrive on the error channel.

#include "platform/async/broadcast_stream.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace platform {

// One service instance as the browser knows it.
struct MdnsServiceRecord {
  QString name;                     // the instance name ("arm-sim-1")
  QString type;                     // the service type ("_armcontrol._tcp")
  std::optional<QString> host;      // the resolved host's IPv4 address; none until resolved
  int port = 0;                     // 0 until resolved
  QMap<QString, QString> attributes;  // the TXT map; a key without "=" has an empty value

  bool operator==(const MdnsServiceRecord&) const = default;
};

enum class MdnsEventKind { found, resolved, updated, lost, resolveFailed };

// "MdnsEventKind." followed by the member's name.
QString mdnsEventKindText(MdnsEventKind kind);

struct MdnsEvent {
  MdnsEventKind kind = MdnsEventKind::found;
  MdnsServiceRecord service;
  QString error;  // resolveFailed only
};

// A browser operation that failed (the text names the call and the library's error).
class MdnsException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MdnsBrowser {
 public:
  virtual ~MdnsBrowser() = default;

  // Prepares the browser; start() may follow. Fails with MdnsException.
  virtual QCoro::Task<void> initialize() = 0;
  // Begins browsing; events follow on events(). Fails with MdnsException (no daemon, ...).
  virtual QCoro::Task<void> start() = 0;
  // Asks for the service's host, port and TXT map; they arrive as a resolved event (and as
  // updated events whenever the TXT record changes). Fails when the request cannot be made.
  virtual QCoro::Task<void> resolve(MdnsServiceRecord service) = 0;
  // Ends browsing and every resolution; no event follows. Safe to call more than once.
  virtual QCoro::Task<void> stop() = 0;
  virtual bool isStopped() const = 0;

  virtual BroadcastStream<MdnsEvent>& events() = 0;
};

using MdnsBrowserFactory = std::function<std::shared_ptr<MdnsBrowser>(const QString& serviceType)>;

// A browser over the system's dns_sd library (Avahi's compatibility layer on Linux).
std::shared_ptr<MdnsBrowser> createDnsSdBrowser(const QString& serviceType);

}  // namespace platform
