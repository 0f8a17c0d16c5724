/*
 * Holds at most one DNS-SD registration and reports its outcome through signals. advertise() drops
 * the earlier registration, encodes the TXT map and gives the library a heap object as callback
 * context; the daemon's answer comes back through DnsSdRef to onRegister(). Both late failure
 * paths withdraw before they emit failed, so a handler finds nothing advertised and can call
 * advertise() again.
 */
#include "platform/mdns/mdns_advertiser.h"

#include "platform/mdns/dns_sd_ref.h"
#include "platform/mdns/txt_record.h"

#include <arpa/inet.h>

namespace platform {

struct MdnsAdvertiser::Registration {
  MdnsAdvertiser* owner = nullptr;
  std::unique_ptr<DnsSdRef, DnsSdRefReleaser> ref;

  static void DNSSD_API onRegister(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char* name,
                                   const char*, const char*, void* context) {
    auto* self = static_cast<Registration*>(context);
    // withdraw() empties ref before the request is freed, so an answer to a withdrawn registration
    // stops here without touching owner.
    if (!self->ref || self->ref->isReleased()) return;
    MdnsAdvertiser* owner = self->owner;
    if (error != kDNSServiceErr_NoError) {
      const QString text = dnsSdErrorText("DNSServiceRegister", error);
      owner->withdraw();
      emit owner->failed(text);
      return;
    }
    owner->registeredName_ = QString::fromUtf8(name);
    emit owner->registered(owner->registeredName_);
  }
};

MdnsAdvertiser::MdnsAdvertiser(QObject* parent) : QObject(parent) { qputenv("AVAHI_COMPAT_NOWARN", "1"); }

MdnsAdvertiser::~MdnsAdvertiser() { withdraw(); }

bool MdnsAdvertiser::advertise(const QString& name, const QString& type, quint16 port,
                               const QMap<QString, QString>& txt, QString* error) {
  // Runs before the checks, so the old service is gone even when this call returns false.
  withdraw();
  const std::optional<QByteArray> data = encodeTxtRecord(txt);
  if (!data) {
    if (error != nullptr) *error = QStringLiteral("a TXT entry is empty, holds \"=\" in its key or is over 255 bytes");
    return false;
  }
  auto registration = std::make_unique<Registration>();
  registration->owner = this;
  DNSServiceRef ref = nullptr;
  // The port is passed in network byte order. The context pointer stays valid when ownership moves
  // to registration_ below, as the object itself does not move.
  const DNSServiceErrorType status =
      DNSServiceRegister(&ref, 0, 0, name.toUtf8().constData(), type.toUtf8().constData(), "local.", nullptr, htons(port),
                         static_cast<uint16_t>(data->size()), data->constData(), &Registration::onRegister,
                         registration.get());
  if (status != kDNSServiceErr_NoError) {
    if (error != nullptr) *error = dnsSdErrorText("DNSServiceRegister", status);
    return false;
  }
  registration->ref.reset(new DnsSdRef(ref, [this](const QString& text) {
    withdraw();
    emit failed(text);
  }));
  registration_ = std::move(registration);
  txt_ = txt;
  return true;
}

bool MdnsAdvertiser::updateTxt(const QMap<QString, QString>& txt, QString* error) {
  if (!registration_) {
    if (error != nullptr) *error = QStringLiteral("no service is advertised");
    return false;
  }
  const std::optional<QByteArray> data = encodeTxtRecord(txt);
  if (!data) {
    if (error != nullptr) *error = QStringLiteral("a TXT entry is empty, holds \"=\" in its key or is over 255 bytes");
    return false;
  }
  // The null record reference selects the registration's own TXT record.
  const DNSServiceErrorType status = DNSServiceUpdateRecord(registration_->ref->ref(), nullptr, 0,
                                                            static_cast<uint16_t>(data->size()), data->constData(), 0);
  if (status != kDNSServiceErr_NoError) {
    if (error != nullptr) *error = dnsSdErrorText("DNSServiceUpdateRecord", status);
    return false;
  }
  txt_ = txt;
  return true;
}

void MdnsAdvertiser::withdraw() {
  // The registration object is freed with its request: the request may be mid-callback.
  if (registration_) {
    Registration* registration = registration_.release();
    DnsSdRef* ref = registration->ref.release();
    // release() only schedules the deletion, so connecting afterwards is in time. destroyed is
    // emitted after ~DnsSdRef has deallocated the request, so the library's context outlives the
    // request.
    ref->release();
    QObject::connect(ref, &QObject::destroyed, [registration] { delete registration; });
  }
  // txt_ is kept, so txt() still returns the last accepted map.
  registeredName_.clear();
}

bool MdnsAdvertiser::isAdvertising() const { return static_cast<bool>(registration_); }

}  // namespace platform
