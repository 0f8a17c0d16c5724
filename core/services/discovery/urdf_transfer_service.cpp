/*
 * Fetches the metadata for a serial, then the file it points to, and returns both as one JSON
 * package. Both requests go through runGet, which limits time and size and turns failures into
 * reasons. The order matters: the metadata is checked before its fields are used, its size limits
 * the second request, and its SHA-256 must match before the file is parsed as XML. The public
 * methods hand a shared State to static coroutines, so a running download does not depend on the
 * service object.
 */
#include "core/services/discovery/urdf_transfer_service.h"

#include "core/communication/bounded_http.h"
#include "core/communication/io_errors.h"
#include "core/models/ota/update_fields.h"
#include "core/services/arm_command/arm_replacement_protocol_exception.h"
#include "core/services/https_client.h"
#include "core/services/update_server_sources.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/text_form.h"
#include "platform/text/utf.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QXmlStreamReader>

#include <nlohmann/json.hpp>

namespace core {
namespace {

using platform::ordered_json;

// An https address with a host and no user information.
bool isPlainHttpsAddress(const QUrl& url) {
  return url.isValid() && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
         !url.host().isEmpty() && url.userInfo().isEmpty();
}

// A text member that is not blank after trimming and at most 256 characters long.
bool isShortNonBlankText(const ordered_json& metadata, std::string_view key) {
  const ordered_json* value = platform::findKey(metadata, key);
  if (value == nullptr || !value->is_string()) return false;
  const QString text = platform::fromJsonString(*value);
  // The length is that of the untrimmed text in UTF-16 units: 250 letters followed by 10 spaces
  // count as 260 and are refused.
  return !text.trimmed().isEmpty() && text.size() <= 256;
}

bool isTextEqualTo(const ordered_json& metadata, std::string_view key, const QString& expected) {
  const ordered_json* value = platform::findKey(metadata, key);
  return value != nullptr && value->is_string() && platform::fromJsonString(*value) == expected;
}

bool metadataMatches(const ordered_json& metadata, const QString& sn) {
  // left(8) returns the whole text when it is shorter, so without this test a serial of 5
  // characters could match as its own short form. For "ABCDEFGH12" the metadata must hold exactly
  // that as "full_sn" and "ABCDEFGH" as "short_sn".
  if (sn.size() < 8) return false;
  if (!isTextEqualTo(metadata, "full_sn", sn) || !isTextEqualTo(metadata, "short_sn", sn.left(8))) return false;
  const ordered_json* size = platform::findKey(metadata, "size");
  const std::optional<std::int64_t> bytes = size != nullptr ? jsonInt64(*size) : std::nullopt;
  // runDownload uses this number as the byte limit of the file request, so it has to lie within 1
  // to kUrdfFileMaxBytes before that request starts.
  if (!bytes || *bytes < 1 || *bytes > kUrdfFileMaxBytes) return false;
  const ordered_json* sha = platform::findKey(metadata, "sha256");
  if (sha == nullptr || !sha->is_string() || !isLowerSha256Hex(platform::fromJsonString(*sha))) return false;
  const ordered_json* url = platform::findKey(metadata, "download_url");
  if (url == nullptr || !url->is_string() || platform::fromJsonString(*url).size() > 2048) return false;
  return isShortNonBlankText(metadata, "release_version") && isShortNonBlankText(metadata, "eef_name");
}

// The file must be UTF-8 XML whose root element is named exactly "robot" and that holds no
// document type declaration (so no entity it declares is ever expanded). Throws a format error
// with the reason otherwise.
void checkUrdfXml(const QByteArray& bytes) {
  const std::optional<QString> text = platform::decodeUtf8Strict(bytes);
  if (!text) throw platform::FormatException("URDF is not valid UTF-8");
  QXmlStreamReader reader(*text);
  bool rootSeen = false;
  // The loop runs to the end and does not stop at the root, so that an error further down is found
  // too. atEnd() also becomes true on an error, which hasError() then tells apart from a complete
  // document.
  while (!reader.atEnd()) {
    const QXmlStreamReader::TokenType token = reader.readNext();
    if (token == QXmlStreamReader::DTD) throw platform::FormatException("URDF must have a robot root without a DTD");
    // Without a DTD no entity but the five predefined ones exists: a reference is not well-formed.
    if (token == QXmlStreamReader::EntityReference) {
      throw platform::FormatException(QStringLiteral("URDF references an undeclared entity: ") + reader.name().toString());
    }
    if (token == QXmlStreamReader::StartElement && !rootSeen) {
      rootSeen = true;
      // The qualified name includes a prefix, so "x:robot" is refused as a root. Elements below
      // the root are not checked by name.
      if (reader.qualifiedName() != QLatin1String("robot")) {
        throw platform::FormatException("URDF must have a robot root without a DTD");
      }
    }
  }
  if (reader.hasError()) throw platform::FormatException(reader.errorString());
  if (!rootSeen) throw platform::FormatException("URDF must have a robot root without a DTD");
}

// Any status but 200: a metadata 404 means the model is not published, the rest is a failed download.
void failOnStatus(int status, bool metadata) {
  // Returns only for 200. Redirects are not followed, so a 302 ends here as a failed download with
  // the details "HTTP 302", and so does a 404 of the model file.
  if (status == 200) return;
  if (metadata && status == 404) {
    UrdfTransferService::fail(QStringLiteral("urdf_not_published"),
                              describeArmReplacementError(QStringLiteral("urdf_not_published")));
  }
  UrdfTransferService::fail(QStringLiteral("urdf_download_failed"), QStringLiteral("GUI 下载模型失败，请检查本机网络。"),
                            QStringLiteral("HTTP ") + QString::number(status));
}

}  // namespace

UrdfTransferServiceOptions::UrdfTransferServiceOptions() : origin(defaultUrdfModelServiceOrigin()) {}

QUrl defaultUrdfModelServiceOrigin() {
  // Scheme, host and port remain; runDownload sets its own path and query on them.
  return QUrl(updateServerBaseAddress()).adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

const platform::Provider<UrdfTransferServiceOptions> urdfTransferServiceOptionsProvider{
    [](platform::Ref&) { return UrdfTransferServiceOptions(); }};

// Owned jointly by the service and its running coroutines, so a download can still read the
// options and the client pointer after the service is destroyed.
struct UrdfTransferService::State {
  UrdfTransferServiceOptions options;
  // Shared with running requests, so that it outlives the requests they wait on.
  std::shared_ptr<QNetworkAccessManager> client;
};

UrdfTransferService::UrdfTransferService(UrdfTransferServiceOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->client = createSharedHttpsClient(state_->options.trustedAuthorities);
}

// Destroying the service ends its downloads as well: one that is between its two requests fails
// when the second runGet finds the client closed.
UrdfTransferService::~UrdfTransferService() { dispose(); }

void UrdfTransferService::dispose() { closeSharedHttpsClient(state_->client); }

void UrdfTransferService::fail(const QString& reason, const QString& message, const QString& details) {
  throw ArmReplacementProtocolException(reason, message, details);
}

QCoro::Task<QByteArray> UrdfTransferService::get(QUrl address, qint64 maxBytes, bool metadata) {
  // The coroutine gets its own reference to the state and does not use `this`, so the task may
  // outlive the service; download() does the same.
  return runGet(state_, std::move(address), maxBytes, metadata);
}

QCoro::Task<ordered_json> UrdfTransferService::download(QString serial) { return runDownload(state_, std::move(serial)); }

QCoro::Task<QByteArray> UrdfTransferService::runGet(std::shared_ptr<State> state, QUrl address, qint64 maxBytes,
                                                    bool metadata) {
  if (!isPlainHttpsAddress(address)) {
    fail(QStringLiteral("urdf_metadata_invalid"), QStringLiteral("模型服务地址必须使用 HTTPS。"));
  }
  try {
    // This copy keeps the network manager alive while the request is awaited, even if the state
    // lets go of it meanwhile.
    const std::shared_ptr<QNetworkAccessManager> client = state->client;
    if (!client) throw StateError(QStringLiteral("URDF transfer service is disposed"));
    HttpRequest request;
    request.url = address;
    // A redirect could lead to an address that isPlainHttpsAddress has not seen.
    request.followRedirects = false;
    // The file is hashed and size-checked as it comes: no content coding.
    request.headers = {{"Accept-Encoding", "identity"}};
    if (metadata) request.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
    // The three time limits go in the order gap, whole body, head.
    const HttpResponse response = co_await sendHttpRequestWithLimit(
        *client, std::move(request), kUrdfGapTimeout.get(), kUrdfBodyTimeout.get(), kUrdfHeadTimeout.get(), maxBytes);
    failOnStatus(response.statusCode, metadata);
    co_return response.body;
  } catch (const ArmReplacementProtocolException&) {
    // Failures that already have a reason, such as "urdf_not_published" from failOnStatus, pass
    // unchanged; this handler has to stand before the general one, which gives a single reason to
    // whatever it catches.
    throw;
  } catch (const HttpResponseLimitException& error) {
    // An error status wins over the size of its body.
    if (error.statusCode() != 0) failOnStatus(error.statusCode(), metadata);
    // Reached when the status was 200 or not known (0), as failOnStatus has thrown for the others.
    fail(QStringLiteral("urdf_verify_failed"), QStringLiteral("模型响应超过允许大小。"));
  } catch (const std::exception& error) {
    fail(QStringLiteral("urdf_download_failed"), QStringLiteral("GUI 下载模型失败，请检查本机网络、时间和证书。"),
         platform::errorText(error));
  }
}

QCoro::Task<ordered_json> UrdfTransferService::runDownload(std::shared_ptr<State> state, QString serial) {
  // Later comparisons are case-sensitive and use this form: " ab12cd34x " becomes "AB12CD34X", and
  // the metadata must spell it that way.
  const QString sn = serial.trimmed().toUpper();
  QUrl metadataAddress = state->options.origin.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
  metadataAddress.setPath(QStringLiteral("/api/urdf/current"));
  // The serial is percent-encoded, so a character such as "&" becomes "%26" and cannot begin
  // another query parameter.
  metadataAddress.setQuery(QStringLiteral("sn=") + QString::fromLatin1(QUrl::toPercentEncoding(sn)), QUrl::StrictMode);
  const QByteArray metadataBytes = co_await runGet(state, metadataAddress, kUrdfMetadataMaxBytes, true);

  ordered_json metadata;
  try {
    const std::optional<QString> text = platform::decodeUtf8Strict(metadataBytes);
    if (!text) throw platform::FormatException("metadata is not valid UTF-8");
    metadata = platform::decodeJson(*text);
    if (!metadata.is_object()) throw platform::FormatException("metadata must be an object");
  } catch (const std::exception& error) {
    fail(QStringLiteral("urdf_metadata_invalid"), QStringLiteral("公网模型元数据无效。"), platform::errorText(error));
  }
  // This has to come before the direct reads below: operator[] on a missing key would insert a
  // null, and the size is dereferenced without another test.
  if (!metadataMatches(metadata, sn)) {
    fail(QStringLiteral("urdf_metadata_invalid"), QStringLiteral("公网模型元数据无效或序列号不匹配。"));
  }
  const QUrl fileAddress(platform::fromJsonString(metadata["download_url"]), QUrl::StrictMode);
  if (!isPlainHttpsAddress(fileAddress)) {
    fail(QStringLiteral("urdf_metadata_invalid"), QStringLiteral("模型下载地址必须使用 HTTPS。"));
  }
  const std::int64_t size = *jsonInt64(metadata["size"]);
  const QString sha256 = platform::fromJsonString(metadata["sha256"]);

  // The announced size is the limit. With 1000 announced, a body of 1001 bytes fails inside
  // runGet, while one of 999 gets through and is refused by the size comparison below.
  const QByteArray file = co_await runGet(state, fileAddress, size, false);
  if (file.size() != size ||
      QString::fromLatin1(QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex()) != sha256) {
    fail(QStringLiteral("urdf_verify_failed"), QStringLiteral("下载的模型文件大小或 SHA256 校验失败。"));
  }
  try {
    // The digest shows only that the file is the one the metadata describes; whether it is a
    // usable document is decided here.
    checkUrdfXml(file);
  } catch (const std::exception& error) {
    fail(QStringLiteral("urdf_verify_failed"), QStringLiteral("下载的模型不是有效的 URDF XML。"),
         platform::errorText(error));
  }

  ordered_json copied = ordered_json::object();
  // Only these seven fields are passed on, in this order; others the service sends are dropped.
  // metadataMatches has checked each of them, so the null is a mere fallback.
  for (const char* key : {"full_sn", "short_sn", "release_version", "eef_name", "sha256", "size", "download_url"}) {
    const ordered_json* value = platform::findKey(metadata, key);
    copied[key] = value != nullptr ? *value : ordered_json(nullptr);
  }
  // Base64 turns 3 bytes into 4 characters, so a file of the full 524288 bytes adds 699052
  // characters to the upload request.
  ordered_json package = ordered_json::object();
  package["metadata"] = std::move(copied);
  package["data_base64"] = file.toBase64().toStdString();
  co_return package;
}

}  // namespace core
