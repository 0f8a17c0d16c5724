// The shared request layer of the workstation clients against the workstation service peer over
// loopback (addresses, status and body handling, the limits), and the member readers as tables.

#include "core/services/workstation/workstation_http.h"

#include "core/communication/io_errors.h"
#include "platform/async/durations.h"
#include "platform/async/errors.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"
#include "tests/core/workstation_service/workstation_service_fixture.h"

#include <limits>

namespace core {
namespace {

using namespace std::chrono_literals;
using grasp_service_sim::PathFault;
using grasp_service_sim::PathReply;
using platform::ordered_json;
using testing_support::failureText;
using testing_support::runTask;

class TestClientException : public std::runtime_error {
 public:
  explicit TestClientException(const QString& message) : std::runtime_error(message.toStdString()) {}
};

WorkstationClientTexts testTexts() {
  WorkstationClientTexts texts;
  texts.invalidAddress = QStringLiteral("测试服务地址无效");
  texts.invalidReply = QStringLiteral("测试服务返回了非法响应");
  texts.requestFailedPrefix = QStringLiteral("测试服务请求失败: HTTP ");
  texts.failure = [](const QString& message) { return std::make_exception_ptr(TestClientException(message)); };
  return texts;
}

const QString kHealthPath = QStringLiteral("/api/point-cloud-grasp/health");

class WorkstationHttpTest : public testing_support::WorkstationServiceTest {
 protected:
  QCoro::Task<ordered_json> get(const QString& base, const QString& path = kHealthPath) {
    return _requestObject(client, _buildUri(base, path, testTexts()), testTexts());
  }
  std::shared_ptr<QNetworkAccessManager> client = directClient();
};

TEST(WorkstationAddressTest, BaseAddressRules) {
  const QString path = QStringLiteral("/api/assembly/parts");
  struct Case {
    const char* base;
    const char* address;  // nullptr: refused
  } cases[] = {
      {"http://127.0.0.1:8893", "http://127.0.0.1:8893/api/assembly/parts"},
      {"  http://127.0.0.1:8893/ \n", "http://127.0.0.1:8893/api/assembly/parts"},
      {"HTTP://127.0.0.1:8893", "http://127.0.0.1:8893/api/assembly/parts"},
      {"https://station.local/prefix/", "https://station.local/prefix/api/assembly/parts"},
      {"https://station.local/prefix", "https://station.local/prefix/api/assembly/parts"},
      {"http://127.0.0.1:8893//", "http://127.0.0.1:8893//api/assembly/parts"},  // one slash goes, not two
      {"127.0.0.1:8893", nullptr},
      {"localhost:8893", nullptr},
      {"ftp://127.0.0.1:8893", nullptr},
      {"http://user:secret@127.0.0.1:8893", nullptr},
      {"http://user@127.0.0.1:8893", nullptr},
      {"http://127.0.0.1:8893/?a=1", nullptr},
      {"http://127.0.0.1:8893?", nullptr},
      {"http://127.0.0.1:8893/#top", nullptr},
      {"http:///api", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    try {
      const QUrl address = _buildUri(QString::fromUtf8(c.base), path, testTexts());
      ASSERT_NE(c.address, nullptr) << "accepted as " << address.toString().toStdString();
      EXPECT_EQ(address.toString(QUrl::FullyEncoded).toStdString(), c.address);
    } catch (const TestClientException& error) {
      EXPECT_EQ(c.address, nullptr);
      EXPECT_STREQ(error.what(), "测试服务地址无效");
    }
  }
}

TEST_F(WorkstationHttpTest, RequestsReachTheEndpointBehindTheBasePath) {
  const ordered_json health = runTask(get(QStringLiteral(" ") + baseUrl() + QStringLiteral("/ ")));
  EXPECT_EQ(health.at("ok"), true);
  // A path prefix stays in front of the endpoint (the service answers it as unknown).
  EXPECT_EQ(failureText(get(baseUrl() + QStringLiteral("/station/"))),
            QStringLiteral("unknown path: /station/api/point-cloud-grasp/health"));
  ASSERT_EQ(sim->requests().size(), 2u);
  EXPECT_EQ(sim->requests()[0].method, "GET");
  EXPECT_EQ(sim->requests()[0].path, kHealthPath);
  EXPECT_TRUE(sim->requests()[0].body.isEmpty());
  EXPECT_TRUE(sim->requests()[0].query.isEmpty());
  EXPECT_EQ(sim->requests()[1].path, QStringLiteral("/station") + kHealthPath);
}

TEST_F(WorkstationHttpTest, StatusAndBodyDecoding) {
  struct Case {
    int status;
    QByteArray body;
    const char* outcome;  // "ok" or the failure's text
  } cases[] = {
      {200, R"({"a":1})", "ok"},
      {201, "{}", "ok"},
      {299, " {} ", "ok"},
      {200, R"([{"a":1}])", "测试服务返回了非法响应"},
      {200, "not json", "测试服务返回了非法响应"},
      {200, "", "测试服务返回了非法响应"},
      {200, "{\"a\":\"\xC3\x28\"}", "测试服务返回了非法响应"},
      {200, "{\"a\":\"\xED\xA0\x80\"}", "测试服务返回了非法响应"},  // an encoded surrogate
      {200, "\xEF\xBB\xBF{}", "测试服务返回了非法响应"},           // a byte order mark is a character
      {200, "null", "测试服务返回了非法响应"},
      {500, R"({"message":"规划失败"})", "规划失败"},
      {500, R"({"message":42})", "42"},
      {500, R"({"message":null})", "测试服务请求失败: HTTP 500"},
      {404, R"({"error":"x"})", "测试服务请求失败: HTTP 404"},
      {500, R"([{"message":"in a list"}])", "测试服务请求失败: HTTP 500"},
      {500, "{\"message\":\"\xC3\x28\"}", "测试服务请求失败: HTTP 500"},
      {503, "", "测试服务请求失败: HTTP 503"},
      {300, R"({})", "测试服务请求失败: HTTP 300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.toStdString());
    sim->addPath("GET", QStringLiteral("/api/test/reply"), [&c](const auto&, const auto& reply) {
      PathReply answer;
      answer.status = c.status;
      answer.raw = c.body;
      reply(answer);
    });
    EXPECT_EQ(failureText(get(baseUrl(), QStringLiteral("/api/test/reply"))).toStdString(), c.outcome);
  }
}

TEST_F(WorkstationHttpTest, TheReplyLimitIsTwoMebibytes) {
  PathFault padded;
  padded.kind = PathFault::Kind::bytes;
  padded.bytes = kWorkstationReplyByteLimit;
  sim->addFault(kHealthPath, padded);
  const ordered_json health = runTask(get(baseUrl()));
  EXPECT_EQ(health.at("status"), "ready");
  EXPECT_GT(health.at("padding").get<std::string>().size(), 2'000'000u);

  sim->clearFaults(kHealthPath);
  padded.bytes = kWorkstationReplyByteLimit + 1;
  sim->addFault(kHealthPath, padded);
  EXPECT_THROW(runTask(get(baseUrl())), HttpResponseLimitException);
}

TEST_F(WorkstationHttpTest, StallsEndWithTheTimeOutAndADropWithTheTransportFailure) {
  platform::ScopedDurationOverride headers(kWorkstationHeadersTimeout, 300ms);
  platform::ScopedDurationOverride idle(kWorkstationIdleTimeout, 300ms);
  struct Case {
    const char* name;
    PathFault::Kind kind;
    std::function<void(QCoro::Task<ordered_json>)> check;
  } cases[] = {
      {"stall before the head", PathFault::Kind::stallHead,
       [](QCoro::Task<ordered_json> task) { EXPECT_THROW(runTask(std::move(task)), platform::TimeoutError); }},
      {"stall between body chunks", PathFault::Kind::stallBody,
       [](QCoro::Task<ordered_json> task) { EXPECT_THROW(runTask(std::move(task)), platform::TimeoutError); }},
      {"dropped connection", PathFault::Kind::drop,
       [](QCoro::Task<ordered_json> task) { EXPECT_THROW(runTask(std::move(task)), HttpTransportException); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim->clearAllFaults();
    PathFault fault;
    fault.kind = c.kind;
    sim->addFault(kHealthPath, fault);
    c.check(get(baseUrl()));
  }
  // The body limit is its own named duration: a stalled body also ends by it.
  sim->clearAllFaults();
  PathFault stall;
  stall.kind = PathFault::Kind::stallBody;
  sim->addFault(kHealthPath, stall);
  platform::ScopedDurationOverride longIdle(kWorkstationIdleTimeout, 60s);
  platform::ScopedDurationOverride body(kWorkstationBodyTimeout, 300ms);
  EXPECT_THROW(runTask(get(baseUrl())), platform::TimeoutError);
}

TEST_F(WorkstationHttpTest, PostSendsTheBodyAsItsJsonTextWithTheClientsContentType) {
  ordered_json body = ordered_json::object();
  body["sessionId"] = "会话 1";
  body["clusterRank"] = 2;
  body["voxelSizeMm"] = 3.0;
  body["detectionMode"] = nullptr;
  body["roi"] = {0.1, -0.3};
  sim->addPath("POST", QStringLiteral("/api/test/echo"),
               [](const grasp_service_sim::PathRequest& request, const auto& reply) { reply(PathReply::ok(request.json)); });
  WorkstationClientTexts texts = testTexts();
  texts.contentType = "application/json; charset=utf-8";
  const ordered_json echoed =
      runTask(_postObject(client, _buildUri(baseUrl(), QStringLiteral("/api/test/echo"), texts), body, texts));
  EXPECT_EQ(echoed, body);
  const auto requests = requestsTo(QStringLiteral("/api/test/echo"));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].body.toStdString(),
            R"({"sessionId":"会话 1","clusterRank":2,"voxelSizeMm":3.0,"detectionMode":null,"roi":[0.1,-0.3]})");
}

TEST_F(WorkstationHttpTest, AClosedClientFailsWithoutSending) {
  EXPECT_THROW(runTask(_requestObject(nullptr, _buildUri(baseUrl(), kHealthPath, testTexts()), testTexts())),
               HttpTransportException);
  EXPECT_TRUE(sim->requests().empty());
}

// ---- Readers ----

ordered_json json(const char* text) { return ordered_json::parse(text); }

TEST(WorkstationReadersTest, RequireDouble) {
  struct Case {
    const char* value;
    std::optional<double> expected;  // none: "缺少或非法字段: fitness"
  } cases[] = {
      {"1.5", 1.5},         {"2", 2.0},          {"-0.25", -0.25},        {"\"0.75\"", 0.75},
      {"\" 3 \"", 3.0},     {"\"1e-3\"", 0.001}, {"\"NaN\"", std::nullopt}, {"\"Infinity\"", std::nullopt},
      {"\"-Infinity\"", std::nullopt}, {"\"0x10\"", std::nullopt}, {"\"1e999\"", std::nullopt},
      {"\"abc\"", std::nullopt}, {"\"\"", std::nullopt}, {"null", std::nullopt}, {"true", std::nullopt},
      {"[1]", std::nullopt}, {"\"3,5\"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    try {
      const double value = _requireDouble(json(c.value), QStringLiteral("fitness"));
      ASSERT_TRUE(c.expected.has_value()) << "read as " << value;
      EXPECT_DOUBLE_EQ(value, *c.expected);
    } catch (const platform::FormatException& error) {
      EXPECT_FALSE(c.expected.has_value());
      EXPECT_STREQ(error.what(), "缺少或非法字段: fitness");
    }
  }
}

TEST(WorkstationReadersTest, RequireInt) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> expected;  // none: "缺少或非法字段: partCount"
  } cases[] = {
      {"3", 3},
      {"2.9", 2},
      {"-2.9", -2},
      {"\"7\"", 7},
      {"\" -7 \"", -7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775808.0", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},  // an unsigned integer past the range
      {"18446744073709551615", std::nullopt},
      {"9223372036854775808.0", std::nullopt},
      {"1e300", std::nullopt},
      {"\"9223372036854775808\"", std::nullopt},
      {"\"2.0\"", std::nullopt},
      {"\"7.5\"", std::nullopt},
      {"\"0x1F\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    try {
      const std::int64_t value = _requireInt(json(c.value), QStringLiteral("partCount"));
      ASSERT_TRUE(c.expected.has_value()) << "read as " << value;
      EXPECT_EQ(value, *c.expected);
    } catch (const platform::FormatException& error) {
      EXPECT_FALSE(c.expected.has_value());
      EXPECT_STREQ(error.what(), "缺少或非法字段: partCount");
    }
  }
}

TEST(WorkstationReadersTest, NumberListsAndMatrices) {
  EXPECT_EQ(_parseDoubleList(json(R"([1, "2.5", "x", null, true, "NaN", 3.25])")),
            (std::vector<double>{1.0, 2.5, 0.0, 0.0, 0.0, 0.0, 3.25}));
  EXPECT_TRUE(_parseDoubleList(json(R"({"a": 1})")).empty());
  EXPECT_TRUE(_parseDoubleList(json("\"1,2\"")).empty());
  EXPECT_EQ(_parseDoubleList(json("[1, 2.5]"), NumberEntries::numbersOnly), (std::vector<double>{1.0, 2.5}));
  EXPECT_THROW(_parseDoubleList(json(R"([1, "2"])"), NumberEntries::numbersOnly), platform::TypeError);

  using Rows = std::vector<std::vector<double>>;
  struct Case {
    const char* value;
    Rows parsed;       // NumberEntries::parsed
    Rows numbersOnly;  // NumberEntries::numbersOnly
  } cases[] = {
      {"[[1,0,0,0.5],[0,1,0,0],[0,0,1,0.2],[0,0,0,1]]",
       {{1, 0, 0, 0.5}, {0, 1, 0, 0}, {0, 0, 1, 0.2}, {0, 0, 0, 1}},
       {{1, 0, 0, 0.5}, {0, 1, 0, 0}, {0, 0, 1, 0.2}, {0, 0, 0, 1}}},
      {"[[1,0,0],[0,1,0],[0,0,1]]", {}, {}},
      {"[[1,0,0],[0,1,0],[0,0,1],[0,0,0]]", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}, {}},
      {"[[1,\"2\",0,0],\"row\",[],[0,0,0,1]]", {{1, 2, 0, 0}, {}, {}, {0, 0, 0, 1}}, {}},
      {"{\"matrix\":[]}", {}, {}},
      {"null", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(_parseMatrix4(json(c.value)), c.parsed);
    EXPECT_EQ(_parseMatrix4(json(c.value), NumberEntries::numbersOnly), c.numbersOnly);
  }
  EXPECT_THROW(_parseMatrix4(json("[[1,0,0,0],[0,1,0,0],[0,0,1,\"0.2\"],[0,0,0,1]]"), NumberEntries::numbersOnly),
               platform::TypeError);
}

TEST(WorkstationReadersTest, TextListsCountMapsAndMapLists) {
  EXPECT_EQ(_parseStringList(json(R"([1, "a", null, 2.0, true, [1, 2]])")),
            (QStringList{"1", "a", "null", "2.0", "true", "[1, 2]"}));
  EXPECT_TRUE(_parseStringList(json("\"a\"")).empty());

  const auto counts = _parseIntMap(json(R"({"ik_unreachable": 3, "collision": "2", "too_wide": 1.7})"));
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0], (std::pair<QString, std::int64_t>{"ik_unreachable", 3}));
  EXPECT_EQ(counts[1], (std::pair<QString, std::int64_t>{"collision", 2}));
  EXPECT_EQ(counts[2], (std::pair<QString, std::int64_t>{"too_wide", 1}));
  EXPECT_TRUE(_parseIntMap(json("[1]")).empty());
  try {
    _parseIntMap(json(R"({"fine": 1, "bad_reason": "many"})"));
    ADD_FAILURE() << "a count that is no whole number was read";
  } catch (const platform::FormatException& error) {
    EXPECT_STREQ(error.what(), "缺少或非法字段: bad_reason");
  }

  const auto maps = _parseMapList(json(R"([{"name": "a"}, 3, {"name": "b"}, null, [1]])"));
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[1].at("name"), "b");
  EXPECT_TRUE(_parseMapList(json("{}")).empty());
}

TEST(WorkstationReadersTest, MemberKinds) {
  const ordered_json object = json(R"({"t": 5, "n": null, "yes": true, "no": false, "one": 1, "text": "true",
                                      "num": 2.75, "numText": "2.75", "obj": {"a": 1}, "list": [{"a": 1}, 2, {"b": 3}]})");
  EXPECT_EQ(readText(object, "t"), "5");
  EXPECT_EQ(readText(object, "n", QStringLiteral("unknown")), "unknown");
  EXPECT_EQ(readText(object, "absent", QStringLiteral("manual")), "manual");
  EXPECT_EQ(readText(object, "absent"), "");
  EXPECT_EQ(readOptionalText(object, "n"), std::nullopt);
  EXPECT_EQ(readOptionalText(object, "num"), "2.75");

  struct FlagCase {
    const char* key;
    bool flag;
    bool flagDefaultTrue;
    std::optional<bool> optionalFlag;
  } flags[] = {
      {"yes", true, true, true},      {"no", false, false, false},    {"one", false, true, std::nullopt},
      {"text", false, true, std::nullopt}, {"n", false, true, std::nullopt}, {"absent", false, true, std::nullopt},
  };
  for (const FlagCase& c : flags) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(readFlag(object, c.key), c.flag);
    EXPECT_EQ(readFlagDefaultTrue(object, c.key), c.flagDefaultTrue);
    EXPECT_EQ(readOptionalFlag(object, c.key), c.optionalFlag);
  }

  EXPECT_EQ(readOptionalNumber(object, "num"), 2.75);
  EXPECT_EQ(readOptionalNumber(object, "numText"), std::nullopt);
  EXPECT_EQ(readOptionalWholeNumber(object, "num"), 2);
  EXPECT_EQ(readOptionalWholeNumber(object, "numText"), std::nullopt);
  EXPECT_DOUBLE_EQ(readNumber(object, "numText"), 2.75);
  EXPECT_EQ(readObject(object, "obj"), json(R"({"a": 1})"));
  EXPECT_EQ(readObject(object, "list"), std::nullopt);

  EXPECT_EQ(nestedObject(object, "obj"), json(R"({"a": 1})"));
  EXPECT_EQ(nestedObject(object, "n"), ordered_json::object());
  EXPECT_EQ(nestedObject(object, "absent"), ordered_json::object());
  EXPECT_THROW(nestedObject(object, "text"), platform::TypeError);
  EXPECT_THROW(nestedObject(object, "list"), platform::TypeError);

  const auto entries = objectEntries(object, "list");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(*entries[1], json(R"({"b": 3})"));
  EXPECT_TRUE(objectEntries(object, "obj").empty());
}

}  // namespace
}  // namespace core
