#pragma once

// The local workstation service as a test peer: one HTTP program on loopback (port 8893 by
// default) that answers the point-cloud grasp paths ("/api/point-cloud-grasp/"), the assembly
// paths ("/api/assembly/") and the print-bed pickup paths ("/api/print-bed-pickup/").
//
// The service itself is a dispatcher: each path family registers its handlers (addPath) and its
// console commands (addCommand); every family shares the sessions (a scan continued by
// reconstruction, segmentation, pose estimates and plans) and the work table's objects.
//
// Every request is recorded (method, path, query, body bytes) and logged. Faults are injected per
// path, by method or by a command line (standard input or --fault): they either replace the
// answer (a status, a body that is no JSON object, a stall, a dropped connection) or reshape the
// handler's reply (a member taken out or replaced, numbers as text, padding to N bytes, the
// object inside a list, a stall between body chunks). Faults stay until cleared.

#include "tools/http_peer/http_peer.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace grasp_service_sim {

using Json = nlohmann::ordered_json;

struct GraspServiceOptions {
  QHostAddress address = QHostAddress(QHostAddress::LocalHost);
  quint16 port = 8893;  // 0 picks a free port
  // Where sessions, scenes and models are written; empty: a temporary folder of the service's own.
  QString root;
};

// One request as the service got it.
struct RecordedRequest {
  QByteArray method;
  QString path;      // decoded
  QByteArray query;  // as sent, without "?"
  QByteArray body;
  tools::HttpHeaderList headers;
  QByteArray header(const QByteArray& name) const;
};

// What a path handler is given.
struct PathRequest {
  QByteArray method;
  QString path;
  QUrlQuery query;
  QByteArray body;
  Json json = Json::object();  // the body's JSON object (an empty object for none)
  bool bodyIsObject = false;
};

// A handler's answer: a status and a JSON object (an error carries "message").
struct PathReply {
  int status = 200;
  Json body = Json::object();
  // Bytes sent instead of `body`, as they are (no fault reshapes them).
  std::optional<QByteArray> raw;

  static PathReply ok(Json body) { return PathReply{200, std::move(body), std::nullopt}; }
  static PathReply error(int status, const std::string& message) {
    return PathReply{status, Json{{"message", message}}, std::nullopt};
  }
};

using ReplyFunction = std::function<void(PathReply)>;
// Answers a request now or later through `reply` (exactly once).
using PathHandler = std::function<void(const PathRequest& request, ReplyFunction reply)>;

struct PathFault {
  enum class Kind {
    status,         // `status` with {"message": message}, {} without message, or no body (`noBody`)
    list,           // 200 with the handler's reply inside a JSON list
    notJson,        // 200 with text that is no JSON
    invalidUtf8,    // 200 with a JSON object holding a byte that is no UTF-8
    bytes,          // the handler's reply padded to exactly `bytes` bytes (or `bytes` of padding)
    missingMember,  // the member at `member` taken out of the handler's reply
    setMember,      // the member at `member` replaced by `value`
    textNumbers,    // every number at and below `member` (empty: the whole reply) as text
    decimals,       // every float at and below `member` (empty: the whole reply) to `decimals` places
    stallHead,      // the head never comes
    stallBody,      // the head and half the body, then nothing
    drop,           // the connection closes at once
  };
  Kind kind = Kind::status;
  int status = 500;
  std::optional<std::string> message;
  bool noBody = false;
  qint64 bytes = 0;
  int decimals = 0;
  // A member path: names separated by "."; a name that meets a list applies to every element
  // ("alternativePlans.score"); "" is the whole reply.
  std::string member;
  Json value;
};

// One command line as the console reads it: "fault PATH KIND [ARGS]" (see parseFault), "clear
// [PATH]", "requests", and each family's own commands.
// Kinds: "status CODE [MESSAGE...]", "status CODE --no-message", "status CODE --no-body", "list",
// "not-json", "invalid-utf8", "bytes N", "missing MEMBER", "set MEMBER JSON", "text-numbers
// [MEMBER]", "decimals N [MEMBER]" (as a service writes its matrices to N places: halves away
// from zero), "stall-head", "stall-body", "drop". The result or an "error: ..." text.
std::optional<PathFault> parseFault(const QStringList& words, QString* error);

// One cluster of a segmented scene.
struct SimCluster {
  int rank = 1;  // by size, largest first
  int clusterId = 0;
  int pointCount = 0;
  std::array<double, 3> centroid{};  // metres, robot base
  std::array<double, 3> extent{};    // metres
  QString path;                      // the cluster's PLY
  std::string objectName;            // the work-table object it is (empty: none)
};

// A session: a scan and what was computed from it.
struct SimSession {
  std::string id;
  QString directory;
  std::string hint;
  int captureCount = 0;
  QStringList capturePaths;
  // After reconstruction.
  QString scenePath;
  int pointCount = 0;
  // After segmentation.
  QString sceneSegmentedPath;
  std::vector<SimCluster> clusters;
  // What the path families keep besides (pose estimates, plans), under their own keys.
  Json extra = Json::object();
};

// An object on the work table as the reconstructed scenes show it (robot base, metres, z up):
// a box standing on z = 0 around `center` (x, y), turned `yawDeg` about z.
struct SceneObject {
  std::string name;
  std::array<double, 2> center{};
  std::array<double, 3> size{};
  double yawDeg = 0.0;
  std::array<std::uint8_t, 3> color{};
};

// The work table's objects, the same for every scan: within reach of the simulated arm.
const std::vector<SceneObject>& workTableObjects();

class GraspServiceSim : public QObject {
  Q_OBJECT

 public:
  explicit GraspServiceSim(GraspServiceOptions options = {}, QObject* parent = nullptr);
  ~GraspServiceSim() override;

  // Opens the port; false with a text in `error` when it is taken.
  bool start(QString* error = nullptr);
  void stop();
  quint16 port() const;
  // "http://127.0.0.1:<port>".
  QString baseUrl() const;
  // The folder of sessions and files.
  QString root() const;

  // The handler of `method` on `path` (exact, e.g. "/api/assembly/parts"). Unknown paths answer
  // 404 {"message": ...}, a known path with another method 405.
  void addPath(const QByteArray& method, const QString& path, PathHandler handler);
  // A console command: lines whose first word is `word` go to `run` with the words after it; its
  // text is the command's answer.
  void addCommand(const QString& word, std::function<QString(const QStringList& words)> run);
  // Runs one console line; its answer ("ok", a listing or "error: ...").
  QString execute(const QString& line);

  // Members that a family adds to the health reply ("/api/point-cloud-grasp/health", which the
  // service answers itself: "ok", "status", "workRoot", "sessionCount", "open3dReady", then these).
  void addHealthMembers(std::function<void(Json& health)> add);
  // The health reply as it stands.
  Json health() const;

  // Faults of `path` (applied in the order added).
  void addFault(const QString& path, PathFault fault);
  void clearFaults(const QString& path);
  void clearAllFaults();

  // Every request so far, in arrival order.
  const std::vector<RecordedRequest>& requests() const { return requests_; }
  void clearRequests() { requests_.clear(); }

  // Keeps a path family alive as long as the service.
  void keep(std::shared_ptr<void> family) { families_.push_back(std::move(family)); }

  // Sessions, shared by the path families.
  SimSession* session(const std::string& id);
  // A new session with a folder of its own under root().
  SimSession& createSession(const std::string& hint);

 signals:
  void logLine(const QString& line);

 private:
  void handle(const tools::HttpPeerRequest& request, const std::shared_ptr<tools::HttpPeerExchange>& exchange);
  void answer(const QString& path, const std::shared_ptr<tools::HttpPeerExchange>& exchange, PathReply reply);
  void log(const QString& line);

  GraspServiceOptions options_;
  std::unique_ptr<QTemporaryDir> ownRoot_;
  QString root_;
  tools::HttpPeer peer_;
  std::map<std::pair<QByteArray, QString>, PathHandler> handlers_;
  std::map<QString, std::function<QString(const QStringList&)>> commands_;
  std::map<QString, std::vector<PathFault>> faults_;
  std::vector<std::function<void(Json&)>> healthMembers_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<void>> families_;
  std::map<std::string, SimSession> sessions_;
  int sessionCounter_ = 0;
};

// Installs every path family on `sim`: the grasp, assembly and print-bed pickup paths.
void installWorkstationPaths(GraspServiceSim& sim);

// Applies a reshaping fault to a reply object; exposed for the tests of the peer itself.
void reshapeReply(Json& reply, const PathFault& fault);

}  // namespace grasp_service_sim
