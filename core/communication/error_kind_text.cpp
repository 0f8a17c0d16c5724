/*
 * Turns failures into the Chinese sentence an operator reads, in two steps joined by
 * describeError. classifyError finds the concrete type of an exception and reduces it to an
 * ErrorDescription: a kind plus the details its words need, such as a path, a size limit or a
 * position. errorKindText then combines that description with the caller's ErrorSubject. Nothing
 * is shared between calls, so a description can be kept and worded later, or worded for another
 * subject. Adding a kind means placing it in the enum, giving it words here and, if an exception
 * leads to it, a branch in classifyError.
 */
#include "core/communication/error_kind_text.h"

#include "core/communication/bounded_file_io.h"
#include "core/communication/bounded_http.h"
#include "core/communication/byte_size.h"
#include "core/communication/io_errors.h"
#include "core/communication/io_failures.h"
#include "core/communication/network_failure_text.h"
#include "platform/async/errors.h"
#include "platform/text/errors.h"
#include "platform/text/format_errors.h"
#include "platform/text/text_form.h"

#include <QFileInfo>

namespace core {

namespace {

// "“name”": how a file, a field or a value is quoted in a reason.
QString quoted(const QString& name) { return QStringLiteral("“") + name + QStringLiteral("”"); }

// The words of a network failure without a subject.
QString networkWords(ErrorKind kind) {
  // The cases cover the range tested by isNetworkKind except responseTooLarge, whose words need
  // the byte limit and which errorKindText answers before it calls this. The sentences carry no
  // subject, so that the caller can put "服务通信失败：" in front of them.
  switch (kind) {
    case ErrorKind::connectionRefused: return QStringLiteral("连接被拒绝，对方端口未开放");
    case ErrorKind::connectionClosed: return QStringLiteral("连接被对方关闭");
    case ErrorKind::hostNotFound: return QStringLiteral("找不到该主机");
    case ErrorKind::connectionTimedOut: return QStringLiteral("连接超时");
    case ErrorKind::networkUnreachable: return QStringLiteral("网络不通，主机不可达或连接中断");
    case ErrorKind::networkUnavailable: return QStringLiteral("本机网络暂不可用");
    case ErrorKind::upgradeRefused: return QStringLiteral("对方未接受 WebSocket 连接请求");
    case ErrorKind::requestCancelled: return QStringLiteral("请求已取消");
    case ErrorKind::proxyFailed: return QStringLiteral("代理服务器连接失败");
    case ErrorKind::protocolError: return QStringLiteral("通信协议错误");
    case ErrorKind::tlsHandshake: return QStringLiteral("安全连接（TLS）握手失败");
    case ErrorKind::certificateUntrusted: return QStringLiteral("服务器证书不受信任");
    case ErrorKind::certificateExpired: return QStringLiteral("服务器证书已过期或尚未生效");
    case ErrorKind::certificateHostMismatch: return QStringLiteral("服务器证书与访问地址不符");
    case ErrorKind::certificateRevoked: return QStringLiteral("服务器证书已被吊销");
    case ErrorKind::certificateInvalid: return QStringLiteral("服务器证书无效");
    case ErrorKind::closedBeforeResponse: return QStringLiteral("对方在应答前关闭了连接");
    case ErrorKind::responseIncomplete: return QStringLiteral("应答未完整接收，连接已中断");
    case ErrorKind::redirectLimit: return QStringLiteral("重定向次数过多");
    case ErrorKind::insecureRedirect: return QStringLiteral("已拒绝从安全地址重定向到不安全地址");
    case ErrorKind::clientClosed: return QStringLiteral("连接已关闭");
    case ErrorKind::connectionFailed: return QStringLiteral("网络连接失败（详情见日志）");
    case ErrorKind::responseTimedOut: return QStringLiteral("等待应答超时");
    case ErrorKind::unexpectedReply: return QStringLiteral("应答内容不符合预期");
    case ErrorKind::replyNotJson: return QStringLiteral("应答不是有效的 JSON");
    default: return QStringLiteral("网络连接失败（详情见日志）");
  }
}

// Relies on the declaration order of ErrorKind: everything from connectionRefused to replyNotJson
// counts as a network kind. A kind inserted between the two gets the default words of networkWords
// until it has a case there, and one moved outside the range falls through to the later switch of
// errorKindText.
bool isNetworkKind(ErrorKind kind) {
  return kind >= ErrorKind::connectionRefused && kind <= ErrorKind::replyNotJson;
}

}  // namespace

// Takes the last part of the path from the string alone, so the file need not exist:
// "/data/轨迹.json" becomes "轨迹.json". A path that ends in a slash gives an empty name, which
// errorKindText words as a plain "文件".
ErrorSubject ErrorSubject::file(const QString& path) {
  return ErrorSubject{Kind::file, QFileInfo(path).fileName()};
}

ErrorSubject ErrorSubject::service(const QString& name) { return ErrorSubject{Kind::service, name}; }

ErrorSubject ErrorSubject::field(const QString& label) { return ErrorSubject{Kind::field, label}; }

// Looks at UTF-16 units one by one, and a single hit is enough: "HTTP 错误" counts, and so does an
// English text with one full-width comma (U+FF0C). The curly quotes of quoted() lie outside the
// ranges and do not count by themselves. An empty text gives false, so classifyError then falls
// back to a kind.
bool isOperatorText(const QString& text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    // CJK ideographs (and extension A), CJK punctuation and full-width forms.
    if ((u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3400 && u <= 0x4DBF) || (u >= 0x3000 && u <= 0x303F) ||
        (u >= 0xFF00 && u <= 0xFFEF)) {
      return true;
    }
  }
  return false;
}

// There is no default case, so a compiler that checks enum switches can report a NetworkFailure
// added without a mapping. The return after the switch answers for a value that is none of the
// enumerators.
ErrorKind errorKindOf(NetworkFailure failure) {
  switch (failure) {
    case NetworkFailure::connectionRefused: return ErrorKind::connectionRefused;
    case NetworkFailure::remoteClosed: return ErrorKind::connectionClosed;
    case NetworkFailure::hostNotFound: return ErrorKind::hostNotFound;
    case NetworkFailure::timedOut: return ErrorKind::connectionTimedOut;
    case NetworkFailure::networkUnreachable: return ErrorKind::networkUnreachable;
    case NetworkFailure::networkUnavailable: return ErrorKind::networkUnavailable;
    case NetworkFailure::upgradeRefused: return ErrorKind::upgradeRefused;
    case NetworkFailure::cancelled: return ErrorKind::requestCancelled;
    case NetworkFailure::proxy: return ErrorKind::proxyFailed;
    case NetworkFailure::protocol: return ErrorKind::protocolError;
    case NetworkFailure::tlsHandshake: return ErrorKind::tlsHandshake;
    case NetworkFailure::certificateUntrusted: return ErrorKind::certificateUntrusted;
    case NetworkFailure::certificateExpired: return ErrorKind::certificateExpired;
    case NetworkFailure::certificateHostMismatch: return ErrorKind::certificateHostMismatch;
    case NetworkFailure::certificateRevoked: return ErrorKind::certificateRevoked;
    case NetworkFailure::certificateInvalid: return ErrorKind::certificateInvalid;
    case NetworkFailure::closedBeforeResponse: return ErrorKind::closedBeforeResponse;
    case NetworkFailure::responseIncomplete: return ErrorKind::responseIncomplete;
    case NetworkFailure::redirectLimit: return ErrorKind::redirectLimit;
    case NetworkFailure::insecureRedirect: return ErrorKind::insecureRedirect;
    case NetworkFailure::clientClosed: return ErrorKind::clientClosed;
  }
  return ErrorKind::networkUnreachable;
}

// The branches run from top to bottom and the first type that matches wins. An exception type
// derived from one tested here must therefore be tested before its base, or the base's branch
// takes it and its extra details are lost. The dynamic_casts use pointers, so a mismatch gives
// null instead of throwing.
ErrorDescription classifyError(const std::exception& error) {
  ErrorDescription d;
  const QString text = platform::errorText(error);
  // A text of our own in the operator's words, for kinds that may carry one.
  const auto ownOr = [&](ErrorKind kind) {
    // Used where a type says little by itself. With a Chinese text the kind becomes ownWords and
    // the text is shown unchanged; with an English one the text is dropped here and the given kind
    // supplies the words. Fields set in d before the call, such as the path, are kept.
    if (isOperatorText(text)) {
      d.kind = ErrorKind::ownWords;
      d.ownText = text;
    } else {
      d.kind = kind;
    }
    return d;
  };
  if (const auto* json = dynamic_cast<const platform::JsonSyntaxException*>(&error)) {
    // Too deep nesting gets a kind of its own because the text may still be well-formed JSON, so
    // "not valid JSON" would mislead. The position is stored for both kinds, though errorKindText
    // prints it for notJson alone.
    d.kind = json->problem() == platform::JsonSyntaxException::Problem::nestedTooDeep ? ErrorKind::jsonTooDeep
                                                                                      : ErrorKind::notJson;
    d.line = json->line();
    d.column = json->column();
    return d;
  }
  if (const auto* utf8 = dynamic_cast<const FileNotUtf8Exception*>(&error)) {
    d.kind = ErrorKind::fileNotUtf8;
    d.path = utf8->path();
    return d;
  }
  if (const auto* file = dynamic_cast<const FileSystemException*>(&error)) {
    // The path is set ahead of the switch so that each outcome below, including the ownOr
    // fallback, can name the file when the subject does not.
    d.path = file->path();
    const auto* kind = dynamic_cast<const FileFailureException*>(&error);
    // A FileSystemException that is not also a FileFailureException carries no reason and is
    // handled like FileFailure::other.
    switch (kind != nullptr ? kind->failure() : FileFailure::other) {
      case FileFailure::notFound: d.kind = ErrorKind::fileNotFound; break;
      case FileFailure::notRegularFile: d.kind = ErrorKind::notRegularFile; break;
      case FileFailure::permissionDenied: d.kind = ErrorKind::filePermissionDenied; break;
      case FileFailure::noSpace: d.kind = ErrorKind::diskFull; break;
      case FileFailure::readOnly: d.kind = ErrorKind::readOnlyFileSystem; break;
      case FileFailure::nameTooLong: d.kind = ErrorKind::fileNameTooLong; break;
      case FileFailure::folderNotCreated: d.kind = ErrorKind::folderNotCreated; break;
      case FileFailure::folderMissing: d.kind = ErrorKind::folderMissing; break;
      case FileFailure::readFailed: d.kind = ErrorKind::fileReadFailed; break;
      case FileFailure::writeFailed: d.kind = ErrorKind::fileWriteFailed; break;
      case FileFailure::other: return ownOr(ErrorKind::fileFailed);
    }
    return d;
  }
  if (const auto* large = dynamic_cast<const FileSizeLimitException*>(&error)) {
    d.kind = ErrorKind::fileTooLarge;
    d.limitBytes = large->limit();
    d.path = large->path();
    return d;
  }
  if (const auto* large = dynamic_cast<const HttpResponseLimitException*>(&error)) {
    d.kind = ErrorKind::responseTooLarge;
    d.limitBytes = large->limit();
    return d;
  }
  if (const auto* http = dynamic_cast<const HttpTransportException*>(&error)) {
    // Tests whether the optional holds a value, not what the value is: an exception without a
    // classified cause goes on to ownOr.
    if (const std::optional<NetworkFailure> kind = http->networkFailure()) {
      d.kind = errorKindOf(*kind);
      return d;
    }
    return ownOr(ErrorKind::connectionFailed);
  }
  if (const auto* socket = dynamic_cast<const WebSocketException*>(&error)) {
    if (const std::optional<NetworkFailure> kind = socket->networkFailure()) {
      d.kind = errorKindOf(*kind);
    } else if (socket->failure() == WebSocketFailure::upgradeRefused) {
      d.kind = ErrorKind::upgradeRefused;
    } else if (socket->failure() == WebSocketFailure::httpResponseIncomplete) {
      d.kind = ErrorKind::closedBeforeResponse;
    } else {
      return ownOr(ErrorKind::connectionFailed);
    }
    return d;
  }
  if (dynamic_cast<const platform::TimeoutError*>(&error) != nullptr) return ownOr(ErrorKind::responseTimedOut);
  if (dynamic_cast<const UnexpectedReplyError*>(&error) != nullptr) {
    d.kind = ErrorKind::unexpectedReply;
    return d;
  }
  if (const auto* state = dynamic_cast<const OperatorWordsStateError*>(&error)) {
    // The type itself vouches for the wording, so operatorText() is taken without the
    // isOperatorText test.
    d.kind = ErrorKind::ownWords;
    d.ownText = state->operatorText();
    return d;
  }
  if (dynamic_cast<const InvalidAddressException*>(&error) != nullptr) {
    d.kind = ErrorKind::invalidAddress;
    return d;
  }
  if (dynamic_cast<const platform::NumberFormatException*>(&error) != nullptr) {
    d.kind = ErrorKind::invalidNumber;
    return d;
  }
  if (const auto* member = dynamic_cast<const platform::InvalidMemberException*>(&error)) {
    d.kind = ErrorKind::invalidMember;
    // Here ownText holds the member's name, not a sentence; errorKindText puts it in brackets
    // behind the reason. The same goes for the missing key below.
    d.ownText = QString::fromStdString(member->key());
    return d;
  }
  if (const auto* missing = dynamic_cast<const platform::MissingKeyException*>(&error)) {
    d.kind = ErrorKind::malformedData;
    d.ownText = QString::fromStdString(missing->key());
    return d;
  }
  if (dynamic_cast<const platform::FormatException*>(&error) != nullptr ||
      dynamic_cast<const platform::TypeError*>(&error) != nullptr) {
    // When ownOr keeps malformedData, ownText stays empty, and that is how errorKindText tells
    // this case from a missing key and leaves out the bracketed member name.
    return ownOr(ErrorKind::malformedData);
  }
  if (const auto* argument = dynamic_cast<const ArgumentError*>(&error)) {
    // Its own words are its message, without the "Invalid argument(s): " of its text form.
    if (isOperatorText(argument->message())) {
      d.kind = ErrorKind::ownWords;
      d.ownText = argument->message();
      return d;
    }
    d.kind = ErrorKind::invalidValue;
    return d;
  }
  // Any other exception type ends here, so a Chinese text thrown in a general exception still
  // reaches the operator.
  return ownOr(ErrorKind::unknown);
}

QString errorKindText(const ErrorDescription& d, const ErrorSubject& subject) {
  using Kind = ErrorSubject::Kind;
  // The file a file kind is about: the subject's, else the one the error names.
  QString fileName;
  // A file subject wins even when its name is empty; the path in the error is then not consulted.
  // This lets a caller name the file the operator chose while the error speaks of another one.
  if (subject.kind == Kind::file) {
    fileName = subject.name;
  } else if (!d.path.isEmpty()) {
    fileName = QFileInfo(d.path).fileName();
  }
  // With a name this gives "文件“a.json”", without one just "文件", so the sentences below read
  // properly either way.
  const QString file = fileName.isEmpty() ? QStringLiteral("文件") : QStringLiteral("文件") + quoted(fileName);
  const QString limit = formatByteSize(d.limitBytes);

  // Must come before the isNetworkKind test: responseTooLarge lies inside that range, and
  // networkWords would give it the general connection sentence without the limit.
  if (d.kind == ErrorKind::responseTooLarge) {
    const QString words = QStringLiteral("应答超过 ") + limit + QStringLiteral(" 的大小上限");
    return subject.kind == Kind::service ? subject.name + QStringLiteral("的") + words : words;
  }
  // Only a service is named in front of a network reason; for a file or field subject the reason
  // stands alone, for example "连接超时" against "控制器通信失败：连接超时".
  if (isNetworkKind(d.kind)) {
    const QString words = networkWords(d.kind);
    return subject.kind == Kind::service ? subject.name + QStringLiteral("通信失败：") + words : words;
  }
  switch (d.kind) {
    case ErrorKind::fileNotFound: return file + QStringLiteral("不存在");
    case ErrorKind::notRegularFile: return file + QStringLiteral("不是普通文件（可能是文件夹或设备）");
    case ErrorKind::filePermissionDenied: return QStringLiteral("没有权限读写") + file;
    case ErrorKind::diskFull: return QStringLiteral("磁盘空间不足，") + file + QStringLiteral("未能写入");
    case ErrorKind::readOnlyFileSystem: return file + QStringLiteral("所在位置只读，无法写入");
    case ErrorKind::fileNameTooLong: return file + QStringLiteral("的名称或路径过长");
    case ErrorKind::folderNotCreated: return QStringLiteral("无法创建") + file + QStringLiteral("所在的文件夹");
    case ErrorKind::folderMissing: return file + QStringLiteral("所在的文件夹不存在");
    case ErrorKind::fileReadFailed: return QStringLiteral("读取") + file + QStringLiteral("时出错");
    case ErrorKind::fileWriteFailed: return QStringLiteral("写入") + file + QStringLiteral("时出错");
    case ErrorKind::fileTooLarge: return file + QStringLiteral("超过 ") + limit + QStringLiteral(" 的大小上限");
    case ErrorKind::fileNotUtf8: return file + QStringLiteral("不是 UTF-8 编码的文本");
    case ErrorKind::notJson: {
      const QString where = d.line > 0 ? QStringLiteral("（第 %1 行第 %2 列有误）").arg(d.line).arg(d.column) : QString();
      if (subject.kind == Kind::service) return subject.name + QStringLiteral("的应答不是有效的 JSON") + where;
      if (subject.kind == Kind::field) return quoted(subject.name) + QStringLiteral("不是有效的 JSON") + where;
      // A JSON error carries no path from classifyError, so without a file subject the sentence
      // speaks of "内容" rather than of a file.
      return (fileName.isEmpty() ? QStringLiteral("内容") : file) + QStringLiteral("不是有效的 JSON") + where;
    }
    case ErrorKind::jsonTooDeep:
      if (subject.kind == Kind::service) return subject.name + QStringLiteral("的应答 JSON 嵌套层数过多");
      return (fileName.isEmpty() ? QStringLiteral("内容") : file) + QStringLiteral("的 JSON 嵌套层数过多");
    case ErrorKind::fileFailed: return QStringLiteral("处理") + file + QStringLiteral("时出错（详情见日志）");
    case ErrorKind::invalidAddress:
      return subject.kind == Kind::service ? subject.name + QStringLiteral("的地址为空或无效") : QStringLiteral("地址为空或无效");
    case ErrorKind::invalidNumber:
      return subject.kind == Kind::field ? quoted(subject.name) + QStringLiteral("不是有效的数字")
                                         : QStringLiteral("输入的不是有效的数字");
    case ErrorKind::invalidValue:
      return subject.kind == Kind::field ? quoted(subject.name) + QStringLiteral("的值无效")
                                         : QStringLiteral("输入的值无效（详情见日志）");
    case ErrorKind::malformedData: {
      // An empty ownText means no particular member is known. With the key "id" the suffix is
      // "（缺少字段 id）"; the field sentence below does without it, because its label already tells the
      // operator where to look.
      const QString member = d.ownText.isEmpty() ? QString() : QStringLiteral("（缺少字段 ") + d.ownText + QStringLiteral("）");
      if (subject.kind == Kind::service) return subject.name + QStringLiteral("返回的数据格式不正确") + member;
      if (subject.kind == Kind::field) return quoted(subject.name) + QStringLiteral("格式不正确");
      if (!fileName.isEmpty()) return file + QStringLiteral("的内容格式不正确") + member;
      return QStringLiteral("数据格式不正确") + member;
    }
    case ErrorKind::invalidMember: {
      const QString member = QStringLiteral("（缺少或非法字段 ") + d.ownText + QStringLiteral("）");
      if (subject.kind == Kind::service) return subject.name + QStringLiteral("返回的数据格式不正确") + member;
      if (subject.kind == Kind::field) return quoted(subject.name) + QStringLiteral("格式不正确");
      if (!fileName.isEmpty()) return file + QStringLiteral("的内容格式不正确") + member;
      return QStringLiteral("数据格式不正确") + member;
    }
    // Returned as it is, without the subject: the text is a finished sentence, and a prefix could
    // name the subject twice.
    case ErrorKind::ownWords: return d.ownText;
    case ErrorKind::unknown:
    // Kinds answered before the switch do not get here, so this serves unknown and any kind added
    // without words. The wording points to the log because the reason itself is not known.
    default:
      if (subject.kind == Kind::service) return QStringLiteral("与") + subject.name + QStringLiteral("通信时出错（详情见日志）");
      if (subject.kind == Kind::field) return quoted(subject.name) + QStringLiteral("有误（详情见日志）");
      if (subject.kind == Kind::file) return QStringLiteral("处理") + file + QStringLiteral("时出错（详情见日志）");
      return QStringLiteral("发生未知错误（详情见日志）");
  }
}

QString describeError(const std::exception& error, const ErrorSubject& subject) {
  return errorKindText(classifyError(error), subject);
}

QString describeError(const std::exception_ptr& error, const ErrorSubject& subject) {
  try {
    // Rethrowing is the way to reach the object behind an exception_ptr. The null check is
    // required, since std::rethrow_exception has undefined behaviour on a null pointer.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describeError(e, subject);
  } catch (...) {
  }
  // Reached for a null pointer and for a thrown value not derived from std::exception. A default
  // ErrorDescription has the kind unknown, so both get the general sentence for the subject.
  return errorKindText(ErrorDescription{}, subject);
}

}  // namespace core
