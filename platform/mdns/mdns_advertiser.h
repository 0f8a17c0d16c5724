#pragma once

// A DNS-SD service advertised through dns_sd (Avahi's compatibility layer on Linux): registered
// with a name, type, port and TXT map, its TXT record replaced while it runs, withdrawn on
// withdraw() or destruction. When the name is taken on the network, the daemon picks another;
// registeredName() tells which.

#include <QMap>
#include <QObject>
#include <QString>

#include <memory>

namespace platform {

class DnsSdRef;

class MdnsAdvertiser : public QObject {
  Q_OBJECT

 public:
  explicit MdnsAdvertiser(QObject* parent = nullptr);
  ~MdnsAdvertiser() override;

  // Registers the service (withdrawing one registered before). False with a text in `error`
  // when the request cannot be made (no daemon, a TXT entry too long, ...).
  bool advertise(const QString& name, const QString& type, quint16 port, const QMap<QString, QString>& txt,
                 QString* error = nullptr);
  // Replaces the TXT record of the registered service.
  bool updateTxt(const QMap<QString, QString>& txt, QString* error = nullptr);
  void withdraw();

  bool isAdvertising() const;
  // The name the daemon confirmed (empty until then).
  QString registeredName() const { return registeredName_; }
  QMap<QString, QString> txt() const { return txt_; }

 signals:
  // The daemon confirmed the registration under `name`.
  void registered(const QString& name);
  // The registration failed after it was made (a name conflict, the daemon went away).
  void failed(const QString& error);

 private:
  struct Registration;
  std::unique_ptr<Registration> registration_;
  QString registeredName_;
  QMap<QString, QString> txt_;
};

}  // namespace platform
