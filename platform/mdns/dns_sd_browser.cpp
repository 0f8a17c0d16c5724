// The mDNS browser over dns_sd. Avahi's compatibility layer has no address-info call, so the host
// of a resolved service is turned into an IPv4 address with a query for its A record; a query for
// the service's TXT record stays open while the service is listed, so that a changed record
// arrives as an updated event. Each request is its own dns_sd reference on the event loop.
//
// A service reachable over several links (wired and Wi-Fi) is browsed once per interface: it is
// one service here, listed while any of its interfaces still has it, and resolved on one of them;
// when that interface loses it, it is resolved again on one that remains.

#include "platform/mdns/dns_sd_ref.h"
#include "platform/mdns/mdns_browser.h"
#include "platform/mdns/txt_record.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <vector>

namespace platform {

QString mdnsEventKindText(MdnsEventKind kind) {
  switch (kind) {
    case MdnsEventKind::found: return QStringLiteral("MdnsEventKind.found");
    case MdnsEventKind::resolved: return QStringLiteral("MdnsEventKind.resolved");
    case MdnsEventKind::updated: return QStringLiteral("MdnsEventKind.updated");
    case MdnsEventKind::lost: return QStringLiteral("MdnsEventKind.lost");
    case MdnsEventKind::resolveFailed: return QStringLiteral("MdnsEventKind.resolveFailed");
  }
  return QStringLiteral("MdnsEventKind.unknown");
}

namespace {

constexpr const char* kDomain = "local.";

using RefHandle = std::unique_ptr<DnsSdRef, DnsSdRefReleaser>;

class DnsSdBrowser final : public MdnsBrowser {
 public:
  explicit DnsSdBrowser(QString serviceType) : type_(std::move(serviceType)), typeBytes_(type_.toUtf8()) {
    // The library prints a banner about the compatibility layer otherwise.
    qputenv("AVAHI_COMPAT_NOWARN", "1");
  }
  ~DnsSdBrowser() override { releaseAll(); }

  QCoro::Task<void> initialize() override {
    if (stopped_) throw MdnsException("mDNS browser is stopped");
    co_return;
  }

  QCoro::Task<void> start() override {
    if (stopped_) throw MdnsException("mDNS browser is stopped");
    if (browse_) co_return;
    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType error =
        DNSServiceBrowse(&ref, 0, 0, typeBytes_.constData(), kDomain, &DnsSdBrowser::onBrowse, this);
    if (error != kDNSServiceErr_NoError) throw MdnsException(dnsSdErrorText("DNSServiceBrowse", error).toStdString());
    browse_.reset(new DnsSdRef(ref, [this](const QString& text) {
      events_.addError(std::make_exception_ptr(MdnsException(text.toStdString())));
    }));
    co_return;
  }

  QCoro::Task<void> resolve(MdnsServiceRecord service) override {
    if (stopped_) throw MdnsException("mDNS browser is stopped");
    const auto it = instances_.find(service.name);
    if (it == instances_.end()) throw MdnsException("mDNS service is not known: " + service.name.toStdString());
    Instance& instance = *it->second;
    if (instance.resolvedSent) {
      publish(MdnsEventKind::resolved, instance);
      co_return;
    }
    if (instance.resolveRef || instance.addressRef) co_return;  // already on its way
    const DNSServiceErrorType error = startResolve(instance);
    if (error != kDNSServiceErr_NoError) throw MdnsException(dnsSdErrorText("DNSServiceResolve", error).toStdString());
    co_return;
  }

  QCoro::Task<void> stop() override {
    releaseAll();
    co_return;
  }

  bool isStopped() const override { return stopped_; }
  BroadcastStream<MdnsEvent>& events() override { return events_; }

 private:
  struct Instance {
    DnsSdBrowser* browser = nullptr;
    QString name;
    QByteArray domain;
    // Every interface that has the service, in order of arrival; the resolution uses
    // interfaceIndex, one of them.
    std::vector<uint32_t> interfaces;
    uint32_t interfaceIndex = 0;
    RefHandle resolveRef;
    RefHandle addressRef;
    RefHandle txtRef;
    QByteArray hostTarget;
    int port = 0;
    QMap<QString, QString> attributes;
    std::optional<QString> address;
    bool resolvedSent = false;
  };

  MdnsServiceRecord recordOf(const Instance& instance) const {
    MdnsServiceRecord record;
    record.name = instance.name;
    record.type = type_;
    if (instance.resolvedSent || instance.address) {
      record.host = instance.address;
      record.port = instance.port;
      record.attributes = instance.attributes;
    }
    return record;
  }

  void publish(MdnsEventKind kind, const Instance& instance, QString error = {}) {
    events_.add(MdnsEvent{kind, recordOf(instance), std::move(error)});
  }

  // A later failure of one of a service's requests: reported as a failed resolution, once.
  std::function<void(const QString&)> failureOf(Instance& instance) {
    return [this, &instance](const QString& text) { failResolution(instance, text); };
  }

  void failResolution(Instance& instance, const QString& text) {
    instance.resolveRef.reset();
    instance.addressRef.reset();
    if (!instance.resolvedSent) publish(MdnsEventKind::resolveFailed, instance, text);
  }

  // Resolves the service on its current interface.
  DNSServiceErrorType startResolve(Instance& instance) {
    const QByteArray name = instance.name.toUtf8();
    DNSServiceRef ref = nullptr;
    const DNSServiceErrorType error = DNSServiceResolve(&ref, 0, instance.interfaceIndex, name.constData(),
                                                        typeBytes_.constData(), instance.domain.constData(),
                                                        &DnsSdBrowser::onResolve, &instance);
    if (error == kDNSServiceErr_NoError) instance.resolveRef.reset(new DnsSdRef(ref, failureOf(instance)));
    return error;
  }

  // The interface in use lost the service, others still have it: resolve there (the host's
  // address on that link arrives as a new resolved event).
  void moveResolution(Instance& instance) {
    const bool wanted = instance.resolvedSent || instance.resolveRef || instance.addressRef;
    instance.interfaceIndex = instance.interfaces.front();
    instance.resolveRef.reset();
    instance.addressRef.reset();
    instance.txtRef.reset();
    instance.address.reset();
    if (!wanted) return;  // nobody asked for it yet
    const DNSServiceErrorType error = startResolve(instance);
    if (error != kDNSServiceErr_NoError) failResolution(instance, dnsSdErrorText("DNSServiceResolve", error));
  }

  void releaseAll() {
    stopped_ = true;
    browse_.reset();
    instances_.clear();
  }

  static void DNSSD_API onBrowse(DNSServiceRef, DNSServiceFlags flags, uint32_t interfaceIndex,
                                 DNSServiceErrorType error, const char* name, const char*, const char* domain,
                                 void* context) {
    auto* self = static_cast<DnsSdBrowser*>(context);
    if (self->stopped_) return;
    if (error != kDNSServiceErr_NoError) {
      self->events_.addError(std::make_exception_ptr(MdnsException(dnsSdErrorText("DNSServiceBrowse", error).toStdString())));
      return;
    }
    const QString serviceName = QString::fromUtf8(name);
    const auto it = self->instances_.find(serviceName);
    if ((flags & kDNSServiceFlagsAdd) != 0) {
      if (it != self->instances_.end()) {  // seen on another interface as well
        std::vector<uint32_t>& interfaces = it->second->interfaces;
        if (std::find(interfaces.begin(), interfaces.end(), interfaceIndex) == interfaces.end()) {
          interfaces.push_back(interfaceIndex);
        }
        return;
      }
      auto instance = std::make_unique<Instance>();
      instance->browser = self;
      instance->name = serviceName;
      instance->domain = QByteArray(domain != nullptr && *domain != '\0' ? domain : kDomain);
      instance->interfaces = {interfaceIndex};
      instance->interfaceIndex = interfaceIndex;
      Instance& added = *instance;
      self->instances_.emplace(serviceName, std::move(instance));
      self->publish(MdnsEventKind::found, added);
      return;
    }
    if (it == self->instances_.end()) return;
    Instance& instance = *it->second;
    const auto gone = std::find(instance.interfaces.begin(), instance.interfaces.end(), interfaceIndex);
    if (gone == instance.interfaces.end()) return;
    instance.interfaces.erase(gone);
    if (!instance.interfaces.empty()) {
      if (instance.interfaceIndex == interfaceIndex) self->moveResolution(instance);
      return;
    }
    MdnsServiceRecord lost;
    lost.name = serviceName;
    lost.type = self->type_;
    self->instances_.erase(it);
    self->events_.add(MdnsEvent{MdnsEventKind::lost, lost, {}});
  }

  static void DNSSD_API onResolve(DNSServiceRef, DNSServiceFlags, uint32_t interfaceIndex, DNSServiceErrorType error,
                                  const char* fullName, const char* hostTarget, uint16_t portNetworkOrder,
                                  uint16_t txtLength, const unsigned char* txt, void* context) {
    auto& instance = *static_cast<Instance*>(context);
    DnsSdBrowser* self = instance.browser;
    if (self->stopped_ || !instance.resolveRef || instance.resolveRef->isReleased()) return;
    if (error != kDNSServiceErr_NoError) {
      self->failResolution(instance, dnsSdErrorText("DNSServiceResolve", error));
      return;
    }
    instance.resolveRef.reset();  // one answer is enough
    instance.hostTarget = QByteArray(hostTarget);
    instance.port = ntohs(portNetworkOrder);
    instance.attributes = decodeTxtRecord(QByteArray(reinterpret_cast<const char*>(txt), txtLength));

    DNSServiceRef address = nullptr;
    DNSServiceErrorType started = DNSServiceQueryRecord(&address, 0, interfaceIndex, instance.hostTarget.constData(),
                                                        kDNSServiceType_A, kDNSServiceClass_IN, &DnsSdBrowser::onAddress,
                                                        &instance);
    if (started != kDNSServiceErr_NoError) {
      self->failResolution(instance, dnsSdErrorText("DNSServiceQueryRecord", started));
      return;
    }
    instance.addressRef.reset(new DnsSdRef(address, self->failureOf(instance)));

    if (!instance.txtRef) {
      DNSServiceRef txtQuery = nullptr;
      started = DNSServiceQueryRecord(&txtQuery, 0, interfaceIndex, fullName, kDNSServiceType_TXT, kDNSServiceClass_IN,
                                      &DnsSdBrowser::onTxt, &instance);
      // Without the open TXT query the service is still listed; only changes would be missed.
      if (started == kDNSServiceErr_NoError) instance.txtRef.reset(new DnsSdRef(txtQuery, [](const QString&) {}));
    }
  }

  static void DNSSD_API onAddress(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
                                  const char*, uint16_t recordType, uint16_t, uint16_t dataLength, const void* data,
                                  uint32_t, void* context) {
    auto& instance = *static_cast<Instance*>(context);
    DnsSdBrowser* self = instance.browser;
    if (self->stopped_ || !instance.addressRef || instance.addressRef->isReleased()) return;
    if (error != kDNSServiceErr_NoError) {
      self->failResolution(instance, dnsSdErrorText("DNSServiceQueryRecord", error));
      return;
    }
    if ((flags & kDNSServiceFlagsAdd) == 0 || recordType != kDNSServiceType_A || dataLength != 4) return;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, data, text, sizeof text) == nullptr) return;
    instance.addressRef.reset();  // the first address is the host's
    instance.address = QString::fromLatin1(text);
    instance.resolvedSent = true;
    self->publish(MdnsEventKind::resolved, instance);
  }

  static void DNSSD_API onTxt(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error, const char*,
                              uint16_t recordType, uint16_t, uint16_t dataLength, const void* data, uint32_t,
                              void* context) {
    auto& instance = *static_cast<Instance*>(context);
    DnsSdBrowser* self = instance.browser;
    if (self->stopped_ || !instance.txtRef || instance.txtRef->isReleased()) return;
    if (error != kDNSServiceErr_NoError || (flags & kDNSServiceFlagsAdd) == 0 || recordType != kDNSServiceType_TXT) return;
    QMap<QString, QString> attributes = decodeTxtRecord(QByteArray(static_cast<const char*>(data), dataLength));
    if (attributes == instance.attributes) return;
    instance.attributes = std::move(attributes);
    if (instance.resolvedSent) self->publish(MdnsEventKind::updated, instance);
  }

  const QString type_;
  const QByteArray typeBytes_;
  BroadcastStream<MdnsEvent> events_{Delivery::Queued};
  RefHandle browse_;
  std::map<QString, std::unique_ptr<Instance>> instances_;
  bool stopped_ = false;
};

}  // namespace

std::shared_ptr<MdnsBrowser> createDnsSdBrowser(const QString& serviceType) {
  return std::make_shared<DnsSdBrowser>(serviceType);
}

}  // namespace platform
