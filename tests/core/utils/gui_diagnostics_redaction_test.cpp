#include "core/utils/gui_diagnostics_redaction.h"

#include "platform/text/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using core::GuiDiagnosticsRedaction;
using platform::ordered_json;

TEST(GuiDiagnosticsRedaction, Texts) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      // ASCII identifiers are never scanned.
      {"token", "token"},
      {"api_key-1.x", "api_key-1.x"},
      {"", ""},
      // Nothing that hints at a secret: unchanged.
      {"link closed (code 1006)", "link closed (code 1006)"},
      // Key-value pairs: key and separator stay, the value goes; quotes go with it.
      {"password=hunter2 next", "password=[REDACTED] next"},
      {"db_password: s3cr3t,other=1", "db_password: [REDACTED],other=1"},
      {"x&api-key=abc&y=2", "x&api-key=[REDACTED]&y=2"},
      {"{\"token\": \"a b\\\"c\", \"n\": 1}", "{\"token\": [REDACTED], \"n\": 1}"},
      {"{'Secret':'v'}", "{'Secret':[REDACTED]}"},
      {"password=\"line1\nline2\" tail", "password=[REDACTED] tail"},
      {"[privateKey=abc]", "[privateKey=[REDACTED]]"},
      {"pass=abc; credential_id = 42;", "pass=abc; credential_id = [REDACTED];"},
      {"mytoken.value=q", "mytoken.value=[REDACTED]"},
      // Addresses: scheme and host stay.
      {"ws://admin:pw@10.0.0.2:8888/x", "ws://[REDACTED]@10.0.0.2:8888/x"},
      {"see https://user:p%40ss@host/path now", "see https://[REDACTED]@host/path now"},
      {"https://host/path", "https://host/path"},
      // Authorization schemes keep the word as written.
      {"Authorization Bearer abc.def-123", "Authorization Bearer [REDACTED]"},
      {"header bearer xyz==", "header bearer [REDACTED]"},
      {"Basic dXNlcjpwYXNz", "Basic [REDACTED]"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: [REDACTED] [REDACTED]"},
      // Private keys, across lines.
      {"k=-----BEGIN RSA PRIVATE KEY-----\nMIIB\nxyz\n-----END RSA PRIVATE KEY----- tail",
       "k=[REDACTED] tail"},
      {"-----BEGIN PRIVATE KEY-----\nAAA\n-----END PRIVATE KEY-----", "[REDACTED]"},
      {"-----BEGIN PUBLIC KEY-----\nAAA\n-----END PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----\nAAA\n-----END PUBLIC KEY-----"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GuiDiagnosticsRedaction::text(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
  }
}

TEST(GuiDiagnosticsRedaction, Values) {
  const ordered_json input = ordered_json::parse(R"({
    "Token": {"nested": 1},
    "API-Key": [1, 2],
    "Password": null,
    "user": "alice",
    "note": "token=abc def",
    "url": "ws://u:p@h/",
    "n": 5, "f": 0.5, "b": true, "nil": null,
    "list": ["password: x", 3],
    "键 secret=abc": 1
  })");
  const ordered_json expected = ordered_json::parse(R"({
    "Token": "[REDACTED]",
    "API-Key": "[REDACTED]",
    "Password": "[REDACTED]",
    "user": "alice",
    "note": "token=[REDACTED] def",
    "url": "ws://[REDACTED]@h/",
    "n": 5, "f": 0.5, "b": true, "nil": null,
    "list": ["password: [REDACTED]", 3],
    "键 secret=[REDACTED]": "[REDACTED]"
  })");
  const ordered_json out = GuiDiagnosticsRedaction::redact(input);
  EXPECT_EQ(out.dump(), expected.dump());
}

TEST(GuiDiagnosticsRedaction, LongQuotedValuesAndUnpairedSurrogates) {
  const QString plain = QString(200000, QLatin1Char('a'));
  const QString escaped = QStringLiteral("a\\\"").repeated(50000);  // a\" repeated
  for (const QString& value : {plain, escaped}) {
    const QString out = GuiDiagnosticsRedaction::text(QStringLiteral("token=\"") + value + QStringLiteral("\" password=x"));
    EXPECT_EQ(out, QStringLiteral("token=[REDACTED] password=[REDACTED]")) << value.size();
  }

  const QString lone(QChar(0xD800));
  EXPECT_EQ(GuiDiagnosticsRedaction::text(QStringLiteral("password=x ") + lone),
            QStringLiteral("password=[REDACTED] ") + QChar(QChar::ReplacementCharacter));
  const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");  // kept as it is
  EXPECT_EQ(GuiDiagnosticsRedaction::text(pair + QStringLiteral(" token=1")), pair + QStringLiteral(" token=[REDACTED]"));
}

TEST(GuiDiagnosticsRedaction, NonFiniteNumbersAndCollidingKeys) {
  ordered_json input = ordered_json::object();
  input["a"] = std::numeric_limits<double>::quiet_NaN();
  input["b"] = std::numeric_limits<double>::infinity();
  input["c"] = -std::numeric_limits<double>::infinity();
  input["x secret=1"] = "first";
  input["x secret=2"] = "second";
  const ordered_json out = GuiDiagnosticsRedaction::redact(input);
  EXPECT_EQ(out.dump(), R"({"a":"NaN","b":"Infinity","c":"-Infinity","x secret=[REDACTED]":"[REDACTED]"})");
  // Both scrubbed keys are the same text: one entry, in the first one's place.
  EXPECT_EQ(out.size(), 4u);
}

TEST(GuiDiagnosticsRedaction, DepthIsCutBelowThirtyTwoLevels) {
  const auto nested = [](int levels) {
    ordered_json value = "leaf";
    for (int i = 0; i < levels; ++i) value = ordered_json::array({value});
    return value;
  };
  const auto leaf = [](ordered_json value) {
    while (value.is_array()) value = value[0];
    return value;
  };
  EXPECT_EQ(leaf(GuiDiagnosticsRedaction::redact(nested(32))), "leaf");
  EXPECT_EQ(leaf(GuiDiagnosticsRedaction::redact(nested(33))), "[MAX_DEPTH]");
  EXPECT_EQ(GuiDiagnosticsRedaction::redact("x", 33), "[MAX_DEPTH]");
}

}  // namespace
