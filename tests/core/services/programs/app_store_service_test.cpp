// The application store's client against the loopback store of tools/app_store over TLS with a
// private authority made for the test: what the store receives, every failure of the store, the
// redirect, a foreign certificate and the base addresses, each to the message the user reads.

#include "core/services/programs/app_store_service.h"

#include "core/communication/private_fixture_trust.h"
#include "core/models/block_program.h"
#include "core/services/app/app_build_info.h"
#include "core/services/diagnostics/gui_diagnostic_source.h"
#include "core/communication/io_errors.h"
#include "platform/async/clock.h"
#include "platform/testing/test_support.h"
#include "tests/support/json_files.h"
#include "tools/app_store/app_store.h"
#include "tools/update_server/test_certificates.h"

#include <QDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using namespace std::chrono_literals;
using core::AppStoreService;
using core::Block;
using core::BlockType;
using core::Program;
using testing_support::runTask;
using testing_support::spinFor;
using testing_support::waitUntil;
using tools::AppStoreReply;

// Uploads a sample program through the client to a real TLS store on the loopback interface and
// compares the text a user would read. The fixture starts the store with a certificate from its
// own authority. `upload` then builds a client that trusts that authority, runs `uploadInto` to
// its end and hands back one string: kDone or the exception's message. The tests script the store
// before an upload and read its recorded requests and connection count afterwards. Those records
// grow over a test, so loops compare against a count taken just before. The time-out test instead
// starts the upload without waiting and moves a manual clock by hand.
const QString kDone = QStringLiteral("ok");

// Holds non-ASCII text and a block with a fractional parameter, so a round trip through the store
// also covers UTF-8 and number writing.
Program sampleProgram() {
  return Program(QStringLiteral("p-1"), QStringLiteral("抓取"), QStringLiteral("me"), QStringLiteral("说明"),
                 {Block(QStringLiteral("1"), BlockType::backToInitial),
                  Block(QStringLiteral("2"), BlockType::wait, platform::ordered_json{{"seconds", 0.5}})});
}

// How an upload ended: kDone, or the exception's message.
QCoro::Task<void> uploadInto(const AppStoreService& service, Program program, std::optional<QString>* outcome) {
  // Another exception type is not turned into an outcome and leaves through the task. `service`
  // and `outcome` are held by reference and pointer across the suspension, so both must outlive
  // the upload; the program is a copy owned by the coroutine.
  try {
    co_await service.uploadApp(std::move(program));
    *outcome = kDone;
  } catch (const core::AppStoreServiceException& error) {
    *outcome = error.message();
  }
}

// Owns two unrelated certificate sets and one store per test, so queued replies and counts start
// fresh in each test.
class AppStoreServiceTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    // The folders come first, since the certificates and the received programs are written into
    // them.
    QDir(tempDir.path()).mkpath(QStringLiteral("pki"));
    QDir(tempDir.path()).mkpath(QStringLiteral("foreign"));
    QDir(tempDir.path()).mkpath(QStringLiteral("received"));
    pki = tools::TestCertificates::create(path(QStringLiteral("pki")));
    // A second authority that `upload` does not hand to the client; a store showing its
    // certificate must be refused.
    foreign = tools::TestCertificates::create(path(QStringLiteral("foreign")), QStringLiteral("some other authority"));
    // Listening comes before any use of `origin`, which needs the port. A fatal failure here keeps
    // the test body from running.
    ASSERT_TRUE(store.listen(pki.certificate, pki.key));
    store.setFolder(path(QStringLiteral("received")));
  }

  QString origin() const { return QStringLiteral("https://127.0.0.1:") + QString::number(store.port()); }

  // Builds a new service per call, so no client state carries over between rows. An upload that
  // ends without setting an outcome gives "(no outcome)", which matches none of the expected
  // messages.
  QString upload(const QString& base, const Program& program = sampleProgram()) {
    const AppStoreService service(base, {pki.authority});
    std::optional<QString> outcome;
    runTask(uploadInto(service, program, &outcome), 60s);
    return outcome.value_or(QStringLiteral("(no outcome)"));
  }

  tools::TestCertificates pki;
  tools::TestCertificates foreign;
  tools::AppStore store;
};

TEST_F(AppStoreServiceTest, TheStoreReceivesTheProgramsFileText) {
  const Program program = sampleProgram();
  ASSERT_EQ(upload(origin(), program), kDone);
  // Fatal, because the next line indexes the first request.
  ASSERT_EQ(store.requests().size(), 1);
  const tools::HttpPeerRequest& request = store.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/apps");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // Compared byte for byte with the program's own serialisation, so a reformatted but equivalent
  // JSON text would fail.
  EXPECT_EQ(request.body, QByteArray::fromStdString(program.serializeUtf8()));
  // The copy the store saved is parsed back as well, which shows that the uploaded text is a
  // complete program file.
  EXPECT_EQ(Program::deserialize(QString::fromUtf8(testing_support::readFileBytes(path(QStringLiteral("received/upload-1.json"))))),
            program);
}

// One row per way the store or its address can answer, to the outcome the user is told.
TEST_F(AppStoreServiceTest, EveryAnswerOfTheStoreAndEveryBaseAddress) {
  struct Case {
    const char* name;
    // A function rather than a string, called when its row runs.
    std::function<QString()> base;
    std::function<void()> script;  // the store's answer to the upload
    QString outcome;               // kDone, the message, or its start when `prefix`
    bool prefix = false;
    int requests = 1;              // uploads the store received
    // The path the store serves for this row. The loop sets it every time, so the "path segments"
    // row cannot leave its path behind for the next one.
    QString storePath = QStringLiteral("/");
  };
  // Captures the suffix pointer by value; it stays valid because the rows pass string literals.
  const auto at = [this](const char* suffix) { return [this, suffix] { return origin() + QString::fromLatin1(suffix); }; };
  const auto fixed = [](const char* base) { return [base] { return QString::fromLatin1(base); }; };
  // Keeps its own copy of the reply and queues it when the row runs, so building the table queues
  // nothing.
  const auto reply = [this](AppStoreReply r) { return [this, r] { store.queueReply(r); }; };
  const auto none = [] {};
  AppStoreReply reset;
  reset.reset = true;
  // The rows also fix the order of the checks. Plain http gives the HTTPS message, but http with a
  // query gives the invalid address message, so the shape of the address is judged before its
  // scheme. Blank text counts as not configured and not as invalid. Rows with 0 requests must fail
  // before the program is sent, while the reset and oversized rows still count one received
  // upload.
  const Case cases[] = {
      {"201", at("/"), none, kDone},
      {"200", at("/"), reply(AppStoreReply::withStatus(200)), kDone},
      {"204", at("/"), reply(AppStoreReply::withStatus(204)), QStringLiteral("上传失败: HTTP 204")},
      {"500", at("/"), reply(AppStoreReply::withStatus(500)), QStringLiteral("上传失败: HTTP 500")},
      // Not followed: the program goes nowhere else.
      {"redirect", at("/"), [this] { store.queueReply(AppStoreReply::redirect(store.url(QStringLiteral("/moved/apps")).toString())); },
       QStringLiteral("上传失败: HTTP 301")},
      {"reply over 1 MiB with its length", at("/"), reply(AppStoreReply::oversized(true)), QStringLiteral("应用商城响应过大")},
      {"reply over 1 MiB, chunked", at("/"), reply(AppStoreReply::oversized(false)), QStringLiteral("应用商城响应过大")},
      {"reset connection", at("/"), reply(reset), QStringLiteral("应用商城请求失败: "), true},
      {"foreign certificate", at("/"), [this] { store.useCertificate(foreign.certificate, foreign.key); },
       QStringLiteral("应用商城请求失败: "), true, 0},
      {"empty base", fixed(""), none, QStringLiteral("应用商城尚未配置"), false, 0},
      {"blank base", fixed("  \t "), none, QStringLiteral("应用商城尚未配置"), false, 0},
      {"http", [this] { return QStringLiteral("http://127.0.0.1:") + QString::number(store.port()); }, none,
       QStringLiteral("应用商城必须使用 HTTPS"), false, 0},
      {"http with a query", [this] { return QStringLiteral("http://127.0.0.1:") + QString::number(store.port()) + QStringLiteral("/?a=1"); },
       none, QStringLiteral("应用商城地址无效"), false, 0},
      {"user information", [this] { return QStringLiteral("https://user@127.0.0.1:") + QString::number(store.port()); }, none,
       QStringLiteral("应用商城地址无效"), false, 0},
      {"fragment", at("/#top"), none, QStringLiteral("应用商城地址无效"), false, 0},
      {"no host", fixed("store/api"), none, QStringLiteral("应用商城地址无效"), false, 0},
      {"no host after the scheme", fixed("https:///store"), none, QStringLiteral("应用商城地址无效"), false, 0},
      {"ftp", fixed("ftp://127.0.0.1/"), none, QStringLiteral("应用商城必须使用 HTTPS"), false, 0},
      // Empty segments and a trailing slash dropped, the port kept.
      {"path segments", at("/store//api/"), none, kDone, false, 1, QStringLiteral("/store/api")},
      {"no path", at(""), none, kDone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.setPath(c.storePath);
    c.script();
    // The store keeps its requests across rows, so the row is judged by the difference: with 5
    // requests before and 6 after, it made 1.
    const int requestsBefore = static_cast<int>(store.requests().size());
    const int connectionsBefore = store.acceptedConnections();
    const QString outcome = upload(c.base());
    // The tail of these messages comes from the network layer and is not fixed. It must be there,
    // though: the bare start "应用商城请求失败: " without a reason fails the row.
    if (c.prefix) {
      EXPECT_TRUE(outcome.startsWith(c.outcome) && outcome.size() > c.outcome.size()) << outcome.toStdString();
    } else {
      EXPECT_EQ(outcome, c.outcome);
    }
    EXPECT_EQ(store.requests().size() - requestsBefore, c.requests);
    // Also holds for the foreign certificate row, so a handshake the client refuses may not count
    // as an accepted connection.
    if (c.requests == 0) EXPECT_EQ(store.acceptedConnections(), connectionsBefore) << "a connection was made";
    // Undoes the foreign certificate row; without this the client would refuse the store in the
    // rows after it.
    store.useCertificate(pki.certificate, pki.key);
  }
  // The last row has a base without a path and is the last to reach the store, so this shows that
  // an empty path still gives "/apps".
  EXPECT_EQ(store.requests().last().target, "/apps");
}

// The size is looked at first: a program over 10 MiB is refused whatever the address, one of
// exactly 10 MiB goes on to the address.
TEST_F(AppStoreServiceTest, AProgramOver10MiBIsRefusedBeforeTheAddress) {
  Program program = sampleProgram();
  // Size of the file with an empty description, the fixed part that `sized` pads. The identifiers
  // and both times are carried over, so they take the same room in each program compared.
  const qsizetype bare = static_cast<qsizetype>(Program(program.id(), program.name(), program.author(), QString(),
                                                        program.blocks(), program.createdAt(), program.updatedAt())
                                                    .serializeUtf8()
                                                    .size());
  // Pads the description with ASCII letters, which take one byte in UTF-8 and need no JSON escape,
  // so one letter adds one byte. If `bare` were 400, a target of 10485760 would need 10485360
  // letters.
  const auto sized = [&](qint64 bytes) {
    return Program(program.id(), program.name(), program.author(), QString(bytes - bare, QLatin1Char('x')), program.blocks(),
                   program.createdAt(), program.updatedAt());
  };
  // Proves the padding arithmetic first; were it off by one, the two sides of the limit below
  // would mean nothing.
  ASSERT_EQ(static_cast<qint64>(sized(core::kAppStoreMaxUploadBytes).serializeUtf8().size()), core::kAppStoreMaxUploadBytes);
  // At the limit the size check passes and the empty address is what is reported; one byte more
  // and the size message takes its place.
  EXPECT_EQ(upload(QString(), sized(core::kAppStoreMaxUploadBytes)), QStringLiteral("应用商城尚未配置"));
  EXPECT_EQ(upload(QString(), sized(core::kAppStoreMaxUploadBytes + 1)), QStringLiteral("应用程序过大，无法上传"));
  EXPECT_EQ(upload(QStringLiteral("http://?"), sized(core::kAppStoreMaxUploadBytes + 1)), QStringLiteral("应用程序过大，无法上传"));
  EXPECT_EQ(upload(origin(), sized(core::kAppStoreMaxUploadBytes + 1)), QStringLiteral("应用程序过大，无法上传"));
  // Covers the whole test, including the upload aimed at the working store.
  EXPECT_EQ(store.acceptedConnections(), 0);
}

// The reply's head must come within 10 s and its body may not pause for 10 s, on the
// platform's clock.
TEST_F(AppStoreServiceTest, AnAnswerThatDoesNotComeIsATimeOut) {
  AppStoreReply noHead;
  noHead.stallBeforeHead = true;
  // Sends a good status and 10 of 64 body bytes, then nothing, so the pause in the body is what
  // must end the request.
  AppStoreReply stalledBody;
  stalledBody.status = 200;
  stalledBody.body = QByteArray(64, 'x');
  stalledBody.stallAfterBytes = 10;
  for (const AppStoreReply& reply : {noHead, stalledBody}) {
    // A fresh clock per reply, put in place before the service starts its upload so that the
    // deadlines are measured on it.
    platform::ManualClock clock;
    platform::ScopedClockOverride use(clock);
    store.queueReply(reply);
    const int before = static_cast<int>(store.uploads().size());
    const AppStoreService service(origin(), {pki.authority});
    std::optional<QString> outcome;
    // Not run through `runTask`, which would block: the task starts at once and goes on from the
    // event loop while the test moves the clock.
    uploadInto(service, sampleProgram(), &outcome);
    // Waiting for the whole upload to arrive leaves the reply as the one thing still outstanding
    // when time moves.
    ASSERT_TRUE(waitUntil([&] { return static_cast<int>(store.uploads().size()) == before + 1; }));
    // Real time for the head and the first 10 bytes to reach the client. The manual clock stands
    // still meanwhile, so the body's pause is counted from zero.
    spinFor(100ms);
    // One millisecond short of the limit: 9999 ms must leave the upload waiting, and the 1 ms
    // added below makes the full 10000 ms.
    clock.advance(9999ms);
    spinFor(30ms);
    EXPECT_FALSE(outcome.has_value());
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, QStringLiteral("应用商城请求超时"));
  }
}

// A diagnostics run points the store at its own loopback store, trusted through the run's
// authority for that origin alone; the same address outside such a run is refused, and without
// the variable the build's store stands.
TEST_F(AppStoreServiceTest, ADiagnosticsRunMayPointTheStoreAtItsOwnLoopbackStore) {
  // Starts empty and not from the process environment, so the variables inserted here are the
  // whole input.
  QProcessEnvironment run;
  run.insert(core::kDiagnosticsDirVariable, tempDir.path());
  run.insert(core::kDiagnosticsCaCertVariable, pki.authorityPath);
  run.insert(core::kDiagnosticsHttpsOriginVariable, origin());
  run.insert(core::kAppStoreOverrideVariable, origin() + QStringLiteral("/store"));
  store.setPath(QStringLiteral("/store"));
  // The override is accepted from the variables alone, before the trust is installed; the trust
  // matters at the upload.
  const AppStoreService service(run);
  EXPECT_EQ(service.baseAddress(), origin() + QStringLiteral("/store"));
  core::PrivateFixtureTrust::install(QUrl(origin()), {pki.authority});
  std::optional<QString> outcome;
  runTask(uploadInto(service, sampleProgram(), &outcome), 60s);
  // The trust is installed through a static call and not through the service, so it is taken away
  // again before the checks and cannot reach later tests.
  core::PrivateFixtureTrust::clear();
  EXPECT_EQ(outcome, kDone);
  ASSERT_EQ(store.requests().size(), 1);
  EXPECT_EQ(store.requests().first().target, QByteArray("/store/apps"));

  QProcessEnvironment outside = run;
  // Only the diagnostics folder is taken out; the override and the other variables stay, which
  // shows that this one variable makes the difference.
  outside.remove(core::kDiagnosticsDirVariable);
  EXPECT_THROW(AppStoreService{outside}, core::StateError);
  // The reverse case: still a diagnostics run, but with no override, so the address falls back to
  // the built-in one.
  run.remove(core::kAppStoreOverrideVariable);
  EXPECT_EQ(AppStoreService(run).baseAddress(), core::appStoreBaseAddress());
}

}  // namespace
