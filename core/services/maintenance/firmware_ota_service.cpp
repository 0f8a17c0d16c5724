/*
 * Talks to an HTTPS manifest server and to a controller's HTTP update service to carry a firmware
 * package from one to the other. The usual path reads the device's data and the manifest, asks the
 * device through preflight, downloads the package to a private temporary file, checks its digest,
 * uploads it, and applies it while the status is polled; the code does not enforce this order, so
 * the caller must keep it. Most failures become FirmwareOtaException with a text for the user.
 * Requests share one State with two network clients and an abort counter, and the package file
 * lives as long as a handle to it.
 */
#include "core/services/maintenance/firmware_ota_service.h"

#include "core/communication/bounded_http.h"
#include "core/communication/http_connection.h"
#include "core/communication/io_errors.h"
#include "core/communication/network_failure_text.h"
#include "core/communication/private_fixture_trust.h"
#include "core/communication/streamed_http_download.h"
#include "core/models/ota/ota_version.h"
#include "core/models/ota/update_fields.h"
#include "core/services/https_client.h"
#include "platform/async/clock.h"
#include "platform/async/run_in_background.h"
#include "platform/async/wait_gate.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"
#include "platform/system/process_liveness.h"
#include "platform/async/detach.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryFile>

#include <atomic>
#include <unistd.h>

namespace core {

FirmwareOtaException::FirmwareOtaException(const QString& message) : std::runtime_error(message.toStdString()) {}

// `detail` holds the technical text, such as a parser's message, apart from the sentence shown to
// the user in what().
FirmwareOtaException::FirmwareOtaException(const QString& message, QString detail)
    : std::runtime_error(message.toStdString()), detail_(std::move(detail)) {}

namespace {

using platform::ordered_json;

// The caller's message is raised for a missing value as for a blank one, so the user sees which
// field the device lacks.
QString requireText(const ordered_json& json, std::string_view key, const char* message) {
  const auto text = nonBlankString(json, key);
  if (!text) throw platform::FormatException(QString::fromUtf8(message));
  return *text;
}

bool isBoard(const QString& text) { return text == QLatin1String("rpi5") || text == QLatin1String("rdk-x5"); }

// Takes the port as a number or as a text, so 8080 and "8080" both pass while 0 and negative
// values fail. Only its validity matters: the value is not kept, and requests use the port given
// by the caller.
bool hasValidPort(const ordered_json& json) {
  const auto* port = platform::findKey(json, "ota_http_port");
  if (port == nullptr) return false;
  std::optional<std::int64_t> value;
  if (port->is_string()) {
    value = platform::tryParseInt(platform::fromJsonString(*port));
  } else {
    value = jsonInt64(*port);
  }
  return value && *value >= 1;
}

}  // namespace

// Reads the answer of a device that already runs updater protocol 2. Any deviation in product or
// protocol is reported as a needed migration, before single fields are looked at.
DeviceOtaInfo DeviceOtaInfo::fromJson(const ordered_json& json) {
  const auto product = platform::optString(json, "product");
  const auto* protocol = platform::findKey(json, "updaterProtocol");
  // releaseProduct must equal product. Both are optional values and product is known to be set
  // here, so a missing releaseProduct compares as unequal and fails.
  const bool current = product && (*product == QLatin1String("halvorn") || *product == QLatin1String("humanoid")) &&
                       platform::optString(json, "releaseProduct") == product && protocol != nullptr &&
                       platform::isNumber(*protocol) && protocol->get<double>() == 2.0;
  if (!current) throw platform::FormatException(QStringLiteral("设备需要先完成产品升级程序迁移"));

  DeviceOtaInfo info;
  info.product = *product;
  info.swVersion = requireText(json, "sw_version", "设备缺少 sw_version");
  info.bootstrapVersion = requireText(json, "bootstrap_version", "设备缺少 bootstrap_version");
  // Only its presence is required; the value is not stored, as fetchStatus reports the state.
  requireText(json, "ota_state", "设备缺少 ota_state");
  const auto board = platform::optString(json, "targetPlatform");
  if (!board || !isBoard(board->trimmed())) throw platform::FormatException(QStringLiteral("设备缺少合法 targetPlatform"));
  // The board is stored trimmed, the same form that isBoard accepted, so later comparisons do not
  // meet stray blanks.
  info.targetPlatform = board->trimmed();
  if (!hasValidPort(json)) throw platform::FormatException(QStringLiteral("设备缺少合法 ota_http_port"));
  if (const auto* id = platform::findKey(json, "controller_id"); id != nullptr && !id->is_null()) {
    info.controllerId = platform::textForm(*id);
  }
  return info;
}

// Stricter than the current form: the board is not trimmed, so " rpi5" is refused here, and a
// controller_id that is not a text fails instead of being converted. bootstrap_version must be
// there but is not kept.
LegacyDeviceOtaInfo LegacyDeviceOtaInfo::fromJson(const ordered_json& json) {
  const auto incomplete = [] { return platform::FormatException(QStringLiteral("设备升级信息不完整，无法自动迁移")); };
  const auto version = platform::optString(json, "sw_version");
  const auto bootstrap = platform::optString(json, "bootstrap_version");
  const auto board = platform::optString(json, "targetPlatform");
  if (!version || version->isEmpty() || !bootstrap || bootstrap->isEmpty() || !board || !isBoard(*board)) {
    throw incomplete();
  }
  LegacyDeviceOtaInfo info;
  info.swVersion = *version;
  info.targetPlatform = *board;
  if (const auto* id = platform::findKey(json, "controller_id"); id != nullptr && !id->is_null()) {
    if (!id->is_string()) throw incomplete();
    info.controllerId = platform::fromJsonString(*id);
  }
  return info;
}

// Being a FormatException, it is also caught by handlers for that type, so a caller who wants to
// offer the migration must catch this one first.
DeviceUpdaterMigrationRequired::DeviceUpdaterMigrationRequired(LegacyDeviceOtaInfo legacyInfo)
    : platform::FormatException(QStringLiteral("设备需要先完成产品升级程序迁移")), legacyInfo_(std::move(legacyInfo)) {}

QString firmwareOtaReasonMessage(const std::optional<QString>& reason) {
  // Built once. Several codes may share one sentence, so each row starts with a list of codes.
  static const QList<QPair<QStringList, QString>> table = {
      {{"busy"}, "设备当前忙碌，请先断开连接并停止机械臂进程"},
      {{"arm_group_running"}, "设备仍在运行机械臂进程，请先断开并停止控制"},
      {{"motion_interlock_busy"}, "机械臂或腰部仍持有运动控制权，无法进入升级维护状态"},
      {{"ota_in_progress"}, "设备已有 OTA 任务在执行"},
      {{"downgrade_not_allowed"}, "目标版本不高于当前版本，已拒绝降级"},
      {{"bootstrap_too_old"}, "设备基座版本过旧，需要先人工升级基座"},
      {{"insufficient_space"}, "设备剩余空间不足，无法执行升级"},
      {{"arch_mismatch"}, "升级包架构与设备不匹配"},
      {{"target_platform_mismatch"}, "升级包目标平台与当前设备不匹配"},
      {{"invalid_target_platform"}, "设备拒绝了无效的目标平台参数"},
      {{"sha256_mismatch"}, "升级包校验失败，SHA256 不匹配"},
      {{"package_not_uploaded"}, "设备端未找到已上传的升级包"},
      {{"invalid_request"}, "升级请求参数不完整"},
      {{"request_too_large", "package_too_large"}, "升级请求超过设备允许大小"},
      {{"product_identity_missing", "product_kind_mismatch"}, "固件产品与设备不匹配"},
      {{"controlled_updater_migration_required"}, "请先由维护人员安装产品升级程序"},
      {{"device_identity_invalid", "controller_identity_mismatch", "board_identity_unavailable"},
       "设备身份或板型校验失败，请检查配置"},
      {{"rollback_failed"}, "升级失败且旧版本未通过恢复检查，请联系维护人员"},
      {{"rolled_back"}, "升级失败，设备已自动回滚到上一版本"},
  };
  // A missing reason, an empty one and the bare "failed" tell the user nothing, so they give the
  // general text without a colon.
  if (!reason || reason->isEmpty() || *reason == QLatin1String("failed")) return QStringLiteral("升级失败");
  for (const auto& [reasons, message] : table) {
    if (reasons.contains(*reason)) return message;
  }
  // A code the table does not know stays visible: "disk_error" gives "升级失败：disk_error".
  return QStringLiteral("升级失败：") + *reason;
}

// ---------------------------------------------------------------------------------------------
// The package file

struct FirmwarePackageFile::State {
  // An empty path means that there is no file left to delete, either because none was set or
  // because remove() ran.
  QString path;
  qint64 size = 0;
  // Runs when the last copy of the handle goes, so a package that is dropped on an error path
  // leaves nothing on the disk.
  ~State() {
    if (!path.isEmpty()) QFile::remove(path);
  }
};

// Returns a reference, so a handle without state needs a static empty string that outlives the
// call.
const QString& FirmwarePackageFile::path() const {
  static const QString none;
  return state_ ? state_->path : none;
}

// Takes over an existing file: from here on it is deleted with the last handle, so the caller must
// not pass a file it wants to keep.
FirmwarePackageFile FirmwarePackageFile::adopt(const QString& path) {
  FirmwarePackageFile file;
  file.state_ = std::make_shared<State>();
  file.state_->path = path;
  file.state_->size = QFileInfo(path).size();
  return file;
}

qint64 FirmwarePackageFile::size() const { return state_ ? state_->size : 0; }

// Copies of the handle share the state, so all of them see the empty path afterwards. Clearing it
// also keeps the destructor from deleting a later file of the same name. size() still gives the
// old size.
void FirmwarePackageFile::remove() {
  if (!state_ || state_->path.isEmpty()) return;
  QFile::remove(state_->path);
  state_->path.clear();
}

// ---------------------------------------------------------------------------------------------
// The service

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// How far a package download may read ahead of its file.
constexpr qint64 kDownloadReadAhead = 1 << 20;

[[noreturn]] void failOta(const char* message) { throw FirmwareOtaException(QString::fromUtf8(message)); }

// Rounds up, so that a short rest does not become a wait of zero: 1 µs gives 1 ms, and 1500 µs
// give 2 ms.
milliseconds ceilMillis(microseconds value) { return milliseconds((value.count() + 999) / 1000); }

// The end of a package file's name after the package's own: "-palomet-<pid>-" and the random part.
const QString kPackageFileMark = QStringLiteral("-palomet-");
constexpr int kPackageFileNameBytes = 255;

// Builds the name template for QTemporaryFile, which replaces the run of X by random letters.
// removeStalePackageFiles recognises files by this tail, so the two have to be changed together.
QString packageFileTemplate(const QString& packageName) {
  const QString tail = kPackageFileMark + QString::number(QCoreApplication::applicationPid()) +
                       QStringLiteral("-XXXXXXXXXXXX.part");
  // The whole name within the file system's 255 bytes; the package's name is cut where it must,
  // between characters.
  const qsizetype room = kPackageFileNameBytes - tail.toUtf8().size();
  qsizetype bytes = 0;
  qsizetype end = 0;
  // The limit is in bytes, not characters. With a process id of 4 digits the tail takes 31 bytes
  // and leaves 224; a name of characters with 3 bytes each is cut after 74 of them, at 222 bytes,
  // since the next would make 225.
  while (end < packageName.size()) {
    // A surrogate pair is one character in two QString units. Measuring and taking both together
    // keeps the cut from leaving half of it.
    const bool pair = packageName.at(end).isHighSurrogate() && end + 1 < packageName.size() &&
                      packageName.at(end + 1).isLowSurrogate();
    const qsizetype units = pair ? 2 : 1;
    const qsizetype size = QStringView(packageName).mid(end, units).toUtf8().size();
    if (bytes + size > room) break;
    bytes += size;
    end += units;
  }
  return packageName.left(end) + tail;
}

// SHA-256 of the file, read piece by piece; none when it cannot be read or `stop` says so.
template <typename Stop>
std::optional<QString> sha256OfFileUnless(const QString& path, Stop stop) {
  QFile source(path);
  if (!source.open(QIODevice::ReadOnly)) return std::nullopt;
  QCryptographicHash hash(QCryptographicHash::Sha256);
  QByteArray piece(1 << 20, Qt::Uninitialized);
  while (true) {
    // Asked before each piece of 1 MiB, so an abort takes effect after at most one more read
    // instead of at the end of the file.
    if (stop()) return std::nullopt;
    const qint64 read = source.read(piece.data(), piece.size());
    if (read < 0) return std::nullopt;
    if (read == 0) break;
    // Only the bytes just read are hashed; the rest of the buffer is uninitialised or left from
    // the previous piece.
    hash.addData(QByteArrayView(piece.constData(), read));
  }
  // The digest is lowercase hex, and verifyPackage compares it with the manifest's value letter by
  // letter.
  return QString::fromLatin1(hash.result().toHex());
}

std::optional<QString> textFormOf(const ordered_json& json, std::string_view key) {
  const auto* value = platform::findKey(json, key);
  // A JSON null counts as missing. Other values that are not texts are turned into text, so a
  // numeric reason still reaches the user.
  if (value == nullptr || value->is_null()) return std::nullopt;
  return platform::textForm(*value);
}

// The reason of a refused POST answer.
std::optional<QString> refusalReason(const ordered_json& answer) {
  std::optional<QString> reason = textFormOf(answer, "reason");
  // "busy" alone is vague, so the more exact busyReason replaces it if there is one: busy with
  // "arm_group_running" gives the message about running arm processes.
  if (reason == QLatin1String("busy")) {
    if (auto busy = textFormOf(answer, "busyReason")) reason = busy;
  }
  return reason;
}

// Both the HTTP status and a boolean `ok` must agree. An answer without `ok`, or with the text
// "true" in its place, counts as refused.
bool accepted(int status, const ordered_json& answer) {
  const auto* ok = platform::findKey(answer, "ok");
  return status < 400 && ok != nullptr && ok->is_boolean() && ok->get<bool>();
}

QUrl deviceUrl(const QString& host, int port, const QString& path) {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(host);
  url.setPort(port);
  url.setPath(path);
  return url;
}

QByteArray jsonBody(const ordered_json& json) { return QByteArray::fromStdString(json.dump()); }

// The requests that take a manifest call this first, so a package for another product stops before
// any traffic.
void requireProduct(const FirmwareOtaManifest& manifest, const QString& product) {
  if (manifest.product != product) failOta("固件产品与当前应用不匹配");
}

}  // namespace

struct FirmwareOtaService::State {
  QUrl manifestUri;
  QString product;
  QString temporaryFolder;
  // Shared with running requests, so that a client outlives the requests that wait on it.
  std::shared_ptr<QNetworkAccessManager> manifestClient;
  std::shared_ptr<QNetworkAccessManager> deviceClient;
  // Moved on by abortRequests(): a package check that began before it stops.
  std::shared_ptr<std::atomic<quint64>> aborts = std::make_shared<std::atomic<quint64>>(0);

  // Returns a copy of the pointer, which the request keeps while it is suspended; dispose() can
  // then drop the service's own copy without pulling the client from under it. After that, new
  // requests get the StateError.
  std::shared_ptr<QNetworkAccessManager> manifest() const {
    if (!manifestClient) throw StateError(QStringLiteral("Firmware OTA service is disposed"));
    return manifestClient;
  }
  std::shared_ptr<QNetworkAccessManager> device() const {
    if (!deviceClient) throw StateError(QStringLiteral("Firmware OTA service is disposed"));
    return deviceClient;
  }
};

// Sets up the two clients, the trusted authorities going only to the one for the manifest server,
// and starts the sweep for packages left behind in the temporary folder.
FirmwareOtaService::FirmwareOtaService(QUrl manifestUri, QString product, QList<QSslCertificate> trustedAuthorities,
                                       QString temporaryFolder)
    : state_(std::make_shared<State>()) {
  state_->manifestUri = std::move(manifestUri);
  state_->product = std::move(product);
  state_->temporaryFolder = temporaryFolder.isEmpty() ? QDir::tempPath() : std::move(temporaryFolder);
  state_->manifestClient = createSharedHttpsClient(trustedAuthorities);
  // deleteLater puts the deletion off to the event loop, as the last copy may be dropped while one
  // of the client's own signals is still being handled.
  state_->deviceClient = std::shared_ptr<QNetworkAccessManager>(createDirectNetworkAccessManager(),
                                                                [](QNetworkAccessManager* c) { c->deleteLater(); });
  // Packages a killed process left here go, once per folder and process, off the event loop.
  static QSet<QString> swept;
  // The absolute form lets a relative and an absolute spelling of the same folder count as one in
  // `swept`.
  const QString folder = QDir(state_->temporaryFolder).absolutePath();
  if (!swept.contains(folder)) {
    swept.insert(folder);
    // The folder is passed as a parameter and not captured: the lambda is a temporary that is gone
    // after this statement, while a coroutine copies its parameters into its own frame.
    platform::detach(
        [](QString path) -> QCoro::Task<void> {
          co_await platform::runInBackground([path] { return removeStalePackageFiles(path); });
        }(folder),
        QStringLiteral("stale firmware packages"));
  }
}

FirmwareOtaService::~FirmwareOtaService() { dispose(); }

const QString& FirmwareOtaService::product() const { return state_->product; }
const QUrl& FirmwareOtaService::manifestUri() const { return state_->manifestUri; }

void FirmwareOtaService::abortRequests() {
  // Must change for each abort, as running package checks compare it with the value they started
  // with; the clients are handled separately because the check makes no request.
  state_->aborts->fetch_add(1);
  if (state_->manifestClient) abortHttpRequests(*state_->manifestClient);
  if (state_->deviceClient) abortHttpRequests(*state_->deviceClient);
}

// May run twice, once by the owner and again from the destructor. It does not move the abort
// counter, so a package check under way goes on to its result.
void FirmwareOtaService::dispose() {
  closeSharedHttpsClient(state_->manifestClient);
  if (state_->deviceClient) {
    abortHttpRequests(*state_->deviceClient);
    state_->deviceClient.reset();
  }
}

bool FirmwareOtaService::isRemoteNewer(const QString& current, const QString& remote) {
  try {
    return OtaVersion::parse(remote).compareTo(OtaVersion::parse(current)) >= 1;
  } catch (const platform::FormatException&) {
    // If either version cannot be parsed there is no order to go by, so any difference counts as
    // newer. With a current version that does not parse, each different remote version is offered.
    return current.trimmed() != remote.trimmed();
  }
}

// Deletes package files whose process no longer runs and returns how many were really removed. It
// reads the process id from the name packageFileTemplate gave the file.
int FirmwareOtaService::removeStalePackageFiles(const QString& folder) {
  // The wildcard below only narrows the list; this decides.
  // "fw.zip-palomet-4242-AbCdEfGhIjKl.part" matches with process id 4242, while a shorter random
  // part or a further suffix does not.
  static const QRegularExpression shape(QStringLiteral("-palomet-(\\d{1,10})-[A-Za-z0-9]{12}\\.part\\z"));
  const uint user = ::getuid();
  int removed = 0;
  const QFileInfoList candidates = QDir(folder).entryInfoList({QStringLiteral("*") + kPackageFileMark + QStringLiteral("*.part")},
                                                             QDir::Files | QDir::Hidden | QDir::System);
  for (const QFileInfo& info : candidates) {
    // Only this user's own files of this shape; never through a link.
    if (info.isSymLink() || !info.isFile() || info.ownerId() != user) continue;
    const QRegularExpressionMatch match = shape.match(info.fileName());
    if (!match.hasMatch()) continue;
    const qint64 pid = match.captured(1).toLongLong();
    // A file whose process still runs may be a download in progress. If the system has given the
    // id to another process, the file simply stays until a later sweep.
    if (pid == QCoreApplication::applicationPid() || platform::processRuns(pid)) continue;
    if (QFile::remove(info.absoluteFilePath())) ++removed;
  }
  return removed;
}

// Fetches the manifest and checks it against the product and the board. With `migration` it takes
// the one-step package for protocol 1 devices from the same document instead.
QCoro::Task<FirmwareOtaManifest> FirmwareOtaService::fetchManifest(bool migration, QString targetPlatform) {
  // The coroutine works on its own copy of the state, so it does not reach through the service
  // object after a suspension, when that object may be gone.
  const std::shared_ptr<State> state = state_;
  // Checked before the client is asked for; the comparison ignores case, so "HTTPS" passes too.
  if (state->manifestUri.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
    failOta("OTA manifest 地址必须使用 HTTPS");
  }
  try {
    const auto client = state->manifest();
    const milliseconds limit = kFirmwareManifestTimeout.get();
    const HttpResponse response = co_await getHttpResponseWithLimit(
        *client, state->manifestUri, limit, limit, limit, kFirmwareMaxAnswerBytes, {{"Accept", "application/json"}});
    if (response.statusCode != 200) {
      throw FirmwareOtaException(QStringLiteral("拉取 OTA manifest 失败：HTTP ") + QString::number(response.statusCode));
    }
    ordered_json json;
    try {
      json = platform::decodeJson(response.body);
    } catch (const platform::FormatException& error) {
      // (A page of a portal or a proxy in place of the manifest.)
      throw FirmwareOtaException(QStringLiteral("更新服务器响应格式错误：OTA manifest 不是有效的 JSON"),
                                 QString::fromUtf8(error.what()));
    }
    if (!json.is_object()) failOta("OTA manifest 格式错误");
    if (migration) {
      const auto* step = platform::findKey(json, "updaterMigration");
      const auto protocolIs = [step](std::string_view key, double value) {
        const auto* field = platform::findKey(*step, key);
        return field != nullptr && platform::isNumber(*field) && field->get<double>() == value;
      };
      // The order matters: protocolIs dereferences `step`, so the checks for a missing step and
      // for an object must come first. Only a step from protocol 1 to 2 is accepted.
      if (step == nullptr || !step->is_object() || !protocolIs("fromProtocol", 1) || !protocolIs("toProtocol", 2)) {
        failOta("当前设备暂未提供一键迁移包，请联系技术支持");
      }
      // `step` points into `json`, so a full copy is made before the assignment destroys the old
      // document. From here on the step is read like an ordinary manifest.
      json = ordered_json(*step);
    }
    co_return FirmwareOtaManifest::fromJson(json, state->product, targetPlatform);
  } catch (const FirmwareOtaException&) {
    // Errors that already have a text for the user pass unchanged; without this clause the general
    // handler at the end would wrap them again.
    throw;
  } catch (const platform::TimeoutError&) {
    failOta("拉取 OTA manifest 超时");
  } catch (const platform::FormatException& error) {
    // The decoder's format errors were dealt with above, so this one comes from the fields of the
    // manifest, and its text is shown as it is.
    throw FirmwareOtaException(QString::fromUtf8(error.what()));
  } catch (const std::exception& error) {
    throw FirmwareOtaException(QStringLiteral("拉取 OTA manifest 失败：") + networkFailureTextOf(error));
  }
}

namespace {

// One JSON exchange with a controller's update service; the time-out and the size cap become the
// caller's texts, every other failure passes unchanged.
QCoro::Task<HttpResponse> deviceExchange(std::shared_ptr<QNetworkAccessManager> client, HttpRequest request,
                                         milliseconds limit, QString timeoutMessage) {
  // The limit is the same for all three time-outs of the request. The co_await has to stay inside
  // this block, or the failures would surface outside it and miss the translation.
  try {
    co_return co_await sendHttpRequestWithLimit(*client, std::move(request), limit, limit, limit,
                                                kFirmwareMaxAnswerBytes);
  } catch (const platform::TimeoutError&) {
    throw FirmwareOtaException(timeoutMessage);
  } catch (const HttpResponseLimitException&) {
    failOta("设备响应过大，已停止读取");
  }
}

HttpRequest deviceGet(const QString& host, int port, const QString& path) {
  HttpRequest request;
  request.url = deviceUrl(host, port, path);
  request.headers = {{"Accept", "application/json"}};
  return request;
}

HttpRequest devicePost(const QString& host, int port, const QString& path, const ordered_json& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = deviceUrl(host, port, path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = jsonBody(body);
  return request;
}

// Reads the answer to a POST without looking at the HTTP status, so that a refusal sent with an
// error status still gives its reason to refusalReason.
ordered_json objectAnswer(const QByteArray& body) {
  ordered_json answer;
  try {
    answer = platform::decodeJson(body);
  } catch (const platform::FormatException& error) {
    throw FirmwareOtaException(QStringLiteral("设备响应格式错误"), QString::fromUtf8(error.what()));
  }
  if (!answer.is_object()) failOta("设备响应格式错误");
  return answer;
}

// A GET answer of the controller's update service; `what` names it ("OTA 信息").
ordered_json deviceJson(const QByteArray& body, const char* what) {
  // Gives back whatever JSON value came; the callers test for an object themselves, each with its
  // own message.
  try {
    return platform::decodeJson(body);
  } catch (const platform::FormatException& error) {
    throw FirmwareOtaException(QStringLiteral("设备响应格式错误：") + QString::fromUtf8(what) +
                                   QStringLiteral("不是有效的 JSON"),
                               QString::fromUtf8(error.what()));
  }
}

}  // namespace

// Gives the data of a device on the current protocol. A matching device on the old one ends in
// DeviceUpdaterMigrationRequired, which carries the data the migration needs.
QCoro::Task<DeviceOtaInfo> FirmwareOtaService::fetchDeviceInfo(QString host, int port) {
  const std::shared_ptr<State> state = state_;
  const HttpResponse response = co_await deviceExchange(state->device(), deviceGet(host, port, QStringLiteral("/ota/info")),
                                                        kFirmwareDeviceTimeout.get(), QStringLiteral("读取设备 OTA 信息超时"));
  if (response.statusCode != 200) {
    throw FirmwareOtaException(QStringLiteral("读取设备 OTA 信息失败：HTTP ") + QString::number(response.statusCode));
  }
  const ordered_json json = deviceJson(response.body, "OTA 信息");
  if (!json.is_object()) failOta("设备 OTA 信息格式错误");
  const auto* protocol = platform::findKey(json, "updaterProtocol");
  // No protocol, null and 1 mean the old updater. Anything else, such as 3 or the text "2", goes
  // to DeviceOtaInfo::fromJson, which accepts the number 2 alone.
  const bool legacy =
      protocol == nullptr || protocol->is_null() || (platform::isNumber(*protocol) && protocol->get<double>() == 1.0);
  if (!legacy) {
    DeviceOtaInfo info = DeviceOtaInfo::fromJson(json);
    if (info.product != state->product) failOta("设备产品与当前应用不匹配");
    co_return info;
  }
  // An old device may leave its product out, so a missing or null name passes; a name that is
  // given must be the service's product.
  const auto names = [&](std::string_view key) {
    const auto* value = platform::findKey(json, key);
    return value == nullptr || value->is_null() ||
           (value->is_string() && platform::fromJsonString(*value) == state->product);
  };
  // The old updater is accepted for this one product only. For a service of another product an old
  // device is a mismatch, even if it names no product at all.
  if (state->product != QLatin1String("halvorn") || !names("product") || !names("releaseProduct")) {
    failOta("设备产品与当前应用不匹配");
  }
  // Thrown as an exception because the return type can only describe a device on the current
  // protocol.
  throw DeviceUpdaterMigrationRequired(LegacyDeviceOtaInfo::fromJson(json));
}

// Lets the device judge the package by its data before gigabytes are moved. It changes nothing in
// this service, so the caller has to act on the exception.
QCoro::Task<void> FirmwareOtaService::preflight(QString host, FirmwareOtaManifest manifest, int port) {
  const std::shared_ptr<State> state = state_;
  requireProduct(manifest, state->product);
  // Size, digest and architecture go along here so that the device can refuse early; apply sends a
  // shorter set.
  ordered_json body = ordered_json::object();
  body["targetVersion"] = manifest.targetVersion.toStdString();
  body["sha256"] = manifest.sha256.toStdString();
  body["size"] = manifest.size;
  body["arch"] = manifest.arch.toStdString();
  body["targetPlatform"] = manifest.targetPlatform.toStdString();
  body["product"] = state->product.toStdString();
  body["minBootstrapVersion"] = manifest.minBootstrapVersion.toStdString();
  const HttpResponse response =
      co_await deviceExchange(state->device(), devicePost(host, port, QStringLiteral("/ota/preflight"), body),
                              kFirmwareDeviceTimeout.get(), QStringLiteral("升级前检查超时"));
  // The status is not tested alone as for the GET requests: a refusal is expected to bring a JSON
  // object with the reason, and a body that is none is reported as a format error.
  const ordered_json answer = objectAnswer(response.body);
  if (!accepted(response.statusCode, answer)) throw FirmwareOtaException(firmwareOtaReasonMessage(refusalReason(answer)));
}

// Tells the device to install what was uploaded before. The package is named by version, board and
// product only, as the file itself is already there.
QCoro::Task<void> FirmwareOtaService::apply(QString host, FirmwareOtaManifest manifest, int port) {
  const std::shared_ptr<State> state = state_;
  requireProduct(manifest, state->product);
  ordered_json body = ordered_json::object();
  body["targetVersion"] = manifest.targetVersion.toStdString();
  body["targetPlatform"] = manifest.targetPlatform.toStdString();
  body["product"] = state->product.toStdString();
  body["minBootstrapVersion"] = manifest.minBootstrapVersion.toStdString();
  // A time-out leaves open whether the device has begun, so its text sends the user to the status
  // and does not call the upgrade failed. This request has a limit of its own.
  const HttpResponse response =
      co_await deviceExchange(state->device(), devicePost(host, port, QStringLiteral("/ota/apply"), body),
                              kFirmwareApplyTimeout.get(), QStringLiteral("应用升级超时，请稍后查询设备 OTA 状态"));
  const ordered_json answer = objectAnswer(response.body);
  if (!accepted(response.statusCode, answer)) throw FirmwareOtaException(firmwareOtaReasonMessage(refusalReason(answer)));
}

// Takes one snapshot of the device's state; repeating it is up to the caller.
QCoro::Task<DeviceOtaStatus> FirmwareOtaService::fetchStatus(QString host, int port) {
  const std::shared_ptr<State> state = state_;
  const HttpResponse response = co_await deviceExchange(state->device(), deviceGet(host, port, QStringLiteral("/ota/status")),
                                                        kFirmwareDeviceTimeout.get(), QStringLiteral("查询 OTA 状态超时"));
  if (response.statusCode != 200) {
    throw FirmwareOtaException(QStringLiteral("查询 OTA 状态失败：HTTP ") + QString::number(response.statusCode));
  }
  const ordered_json json = deviceJson(response.body, "OTA 状态");
  if (!json.is_object()) failOta("设备 OTA 状态格式错误");
  co_return DeviceOtaStatus::fromJson(json);
}

// Streams the package into a temporary file and checks only its size. The caller must run
// verifyPackage before the file is used.
QCoro::Task<FirmwarePackageFile> FirmwareOtaService::downloadPackage(FirmwareOtaManifest manifest, Progress onProgress) {
  const std::shared_ptr<State> state = state_;
  requireProduct(manifest, state->product);
  // The declared size is checked before any connection is made, so an oversized package costs
  // neither traffic nor disk space.
  if (manifest.size > kFirmwareMaxPackageBytes) {
    throw FirmwareOtaException(QStringLiteral("OTA 包超过允许的大小上限：") + QString::number(kFirmwareMaxPackageBytes) +
                               QStringLiteral(" 字节"));
  }
  const auto client = state->manifest();
  const QUrl url(manifest.url);
  // The same limit is used for the wait for the head and for reading the body. No limit is set
  // here for the whole download, as large packages on slow links may take long.
  const milliseconds gap = kFirmwareDownloadGap.get();

  StreamedHttpGet get(*client, url, kDownloadReadAhead);
  if (!co_await get.waitForHead(gap)) failOta("下载升级包超时");
  const detail::HttpResponseParser& response = get.response();
  if (response.status() != 200) {
    throw FirmwareOtaException(QStringLiteral("下载 OTA 包失败：HTTP ") + QString::number(response.status()));
  }
  // The length header may be missing, in which case the running total below and the final
  // comparison do this work.
  if (response.contentLength() && *response.contentLength() != manifest.size) failOta("下载 OTA 包大小与 manifest 不一致");

  // A private file (owner read and write only) under a random name, not a guessable one in the
  // shared temporary folder; the handle deletes it on every path that does not hand it over. The
  // process's id in the name lets a later start remove it should this process be killed.
  QTemporaryFile file(QDir(state->temporaryFolder).filePath(packageFileTemplate(manifest.packageFileName())));
  file.setAutoRemove(true);
  if (!file.open()) {
    throw FileSystemException(QStringLiteral("Cannot create firmware package file: ") + file.errorString(),
                              state->temporaryFolder);
  }
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  qint64 total = 0;
  const bool finished = co_await get.readBody(gap, [&](const QByteArray& piece) {
    total += piece.size();
    // Tested before the write, so the file does not grow past the declared size: with 100 bytes
    // declared and pieces of 60, the second makes 120 and fails with 60 on the disk.
    if (total > manifest.size || total > kFirmwareMaxPackageBytes) failOta("下载 OTA 包大小超过 manifest 声明");
    if (file.write(piece) != piece.size()) {
      throw FileSystemException(QStringLiteral("Cannot write firmware package: ") + file.errorString(), file.fileName());
    }
    if (onProgress) onProgress(std::clamp(double(total) / double(manifest.size), 0.0, 1.0));
  });
  if (!finished) failOta("下载升级包超时");
  get.close();
  // Buffered data may first meet a full disk here; without this check the error would be lost and
  // a damaged file handed over.
  if (!file.flush()) {
    throw FileSystemException(QStringLiteral("Cannot write firmware package: ") + file.errorString(), file.fileName());
  }
  file.close();
  // Catches the opposite case, a body that ended early although the transfer itself finished.
  if (total != manifest.size) failOta("下载 OTA 包大小与 manifest 不一致");
  // The last piece has usually reported 1.0 already, so callbacks must accept the same value
  // twice.
  if (onProgress) onProgress(1.0);
  // The handle gets the path before automatic removal is switched off. If anything fails in
  // between, the temporary file still deletes itself.
  FirmwarePackageFile result;
  result.state_ = std::make_shared<FirmwarePackageFile::State>();
  result.state_->path = file.fileName();
  result.state_->size = total;
  file.setAutoRemove(false);  // the handle owns it now
  co_return result;
}

// Compares the file's SHA-256 with the manifest. `file` is held by value, so the package stays on
// the disk while the worker reads it.
QCoro::Task<void> FirmwareOtaService::verifyPackage(FirmwareOtaManifest manifest, FirmwarePackageFile file) {
  // Hashing gigabytes would stall the event loop: a worker reads the file, and stops when the
  // requests are cut.
  const QString path = file.path();
  // The worker runs on another thread and gets only the path and this atomic counter, not the
  // state, whose other members belong to the event loop.
  const std::shared_ptr<std::atomic<quint64>> aborts = state_->aborts;
  // Remembers the counter at the start: if it is 4 now and abortRequests makes it 5, the worker
  // sees the difference and stops, while a check begun afterwards starts with 5 and runs.
  const quint64 generation = aborts->load();
  const std::optional<QString> digest = co_await platform::runInBackground([path, aborts, generation] {
    return sha256OfFileUnless(path, [&] { return aborts->load() != generation; });
  });
  // Comes before the test of the digest, because a stopped worker also returns none and would be
  // reported as an unreadable file. An abort just after the last piece discards the finished
  // digest too.
  if (aborts->load() != generation) {
    throw HttpTransportException(QStringLiteral("Firmware package check was aborted"), NetworkFailure::clientClosed);
  }
  if (!digest) throw FileSystemException(QStringLiteral("Cannot read firmware package"), path);
  if (*digest != manifest.sha256) failOta("下载包校验失败：SHA256 不匹配");
}

// Sends the package as a multipart form with the whole length announced in advance, reading the
// file in pieces so that it is not held in memory. The coroutine waits first for the head of the
// answer, then for its body.
QCoro::Task<void> FirmwareOtaService::uploadPackage(QString host, FirmwareOtaManifest manifest, Progress onProgress,
                                                    FirmwarePackageFile file, int port) {
  const std::shared_ptr<State> state = state_;
  requireProduct(manifest, state->product);
  const auto client = state->device();

  // Shared because the body callback keeps the file open for as long as the connection may ask for
  // data.
  auto source = std::make_shared<QFile>(file.path());
  if (!source->open(QIODevice::ReadOnly)) {
    throw FileSystemException(QStringLiteral("Cannot open firmware package: ") + source->errorString(), file.path());
  }
  // Read once: the length header and the end of the file part both depend on it, so they must use
  // the same value.
  const qint64 length = source->size();
  // Two random 64-bit numbers make it practically impossible for the package to contain the
  // boundary, which would end the file part too soon.
  const QByteArray boundary = "palomet-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16) +
                              QByteArray::number(QRandomGenerator::global()->generate64(), 16);
  QByteArray prefix;
  const auto field = [&](const char* name, const QString& value) {
    prefix += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value.toUtf8() +
              "\r\n";
  };
  field("targetVersion", manifest.targetVersion);
  field("sha256", manifest.sha256);
  field("targetPlatform", manifest.targetPlatform);
  field("product", state->product);
  QByteArray fileName = manifest.packageFileName().toUtf8();
  // A quote would end the file name and a line break would end the header line. `a"b.bin` is sent
  // as `a%22b.bin`, and line breaks are dropped.
  fileName.replace('"', "%22").replace('\r', "").replace('\n', "");
  prefix += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"package\"; filename=\"" + fileName +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  // The line break in front belongs to the closing boundary, not to the package, so the file part
  // ends exactly after its last byte.
  const QByteArray suffix = "\r\n--" + boundary + "--\r\n";

  // The body, pulled piece by piece as the socket drains: the fields, the file, the closing line.
  struct Pull {
    // Progress of the body, shared between the callback and the loop below. `sent` counts bytes of
    // the file alone, without prefix and suffix.
    QByteArray prefix, suffix;
    bool prefixSent = false, suffixSent = false;
    qint64 sent = 0;
    std::optional<QString> failure;
  };
  auto pull = std::make_shared<Pull>();
  pull->prefix = prefix;
  pull->suffix = suffix;
  // Declared before the connection that uses it, so that it is destroyed after it on every way
  // out.
  platform::WaitGate gate;
  detail::HttpConnection::Headers headers{
      {"Content-Type", "multipart/form-data; boundary=" + boundary},
      {"Content-Length", QByteArray::number(prefix.size() + length + suffix.size())},
      {"Accept", "application/json"}};
  auto connection = std::make_unique<detail::HttpConnection>(deviceUrl(host, port, QStringLiteral("/ota/upload")),
                                                             "POST", headers, QByteArray(), client->proxy(),
                                                             QSslConfiguration(), client.get(), gate);
  connection->setBodySource([pull, source, length, onProgress](qint64 maxBytes) -> QByteArray {
    // The prefix goes out whole, whatever maxBytes says; only the file is cut to the size the
    // connection asks for.
    if (!pull->prefixSent) {
      pull->prefixSent = true;
      return pull->prefix;
    }
    if (pull->sent < length) {
      // Reads no further than the length announced, so a file that has grown since does not push
      // the closing line out of place.
      const QByteArray piece = source->read(std::min(maxBytes, length - pull->sent));
      if (piece.isEmpty()) {
        // The file became shorter or unreadable, and the announced length can no longer be met.
        // The failure is stored and thrown by the loop, outside the connection's call into this
        // callback.
        pull->failure = QStringLiteral("Firmware package ended early: ") + source->errorString();
        return {};
      }
      pull->sent += piece.size();
      // Counts bytes handed to the connection, not bytes the device confirmed, so 1.0 can be
      // reported well before the upload is accepted.
      if (length > 0 && onProgress) onProgress(std::clamp(double(pull->sent) / double(length), 0.0, 1.0));
      return piece;
    }
    if (!pull->suffixSent) {
      pull->suffixSent = true;
      return pull->suffix;
    }
    // With prefix, file and closing line delivered, an empty piece tells that the body is
    // complete.
    return {};
  });

  const detail::HttpResponseParser& response = connection->response();
  QByteArray body;
  const milliseconds sendLimit = kFirmwareUploadSend.get();
  platform::Stopwatch elapsed;
  while (true) {
    connection->pump(body);
    if (pull->failure) throw FileSystemException(*pull->failure, file.path());
    // Leaves as soon as the head is there, even if part of the file was not sent: a device may
    // refuse early, and its reason should then be read.
    if (response.headComplete()) break;
    const microseconds left = microseconds(sendLimit) - elapsed.elapsed();
    // One limit covers the whole sending. If it runs out, the connection is pumped once more,
    // since an answer may have arrived just as the wait ended.
    if (left.count() < 1 || !co_await gate.wait(ceilMillis(left))) {
      connection->pump(body);
      if (response.headComplete()) break;
      failOta("上传升级包超时，请检查网络连接后重试");
    }
  }
  const milliseconds gap = kFirmwareUploadGap.get();
  const milliseconds bodyLimit = kFirmwareUploadBody.get();
  // The time for the answer's body starts anew here, so a slow upload does not use it up.
  elapsed.restart();
  while (!response.complete()) {
    if (body.size() > kFirmwareMaxAnswerBytes) failOta("设备上传确认响应过大");
    const microseconds left = microseconds(bodyLimit) - elapsed.elapsed();
    if (left.count() < 1) failOta("等待设备确认上传结果超时");
    const qint64 before = body.size();
    // Waits for the shorter of the two limits: with a gap of 10 s and 4 s left for the body it
    // waits 4 s.
    const bool woken = co_await gate.wait(ceilMillis(std::min<microseconds>(gap, left)));
    connection->pump(body);
    // A wait that ran out is no failure if the pump still brought in bytes or completed the
    // answer; only real silence ends the upload.
    if (!woken && body.size() == before && !response.complete()) failOta("等待设备确认上传结果超时");
  }
  // Needed again after the loop, because the last pump may complete the answer and exceed the size
  // at once, without the check at the loop's start being reached.
  if (body.size() > kFirmwareMaxAnswerBytes) failOta("设备上传确认响应过大");
  // Taken before the reset, as `response` refers to an object inside the connection; `body` is a
  // variable of its own and stays valid.
  const int status = response.status();
  connection.reset();
  const ordered_json answer = objectAnswer(body);
  if (!accepted(status, answer)) throw FirmwareOtaException(firmwareOtaReasonMessage(refusalReason(answer)));
  // Reported only after the device accepted the package. For an empty file it is the only progress
  // call.
  if (onProgress) onProgress(1.0);
}

}  // namespace core
