/*
 * Checks the pure functions behind the robot connection: building its address, cleaning its
 * serial, decoding transport frames, mapping state frames and pongs to a JSON map, recognising
 * discovery requests and grading latency. A frame is first decoded to text within a size limit,
 * then mapped; anything that does not qualify gives an empty map and not an error. The mapping
 * exists twice, as a fast scanner and as a full decode used for reference, and two tests hold them
 * to the same result on damaged and extreme input.
 */
#include "core/communication/robot_frames.h"
#include "core/communication/robot_latency.h"
#include "platform/testing/nested_json.h"
#include "platform/text/json_decode.h"
#include "platform/text/errors.h"
#include "platform/text/json.h"

#include <gtest/gtest.h>

using namespace core;
using platform::ordered_json;

namespace {

TEST(RobotAddressTest, Table) {
  struct Case {
    QString ip;
    QString port;
    // One column serves both outcomes, as the loop puts either the URI or the exception's message
    // into the same string. The messages differ in detail: a bad address is quoted trimmed, a bad
    // port as it was typed, so " 8x " keeps its blanks.
    QString result;  // the URI text, or the format error
  } cases[] = {
      {"127.0.0.1", "8888", "ws://127.0.0.1:8888"},
      {" 10.0.0.7 ", " 9001 ", "ws://10.0.0.7:9001"},
      {"host", "1", "ws://host:1"},
      {"host", "65535", "ws://host:65535"},
      {"", "8888", "Robot IP address must not be empty"},
      {"   ", "8888", "Robot IP address must not be empty"},
      {"host", "0", "Invalid robot WebSocket port: 0"},
      {"host", "65536", "Invalid robot WebSocket port: 65536"},
      {"host", "80a", "Invalid robot WebSocket port: 80a"},
      {"host", "", "Invalid robot WebSocket port: "},
      {"host", " 8x ", "Invalid robot WebSocket port:  8x "},
      {" 10.0.0.7:9001 ", "8888", "Invalid robot IP address: 10.0.0.7:9001"},
      {"10.0.0.7/evil", "8888", "Invalid robot IP address: 10.0.0.7/evil"},
      {"a b", "8888", "Invalid robot IP address: a b"},
      {"::1", "8888", "ws://[::1]:8888"},
  };
  for (const Case& c : cases) {
    QString got;
    try {
      const QUrl uri = buildRobotWebSocketUri(c.ip, c.port);
      got = uri.toString();
      EXPECT_TRUE(uri.path().isEmpty());
      EXPECT_FALSE(uri.hasQuery());
    } catch (const platform::FormatException& e) {
      got = QString::fromUtf8(e.what());
    }
    EXPECT_EQ(got, c.result) << c.ip.toStdString() << " / " << c.port.toStdString();
  }
}

TEST(RobotSerialTest, Table) {
  const QString invalid = QStringLiteral("Robot serial contains invalid characters");
  // Trimming comes before the length check: 256 letters with a blank on either side are 258 units
  // long, yet pass as 256. Blanks inside are kept, but control characters inside, such as a tab,
  // 0x7F or 0x00, are refused.
  struct Case {
    QString serial;
    QString result;  // the kept serial, or the format error
  } cases[] = {
      {"SN-001", "SN-001"},
      {"  SN 1 \n", "SN 1"},
      {QString(256, 'a'), QString(256, 'a')},
      {" " + QString(256, 'b') + " ", QString(256, 'b')},
      {"机械臂-7", "机械臂-7"},
      {"", "Robot serial must not be empty"},
      {" \t ", "Robot serial must not be empty"},
      {QString(257, 'a'), invalid},
      {"SN\t1", invalid},
      {QStringLiteral("SN") + QChar(0x7F), invalid},
      {QStringLiteral("S") + QChar(0x00) + QStringLiteral("N"), invalid},
  };
  for (const Case& c : cases) {
    QString got;
    try {
      got = _requireRobotSerial(c.serial);
    } catch (const platform::FormatException& e) {
      got = QString::fromUtf8(e.what());
    }
    // The size stands in for the serial in the failure message, since some serials are very long
    // or hold unprintable characters.
    EXPECT_EQ(got, c.result) << c.serial.size();
  }
}

TEST(RobotFramesInTest, Table) {
  // 8 MiB, counted in UTF-8 bytes even when the frame arrives as text.
  const qint64 limit = 8'388'608;
  // 2,796,203 characters of three bytes each make 8,388,609 bytes, one over the limit, although
  // the string has far fewer units than that. One character less gives 8,388,606, and the "ab"
  // added in a row below brings it to the limit exactly.
  const QString threeByte = QString(2'796'203, QChar(0x4E2D));  // 8,388,609 UTF-8 bytes
  struct Case {
    const char* name;
    std::function<std::optional<QString>()> decode;
    // Size of the decoded QString in UTF-16 units, not bytes; nullopt when the frame must be
    // refused. The binary UTF-8 row has 11 bytes but 9 units, because 中 takes three bytes and one
    // unit.
    std::optional<qint64> acceptedSize;
  } cases[] = {
      {"text at the limit", [&] { return decodeRobotTransportFrame(QString(limit, 'a')); }, limit},
      {"text one unit over", [&] { return decodeRobotTransportFrame(QString(limit + 1, 'a')); }, std::nullopt},
      {"three-byte text one byte over", [&] { return decodeRobotTransportFrame(threeByte); }, std::nullopt},
      {"three-byte text at the limit",
       [&] { return decodeRobotTransportFrame(QString(2'796'202, QChar(0x4E2D)) + QStringLiteral("ab")); },
       2'796'204},
      {"binary UTF-8", [] { return decodeRobotTransportFrame(QStringLiteral("{\"a\":\"中\"}").toUtf8()); }, 9},
      {"binary at the limit", [&] { return decodeRobotTransportFrame(QByteArray(limit, 'b')); }, limit},
      {"binary one byte over", [&] { return decodeRobotTransportFrame(QByteArray(limit + 1, 'b')); }, std::nullopt},
      {"binary bad byte", [] { return decodeRobotTransportFrame(QByteArray("{\"a\":\"\xff\"}")); }, std::nullopt},
      {"binary overlong", [] { return decodeRobotTransportFrame(QByteArray("\xc0\xaf")); }, std::nullopt},
      {"binary truncated", [] { return decodeRobotTransportFrame(QByteArray("ab\xe4\xb8")); }, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<QString> got = c.decode();
    // ASSERT, because the size comparison below reads acceptedSize, which has a value only if both
    // sides agree.
    ASSERT_EQ(got.has_value(), c.acceptedSize.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->size(), *c.acceptedSize) << c.name;
    }
  }
  // The last character is a surrogate pair, two units in the QString, and must count as four bytes
  // and not as two characters of three.
  EXPECT_EQ(utf8Length(QStringLiteral("a\u00e9\u4e2d\U0001F600")), 1 + 2 + 3 + 4);
}

TEST(RobotStateMappingTest, Table) {
  // A pong needs an integer timestamp that fits a signed 64-bit value: 9223372036854775807 passes,
  // one more gives an empty map. In a state frame, "frame" is a string holding JSON that must
  // itself be an object. The bridge ids are added from the wrapper only when they are non-empty
  // strings, and replace an id of the same name inside the frame. When a key comes twice, the last
  // one counts, so a later "type":"other" empties the map.
  struct Case {
    const char* frame;
    const char* map;
  } cases[] = {
      {R"({"type":"pong","timestamp":1700000000123})", R"({"_is_pong":true,"timestamp":1700000000123})"},
      {R"({"timestamp":-5,"type":"pong","extra":[1]})", R"({"_is_pong":true,"timestamp":-5})"},
      {R"({"type":"pong","timestamp":"1700000000123"})", "{}"},
      {R"({"type":"pong","timestamp":12.5})", "{}"},
      {R"({"type":"pong"})", "{}"},
      {R"({"type":"state_frame","frame":"{\"k\":1}","bridge_session_id":"s1","bridge_connection_id":""})",
       R"({"k":1,"bridge_session_id":"s1"})"},
      {R"({"type":"state_frame","frame":"{\"bridge_connection_id\":\"old\",\"j\":[1,2]}","bridge_connection_id":"c9"})",
       R"({"bridge_connection_id":"c9","j":[1,2]})"},
      {R"({"type":"state_frame","frame":"{\"k\":1}","bridge_session_id":7})", R"({"k":1})"},
      {R"({"type":"state_frame","frame":"{}","bridge_session_id":"s"})", R"({"bridge_session_id":"s"})"},
      {R"({"type":"state_frame","frame":"{\"k\":\"\u4e2d\"}","bridge_session_id":"\u0073"})",
       R"({"k":"中","bridge_session_id":"s"})"},
      {R"({"type":"state_frame","frame":"{\"k\":1}","type":"other"})", "{}"},
      {R"({"type":"pong","timestamp":9223372036854775807})", R"({"_is_pong":true,"timestamp":9223372036854775807})"},
      {R"({"type":"pong","timestamp":9223372036854775808})", "{}"},
      {R"({"type":"pong","timestamp":18446744073709551615})", "{}"},
      {R"({"type":"state_frame","frame":"[1,2]"})", "{}"},
      {R"({"type":"state_frame","frame":"not json"})", "{}"},
      {R"({"type":"state_frame","frame":{"k":1}})", "{}"},
      {R"( {"type":"state_frame","frame":"{\"k\":1}"})", "{}"},
      {R"({"type":"reply","frame":"{\"k\":1}"})", "{}"},
      {R"({"type":"state_frame","frame":"{\"note\":\"pong\"}"})", R"({"note":"pong"})"},
      {R"([{"type":"pong","timestamp":1}])", "{}"},
      {"hello", "{}"},
      {"", "{}"},
      {"{broken", "{}"},
  };
  for (const Case& c : cases) {
    const RobotStateMap got = mapRobotStateFrame(QString::fromUtf8(c.frame));
    // The expected text is parsed and dumped again so that spacing and escapes do not matter. Both
    // sides keep their key order, so the order of the fields is compared as well.
    EXPECT_EQ(got.dump(), ordered_json::parse(c.map).dump()) << c.frame;
  }
  EXPECT_EQ(robotPongTimestamp(QStringLiteral(R"({"type":"pong","timestamp":42})")), 42);
  EXPECT_EQ(robotPongTimestamp(QStringLiteral(R"({"type":"state_frame","frame":"{}"})")), std::nullopt);
  EXPECT_EQ(robotPongTimestamp(QStringLiteral(R"({"type":"pong","timestamp":18446744073709551615})")), std::nullopt);
}

// The one-pass wrapper scanner must agree with decoding the whole frame, on valid frames and on
// every cut and single-character corruption of them.
TEST(RobotStateMappingTest, ScannerAgreesWithFullDecodeOnCutsAndCorruptions) {
  const std::string seeds[] = {
      R"({"type":"state_frame","frame":"{\"seq\":1,\"j\":[1.5,-2e3,{\"a\":null}],\"t\":\"x\\ny\"}","bridge_connection_id":"c","bridge_session_id":"s","extra":[true,false,{"k":[0,-0.5E+2]}]})",
      R"({"type":"pong","timestamp":-12,"note":"\t\/\b\f\r"})",
      R"({ "frame" : "{}" , "type" : "state_frame" , "bridge_session_id" : "" ,"bridge_connection_id":"c2"})",
  };
  // Mostly characters with a role in JSON, so that a swap changes the structure, a number or an
  // escape. '\x01' is a control character that JSON forbids inside strings, and '\xc3' starts a
  // two-byte UTF-8 sequence that the ASCII text after it cannot finish.
  const char replacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '1', '-', '.', 'e', ' ', 'x', 'u', '\x01', '\xc3'};
  int compared = 0;
  const auto check = [&](const std::string& text) {
    const QByteArray bytes = QByteArray::fromStdString(text);
    const std::string fast = mapRobotStateFrameUtf8(bytes).dump();
    const std::string reference = detail::mapRobotStateFrameReference(text.data(), text.data() + text.size()).dump();
    EXPECT_EQ(fast, reference) << text;
    ++compared;
  };
  for (const std::string& seed : seeds) {
    // A seed that mapped to nothing would make the comparisons below agree trivially, as {} equals
    // {}.
    EXPECT_FALSE(detail::mapRobotStateFrameReference(seed.data(), seed.data() + seed.size()).empty()) << seed;
    check(seed);
    check(seed + " \n");
    check(seed + "x");
    // Covers every proper prefix, from the empty text up to the seed without its last character.
    for (std::size_t cut = 0; cut < seed.size(); ++cut) check(seed.substr(0, cut));
    // The opening character stays as it is. A seed of 51 characters, like the pong, gives 3 checks
    // from above, 51 cuts and 50 * 18 = 900 swaps, 954 in all.
    for (std::size_t at = 1; at < seed.size(); ++at) {
      for (char c : replacements) {
        std::string mutated = seed;
        mutated[at] = c;
        check(mutated);
      }
    }
  }
  // Guards against loops that silently compare little or nothing, for instance after the seeds are
  // shortened.
  EXPECT_GT(compared, 3000);
}

// Frames a hostile peer may send: the same map on the scanner path, the full-decode path and
// the pong test, and never a crash.
TEST(RobotStateMappingTest, HostileFramesMapTheSameOnEveryPath) {
  using testing_support::nestedJsonText;
  // Left without its closing brace, so that each row can add one more field, or close it and
  // append something behind.
  const std::string pong = R"({"type":"pong","timestamp":5)";
  const std::string deepInner = nestedJsonText(testing_support::kStackBreakingDepth);
  struct Case {
    std::string frame;
    // nullptr where the expected map is too deep to write out; the loop then asks only that the
    // map is not empty.
    const char* map;
  };
  // A number beyond the range of a double, such as 1e999 or 1 followed by 400 zeros, empties the
  // whole map even in a field that is otherwise unused, whereas 1e-999 is accepted. The pong
  // object is itself one level, so a value nested kJsonMaxDepth - 1 deep just fits and one level
  // more does not. The explicit length 5 keeps the NUL byte at the front of "\0junk" in the
  // string.
  const Case cases[] = {
      {pong + R"(,"x":1e999})", "{}"},
      {pong + R"(,"x":[{"y":-1e999}]})", "{}"},
      {pong + R"(,"x":1)" + std::string(400, '0') + "}", "{}"},
      {pong + R"(,"x":1e-999})", R"({"_is_pong":true,"timestamp":5})"},
      {pong + "}" + std::string("\0junk", 5), "{}"},
      {pong + "}" + std::string(1, '\0') + "junk", "{}"},
      {pong + R"(,"x":)" + nestedJsonText(platform::kJsonMaxDepth - 1) + "}", R"({"_is_pong":true,"timestamp":5})"},
      {pong + R"(,"x":)" + nestedJsonText(platform::kJsonMaxDepth) + "}", "{}"},
      {pong + R"(,"x":)" + deepInner + "}", "{}"},
      {R"({"type":"state_frame","frame":")" + deepInner + R"("})", "{}"},
      {R"({"type":"state_frame","frame":"{\"k\":1e999}"})", "{}"},
      {R"({"type":"state_frame","frame":"{\"k\":1}\u0000"})", "{}"},
      {R"({"type":"state_frame","frame":"{\"k\":)" + nestedJsonText(platform::kJsonMaxDepth - 1) + R"(}"})",
       nullptr},
  };
  for (const Case& c : cases) {
    // Some frames are huge, so failure messages show only their first 60 characters.
    const std::string name = c.frame.substr(0, 60);
    const std::string fast = mapRobotStateFrameUtf8(QByteArray::fromStdString(c.frame)).dump();
    const std::string reference =
        detail::mapRobotStateFrameReference(c.frame.data(), c.frame.data() + c.frame.size()).dump();
    EXPECT_EQ(fast, reference) << name;
    if (c.map != nullptr) {
      EXPECT_EQ(fast, ordered_json::parse(c.map).dump()) << name;
    } else {
      EXPECT_NE(fast, "{}") << name;
    }
    const bool isPong = fast.find("_is_pong") != std::string::npos;
    // The pong test must accept exactly the frames that the map marks as pongs, or the two would
    // treat one frame differently.
    EXPECT_EQ(robotPongTimestamp(QString::fromStdString(c.frame)).has_value(), isPong) << name;
  }
}

// Only a JSON object whose "type" is the string list_arms qualifies. Extra fields such as
// request_id do no harm, but the bare word, an array, or an array as the type is refused.
TEST(RobotDiscoveryRequestTest, Table) {
  struct Case {
    const char* text;
    bool allowed;
  } cases[] = {{R"({"type":"list_arms"})", true},       {R"({"type":"list_arms","request_id":"r1"})", true},
               {R"({"type":"select_sn","sn":"A"})", false}, {"list_arms", false},
               {R"(["list_arms"])", false},                 {R"({"type":["list_arms"]})", false}};
  for (const Case& c : cases) EXPECT_EQ(_isDiscoveryRequest(QString::fromUtf8(c.text)), c.allowed) << c.text;
}

TEST(RobotLatencyLevelTest, Table) {
  // Rows sit on both sides of each step: 49 and 50, 199 and 200, 499 and 500. The limit itself
  // belongs to the worse level, and negative values count as the best one.
  struct Case {
    qint64 latency;
    const char* level;
    quint32 color;
  } cases[] = {{-3, "非常稳定", 0xFF2EB85C}, {0, "非常稳定", 0xFF2EB85C}, {49, "非常稳定", 0xFF2EB85C},
               {50, "稳定", 0xFF8BD16A},     {199, "稳定", 0xFF8BD16A},    {200, "一般", 0xFFF59E0B},
               {499, "一般", 0xFFF59E0B},    {500, "不稳定", 0xFFE5484D},  {12000, "不稳定", 0xFFE5484D}};
  for (const Case& c : cases) {
    const RobotLatency got = robotLatencyFor(c.latency);
    EXPECT_EQ(got.latency, c.latency);
    EXPECT_EQ(got.level, QString::fromUtf8(c.level)) << c.latency;
    EXPECT_EQ(got.color, c.color) << c.latency;
  }
  // Before anything is measured the latency is 0 too, but the level says that checking is under
  // way, unlike robotLatencyFor(0), which gives the best level.
  const RobotLatency initial;
  EXPECT_EQ(initial.latency, 0);
  EXPECT_EQ(initial.level, QStringLiteral("检测中"));
}

}  // namespace
