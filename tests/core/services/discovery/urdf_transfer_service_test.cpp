/*
 * Checks how a robot model is fetched: metadata for a serial first, then the file it names, then
 * size, hash and XML checks before both are packed as JSON. A local HTTPS server plays the model
 * service and can be told to serve a faulty model or a fixed response for one path. download() in
 * the fixture folds success and failure into one value, so tables of cases can compare the reason,
 * message and details as text. The count of requests reaching the server shows at which step a
 * download stopped.
 */
#include "core/services/arm_command/arm_replacement_protocol_exception.h"
#include "core/services/discovery/urdf_transfer_service.h"
#include "platform/testing/test_support.h"
#include "platform/text/json.h"
#include "tools/update_server/test_certificates.h"
#include "tools/update_server/update_server.h"

#include <QCryptographicHash>
#include <QDir>

#include <gtest/gtest.h>

#include <memory>

using namespace core;
using namespace std::chrono_literals;
using platform::ordered_json;
using testing_support::runTask;
using tools::TestCertificates;
using tools::UpdateServer;
using tools::UrdfFault;
using tools::UrdfModel;

namespace {

const QString kUrdfSerial = QStringLiteral("SIMARM0001");

// The model service on loopback behind a private authority that only the service under test
// trusts.
class UrdfTransferTest : public testing_support::TempDirTest {
 protected:
  // The order matters: the server needs the certificates to listen, and its address can be read
  // only once it does. The tests may still change options afterwards, as each download() builds
  // its service from them.
  void SetUp() override {
    QDir(tempDir.path()).mkpath(QStringLiteral("pki"));
    certificates = TestCertificates::create(path(QStringLiteral("pki")));
    ASSERT_TRUE(server.listen(certificates.certificate, certificates.key));
    options.origin = server.url(QStringLiteral("/"));
    options.trustedAuthorities = {certificates.authority};
  }

  static UrdfModel model(UrdfFault fault = UrdfFault::None, qsizetype size = 0) {
    UrdfModel m;
    m.file = UrdfModel::document(QStringLiteral("sim_arm"), size);
    m.fault = fault;
    return m;
  }

  // The package, or the failure as "reason | message | details".
  std::variant<ordered_json, QString> download(const QString& serial) {
    UrdfTransferService service(options);
    try {
      return runTask(service.download(serial));
    } catch (const ArmReplacementProtocolException& e) {
      // The separators are there even when the details are empty, so such a failure ends in " | ".
      // The expected texts below rely on that.
      return e.reason() + " | " + e.message() + " | " + e.details();
    }
  }

  TestCertificates certificates;
  UpdateServer server;
  UrdfTransferServiceOptions options;
};

TEST_F(UrdfTransferTest, PacksTheVerifiedModel) {
  const UrdfModel published = model();
  server.setUrdfModel(kUrdfSerial, published);
  const auto result = download(QStringLiteral("  simarm0001 "));  // trimmed, upper case
  // The text after << is evaluated only when the check fails, so std::get<QString> is not reached
  // on success, where it would throw.
  ASSERT_TRUE(std::holds_alternative<ordered_json>(result)) << std::get<QString>(result).toStdString();
  const ordered_json package = std::get<ordered_json>(result);
  const ordered_json& meta = package["metadata"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : meta.items()) keys.push_back(key);
  // The order of the keys is checked along with their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"full_sn", "short_sn", "release_version", "eef_name", "sha256", "size",
                                            "download_url"}));
  EXPECT_EQ(meta["full_sn"], "SIMARM0001");
  // The short serial is the first eight characters of the full one: "SIMARM0001" gives "SIMARM00".
  EXPECT_EQ(meta["short_sn"], "SIMARM00");
  EXPECT_EQ(meta["size"], published.file.size());
  // Size, hash and content are each compared with the published bytes, so the base64 text has to
  // decode to exactly the file that was hashed.
  EXPECT_EQ(meta["sha256"], QCryptographicHash::hash(published.file, QCryptographicHash::Sha256).toHex().toStdString());
  EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(package["data_base64"].get<std::string>())), published.file);
  ASSERT_EQ(server.requests().size(), 2);
  EXPECT_EQ(server.requests()[0].target, "/api/urdf/current?sn=SIMARM0001");
  EXPECT_EQ(server.requests()[1].target, "/urdf/files/SIMARM0001.urdf");
  // Asking for no compression keeps the bytes on the wire equal to the file, which the size check
  // depends on.
  EXPECT_EQ(server.requests()[1].header("accept-encoding"), "identity");
}

TEST_F(UrdfTransferTest, EachModelServiceFaultEndsInItsReason) {
  const QString badMetadata = QStringLiteral("urdf_metadata_invalid | 公网模型元数据无效或序列号不匹配。 | ");
  const QString badFile = QStringLiteral("urdf_verify_failed | 下载的模型文件大小或 SHA256 校验失败。 | ");
  const QString notXml = QStringLiteral("urdf_verify_failed | 下载的模型不是有效的 URDF XML。 | ");
  // The rows follow the order of the checks. A request count of 1 means the metadata was refused
  // and the file never asked for; 2 means the failure came with the file. The limit is 524'288
  // bytes inclusive: that size passes, and one byte more is refused from the metadata alone.
  struct Case {
    QString serial;
    UrdfModel model;
    QString outcome;  // "ok" or the failure
    int requests;     // reaching the server
  } cases[] = {
      {kUrdfSerial, model(UrdfFault::None, 524'288), "ok", 2},
      {kUrdfSerial, model(UrdfFault::None, 524'289), badMetadata, 1},
      {QStringLiteral("SIM1"), model(), badMetadata, 1},
      {kUrdfSerial, model(UrdfFault::MetadataNotFound),
       "urdf_not_published | " + describeArmReplacementError(QStringLiteral("urdf_not_published")) + " | ", 1},
      {QStringLiteral("SIMARM0404"), model(),  // nothing published for it
       "urdf_not_published | " + describeArmReplacementError(QStringLiteral("urdf_not_published")) + " | ", 1},
      {kUrdfSerial, model(UrdfFault::FileNotFound), "urdf_download_failed | GUI 下载模型失败，请检查本机网络。 | HTTP 404", 2},
      {kUrdfSerial, model(UrdfFault::FileRedirect), "urdf_download_failed | GUI 下载模型失败，请检查本机网络。 | HTTP 302", 2},
      {kUrdfSerial, model(UrdfFault::LengthPastSize), "urdf_verify_failed | 模型响应超过允许大小。 | ", 2},
      {kUrdfSerial, model(UrdfFault::WrongSize), badFile, 2},
      {kUrdfSerial, model(UrdfFault::WrongHash), badFile, 2},
      {kUrdfSerial, model(UrdfFault::HttpDownloadUrl), "urdf_metadata_invalid | 模型下载地址必须使用 HTTPS。 | ", 1},
      {kUrdfSerial, model(UrdfFault::Doctype), notXml + "URDF must have a robot root without a DTD", 2},
      {kUrdfSerial, model(UrdfFault::PrefixedRoot), notXml + "URDF must have a robot root without a DTD", 2},
  };
  int row = 0;
  for (const Case& c : cases) {
    server.clearUrdfModels();
    // SIMARM0404 stays unpublished, so the server has no model at all for it, unlike the
    // MetadataNotFound row, where a published model is set to answer that way.
    if (c.serial != QLatin1String("SIMARM0404")) server.setUrdfModel(c.serial, c.model);
    // The server's list of requests grows over the whole test, so each row counts from where it
    // stood.
    const qsizetype before = server.requests().size();
    const auto result = download(c.serial);
    const QString outcome = std::holds_alternative<ordered_json>(result) ? QStringLiteral("ok") : std::get<QString>(result);
    EXPECT_EQ(outcome, c.outcome) << "row " << row;
    EXPECT_EQ(server.requests().size() - before, c.requests) << "row " << row;  // no redirect followed
    ++row;
  }
}

TEST_F(UrdfTransferTest, MalformedMetadataAndFilesAreRefused) {
  const QString path = QStringLiteral("/api/urdf/current");
  // A row sets either metadata or file. Empty metadata lets the server describe the file itself,
  // so size and hash agree and the failure comes from the XML checks.
  struct Case {
    QByteArray metadata;
    QByteArray file;
    QString outcome;
  } cases[] = {
      {"[1]", {}, "urdf_metadata_invalid | 公网模型元数据无效。 | metadata must be an object"},
      {"{\"full_sn\":", {}, "urdf_metadata_invalid | 公网模型元数据无效。 | "},
      {"{\"full_sn\":\"SIMARM0001\"}", {}, "urdf_metadata_invalid | 公网模型元数据无效或序列号不匹配。 | "},
      {{}, "<robot name=\"a\"><link name=\"b\">", "urdf_verify_failed | 下载的模型不是有效的 URDF XML。 | "},
      {{}, "<robot>&undeclared;</robot>", "urdf_verify_failed | 下载的模型不是有效的 URDF XML。 | "},
      {{}, "<robot/>\xff", "urdf_verify_failed | 下载的模型不是有效的 URDF XML。 | URDF is not valid UTF-8"},
      {{}, "<Robot/>", "urdf_verify_failed | 下载的模型不是有效的 URDF XML。 | URDF must have a robot root without a DTD"},
  };
  int row = 0;
  for (const Case& c : cases) {
    // A fixed response stays until it is cleared, and would otherwise hide the server's own
    // metadata in the rows that test the file.
    server.clearResponses();
    server.clearUrdfModels();
    UrdfModel m;
    // Metadata rows get a proper document behind them, so the file cannot be the cause of their
    // failure.
    m.file = c.file.isEmpty() ? UrdfModel::document(QStringLiteral("a")) : c.file;
    server.setUrdfModel(kUrdfSerial, m);
    if (!c.metadata.isEmpty()) server.setResponse(path, tools::UpdateServerResponse::json(c.metadata));
    const auto result = download(kUrdfSerial);
    // ASSERT rather than EXPECT, because std::get<QString> below would throw on a package.
    ASSERT_TRUE(std::holds_alternative<QString>(result)) << "row " << row;
    // Parser messages are the library's: compare up to the details where the row leaves them open.
    const QString outcome = std::get<QString>(result);
    if (c.outcome.endsWith(QLatin1String(" | "))) {
      EXPECT_TRUE(outcome.startsWith(c.outcome)) << "row " << row << ": " << outcome.toStdString();
    } else {
      EXPECT_EQ(outcome, c.outcome) << "row " << row;
    }
    ++row;
  }
}

// An error page larger than what the request allows still ends in the status's reason.
TEST_F(UrdfTransferTest, AnErrorStatusWinsOverItsBodySize) {
  // One byte more than a metadata reply may have, so checking the size before the status would
  // give a different reason.
  const QByteArray page(kUrdfMetadataMaxBytes + 1, 'x');
  struct Case {
    QString path;
    QString outcome;
  } cases[] = {
      {"/api/urdf/current",
       "urdf_not_published | " + describeArmReplacementError(QStringLiteral("urdf_not_published")) + " | "},
      {"/urdf/files/SIMARM0001.urdf", "urdf_download_failed | GUI 下载模型失败，请检查本机网络。 | HTTP 404"},
  };
  for (const Case& c : cases) {
    server.clearResponses();
    server.setUrdfModel(kUrdfSerial, model());
    // The fixed response takes the place of the published model on its own path only. In the
    // second row the metadata is therefore served normally and the 404 meets the file request.
    server.setResponse(c.path, tools::UpdateServerResponse::json(page, 404));
    const auto result = download(kUrdfSerial);
    ASSERT_TRUE(std::holds_alternative<QString>(result)) << c.path.toStdString();
    EXPECT_EQ(std::get<QString>(result), c.outcome) << c.path.toStdString();
  }
}

TEST_F(UrdfTransferTest, AddressesMustBePlainHttps) {
  UrdfTransferService service(options);
  // In turn: no TLS, a user name and password in the address, and no host.
  for (const char* address : {"http://127.0.0.1:1/x", "https://user:pw@127.0.0.1:1/x", "https:///x"}) {
    try {
      runTask(service.get(QUrl(QString::fromLatin1(address)), 100, true));
      // ADD_FAILURE reports the address that got through and lets the loop go on to the next.
      ADD_FAILURE() << address;
    } catch (const ArmReplacementProtocolException& e) {
      // The reason concerns the address itself, not urdf_download_failed as for trouble with the
      // connection.
      EXPECT_EQ(e.reason(), "urdf_metadata_invalid") << address;
      EXPECT_EQ(e.message(), QStringLiteral("模型服务地址必须使用 HTTPS。")) << address;
    }
  }
  EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(UrdfTransferTest, SlowHeadAndUntrustedServerAreDownloadFailures) {
  tools::UpdateServerResponse stalled;
  // The server takes the request but holds back the status line and headers, so the limit on
  // waiting for the head is what ends the download.
  stalled.stallBeforeHead = true;
  server.setResponse(QStringLiteral("/api/urdf/current"), stalled);
  {
    // The short limit ends with this block, so the certificate case below runs under the normal
    // one and cannot fail by a 100 ms timeout.
    platform::ScopedDurationOverride fast(kUrdfHeadTimeout, 100ms);
    const auto result = download(kUrdfSerial);
    ASSERT_TRUE(std::holds_alternative<QString>(result));
    EXPECT_TRUE(std::get<QString>(result).startsWith(
        QStringLiteral("urdf_download_failed | GUI 下载模型失败，请检查本机网络、时间和证书。 | HTTP response headers timed out")))
        << std::get<QString>(result).toStdString();
  }
  server.clearResponses();
  server.setUrdfModel(kUrdfSerial, model());
  // With the private authority gone from the options, the next service has no reason to accept the
  // server's certificate. The model is published again, so trust is the one thing missing.
  options.trustedAuthorities.clear();
  const auto untrusted = download(kUrdfSerial);
  ASSERT_TRUE(std::holds_alternative<QString>(untrusted));
  EXPECT_TRUE(std::get<QString>(untrusted).startsWith(
      QStringLiteral("urdf_download_failed | GUI 下载模型失败，请检查本机网络、时间和证书。 | ")));
}

TEST_F(UrdfTransferTest, DisposeEndsADownloadInFlight) {
  server.setUrdfModel(kUrdfSerial, model());
  tools::UpdateServerResponse stalled;
  stalled.stallBeforeHead = true;
  // Only the file request stalls. The metadata is answered, which brings the download to its
  // second request and leaves it waiting there.
  server.setResponse(QStringLiteral("/urdf/files/SIMARM0001.urdf"), stalled);
  auto service = std::make_shared<UrdfTransferService>(options);
  // The task is kept, not awaited, so the test can act while the download is under way.
  auto running = service->download(kUrdfSerial);
  // Waiting for the second request makes sure dispose() meets a download in flight and not one
  // that has yet to start its file request.
  ASSERT_TRUE(testing_support::waitUntil([&] { return server.requests().size() == 2; }));
  service->dispose();
  try {
    // Awaited after dispose(): the pending download has to end with an error the caller can catch,
    // not hang or return a package.
    runTask(std::move(running));
    ADD_FAILURE() << "the download went on after dispose";
  } catch (const ArmReplacementProtocolException& e) {
    EXPECT_EQ(e.reason(), "urdf_download_failed");
    EXPECT_EQ(e.message(), QStringLiteral("GUI 下载模型失败，请检查本机网络、时间和证书。"));
  }
  // A disposed service fails at once.
  EXPECT_THROW(runTask(service->download(kUrdfSerial)), ArmReplacementProtocolException);
}

}  // namespace
