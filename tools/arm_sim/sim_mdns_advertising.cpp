/*
 * Publishes a simulated controller over mDNS and keeps its TXT record in step with the simulator's
 * state. The record is built from scratch on each request, with the option overrides and removals
 * laid on top, and goes to one advertiser per name, so all names carry the same content. State
 * changes and TXT commands push a new record only to advertisers whose current one differs. Text
 * commands run through the same public methods that code callers use. A running flag decides
 * whether a rename registers at once and whether further names are accepted.
 */
#include "tools/arm_sim/sim_mdns_advertising.h"

#include "platform/mdns/mdns_advertiser.h"
#include "tools/arm_sim/arm_simulator.h"

#include <nlohmann/json.hpp>

namespace arm_sim {

using Json = nlohmann::ordered_json;

SimMdnsAdvertising::SimMdnsAdvertising(ArmSimulator& sim, SimMdnsOptions options, QObject* parent)
    : QObject(parent), sim_(sim), options_(std::move(options)) {
  // A blank name, spaces included, falls back to the id's tail: id "ctrl-00123456" gives
  // "arm-sim-123456". An id shorter than six characters is used whole.
  if (options_.serviceName.trimmed().isEmpty()) {
    options_.serviceName = QStringLiteral("arm-sim-") + QString::fromStdString(sim_.options().controllerId).right(6);
  }
  // The connection stays while stopped; refresh then finds no entries and sends nothing.
  connect(&sim_, &ArmSimulator::advertisedStateChanged, this, &SimMdnsAdvertising::refresh);
}

SimMdnsAdvertising::~SimMdnsAdvertising() { stop(); }

QMap<QString, QString> SimMdnsAdvertising::currentTxt() const {
  const SimOptions& opt = sim_.options();
  QMap<QString, QString> txt;
  txt.insert(QStringLiteral("network_schema"), QStringLiteral("2"));
  txt.insert(QStringLiteral("controller_id"), QString::fromStdString(opt.controllerId));
  txt.insert(QStringLiteral("control_ws_port"), QString::number(sim_.controlPort()));
  const QHostAddress& address = opt.address;
  if (!address.isNull() && !address.isLoopback() && address != QHostAddress(QHostAddress::Any) &&
      address != QHostAddress(QHostAddress::AnyIPv4) && address.protocol() == QAbstractSocket::IPv4Protocol) {
    const QString ip = address.toString();
    txt.insert(QStringLiteral("ip"), ip);
    txt.insert(QStringLiteral("preferred_ip"), ip);
    txt.insert(QStringLiteral("network_endpoints"),
               QString::fromStdString(Json::array({Json{{"ip", ip.toStdString()}, {"kind", "ethernet"}, {"priority", 10}}}).dump()));
  }
  // The arms list as the controller answers it now (a reshaped list included).
  const Json list = Json::parse(sim_.armsListReply().toStdString());
  // A missing key, or a reply that is not an object, gives JSON null, so the code below needs no
  // separate checks.
  auto member = [&list](const char* key) { return list.is_object() && list.contains(key) ? list.at(key) : Json(); };
  // Anything but a string gives an empty text, so sw_version, product_kind and product_reason stay
  // in the record with an empty value.
  auto text = [](const Json& value, const char* key) {
    return value.is_object() && value.contains(key) && value.at(key).is_string()
               ? QString::fromStdString(value.at(key).get<std::string>())
               : QString();
  };
  if (const Json sns = member("available_sns"); !sns.is_null()) txt.insert(QStringLiteral("available_sns"), QString::fromStdString(sns.dump()));
  const Json names = member("display_names");
  if (!names.is_null()) txt.insert(QStringLiteral("display_names"), QString::fromStdString(names.dump()));
  // Besides the whole map, each name gets its own key: serial "A1" named "Left" adds
  // display_name_A1=Left. Names that are not strings appear only in the whole map.
  if (names.is_object()) {
    for (const auto& [sn, name] : names.items()) {
      if (name.is_string()) {
        txt.insert(QStringLiteral("display_name_") + QString::fromStdString(sn), QString::fromStdString(name.get<std::string>()));
      }
    }
  }
  txt.insert(QStringLiteral("sw_version"), text(list, "sw_version"));
  txt.insert(QStringLiteral("ota_capable"), QStringLiteral("0"));
  txt.insert(QStringLiteral("ota_state"), QStringLiteral("idle"));
  const Json summary = member("product_summary");
  // Only a JSON true counts; the number 1 or the string "true" leaves the entry at "0".
  const bool provisioned = summary.is_object() && summary.contains("provisioned") && summary.at("provisioned") == true;
  txt.insert(QStringLiteral("product_provisioned"), provisioned ? QStringLiteral("1") : QStringLiteral("0"));
  txt.insert(QStringLiteral("product_kind"), text(summary, "product_kind"));
  txt.insert(QStringLiteral("product_reason"), text(summary, "reason"));
  // Overrides come after the state's entries to replace them, and removals come last, so a key in
  // both lists is left out.
  for (auto it = options_.txtOverrides.cbegin(); it != options_.txtOverrides.cend(); ++it) txt.insert(it.key(), it.value());
  for (const QString& key : options_.txtRemoved) txt.remove(key);
  return txt;
}

QStringList SimMdnsAdvertising::registeredNames() const {
  QStringList names;
  for (const Entry& entry : entries_) {
    if (!entry.advertiser->registeredName().isEmpty()) names << entry.advertiser->registeredName();
  }
  return names;
}

// The signals are connected before the request so that none emitted during it is lost. The
// advertiser lives on the heap, so these connections survive when the vector moves its entries.
bool SimMdnsAdvertising::advertise(Entry& entry, QString* error) {
  entry.advertiser = std::make_unique<platform::MdnsAdvertiser>();
  connect(entry.advertiser.get(), &platform::MdnsAdvertiser::registered, this, &SimMdnsAdvertising::registered);
  connect(entry.advertiser.get(), &platform::MdnsAdvertiser::failed, this, &SimMdnsAdvertising::failed);
  return entry.advertiser->advertise(entry.name, options_.serviceType, sim_.controlPort(), currentTxt(), error);
}

// Starts over with the main name alone: names added earlier are dropped. On failure no entry
// remains and the state is stopped.
bool SimMdnsAdvertising::start(QString* error) {
  stop();
  entries_.push_back(Entry{options_.serviceName, nullptr});
  if (!advertise(entries_.back(), error)) {
    entries_.clear();
    return false;
  }
  running_ = true;
  return true;
}

void SimMdnsAdvertising::stop() {
  running_ = false;
  entries_.clear();  // each advertiser withdraws its record
}

// The new name is kept even when stopped or when registering fails, and the next start uses it.
// While running, this goes through start, so added names are lost too.
bool SimMdnsAdvertising::rename(const QString& name, QString* error) {
  options_.serviceName = name;
  if (!running_) return true;
  return start(error);
}

bool SimMdnsAdvertising::addName(const QString& name, QString* error) {
  if (!running_) {
    if (error != nullptr) *error = QStringLiteral("not advertising");
    return false;
  }
  entries_.push_back(Entry{name, nullptr});
  // Only the new entry is undone; the names already advertised stay.
  if (!advertise(entries_.back(), error)) {
    entries_.pop_back();
    return false;
  }
  return true;
}

bool SimMdnsAdvertising::withdrawName(const QString& name) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    // Matches the requested name or the one actually registered, as the two can differ.
    if (it->name == name || it->advertiser->registeredName() == name) {
      entries_.erase(it);
      // Without entries the state is stopped, so addName refuses until the next start. The stored
      // service name is kept.
      if (entries_.empty()) running_ = false;
      return true;
    }
  }
  return false;
}

// The options change first, so the setting also holds for later starts and refreshes, even if an
// update fails. Setting a value takes the key off the removal list, which would otherwise win. The
// first failed update ends the loop, leaving later entries with their old record.
bool SimMdnsAdvertising::setTxt(const QString& key, const std::optional<QString>& value, QString* error) {
  if (value) {
    options_.txtOverrides.insert(key, *value);
    options_.txtRemoved.removeAll(key);
  } else {
    options_.txtOverrides.remove(key);
    if (!options_.txtRemoved.contains(key)) options_.txtRemoved << key;
  }
  const QMap<QString, QString> txt = currentTxt();
  for (Entry& entry : entries_) {
    if (entry.advertiser->txt() != txt && !entry.advertiser->updateTxt(txt, error)) return false;
  }
  return true;
}

void SimMdnsAdvertising::refresh() {
  const QMap<QString, QString> txt = currentTxt();
  for (Entry& entry : entries_) {
    QString error;
    // A failure is reported by signal and the loop goes on, so one name's error does not hold back
    // the others.
    if (entry.advertiser->txt() != txt && !entry.advertiser->updateTxt(txt, &error)) emit failed(error);
  }
}

QString SimMdnsAdvertising::help() {
  return QStringLiteral(
      "mdns                      the advertised names and TXT record\n"
      "mdns start | stop         advertise again / withdraw every name\n"
      "mdns rename NAME          advertise under NAME instead\n"
      "mdns add-name NAME        advertise the same record under one more name\n"
      "mdns withdraw NAME        withdraw one name\n"
      "mdns txt KEY=VALUE        set a TXT entry (KEY alone: leave it out)");
}

QString SimMdnsAdvertising::execute(const QStringList& words) {
  QString error;
  auto answer = [&](bool ok) { return ok ? QStringLiteral("ok") : QStringLiteral("error: ") + error; };
  if (words.isEmpty()) {
    QStringList lines{QStringLiteral("ok %1 as %2").arg(running_ ? QStringLiteral("advertising") : QStringLiteral("stopped"),
                                                         registeredNames().join(QLatin1Char(' ')))};
    const QMap<QString, QString> txt = currentTxt();
    for (auto it = txt.cbegin(); it != txt.cend(); ++it) lines << QStringLiteral("  %1=%2").arg(it.key(), it.value());
    return lines.join(QLatin1Char('\n'));
  }
  const QString command = words.at(0);
  if (command == QLatin1String("start")) return answer(start(&error));
  if (command == QLatin1String("stop")) {
    stop();
    return QStringLiteral("ok");
  }
  if (words.size() < 2) return QStringLiteral("error: usage:\n") + help();
  // Words are joined again with single spaces, so names and values may contain spaces.
  const QString argument = words.mid(1).join(QLatin1Char(' '));
  if (command == QLatin1String("rename")) return answer(rename(argument, &error));
  if (command == QLatin1String("add-name")) return answer(addName(argument, &error));
  if (command == QLatin1String("withdraw")) {
    // withdrawName gives no error text, so it is set beforehand; answer ignores it on success.
    error = QStringLiteral("not advertised: ") + argument;
    return answer(withdrawName(argument));
  }
  if (command == QLatin1String("txt")) {
    // The first equals sign splits: "a=b=c" sets a to "b=c", "a=" sets an empty value, and "a"
    // alone removes the key.
    const qsizetype equals = argument.indexOf(QLatin1Char('='));
    if (equals == 0) return QStringLiteral("error: empty key");
    if (equals < 0) return answer(setTxt(argument, std::nullopt, &error));
    return answer(setTxt(argument.left(equals), argument.mid(equals + 1), &error));
  }
  return QStringLiteral("error: unknown mdns command ") + command + QStringLiteral("\n") + help();
}

}  // namespace arm_sim
