// Every kind of failure the application raises, in the operator's words: each row makes the
// failure the way the application meets it (a real file, a real socket on 127.0.0.1, the real
// decoder) wherever that can be done here, and names the exact Chinese text shown for it.

#include "core/communication/error_kind_text.h"

#include "core/communication/bounded_file_io.h"
#include "core/communication/bounded_http.h"
#include "core/communication/io_errors.h"
#include "core/communication/io_failures.h"
#include "core/communication/network_failure_text.h"
#include "core/communication/robot_requests.h"
#include "platform/testing/test_support.h"
#include "platform/text/errors.h"
#include "platform/text/format_errors.h"
#include "platform/text/json_decode.h"
#include "platform/text/numbers.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>

using namespace core;

namespace {

using testing_support::runTask;

// A loopback server that answers every connection with `reply` and closes it.
class KindCannedServer {
 public:
  // Port 0 lets the system pick a free port, so several of these servers can run at once; url()
  // reads back the port it got.
  explicit KindCannedServer(QByteArray reply) : reply_(std::move(reply)) {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      // One signal can stand for several waiting connections, so the queue is emptied until it
      // returns null.
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        // Waits for the first bytes of a request and does not look at them: whatever the path or
        // method, the reply is the same. That is what lets a redirect to another path on this
        // server go round for ever.
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          socket->readAll();
          socket->write(reply_);
          // Closes only after the pending bytes are written, so the client gets the whole reply.
          // With an empty reply it sees a connection that ends without a status line.
          socket->disconnectFromHost();
        });
        // Frees each socket once it has closed instead of keeping it until the server goes. The
        // deletion is deferred because the socket is still emitting the signal at this point.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  // The path follows the port directly, so it has to start with a slash.
  QUrl url(const QString& path = QStringLiteral("/")) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
  }

 private:
  // Declared before the server and so destroyed after it: the handlers that read these bytes are
  // gone first.
  QByteArray reply_;
  QTcpServer server_;
};

// Keeps the failure with its full type, so the table can throw it again later and classify it as a
// caller would. If the action does not throw, the test is marked as failed and the result is null,
// which callers have to check before they rethrow.
std::exception_ptr kindFailureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "the action did not fail";
  return nullptr;
}

std::exception_ptr kindGetFailure(const QUrl& url, qint64 maxBytes = 1024) {
  // A client for each call, so no open connection or other state carries over from one row to the
  // next.
  QNetworkAccessManager client;
  HttpRequest request;
  request.url = url;
  // Without this a 302 would come back as an ordinary response, and the redirect row would have no
  // failure to show.
  request.followRedirects = true;
  return kindFailureOf([&] {
    // The canned servers live in this same thread, so they can accept and answer only while the
    // event loop runs during this call.
    runTask(sendHttpRequestWithLimit(client, request, std::chrono::seconds(5), std::chrono::seconds(5),
                                     std::chrono::seconds(5), maxBytes));
  });
}

// The test framework builds a new fixture for each test, so each one starts with an empty folder
// of its own, which is removed with its contents at the end.
class ErrorKindTextTest : public ::testing::Test {
 protected:
  QString path(const QString& name) const { return dir.filePath(name); }
  // A failed ASSERT leaves only this helper, and the calling test goes on. The file is closed, and
  // so flushed, when the helper returns, before the code under test opens it.
  void write(const QString& name, const QByteArray& bytes) const {
    QFile file(path(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  QTemporaryDir dir;
};

TEST_F(ErrorKindTextTest, EveryKindInTheOperatorsWords) {
  write(QStringLiteral("程序.arm"), "{\n  \"name\": \"演示\",\n  \"blocks\": [1, 2,, 3]\n}\n");
  // The byte e9 opens a multi-byte UTF-8 sequence, but a plain quote follows it, so the text is
  // invalid UTF-8 although its JSON structure is sound.
  write(QStringLiteral("latin1.json"), "{\"name\": \"caf\xe9\"}");
  // Twice the 1024 bytes the row allows. The expected text names the limit, 1.00 KB, not the size
  // of the file.
  write(QStringLiteral("big.json"), QByteArray(2048, ' '));
  // A plain file where a later path needs a folder: "a-file/演示程序.arm" can never get its parent
  // folder.
  write(QStringLiteral("a-file"), "not a folder");
  QDir().mkpath(path(QStringLiteral("folder.json")));
  KindCannedServer silentClose{QByteArray()};
  // Announces 10 bytes and sends 3, so the close comes 7 bytes too early.
  KindCannedServer cutBody{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"};
  KindCannedServer redirectLoop{"HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n"};
  KindCannedServer large{"HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + QByteArray(4096, 'x')};
  // A port that was just given up, taken after the servers above so none of them can be given
  // the same port (the redirect server once was, and "refused" read as a redirect loop).
  quint16 closedPort = 0;
  {
    // Never accepts anything; leaving the block closes it, and a later connection to its port is
    // refused.
    QTcpServer gone;
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost, 0));
    // Has to be read while the server still listens, since a closed server reports port 0.
    closedPort = gone.serverPort();
  }

  // Supplies the name where the failure has none: the JSON decoder gets only text and knows no
  // path. Rows with an empty subject show the opposite case, where the name in the text comes from
  // the exception itself.
  const ErrorSubject programFile = ErrorSubject::file(path(QStringLiteral("程序.arm")));
  const ErrorSubject service = ErrorSubject::service(QStringLiteral("本地工作站服务"));
  const ErrorSubject field = ErrorSubject::field(QStringLiteral("圆心 X"));
  struct Row {
    const char* name;
    // A function and not a finished exception, so the failure happens when the loop reaches the
    // row. The rows capture the servers and the port by reference, and these must outlive the
    // loop.
    std::function<std::exception_ptr()> failure;
    ErrorSubject subject;
    // Checked apart from the text, so a wrong classification shows up by itself even if the
    // wording happens to fit.
    ErrorKind kind;
    QString text;
  };
  const Row rows[] = {
      // Files, read and written by the application's own helpers.
      {"file not found",
       [&] { return kindFailureOf([&] { readFileStringWithLimit(path(QStringLiteral("演示程序.arm")), 1024); }); },
       ErrorSubject::file(path(QStringLiteral("演示程序.arm"))), ErrorKind::fileNotFound,
       QStringLiteral("文件“演示程序.arm”不存在")},
      {"not a regular file",
       [&] { return kindFailureOf([&] { readFileStringWithLimit(path(QStringLiteral("folder.json")), 1024); }); },
       ErrorSubject{}, ErrorKind::notRegularFile, QStringLiteral("文件“folder.json”不是普通文件（可能是文件夹或设备）")},
      {"not UTF-8",
       [&] { return kindFailureOf([&] { readFileStringWithLimit(path(QStringLiteral("latin1.json")), 1024); }); },
       ErrorSubject::file(path(QStringLiteral("latin1.json"))), ErrorKind::fileNotUtf8,
       QStringLiteral("文件“latin1.json”不是 UTF-8 编码的文本")},
      {"not JSON, with line and column",
       [&] {
         // The read succeeds here, as the file is valid UTF-8 and under 1024 bytes; the failure
         // comes from the decoder.
         return kindFailureOf(
             [&] { platform::decodeJson(readFileStringWithLimit(path(QStringLiteral("程序.arm")), 1024)); });
       },
       programFile, ErrorKind::notJson, QStringLiteral("文件“程序.arm”不是有效的 JSON（第 3 行第 19 列有误）")},
      {"JSON nested too deep", [] { return kindFailureOf([] { platform::decodeJson(std::string(200, '[')); }); },
       programFile, ErrorKind::jsonTooDeep, QStringLiteral("文件“程序.arm”的 JSON 嵌套层数过多")},
      {"too large", [&] { return kindFailureOf([&] { readFileStringWithLimit(path(QStringLiteral("big.json")), 1024); }); },
       ErrorSubject{}, ErrorKind::fileTooLarge, QStringLiteral("文件“big.json”超过 1.00 KB 的大小上限")},
      {"folder not created (a file in its place); the target's name, never the temporary file's",
       [&] { return kindFailureOf([&] { replaceFileAtomically(path(QStringLiteral("a-file/演示程序.arm")), "{}"); }); },
       ErrorSubject{}, ErrorKind::folderNotCreated, QStringLiteral("无法创建文件“演示程序.arm”所在的文件夹")},
      {"a folder in the file's place",
       [&] { return kindFailureOf([&] { replaceFileAtomically(path(QStringLiteral("folder.json")), "{}"); }); },
       ErrorSubject{}, ErrorKind::notRegularFile, QStringLiteral("文件“folder.json”不是普通文件（可能是文件夹或设备）")},
      // What the system reports through errno, as the file helpers carry it (root ignores
      // permissions and a full disk cannot be made here).
      {"permission denied",
       [&] {
         // The row expects the permission kind although readFailed is passed along, so a known
         // errno has to win over the general failure given beside it.
         return std::make_exception_ptr(FileFailureException(QStringLiteral("Cannot open file: Permission denied"),
                                                            path(QStringLiteral("程序.arm")),
                                                            fileFailureOfErrno(EACCES, FileFailure::readFailed)));
       },
       ErrorSubject{}, ErrorKind::filePermissionDenied, QStringLiteral("没有权限读写文件“程序.arm”")},
      {"no space",
       [&] {
         return std::make_exception_ptr(FileFailureException(QStringLiteral("Cannot write file: No space left on device"),
                                                            path(QStringLiteral("程序.arm")),
                                                            fileFailureOfErrno(ENOSPC, FileFailure::writeFailed)));
       },
       ErrorSubject{}, ErrorKind::diskFull, QStringLiteral("磁盘空间不足，文件“程序.arm”未能写入")},
      {"read-only file system",
       [&] {
         return std::make_exception_ptr(FileFailureException(QStringLiteral("Cannot create file: Read-only file system"),
                                                            path(QStringLiteral("程序.arm")),
                                                            fileFailureOfErrno(EROFS, FileFailure::writeFailed)));
       },
       ErrorSubject{}, ErrorKind::readOnlyFileSystem, QStringLiteral("文件“程序.arm”所在位置只读，无法写入")},
      {"folder gone while saving",
       [&] {
         // The failure is named directly, because "No such file or directory" alone cannot tell a
         // missing folder from a missing file, and the two have different texts.
         return std::make_exception_ptr(FileFailureException(QStringLiteral("Cannot create file: No such file or directory"),
                                                            path(QStringLiteral("程序.arm")), FileFailure::folderMissing));
       },
       ErrorSubject{}, ErrorKind::folderMissing, QStringLiteral("文件“程序.arm”所在的文件夹不存在")},
      // The network, through the application's HTTP client against loopback peers.
      {"connection refused",
       [&] { return kindGetFailure(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort))); }, service,
       ErrorKind::connectionRefused, QStringLiteral("本地工作站服务通信失败：连接被拒绝，对方端口未开放")},
      {"closed before the response head", [&] { return kindGetFailure(silentClose.url()); }, service,
       ErrorKind::closedBeforeResponse, QStringLiteral("本地工作站服务通信失败：对方在应答前关闭了连接")},
      {"body cut short", [&] { return kindGetFailure(cutBody.url()); }, ErrorSubject{}, ErrorKind::responseIncomplete,
       QStringLiteral("应答未完整接收，连接已中断")},
      {"redirect limit", [&] { return kindGetFailure(redirectLoop.url()); }, service, ErrorKind::redirectLimit,
       QStringLiteral("本地工作站服务通信失败：重定向次数过多")},
      {"too large", [&] { return kindGetFailure(large.url(), 1024); }, service, ErrorKind::responseTooLarge,
       QStringLiteral("本地工作站服务的应答超过 1.00 KB 的大小上限")},
      {"reset by the peer",
       [] {
         // A close reported by the socket has a kind of its own, apart from the row above in which
         // the peer closes before any response head.
         return std::make_exception_ptr(HttpTransportException(QStringLiteral("HTTP connection failed: Connection reset"),
                                                               networkFailureOf(QAbstractSocket::RemoteHostClosedError)));
       },
       service, ErrorKind::connectionClosed, QStringLiteral("本地工作站服务通信失败：连接被对方关闭")},
      {"time-out",
       [] {
         // Built by hand, so the row does not wait for a real limit to pass; the 90 seconds do not
         // appear in the expected text.
         return std::make_exception_ptr(
             MessageTimeoutError(QStringLiteral("HTTP response headers timed out"), std::chrono::seconds(90)));
       },
       service, ErrorKind::responseTimedOut, QStringLiteral("本地工作站服务通信失败：等待应答超时")},
      {"TLS",
       [] {
         // The certificate error decides the kind: self-signed has to read as an untrusted
         // certificate, not as a general handshake failure.
         return std::make_exception_ptr(HttpTransportException(QStringLiteral("HTTP connection failed: SSL handshake failed"),
                                                               tlsFailureOf({QSslError(QSslError::SelfSignedCertificate)})));
       },
       service, ErrorKind::certificateUntrusted, QStringLiteral("本地工作站服务通信失败：服务器证书不受信任")},
      {"a peer's answer of the wrong kind",
       [] { return std::make_exception_ptr(UnexpectedReplyError(QStringLiteral("Unexpected initial pose response: pong"))); },
       ErrorSubject::service(QStringLiteral("控制器")), ErrorKind::unexpectedReply,
       QStringLiteral("控制器通信失败：应答内容不符合预期")},
      {"an empty address", [] { return kindFailureOf([] { buildHttpServiceOrigin(QStringLiteral("  ")); }); },
       ErrorSubject::service(QStringLiteral("机械臂相机采集服务")), ErrorKind::invalidAddress,
       QStringLiteral("机械臂相机采集服务的地址为空或无效")},
      // Values.
      {"not a number", [] { return kindFailureOf([] { platform::parseDouble(QStringLiteral("0,35")); }); }, field,
       ErrorKind::invalidNumber, QStringLiteral("“圆心 X”不是有效的数字")},
      {"a missing member",
       [] { return std::make_exception_ptr(platform::MissingKeyException("matrix")); }, service,
       ErrorKind::malformedData, QStringLiteral("本地工作站服务返回的数据格式不正确（缺少字段 matrix）")},
      // A reader's own mixed message ("cameraMatrix 必须是 3x3") gives way to the operator's words.
      {"a member its reader refused",
       [] {
         return std::make_exception_ptr(
             platform::InvalidMemberException("cameraMatrix", QStringLiteral("cameraMatrix 必须是 3x3")));
       },
       service, ErrorKind::invalidMember, QStringLiteral("本地工作站服务返回的数据格式不正确（缺少或非法字段 cameraMatrix）")},
      {"an argument a rule refuses",
       [] { return std::make_exception_ptr(ArgumentError(QStringLiteral("radius"), QStringLiteral("must be positive"))); },
       field, ErrorKind::invalidValue, QStringLiteral("“圆心 X”的值无效")},
      // Errors that already speak the operator's words keep them; anything else says that
      // something failed, never in English.
      {"our own words", [] { return std::make_exception_ptr(platform::FormatException(QStringLiteral("轨迹文件顶层格式错误"))); },
       programFile, ErrorKind::ownWords, QStringLiteral("轨迹文件顶层格式错误")},
      {"a state error with the operator's words",
       [] {
         // Carries two texts: the English one stays out of what is shown, and the Chinese one is
         // shown unchanged.
         return std::make_exception_ptr(OperatorWordsStateError(QStringLiteral("Current pose must contain exactly 6 joint values"),
                                                   QStringLiteral("当前姿态应有 6 个关节角")));
       },
       ErrorSubject{}, ErrorKind::ownWords, QStringLiteral("当前姿态应有 6 个关节角")},
      {"anything else", [] { return std::make_exception_ptr(std::runtime_error("boom")); }, ErrorSubject{},
       ErrorKind::unknown, QStringLiteral("发生未知错误（详情见日志）")},
      {"anything else about a file", [] { return std::make_exception_ptr(std::runtime_error("boom")); }, programFile,
       ErrorKind::unknown, QStringLiteral("处理文件“程序.arm”时出错（详情见日志）")},
  };
  for (const Row& row : rows) {
    const std::exception_ptr failure = row.failure();
    // Stops the test on null, because rethrowing a null exception pointer is undefined behaviour.
    ASSERT_TRUE(failure) << row.name;
    try {
      // Thrown again so that it is caught by reference to the base class with its real type
      // intact, which the classification needs.
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      EXPECT_EQ(classifyError(error).kind, row.kind) << row.name << ": " << error.what();
      const QString text = describeError(error, row.subject);
      EXPECT_EQ(text, row.text) << row.name << ": " << error.what() << "\n  shown:    " << text.toStdString()
                                << "\n  expected: " << row.text.toStdString();
    }
  }
}

// The temporary file of an atomic write is never what a failure names; the log keeps the
// system's words and the temporary file's name.
TEST_F(ErrorKindTextTest, AFailedAtomicWriteNamesItsTarget) {
  write(QStringLiteral("a-file"), "not a folder");
  // A folder stands at the target itself, so the write cannot put its file there and has to fail.
  QDir().mkpath(path(QStringLiteral("演示程序.arm")));
  try {
    replaceFileAtomically(path(QStringLiteral("演示程序.arm")), "{}");
    FAIL() << "a folder was replaced";
  } catch (const FileSystemException& error) {
    EXPECT_EQ(error.path(), QFileInfo(path(QStringLiteral("演示程序.arm"))).absoluteFilePath());
    // The two checks belong together: the raw message still holds the temporary name, and the
    // described text must not. Without the first, the second could pass merely because no such
    // name was there to hide.
    EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QStringLiteral(".tmp."))) << error.what();
    EXPECT_FALSE(describeError(error).contains(QStringLiteral(".tmp."))) << describeError(error).toStdString();
  }
  // A failed write must also clean up after itself and leave no temporary file in the folder.
  EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("*.tmp.*")}, QDir::Files), QStringList());
}

// Every kind has words of its own, never English.
TEST(ErrorKindTextKindsTest, EveryKindHasChineseWords) {
  // Relies on the kinds being numbered from 0 without gaps and on unknown being the last. A kind
  // added after unknown would not be visited.
  for (int k = 0; k <= static_cast<int>(ErrorKind::unknown); ++k) {
    ErrorDescription description;
    description.kind = static_cast<ErrorKind>(k);
    // Set for each kind because ownWords has no other text to show. The remaining details keep
    // their defaults, so each sentence has to work without them.
    description.ownText = QStringLiteral("自己的话");
    // Each kind meets each sort of subject, including pairs that make little sense, such as a file
    // failure with a service, so no combination may fall back to English.
    for (const ErrorSubject& subject : {ErrorSubject{}, ErrorSubject::file(QStringLiteral("/tmp/a.json")),
                                        ErrorSubject::service(QStringLiteral("控制器")),
                                        ErrorSubject::field(QStringLiteral("半径"))}) {
      const QString text = errorKindText(description, subject);
      EXPECT_TRUE(isOperatorText(text)) << "kind " << k << ": " << text.toStdString();
    }
  }
}

}  // namespace
