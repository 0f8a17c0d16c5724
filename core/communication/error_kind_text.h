#pragma once

// Failures in the operator's words. The layers below describe their failures in English for the
// log ("Cannot open file: No such file or directory, path = '…'", "[json.exception.parse_error.101]
// …", "HTTP connection failed: Connection refused"); what the operator reads is the Chinese reason
// of the failure's kind from the one table below, naming what failed (the file's own name, the
// service, the field), after the lead-in of the page ("导入失败：", "保存失败: ", …). The error's own
// text goes to the log entry beside it (operator_error_text.h in core/services does both).
//
//   catch (const std::exception& error) {
//     show(QStringLiteral("导入失败：") + describeError(error, ErrorSubject::file(path)));
//     // "导入失败：文件“轨迹.json”不是有效的 JSON（第 1 行第 509 列）"
//   }
//
// An error that already speaks the operator's words (a Chinese text of our own, such as
// "装配服务返回了非法响应") is shown as it is.

#include <QString>

#include <exception>
#include <optional>

namespace core {

enum class NetworkFailure;  // network_failure_text.h

// Every kind of failure that has words of its own.
enum class ErrorKind {
  // Files.
  fileNotFound,
  notRegularFile,
  filePermissionDenied,
  diskFull,
  readOnlyFileSystem,
  fileNameTooLong,
  folderNotCreated,
  folderMissing,
  fileReadFailed,
  fileWriteFailed,
  fileTooLarge,  // detail: the limit in bytes
  fileNotUtf8,
  notJson,       // detail: line and column, when known
  jsonTooDeep,
  fileFailed,    // a file operation without a kind of its own
  // The network (one per NetworkFailure) and the HTTP exchange.
  connectionRefused,
  connectionClosed,  // closed or reset by the peer
  hostNotFound,
  connectionTimedOut,
  networkUnreachable,
  networkUnavailable,
  upgradeRefused,
  requestCancelled,
  proxyFailed,
  protocolError,
  tlsHandshake,
  certificateUntrusted,
  certificateExpired,
  certificateHostMismatch,
  certificateRevoked,
  certificateInvalid,
  closedBeforeResponse,  // the peer closed the connection before the head of its answer
  responseIncomplete,    // the body ended before its announced end
  redirectLimit,
  insecureRedirect,
  clientClosed,          // the client was closed (the page or service went away)
  connectionFailed,      // a network failure without a kind of its own
  responseTooLarge,      // detail: the limit in bytes
  responseTimedOut,      // a time-out of an exchange that has no words of its own
  unexpectedReply,       // an answer of the wrong kind
  replyNotJson,
  invalidAddress,        // the address of a peer is empty or no host
  // Values.
  invalidNumber,         // the subject is the field
  invalidValue,          // a value a rule refuses (not finite, out of range)
  malformedData,         // data without a member it needs, or a member of the wrong kind
  invalidMember,         // a member named by its reader is absent or unreadable (ownText: its name)
  // Anything else: its own Chinese text when it has one, else a general sentence.
  ownWords,
  unknown,
};

// What failed, as the reason names it. Build with the helpers.
struct ErrorSubject {
  enum class Kind { none, file, service, field };
  Kind kind = Kind::none;
  QString name;

  // The file's own name (the last part of `path`; never a temporary file's name).
  static ErrorSubject file(const QString& path);
  // A service or peer in the operator's words ("本地工作站服务", "控制器").
  static ErrorSubject service(const QString& name);
  // A field by its label on the page ("圆心 X").
  static ErrorSubject field(const QString& label);
};

// A failure's kind and what its words need besides the subject.
struct ErrorDescription {
  ErrorKind kind = ErrorKind::unknown;
  int line = 0;             // notJson: 1-based, 0 when unknown
  int column = 0;           // notJson: in characters, 1-based, 0 when unknown
  qint64 limitBytes = 0;    // fileTooLarge, responseTooLarge
  QString ownText;          // ownWords: the error's own Chinese text
  QString path;             // file kinds: the file the error names, when it names one
};

// The kind of a failure, from its type and what it carries. Never fails.
ErrorDescription classifyError(const std::exception& error);

// The Chinese reason of a described failure about `subject` (for a file kind without a file
// subject: the file the error names). Never fails.
QString errorKindText(const ErrorDescription& description, const ErrorSubject& subject = {});

// classifyError, then errorKindText. Never fails.
QString describeError(const std::exception& error, const ErrorSubject& subject = {});
QString describeError(const std::exception_ptr& error, const ErrorSubject& subject = {});

// The kind of a network failure.
ErrorKind errorKindOf(NetworkFailure failure);

// True when the text holds a Chinese character, i.e. it is already in the operator's words.
bool isOperatorText(const QString& text);

}  // namespace core
