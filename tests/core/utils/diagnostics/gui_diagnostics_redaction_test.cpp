#include "core/utils/diagnostics/gui_diagnostics_redaction.h"
#include "core/utils/diagnostics/secret_text_scanner.h"
#include "tests/core/utils/diagnostics/regex_redaction_reference.h"

#include "platform/text/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include <time.h>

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

// The linear scanner must find exactly what the regular expressions found: each pass, the whole
// scrub and the sensitive-key test, on hand-made edge cases and on texts stitched at random from
// the fragments the patterns care about (folded letters, blanks, quotes, escapes, markers).
TEST(GuiDiagnosticsRedaction, LinearScannerFindsExactlyWhatTheRegularExpressionsFound) {
  namespace ref = redaction_reference;
  const QStringList fragments = {
      "password", "pass", "wd", "passwd", "sshpass", "token", "tok", "en", "secret", "credential", "authorization",
      "api", "_", "-", ".", "key", "private", "\u017F", "\u212A", "k", "s", "S", "Bearer", "bearer", "BASIC", "Ba", "sic",
      "b", " ", "  ", "\t", "\u00A0", "\u2028", "\u3000", "\n", "\r", ":", "=", "\"", "'", "\\", ",", ";", "&", "}",
      "]", "[", "{", "@", "/", "://", ":/", "ws", "http", "a", "1", "x", "é", "中", "😀", "İ", "ı", "Å", "µ",
      "-----BEGIN ", "-----END ", "-----", "RSA ", "PRIVATE KEY", "PRIVATE KEY-----", "PUBLIC KEY", "BEGIN",
  };
  QStringList corpus = {
      "ws://a:b@h", "a://b://u:p@h", "x:// u:p@h", "_a://u:p@h", "é://u:p@h", "ws://:p@h", "ws://u:@h", "ws://::@h",
      "ws://u::@h", "ws://u:p@h ws://v:q@i", "ws://u:p@@h", "ws://u:p:q@h/x", "ws://a:a:a:a:a", "aws://u:p@h",
      "-----BEGIN PRIVATE KEY-----x-----END PRIVATE KEY-----", "-----BEGIN PRIVATE KEY----------END PRIVATE KEY-----",
      "------BEGIN  PRIVATE KEY-----\n-----END RSA PRIVATE KEY----- -----END PRIVATE KEY-----",
      "-----BEGIN A PRIVATE KEY-----", "-----BEGIN PRIVATE KEY PRIVATE KEY-----x-----END PRIVATE KEY-----",
      "Bearer x", "Bearerx y", "xBearer y", "_Bearer y", "é Bearer y", "Bearer  ", "Ba\u017Fic \u017F\u212A", "BEARER \u2028 tok",
      "password=", "password= ", "password=,", "password =x", "password\"=x", "password' : x", "password\"\"=x",
      "paſſword=x", "xpaſſword=x", "ſecret=1", "aſecret=1", "tokenſ=1", "apiKey=1", "api_key=1", "api-Key=1",
      "api__key=1", "private-key:1", "-password=1", ".token=1", "a.token-b=1", "password=\"a\\\"b\" c",
      "password=\"a\\\nb\" c", "password='a\\'b' c", "password=\"open c", "password='open \"x\" y",
      "token=\"x password=\"y\" z", "passwordpasswordpassword=1", "tokentokentoken", "token.=x", "token-:x",
      // Secret words that reach past a run of key characters through a folded letter.
      "xpas\u017Fword=1", "xyzpa\u017F\u017Fword=1", "ab\u017F\u017Fhpass=1", "\u017F\u017Fhpa\u017F\u017F=1",
      "apiKe\u212A=1", "xapi_\u212Aey=1", "xyzprivate\u212Aey=1", "private-\u212Aey.x=1", "c\u212Aey=1",
      "passwordtokenpa\u017Fsword=1", "apikey\u212Aey=1", "secre\u212At=1", "Bearer \u212A\u017Fx", "Basic \u212A",
      "pa\u017Fsword\u017F=1", "tokenpa\u017Fsword\u212A=1",

  };
  std::mt19937 random(20240611);
  for (int i = 0; i < 20000; ++i) {
    QString text;
    const int count = 1 + static_cast<int>(random() % 24);
    for (int k = 0; k < count; ++k) text += fragments[static_cast<qsizetype>(random() % fragments.size())];
    corpus << text;
  }
  int differences = 0;
  for (const QString& text : std::as_const(corpus)) {
    const std::pair<QString, QString> passes[] = {
        {QString(text).replace(ref::privateKey(), "[REDACTED]"), core::detail::scrubPrivateKeys(text)},
        {QString(text).replace(ref::urlCredentials(), "\\1[REDACTED]@"), core::detail::scrubUrlCredentials(text)},
        {QString(text).replace(ref::authorization(), "\\1 [REDACTED]"), core::detail::scrubAuthorization(text)},
        {QString(text).replace(ref::assignment(), "\\1[REDACTED]"), core::detail::scrubAssignments(text)},
    };
    for (const auto& [expected, got] : passes) {
      if (got != expected && ++differences <= 10) ADD_FAILURE() << text.toStdString() << "\n  regex:   " << expected.toStdString() << "\n  scanner: " << got.toStdString();
    }
    if (ref::isSensitiveKey(text) != GuiDiagnosticsRedaction::isSensitiveKey(text) && ++differences <= 10) {
      ADD_FAILURE() << "sensitive key: " << text.toStdString();
    }
    const bool identifier = std::all_of(text.begin(), text.end(), [](QChar c) {
      return c.unicode() < 0x80 && (c.isLetterOrNumber() || c == '-' || c == '.' || c == '_');
    });
    if (!identifier && GuiDiagnosticsRedaction::text(text) != ref::scrubText(text) && ++differences <= 10) {
      ADD_FAILURE() << "scrub: " << text.toStdString();
    }
  }
  EXPECT_EQ(differences, 0);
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

// Long runs of key characters without a secret word, each followed by a separator and a value
// that reaches the text's end: the value was read for every such key before the key was asked
// whether it held a secret word, so 256 KB took seconds. Timed by this thread's processor time,
// which other work on a loaded machine does not add to.
TEST(GuiDiagnosticsRedaction, LongPlainKeysBeforeLongValuesStayLinear) {
  const auto cpuSeconds = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  const auto repeated = [](const QString& piece) {
    QString text;
    while (text.size() < 256 * 1024) text += piece;
    return text;
  };
  struct Case {
    QString text;
    QString scrubbed;  // the text as it comes out
  };
  const QString plain = repeated(QStringLiteral("xxxxxxxxxxxxxx="));
  const QString json = repeated(QStringLiteral("{\"joint_position_history\":"));
  const QString withSecret = plain + QStringLiteral(" token=abc");
  const Case cases[] = {
      {plain, plain},
      {json, json},
      {withSecret, plain + QStringLiteral(" token=[REDACTED]")},
  };
  for (const Case& c : cases) {
    const double start = cpuSeconds();
    const QString out = GuiDiagnosticsRedaction::text(c.text);
    const double used = cpuSeconds() - start;
    EXPECT_EQ(out, c.scrubbed) << c.text.left(40).toStdString();
    EXPECT_LT(used, 0.5) << c.text.left(40).toStdString() << ": " << used << " s";
  }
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
