/*
 * Replaces secrets in texts and JSON values by means of regular expressions. A text that is not a
 * plain identifier is made valid UTF-16, tested against one combined pattern, and only on a hit
 * run through four replacements, each working on the result of the one before. The JSON walk
 * rebuilds the tree recursively and treats keys and strings the same way. Each pattern is compiled
 * once, on first use.
 */
#include "core/utils/gui_diagnostics_redaction.h"

#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <QRegularExpression>

#include <cmath>

namespace core {

namespace {

// White space as the ECMAScript "\s" class has it (Unicode spaces and line terminators
// included), so that the patterns behave the same with PCRE2.
#define WS "[\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]"
#define NOT_WS_SLASH_AT "[^\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}/@]"
// One character of an unquoted value. It excludes "&", so "token=abc&x=1" becomes
// "token=[REDACTED]&x=1".
#define VALUE_END_CLASS "[^\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF},;&}\\]]"
#define ESCAPED "\\\\[^\\n\\r\\x{2028}\\x{2029}]"
// Non-capturing, because the replacements refer to the group around it as "\1".
#define SECRET_WORD "(?:secret|password|passwd|sshpass|token|authorization|credential|api[_-]?key|private[_-]?key)"

// Each pattern used by scrubText contains one of these alternatives, which is what lets it skip
// the replacements when none occurs. A new pattern there needs its own alternative here.
const QRegularExpression& textHint() {
  static const QRegularExpression re(QStringLiteral(SECRET_WORD "|Bearer|Basic|://|-----BEGIN"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

// The lazy middle part ends at the first end marker, so text between two keys is kept.
const QRegularExpression& privateKey() {
  static const QRegularExpression re(QStringLiteral(
      "-----BEGIN [A-Z ]*PRIVATE KEY-----[\\s\\S]*?-----END [A-Z ]*PRIVATE KEY-----"));
  return re;
}

const QRegularExpression& urlCredentials() {
  static const QRegularExpression re(QStringLiteral("(?<!\\w)(\\w+://)" NOT_WS_SLASH_AT "+:" NOT_WS_SLASH_AT "+@"));
  return re;
}

const QRegularExpression& authorization() {
  static const QRegularExpression re(QStringLiteral("\\b(Bearer|Basic)" WS "+[A-Za-z0-9+/_.=~%-]+"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

// Group 1 holds the key, separator and blanks, so only the value goes: "password": "a b" becomes
// "password": [REDACTED]. The quoted forms are tried before the unquoted one, which would stop at
// the blank and leave the rest of the value behind.
const QRegularExpression& assignment() {
  static const QRegularExpression re(
      // Quoted values may span lines. The loops are unrolled and possessive so that a long
      // quoted value cannot exhaust the matcher's stack (a failed match would leave it in clear).
      QStringLiteral("(?<![\\w.-])([\\w.-]*" SECRET_WORD "[\\w.-]*[\"']?" WS "*[:=]" WS "*)"
                     "(?:\"[^\"\\\\]*+(?:" ESCAPED "[^\"\\\\]*+)*+\""
                     "|'[^'\\\\]*+(?:" ESCAPED "[^'\\\\]*+)*+'"
                     "|" VALUE_END_CLASS "+)"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

const QRegularExpression& sensitiveKey() {
  static const QRegularExpression re(QStringLiteral(SECRET_WORD), QRegularExpression::CaseInsensitiveOption);
  return re;
}

// The matcher refuses a text with unpaired surrogates: it would find nothing and leave a secret
// in clear. Such code units are matched (and written) as U+FFFD instead.
QString matchable(const QString& value) {
  if (value.isValidUtf16()) return value;
  QString out = value;
  for (qsizetype i = 0; i < out.size(); ++i) {
    const QChar c = out.at(i);
    if (c.isHighSurrogate() && i + 1 < out.size() && out.at(i + 1).isLowSurrogate()) {
      // Steps over the low half of a proper pair, which would otherwise be taken for an unpaired
      // one.
      ++i;
    } else if (c.isSurrogate()) {
      out[i] = QChar::ReplacementCharacter;
    }
  }
  return out;
}

#undef WS
#undef NOT_WS_SLASH_AT
#undef VALUE_END_CLASS
#undef ESCAPED
#undef SECRET_WORD

}  // namespace

bool GuiDiagnosticsRedaction::isAsciiIdentifier(const QString& value) {
  for (const QChar c : value) {
    const char16_t u = c.unicode();
    const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                    u == '.' || u == '_';
    if (!ok) return false;
  }
  return true;
}

bool GuiDiagnosticsRedaction::isSensitiveKey(const QString& key) {
  return sensitiveKey().match(matchable(key)).hasMatch();
}

QString GuiDiagnosticsRedaction::scrubText(const QString& input) {
  const QString value = matchable(input);
  if (!textHint().match(value).hasMatch()) return value;
  QString out = value;
  out.replace(privateKey(), kRedacted);
  out.replace(urlCredentials(), QStringLiteral("\\1[REDACTED]@"));
  out.replace(authorization(), QStringLiteral("\\1 [REDACTED]"));
  // Must come after the authorization step. In "Authorization: Bearer abc" the value ends at the
  // blank after "Bearer"; replacing that first would leave "abc" with no word to recognise it by.
  out.replace(assignment(), QStringLiteral("\\1[REDACTED]"));
  return out;
}

QString GuiDiagnosticsRedaction::text(const QString& value) {
  if (isAsciiIdentifier(value)) return value;
  return scrubText(value);
}

platform::ordered_json GuiDiagnosticsRedaction::redact(const platform::ordered_json& value, int depth) {
  using platform::ordered_json;
  // The root has depth 0, so 33 nested arrays are copied and whatever the innermost holds becomes
  // the marker. This also bounds the recursion.
  if (depth > kMaxNesting) return kMaxDepth.toStdString();
  switch (value.type()) {
    case ordered_json::value_t::object: {
      ordered_json out = ordered_json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        const QString key = QString::fromStdString(it.key());
        const QString newKey = isAsciiIdentifier(key) ? key : scrubText(key);
        // Keys with the same scrubbed form share one entry: "Bearer a" and "Bearer b" both give
        // "Bearer [REDACTED]", and the later value takes the first one's place.
        out[newKey.toStdString()] = isSensitiveKey(key) ? ordered_json(kRedacted.toStdString()) : redact(it.value(), depth + 1);
      }
      return out;
    }
    case ordered_json::value_t::array: {
      ordered_json out = ordered_json::array();
      for (const auto& element : value) out.push_back(redact(element, depth + 1));
      return out;
    }
    case ordered_json::value_t::string:
      return platform::toJsonString(text(platform::fromJsonString(value)));
    case ordered_json::value_t::null:
    case ordered_json::value_t::boolean:
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
      return value;
    case ordered_json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isfinite(d)) return value;
      return platform::textForm(d).toStdString();
    }
    default:
      return platform::toJsonString(text(platform::textForm(value)));
  }
}

}  // namespace core
