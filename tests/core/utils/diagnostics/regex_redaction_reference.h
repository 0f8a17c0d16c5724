#pragma once

// The redaction's text scrubbing as it was first written, with regular expressions: the
// yardstick that the linear scanner must match exactly. Quadratic on some inputs, so only fed
// texts of moderate length.

#include <QRegularExpression>
#include <QString>

namespace redaction_reference {

#define REF_WS "[\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}]"
#define REF_NOT_WS_SLASH_AT "[^\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}/@]"
#define REF_VALUE_END_CLASS "[^\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF},;&}\\]]"
#define REF_ESCAPED "\\\\[^\\n\\r\\x{2028}\\x{2029}]"
#define REF_SECRET_WORD "(?:secret|password|passwd|sshpass|token|authorization|credential|api[_-]?key|private[_-]?key)"

inline const QRegularExpression& textHint() {
  static const QRegularExpression re(QStringLiteral(REF_SECRET_WORD "|Bearer|Basic|://|-----BEGIN"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

inline const QRegularExpression& privateKey() {
  static const QRegularExpression re(
      QStringLiteral("-----BEGIN [A-Z ]*PRIVATE KEY-----[\\s\\S]*?-----END [A-Z ]*PRIVATE KEY-----"));
  return re;
}

inline const QRegularExpression& urlCredentials() {
  static const QRegularExpression re(
      QStringLiteral("(?<!\\w)(\\w+://)" REF_NOT_WS_SLASH_AT "+:" REF_NOT_WS_SLASH_AT "+@"));
  return re;
}

inline const QRegularExpression& authorization() {
  static const QRegularExpression re(QStringLiteral("\\b(Bearer|Basic)" REF_WS "+[A-Za-z0-9+/_.=~%-]+"),
                                     QRegularExpression::CaseInsensitiveOption);
  return re;
}

inline const QRegularExpression& assignment() {
  static const QRegularExpression re(
      QStringLiteral("(?<![\\w.-])([\\w.-]*" REF_SECRET_WORD "[\\w.-]*[\"']?" REF_WS "*[:=]" REF_WS "*)"
                     "(?:\"[^\"\\\\]*+(?:" REF_ESCAPED "[^\"\\\\]*+)*+\""
                     "|'[^'\\\\]*+(?:" REF_ESCAPED "[^'\\\\]*+)*+'"
                     "|" REF_VALUE_END_CLASS "+)"),
      QRegularExpression::CaseInsensitiveOption);
  return re;
}

inline const QRegularExpression& sensitiveKey() {
  static const QRegularExpression re(QStringLiteral(REF_SECRET_WORD), QRegularExpression::CaseInsensitiveOption);
  return re;
}

#undef REF_WS
#undef REF_NOT_WS_SLASH_AT
#undef REF_VALUE_END_CLASS
#undef REF_ESCAPED
#undef REF_SECRET_WORD

// Texts given here must be valid UTF-16 (the redaction replaces lone surrogates first).
inline QString scrubText(const QString& value) {
  if (!textHint().match(value).hasMatch()) return value;
  QString out = value;
  out.replace(privateKey(), QStringLiteral("[REDACTED]"));
  out.replace(urlCredentials(), QStringLiteral("\\1[REDACTED]@"));
  out.replace(authorization(), QStringLiteral("\\1 [REDACTED]"));
  out.replace(assignment(), QStringLiteral("\\1[REDACTED]"));
  return out;
}

inline bool isSensitiveKey(const QString& key) { return sensitiveKey().match(key).hasMatch(); }

}  // namespace redaction_reference
