#pragma once

// A controller's firmware update service as a loopback peer for tests: plain HTTP (as the
// controllers speak it, without login) on 127.0.0.1. It answers "/ota/info" as an updater of
// protocol 2 or as the old updater, checks "/ota/preflight", takes "/ota/upload" as a streamed
// multipart body (the package is hashed as it arrives, never held) and checks it by size and
// SHA-256, and after "/ota/apply" moves "/ota/status" through "applying" to a chosen final
// state across a reboot gap in which connections are refused. Any answer can be replaced by an
// injected one (a reason, a busy reason, HTTP 500 with "ok" true, ...).

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace tools {

struct OtaDeviceAnswer {
  int status = 200;
  nlohmann::ordered_json body;
  // Raw bytes instead of the JSON body (a body that is not JSON).
  std::optional<QByteArray> raw;
};

// What happens after an accepted "/ota/apply".
struct OtaDeviceApplyPlan {
  std::chrono::milliseconds applyingFor{1500};  // "applying" answered, then the reboot
  std::chrono::milliseconds offlineFor{3000};   // connections refused
  QString finalState = QStringLiteral("success");
  std::optional<QString> error;                 // "error" of the final status
  // A final "success" that installed nothing: the old version is reported afterwards.
  bool installs = true;
  // Another controller answers at the address after the reboot (its "controller_id").
  std::optional<QString> controllerIdAfter;
  // Runs the plan on timers; when false the test moves the device itself (reboot(), comeBack()).
  bool automatic = true;
};

struct OtaDeviceUpload {
  QMap<QByteArray, QByteArray> fields;
  QByteArray fileField;
  QByteArray fileName;
  qint64 size = 0;
  QString sha256;
  bool accepted = false;
};

class OtaDevice : public QObject {
  Q_OBJECT
 public:
  explicit OtaDevice(QObject* parent = nullptr);
  ~OtaDevice() override;

  // Listens on 127.0.0.1 (a free port unless one is given).
  bool listen(quint16 port = 0);
  quint16 port() const { return port_; }
  QString host() const { return QStringLiteral("127.0.0.1"); }
  void close();

  // The updater: protocol 2 (default) or the old one. The installed version and board.
  void setLegacyUpdater(bool legacy) { legacy_ = legacy; }
  void setVersion(const QString& version) { version_ = version; }
  QString version() const { return version_; }
  void setBootstrapVersion(const QString& version) { bootstrapVersion_ = version; }
  void setTargetPlatform(const QString& board) { board_ = board; }
  void setControllerId(const std::optional<QString>& id) { controllerId_ = id; }
  void setProduct(const QString& product) { product_ = product; }
  // Keys merged into the "/ota/info" answer last (null removes a key).
  void setInfoPatch(nlohmann::ordered_json patch) { infoPatch_ = std::move(patch); }
  nlohmann::ordered_json info() const;

  // Replaces the answer of `path` ("/ota/info", "/ota/preflight", ...) until cleared.
  void setAnswer(const QString& path, OtaDeviceAnswer answer) { answers_.insert(path, std::move(answer)); }
  void clearAnswers() { answers_.clear(); }
  // The next "/ota/status" requests get these answers, one each, before the device's own.
  // With `thenComeBack`, the device comes back (comeBack()) once the last of them was answered.
  void queueStatusAnswers(const QList<OtaDeviceAnswer>& answers, bool thenComeBack = false) {
    statusQueue_.append(answers);
    comeBackAfterQueue_ = thenComeBack;
  }
  int statusRequests() const { return statusRequests_; }
  // `path` takes the request and never answers.
  void setSilent(const QString& path, bool silent = true);

  void setApplyPlan(OtaDeviceApplyPlan plan) { plan_ = std::move(plan); }
  // Whether uploads are hashed as they arrive (default) or checked by size alone, so that a
  // client's upload speed can be measured without this peer's hashing in the way.
  void setHashUploads(bool hash) { hashUploads_ = hash; }
  // The update state now, as "/ota/status" reports it.
  QString state() const { return state_; }
  void setStatus(const QString& state, const std::optional<QString>& error = std::nullopt);
  // The reboot gap: the listener and every connection close (connections are refused) until
  // comeBack(), which listens on the same port and reports the plan's final state.
  void reboot();
  void comeBack();
  bool isOnline() const;

  // Requests seen ("GET /ota/info", ...), in order.
  const QList<QString>& requests() const { return requests_; }
  const std::optional<OtaDeviceUpload>& lastUpload() const { return upload_; }
  const nlohmann::ordered_json& lastPreflight() const { return preflight_; }
  const nlohmann::ordered_json& lastApply() const { return apply_; }

 private:
  struct Connection;
  void onNewConnection();
  void onReadyRead(QTcpSocket* socket);
  void handle(QTcpSocket* socket, Connection& connection);
  void finishUpload(QTcpSocket* socket, Connection& connection);
  void respond(QTcpSocket* socket, int status, const QByteArray& body);
  void respondJson(QTcpSocket* socket, const OtaDeviceAnswer& answer);
  nlohmann::ordered_json statusJson() const;

  QTcpServer* server_;
  quint16 port_ = 0;
  QMap<QTcpSocket*, std::shared_ptr<Connection>> connections_;
  bool legacy_ = false;
  bool hashUploads_ = true;
  QString product_ = QStringLiteral("halvorn");
  QString version_ = QStringLiteral("2.0.9");
  QString bootstrapVersion_ = QStringLiteral("2.0.0");
  QString board_ = QStringLiteral("rpi5");
  std::optional<QString> controllerId_ = QStringLiteral("rdk-0123456789abcdef");
  nlohmann::ordered_json infoPatch_ = nlohmann::ordered_json::object();
  QMap<QString, OtaDeviceAnswer> answers_;
  QList<QString> silent_;
  QList<OtaDeviceAnswer> statusQueue_;
  int statusRequests_ = 0;
  bool comeBackAfterQueue_ = false;
  OtaDeviceApplyPlan plan_;
  QString state_ = QStringLiteral("idle");
  std::optional<QString> error_;
  QString targetVersion_;
  QList<QString> requests_;
  nlohmann::ordered_json preflight_;
  nlohmann::ordered_json apply_;
  std::optional<OtaDeviceUpload> upload_;
  QPointer<QTimer> planTimer_;
};

}  // namespace tools
