#pragma once

// One dns_sd request (browse, resolve, record query or registration) driven by the Qt event loop:
// the request's socket is watched with a QSocketNotifier and its results are processed when it
// becomes readable. The library's callback runs inside that processing, on the UI thread.
//
// The handle may be released from inside its own callback: release() stops the processing at once
// and frees the request on a later turn.

#include <QObject>
#include <QString>

#include <dns_sd.h>

#include <functional>

class QSocketNotifier;

namespace platform {

class DnsSdRef : public QObject {
  Q_OBJECT

 public:
  // Takes `ref` (a started request). `onFailure` gets the text of a processing error (the
  // daemon went away, ...); processing has stopped then.
  DnsSdRef(DNSServiceRef ref, std::function<void(const QString&)> onFailure, QObject* parent = nullptr);
  ~DnsSdRef() override;

  DNSServiceRef ref() const { return ref_; }
  bool isReleased() const { return released_; }
  // Stops processing now; the request is freed on a later turn (deleteLater).
  void release();

 private:
  void process();

  DNSServiceRef ref_ = nullptr;
  QSocketNotifier* notifier_ = nullptr;
  std::function<void(const QString&)> onFailure_;
  bool released_ = false;
};

// "<call> failed (dns_sd error <code>)", naming the common codes.
QString dnsSdErrorText(const char* call, DNSServiceErrorType error);

// A released handle's owner: frees through release() instead of delete.
struct DnsSdRefReleaser {
  void operator()(DnsSdRef* handle) const {
    if (handle != nullptr) handle->release();
  }
};

}  // namespace platform
