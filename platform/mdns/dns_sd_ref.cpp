/*
 * Ties a dns_sd request to the Qt event loop: the socket's notifier runs process(), which lets the
 * library invoke its callback. Since that callback may release the very handle running it,
 * release() only silences the object, and the destructor frees the request later.
 */
#include "platform/mdns/dns_sd_ref.h"

#include <QSocketNotifier>

namespace platform {

DnsSdRef::DnsSdRef(DNSServiceRef ref, std::function<void(const QString&)> onFailure, QObject* parent)
    : QObject(parent), ref_(ref), onFailure_(std::move(onFailure)) {
  const int fd = DNSServiceRefSockFD(ref_);
  if (fd >= 0) {
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &DnsSdRef::process);
  }
}

DnsSdRef::~DnsSdRef() {
  // The notifier goes first, because deallocating the request closes the socket it watches.
  if (notifier_ != nullptr) notifier_->setEnabled(false);
  delete notifier_;
  notifier_ = nullptr;
  if (ref_ != nullptr) DNSServiceRefDeallocate(ref_);
}

void DnsSdRef::release() {
  if (released_) return;
  released_ = true;
  if (notifier_ != nullptr) notifier_->setEnabled(false);
  onFailure_ = nullptr;
  deleteLater();
}

void DnsSdRef::process() {
  if (released_) return;
  const DNSServiceErrorType error = DNSServiceProcessResult(ref_);
  // The callback run just above may have called release(); deleteLater() keeps this object alive
  // for the check.
  if (error == kDNSServiceErr_NoError || released_) return;
  if (notifier_ != nullptr) notifier_->setEnabled(false);
  // Moved to a local because the handler may call release(), which clears onFailure_ and would
  // destroy the function while it runs.
  auto onFailure = std::move(onFailure_);
  onFailure_ = nullptr;
  if (onFailure) onFailure(dnsSdErrorText("DNSServiceProcessResult", error));
}

// A name conflict reads "DNSServiceRegister failed (dns_sd error -65548: name conflict)"; an
// unlisted code shows only its number.
QString dnsSdErrorText(const char* call, DNSServiceErrorType error) {
  const char* name = nullptr;
  switch (error) {
    case kDNSServiceErr_Unknown: name = "unknown: is the mDNS daemon running?"; break;
    case kDNSServiceErr_NoSuchName: name = "no such name"; break;
    case kDNSServiceErr_NoMemory: name = "no memory"; break;
    case kDNSServiceErr_BadParam: name = "bad parameter"; break;
    case kDNSServiceErr_BadReference: name = "bad reference"; break;
    case kDNSServiceErr_BadState: name = "bad state"; break;
    case kDNSServiceErr_BadFlags: name = "bad flags"; break;
    case kDNSServiceErr_Unsupported: name = "unsupported"; break;
    case kDNSServiceErr_NotInitialized: name = "not initialised"; break;
    case kDNSServiceErr_NameConflict: name = "name conflict"; break;
    case kDNSServiceErr_Invalid: name = "invalid"; break;
    default: break;
  }
  QString text = QStringLiteral("%1 failed (dns_sd error %2").arg(QLatin1String(call)).arg(error);
  if (name != nullptr) text += QStringLiteral(": ") + QLatin1String(name);
  return text + QLatin1Char(')');
}

}  // namespace platform
