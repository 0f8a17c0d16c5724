#pragma once

// The HTTP side of the local workstation service's clients (point-cloud grasp, assembly,
// print-bed pickup): one way to build a request address from the base address the page holds,
// to send a GET or a POST with the service's limits, and to turn the reply into a JSON object or
// the client's failure; and one set of readers for the members of its replies.
//
// Every client hands in its own words (WorkstationClientTexts) and its own exception kind; the
// rules are the same for all three. Transport failures, time-outs (platform::TimeoutError) and
// the size limit (HttpResponseLimitException) reach the caller unchanged.

#include "core/communication/bounded_http.h"
#include "platform/async/durations.h"
#include "platform/providers/provider.h"
#include "platform/text/json_fwd.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace core {

// The three limits of every request to the workstation service, and its reply cap.
inline constexpr platform::NamedDuration kWorkstationHeadersTimeout{"workstation.http.headers",
                                                                    std::chrono::milliseconds(90'000)};
inline constexpr platform::NamedDuration kWorkstationIdleTimeout{"workstation.http.idle",
                                                                 std::chrono::milliseconds(15'000)};
inline constexpr platform::NamedDuration kWorkstationBodyTimeout{"workstation.http.body",
                                                                 std::chrono::milliseconds(90'000)};
inline constexpr qint64 kWorkstationReplyByteLimit = 2'097'152;

// What tells one client of the service from another.
struct WorkstationClientTexts {
  QString invalidAddress;       // the base address does not make a request address
  QString invalidReply;         // a 2xx reply whose body is no UTF-8 JSON object
  QString requestFailedPrefix;  // followed by the status code when an error reply has no "message"
  // The client's exception carrying `message`.
  std::function<std::exception_ptr(const QString& message)> failure;
  // The "Content-Type" of a POST.
  QByteArray contentType = "application/json";
};

// The request address of `endpointPath` (starting with "/") on the service at `baseAddress`:
// the trimmed base must be an http or https address with a host, without user information, query
// or fragment; its path loses one trailing "/" and is followed by the endpoint path. Anything else
// throws the client's failure with `texts.invalidAddress`.
QUrl _buildUri(const QString& baseAddress, const QString& endpointPath, const WorkstationClientTexts& texts);

// The reply as a JSON object: a 2xx body that is strict UTF-8 JSON text of an object; for another
// status the client's failure with the object's "message" (when present and not null), else the
// prefix and the status code.
platform::ordered_json _decodeObject(const HttpResponse& response, const WorkstationClientTexts& texts);

// A GET without body or extra headers, read within the limits, decoded by _decodeObject. A null
// client (closed) fails with an HttpTransportException.
QCoro::Task<platform::ordered_json> _requestObject(std::shared_ptr<QNetworkAccessManager> client, QUrl address,
                                                   WorkstationClientTexts texts);
// A POST of `body` as UTF-8 JSON text (members in their order, null sent as null), otherwise as
// _requestObject.
QCoro::Task<platform::ordered_json> _postObject(std::shared_ptr<QNetworkAccessManager> client, QUrl address,
                                                platform::ordered_json body, WorkstationClientTexts texts);

// The HTTP client that the surrounding scope hands to the workstation clients; none by default,
// when each client makes a direct one of its own.
extern const platform::Provider<std::shared_ptr<QNetworkAccessManager>> workstationHttpClientProvider;
// A direct client (no proxy) that is deleted once its last holder lets go of it.
std::shared_ptr<QNetworkAccessManager> createWorkstationHttpClient();

// The JSON text of a request body as the clients send it.
QByteArray workstationRequestBody(const platform::ordered_json& body);
// "key=value" with the value percent-encoded (everything but unreserved characters), for
// QUrl::setQuery.
QString workstationQuery(const QString& key, const QString& value);
// {"matrix": rows}, the numbers written as floats.
platform::ordered_json matrixMember(const std::vector<std::vector<double>>& rows);

// ---- Readers of reply members ----------------------------------------------------------------
//
// "Parsed as a number" means the trimmed text of a finite decimal: "NaN", "Infinity", hexadecimal
// and text with other characters do not parse. A whole number is one that fits in 64 signed bits;
// nothing outside that range is converted.

// The text "缺少或非法字段: " followed by `key`, as a platform::FormatException.
[[noreturn]] void throwMissingField(const QString& key);

// The member `key` of `object`; a null value when it is absent (or `object` is no object).
const platform::ordered_json& memberOf(const platform::ordered_json& object, const char* key);

// A number's value; other values' text form (null: empty) parsed, else the format error on `key`.
double _requireDouble(const platform::ordered_json& value, const QString& key);
// A JSON integer's value, another number truncated toward zero, other values' text form (null:
// empty) parsed as a whole number; else (also beyond 64 bits) the format error on `key`.
std::int64_t _requireInt(const platform::ordered_json& value, const QString& key);
// The same without failing: none for null and for what _requireInt refuses.
std::optional<std::int64_t> _optionalInt(const platform::ordered_json& value);

// How the entries of a number list or matrix are read.
enum class NumberEntries {
  // A number gives its value, another entry is parsed from its text form, and 0.0 when that fails.
  // A matrix is any list of exactly four rows, each read as a list (a row that is no list: empty).
  parsed,
  // Numbers only: another entry is a platform::TypeError. A matrix must be four rows of four.
  numbersOnly,
};

// Not a list: empty. Otherwise one value per entry, in order.
std::vector<double> _parseDoubleList(const platform::ordered_json& value,
                                     NumberEntries entries = NumberEntries::parsed);
// Not a list: empty. Otherwise each entry's text form (null: "null").
QStringList _parseStringList(const platform::ordered_json& value);
// Not an object: empty. Otherwise each member name with _requireInt of its value (the name is
// the key of a failure), in the reply's order.
std::vector<std::pair<QString, std::int64_t>> _parseIntMap(const platform::ordered_json& value);
// Rows of a 4×4 matrix as NumberEntries says; a value of another shape gives an empty matrix.
std::vector<std::vector<double>> _parseMatrix4(const platform::ordered_json& value,
                                               NumberEntries entries = NumberEntries::parsed);
// Not a list: empty. Otherwise its object entries, in order; other entries skipped.
std::vector<platform::ordered_json> _parseMapList(const platform::ordered_json& value);

// Member kinds of the reply models, each reading `key` of `object`.
// Text form; `fallback` when absent or null.
QString readText(const platform::ordered_json& object, const char* key, const QString& fallback = QString());
// Text form; none when absent or null.
std::optional<QString> readOptionalText(const platform::ordered_json& object, const char* key);
// True only for the JSON value true.
bool readFlag(const platform::ordered_json& object, const char* key);
// False only for the JSON value false.
bool readFlagDefaultTrue(const platform::ordered_json& object, const char* key);
// The value of a JSON boolean, else none.
std::optional<bool> readOptionalFlag(const platform::ordered_json& object, const char* key);
// _requireDouble / _requireInt of the member, the key naming a failure.
double readNumber(const platform::ordered_json& object, const char* key);
std::int64_t readWholeNumber(const platform::ordered_json& object, const char* key);
// A JSON number as a double, else none.
std::optional<double> readOptionalNumber(const platform::ordered_json& object, const char* key);
// A JSON number truncated toward zero (within 64 bits), else none.
std::optional<std::int64_t> readOptionalWholeNumber(const platform::ordered_json& object, const char* key);
// The member when it is a JSON object, else none.
std::optional<platform::ordered_json> readObject(const platform::ordered_json& object, const char* key);
// A member read as a nested model: absent or null reads as an empty object; an object as itself;
// any other kind is a platform::TypeError naming the key.
const platform::ordered_json& nestedObject(const platform::ordered_json& object, const char* key);

// The JSON-object entries of a list member, in order; other entries skipped; a member that is no
// list gives none. The entries live as long as `object`.
std::vector<const platform::ordered_json*> objectEntries(const platform::ordered_json& object, const char* key);
// Those entries each read by T::fromJson; one failing entry fails the whole list.
template <typename T>
std::vector<T> readModelList(const platform::ordered_json& object, const char* key) {
  std::vector<T> out;
  const std::vector<const platform::ordered_json*> entries = objectEntries(object, key);
  out.reserve(entries.size());
  for (const platform::ordered_json* entry : entries) out.push_back(T::fromJson(*entry));
  return out;
}

}  // namespace core
