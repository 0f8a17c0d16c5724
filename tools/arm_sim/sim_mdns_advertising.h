#pragma once

// The simulated controller's mDNS advertisement: "_armcontrol._tcp" on its control port, with a
// TXT record built from its state (controller id, addresses, serials and names, version,
// provisioning), renewed when a display name or the provisioning changes and withdrawn when the
// simulator stops. Tests bend the record: another service name, a second name for the same
// controller, TXT entries replaced or removed (a bad schema, a port that does not answer).

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace platform {
class MdnsAdvertiser;
}

namespace arm_sim {

class ArmSimulator;

struct SimMdnsOptions {
  QString serviceName;                 // empty: "arm-sim-" and the controller id's last 6 digits
  QString serviceType = QStringLiteral("_armcontrol._tcp");
  QMap<QString, QString> txtOverrides; // replace (or add) these entries
  QStringList txtRemoved;              // leave these keys out
};

class SimMdnsAdvertising : public QObject {
  Q_OBJECT

 public:
  SimMdnsAdvertising(ArmSimulator& sim, SimMdnsOptions options, QObject* parent = nullptr);
  ~SimMdnsAdvertising() override;

  // Registers the service. False with a text when the request cannot be made (no daemon, ...).
  bool start(QString* error = nullptr);
  void stop();

  // The TXT record the simulator's state gives now (overrides applied).
  QMap<QString, QString> currentTxt() const;
  QString serviceName() const { return options_.serviceName; }
  // Names the daemon confirmed, the main name first.
  QStringList registeredNames() const;

  // Re-registers under `name` (the old name is withdrawn first).
  bool rename(const QString& name, QString* error = nullptr);
  // Advertises the same record under one more name (as a controller that was renamed and whose
  // old record is still announced); withdrawn with `withdrawName` or stop().
  bool addName(const QString& name, QString* error = nullptr);
  bool withdrawName(const QString& name);
  // Sets a TXT entry (nullopt: leaves the key out) and updates the advertised record.
  bool setTxt(const QString& key, const std::optional<QString>& value, QString* error = nullptr);
  // Builds the record again from the simulator's state and updates it when it changed.
  void refresh();

  // The "mdns ..." commands of the simulator's control channel (`words` without "mdns").
  QString execute(const QStringList& words);
  static QString help();

 signals:
  void registered(const QString& name);
  void failed(const QString& error);

 private:
  struct Entry {
    QString name;
    std::unique_ptr<platform::MdnsAdvertiser> advertiser;
  };
  bool advertise(Entry& entry, QString* error);

  ArmSimulator& sim_;
  SimMdnsOptions options_;
  std::vector<Entry> entries_;  // the main name first
  bool running_ = false;
};

}  // namespace arm_sim
