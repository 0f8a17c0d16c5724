/*
 * Carries JSON requests to the workstation service and reads values out of the replies. A request
 * goes from _buildUri through _requestObject or _postObject to _decodeObject, which returns a JSON
 * object or throws the failure the calling client described in its texts. The readers then pick
 * members from that object. They fall into two kinds: tolerant ones, which give a fallback, none
 * or an empty list, and strict ones, which throw and name the key. All of them look members up
 * through memberOf, so a missing member and a null one are treated alike.
 */
#include "core/services/workstation/workstation_http.h"

#include "core/communication/io_errors.h"
#include "core/communication/network_failure_text.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <QNetworkAccessManager>

#include <cmath>
#include <limits>

namespace core {

using platform::ordered_json;

namespace {

// Static because memberOf returns a reference to it after the call has ended.
const ordered_json& httpNullJson() {
  static const ordered_json kNull;
  return kNull;
}

// A finite decimal, else none.
std::optional<double> parseFiniteDouble(const QString& text) {
  const std::optional<double> value = platform::tryParseDouble(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// A double truncated toward zero when the result fits in 64 signed bits.
std::optional<std::int64_t> truncatedInt(double value) {
  // Infinity and NaN have to go first, since neither converts to an integer. What remains loses
  // its fraction: 3.9 gives 3 and -3.9 gives -3.
  if (!std::isfinite(value)) return std::nullopt;
  const double whole = std::trunc(value);
  // -2^63 is exact as a double; 2^63 is the first value beyond the range.
  if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) return std::nullopt;
  // The range check above is what makes this cast defined; converting a double that does not fit
  // is undefined behaviour in C++.
  return static_cast<std::int64_t>(whole);
}

// The text a non-number is parsed from: empty for null, else its text form.
QString parsedText(const ordered_json& value) { return value.is_null() ? QString() : platform::textForm(value); }

// numbersOnly refuses a non-number with an exception. Otherwise its text form is parsed, so "1.5"
// gives 1.5 and "abc" gives none, which _parseDoubleList turns into 0.0.
std::optional<double> doubleEntry(const ordered_json& entry, NumberEntries entries) {
  if (entry.is_number()) return entry.get<double>();
  if (entries == NumberEntries::numbersOnly) {
    throw platform::TypeError(QStringLiteral("expected a number, got ") + QString::fromUtf8(entry.type_name()));
  }
  return parseFiniteDouble(platform::textForm(entry));
}

}  // namespace

// ---- Requests ---------------------------------------------------------------------------------

const platform::Provider<std::shared_ptr<QNetworkAccessManager>> workstationHttpClientProvider{
    [](platform::Ref&) { return std::shared_ptr<QNetworkAccessManager>(); }};

// deleteLater leaves the deletion to the event loop. The last reference can be dropped by a
// request that was just resumed by a signal of this client's reply, and deleting the client at
// that point would destroy objects still in use.
std::shared_ptr<QNetworkAccessManager> createWorkstationHttpClient() {
  return std::shared_ptr<QNetworkAccessManager>(createDirectNetworkAccessManager(),
                                                [](QNetworkAccessManager* client) { client->deleteLater(); });
}

// Accepts an http or https address with a host and without user info, query or fragment, and
// throws the client's invalidAddress failure for anything else, before a request exists. Blanks
// around the address are ignored.
QUrl _buildUri(const QString& baseAddress, const QString& endpointPath, const WorkstationClientTexts& texts) {
  const QUrl base(baseAddress.trimmed(), QUrl::StrictMode);
  const QString scheme = base.scheme().toLower();
  const bool valid = base.isValid() && !base.host().isEmpty() && base.userInfo().isEmpty() && !base.hasQuery() &&
                     !base.hasFragment() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
  if (!valid) std::rethrow_exception(texts.failure(texts.invalidAddress));
  // The path is taken still encoded and set in tolerant mode, so escapes survive: "%20" stays
  // "%20". Decoding it here would lose the difference between "%2F" and a real slash.
  QString path = base.path(QUrl::FullyEncoded);
  // Endpoint paths start with a slash, so one at the end of the base is dropped: "/base/" and
  // "/api/x" give "/base/api/x", and a bare "/" gives "/api/x".
  if (path.endsWith(QLatin1Char('/'))) path.chop(1);
  QUrl address = base;
  address.setPath(path + endpointPath, QUrl::TolerantMode);
  return address;
}

// A 2xx reply has to be a JSON object, or it fails as invalidReply. Any other status is a failure,
// redirects included: 409 with {"message": "busy"} throws "busy", while 502 with an HTML page
// throws the prefix followed by 502.
ordered_json _decodeObject(const HttpResponse& response, const WorkstationClientTexts& texts) {
  std::optional<ordered_json> object;
  const QByteArray& body = response.body;
  // Strict UTF-8 keeps a byte order mark as a character, which no JSON text may start with; the
  // decoder checks the rest of the bytes (inside strings, and nothing else may leave ASCII).
  if (!body.startsWith("\xEF\xBB\xBF")) {
    object = platform::tryDecodeJsonObject(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  }
  if (response.statusCode >= 200 && response.statusCode <= 299) {
    if (!object) std::rethrow_exception(texts.failure(texts.invalidReply));
    // Moved because returning *object would copy the whole JSON tree.
    return std::move(*object);
  }
  if (object) {
    const ordered_json& message = memberOf(*object, "message");
    // Only null counts as no message. A message of another type is shown in its text form, so 42
    // becomes "42".
    if (!message.is_null()) std::rethrow_exception(texts.failure(platform::textForm(message)));
  }
  std::rethrow_exception(texts.failure(texts.requestFailedPrefix + QString::number(response.statusCode)));
}

// dump() without arguments writes compact JSON and leaves non-ASCII characters as UTF-8. It throws
// on a string that is not valid UTF-8, so fill bodies through toStdString().
QByteArray workstationRequestBody(const ordered_json& body) {
  const std::string text = body.dump();
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Key and value are encoded one by one before they are joined, so a "&" or "=" inside a value
// cannot split the query: "A&B 1" becomes "A%26B%201". The result is pure ASCII, which makes the
// Latin-1 conversion exact.
QString workstationQuery(const QString& key, const QString& value) {
  return QString::fromLatin1(QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value));
}

// Row and column counts are sent as given; nothing here insists on 4 by 4.
ordered_json matrixMember(const std::vector<std::vector<double>>& rows) {
  ordered_json matrix = ordered_json::array();
  for (const std::vector<double>& row : rows) {
    ordered_json values = ordered_json::array();
    for (const double value : row) values.push_back(value);
    matrix.push_back(std::move(values));
  }
  // The inner braces hold a text and a value, which the JSON library reads as a key and its
  // member, so this makes an object and not an array.
  return ordered_json{{"matrix", std::move(matrix)}};
}

// The parameters are values because they have to live in the coroutine across the wait. The copied
// shared_ptr matters most: the HTTP layer gets only a reference to the client, and the owner may
// drop its own pointer meanwhile.
QCoro::Task<ordered_json> _requestObject(std::shared_ptr<QNetworkAccessManager> client, QUrl address,
                                         WorkstationClientTexts texts) {
  // A disposed client is reported as a transport failure and not through texts.failure, so callers
  // that catch only their service's exception will not catch this one.
  if (!client) throw HttpTransportException(QStringLiteral("HTTP client is closed"), NetworkFailure::clientClosed);
  const HttpResponse response =
      co_await getHttpResponseWithLimit(*client, address, kWorkstationIdleTimeout.get(), kWorkstationBodyTimeout.get(),
                                        kWorkstationHeadersTimeout.get(), kWorkstationReplyByteLimit);
  co_return _decodeObject(response, texts);
}

// Works as _requestObject does, with a body that is serialised before the wait. The request is
// sent once and not repeated here, which matters for calls that have an effect, such as execute.
QCoro::Task<ordered_json> _postObject(std::shared_ptr<QNetworkAccessManager> client, QUrl address, ordered_json body,
                                      WorkstationClientTexts texts) {
  if (!client) throw HttpTransportException(QStringLiteral("HTTP client is closed"), NetworkFailure::clientClosed);
  HttpRequest request;
  request.method = "POST";
  request.url = address;
  request.headers = {{"Content-Type", texts.contentType}};
  request.body = workstationRequestBody(body);
  const HttpResponse response =
      co_await sendHttpRequestWithLimit(*client, std::move(request), kWorkstationIdleTimeout.get(),
                                        kWorkstationBodyTimeout.get(), kWorkstationHeadersTimeout.get(),
                                        kWorkstationReplyByteLimit);
  co_return _decodeObject(response, texts);
}

// ---- Readers ----------------------------------------------------------------------------------

void throwMissingField(const QString& key) { throw platform::FormatException(QStringLiteral("缺少或非法字段: ") + key); }

// The result refers into the given object, or to the static null when the key is missing, so the
// object has to outlive every use. Never pass a temporary whose member is kept.
const ordered_json& memberOf(const ordered_json& object, const char* key) {
  const ordered_json* value = platform::findKey(object, key);
  return value != nullptr ? *value : httpNullJson();
}

// Numeric text is accepted, so "12.5" gives 12.5. Null turns into empty text, fails to parse and
// throws, as do "abc" and text for a value that is not finite.
double _requireDouble(const ordered_json& value, const QString& key) {
  if (value.is_number()) return value.get<double>();
  const std::optional<double> parsed = parseFiniteDouble(parsedText(value));
  if (!parsed) throwMissingField(key);
  return *parsed;
}

std::optional<std::int64_t> _optionalInt(const ordered_json& value) {
  if (value.is_null()) return std::nullopt;
  // Asked before is_number_integer, which is also true for unsigned values. Without the limit,
  // 9223372036854775808 would wrap to a negative number; here it gives none.
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(unsignedValue);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return truncatedInt(value.get<double>());
  return platform::tryParseInt(platform::textForm(value));
}

// Throws for a missing value, unreadable text and a number outside 64 signed bits alike; 0 is an
// ordinary value.
std::int64_t _requireInt(const ordered_json& value, const QString& key) {
  const std::optional<std::int64_t> parsed = _optionalInt(value);
  if (!parsed) throwMissingField(key);
  return *parsed;
}

// Unreadable entries keep their place as 0.0 when text is allowed: [10, "x", 30] gives 10, 0, 30,
// so later positions do not shift. With numbersOnly the "x" throws and no list is returned.
std::vector<double> _parseDoubleList(const ordered_json& value, NumberEntries entries) {
  std::vector<double> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const ordered_json& entry : value) out.push_back(doubleEntry(entry, entries).value_or(0.0));
  return out;
}

// Every entry is kept, whatever its type, so the result is as long as the array: ["a", 7] gives
// "a" and "7".
QStringList _parseStringList(const ordered_json& value) {
  QStringList out;
  if (!value.is_array()) return out;
  out.reserve(static_cast<qsizetype>(value.size()));
  for (const ordered_json& entry : value) out.push_back(platform::textForm(entry));
  return out;
}

// A value that is no object gives an empty map, but a single bad count inside one throws, with the
// entry's own key in the message.
std::vector<std::pair<QString, std::int64_t>> _parseIntMap(const ordered_json& value) {
  std::vector<std::pair<QString, std::int64_t>> out;
  if (!value.is_object()) return out;
  out.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    const QString key = QString::fromStdString(it.key());
    out.emplace_back(key, _requireInt(it.value(), key));
  }
  return out;
}

// Empty means "no matrix", which covers a wrong number of rows.
std::vector<std::vector<double>> _parseMatrix4(const ordered_json& value, NumberEntries entries) {
  std::vector<std::vector<double>> rows;
  if (!value.is_array() || value.size() != 4) return rows;
  // Only this mode checks the row lengths, and it does so before any row is stored, so the early
  // return gives an empty result and not half a matrix. In the other mode a short row stays short
  // and a row that is no array becomes empty, so check the columns before indexing.
  if (entries == NumberEntries::numbersOnly) {
    for (const ordered_json& row : value) {
      if (!row.is_array() || row.size() != 4) return rows;
    }
  }
  rows.reserve(4);
  for (const ordered_json& row : value) rows.push_back(_parseDoubleList(row, entries));
  return rows;
}

std::vector<ordered_json> _parseMapList(const ordered_json& value) {
  std::vector<ordered_json> out;
  if (!value.is_array()) return out;
  for (const ordered_json& entry : value) {
    if (entry.is_object()) out.push_back(entry);
  }
  return out;
}

// The fallback replaces only a missing or null member; empty text is kept as empty.
QString readText(const ordered_json& object, const char* key, const QString& fallback) {
  const ordered_json& value = memberOf(object, key);
  return value.is_null() ? fallback : platform::textForm(value);
}

std::optional<QString> readOptionalText(const ordered_json& object, const char* key) {
  const ordered_json& value = memberOf(object, key);
  if (value.is_null()) return std::nullopt;
  return platform::textForm(value);
}

bool readFlag(const ordered_json& object, const char* key) {
  const ordered_json& value = memberOf(object, key);
  return value.is_boolean() && value.get<bool>();
}

// The mirror of readFlag: there a value that is no boolean gives false, here it gives true. Choose
// between them by which answer a damaged reply should lead to.
bool readFlagDefaultTrue(const ordered_json& object, const char* key) {
  const ordered_json& value = memberOf(object, key);
  return !(value.is_boolean() && !value.get<bool>());
}

std::optional<bool> readOptionalFlag(const ordered_json& object, const char* key) {
  const ordered_json& value = memberOf(object, key);
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

double readNumber(const ordered_json& object, const char* key) {
  return _requireDouble(memberOf(object, key), QString::fromLatin1(key));
}

std::int64_t readWholeNumber(const ordered_json& object, const char* key) {
  return _requireInt(memberOf(object, key), QString::fromLatin1(key));
}

// Does not parse text, unlike readNumber: "5" gives none here.
std::optional<double> readOptionalNumber(const ordered_json& object, const char* key) {
  const ordered_json& value = memberOf(object, key);
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// The type test comes first because _optionalInt alone would also parse text. A fraction is cut
// off, so 2.7 gives 2, and a number too large for 64 signed bits gives none.
std::optional<std::int64_t> readOptionalWholeNumber(const ordered_json& object, const char* key) {
  const ordered_json& value = memberOf(object, key);
  if (!value.is_number()) return std::nullopt;
  return _optionalInt(value);
}

// Returns a copy that does not depend on the reply. A member of the wrong type is quietly none,
// where nestedObject would throw.
std::optional<ordered_json> readObject(const ordered_json& object, const char* key) {
  const ordered_json& value = memberOf(object, key);
  if (!value.is_object()) return std::nullopt;
  return value;
}

// Returns a reference, so the parent has to stay alive. A missing member gives the shared empty
// object, which lets the nested model apply its own defaults and name its own missing fields.
const ordered_json& nestedObject(const ordered_json& object, const char* key) {
  static const ordered_json kEmptyObject = ordered_json::object();
  const ordered_json& value = memberOf(object, key);
  if (value.is_null()) return kEmptyObject;
  if (!value.is_object()) {
    throw platform::TypeError(QString::fromLatin1(key) + QStringLiteral(": expected a Map, got ") +
                              QString::fromUtf8(value.type_name()));
  }
  return value;
}

// The pointers lead into the array inside the given object and hold only while that object is
// alive and unchanged. Entries that are not objects are skipped, so no pointer is null.
std::vector<const ordered_json*> objectEntries(const ordered_json& object, const char* key) {
  std::vector<const ordered_json*> out;
  const ordered_json& value = memberOf(object, key);
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const ordered_json& entry : value) {
    if (entry.is_object()) out.push_back(&entry);
  }
  return out;
}

}  // namespace core
