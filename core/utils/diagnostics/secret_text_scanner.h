#pragma once

// The four scrubbing passes of the diagnostics redaction, each one left-to-right scan that never
// rescans a span (regular expressions with backtracking took seconds on crafted texts of a few
// hundred kilobytes). Each pass replaces what its pattern describes:
//  - private keys: "-----BEGIN <label>PRIVATE KEY-----", the shortest run of anything, and the
//    matching "-----END <label>PRIVATE KEY-----" line (labels of A-Z and blanks) become
//    "[REDACTED]";
//  - address credentials: a scheme word (not after a word character) with "://", then
//    "user:password@" (runs without white space, "/" and "@") become scheme + "[REDACTED]@";
//  - authorization: "Bearer" or "Basic" (any case) at a word start, white space and a token of
//    letters, digits and "+/_.=~%-" become the word as written + " [REDACTED]";
//  - assignments: a key (word characters, "." and "-" around a secret word, not after one of
//    them), an optional quote, ":" or "=" between blanks, and a value (a double- or single-
//    quoted string with backslash escapes, or a run up to a blank or ",;&}]"): the value becomes
//    "[REDACTED]".
// Word characters are the ASCII letters, digits and "_"; blanks are the ECMAScript white space.
// Letters match without regard to case; as in Unicode case folding, "s" also matches U+017F
// (long s) and "k" U+212A (Kelvin sign). Texts must be valid UTF-16.

#include <QString>
#include <QStringView>

namespace core {

// How the passes write what they replace; the defaults are the diagnostics redaction's. The
// application log writes "<redacted>", an assignment as its key as written, "=" and the marker
// (the optional quote and the separator go), counts "cookie" as a secret word of keys, and runs
// an unquoted value on up to a blank, "," or ";" only (a password may hold "&", "}" or "]"),
// except that a value that is already the marker ends with it, so that its own form reads back
// unchanged.
struct SecretScrubStyle {
  QString marker = QStringLiteral("[REDACTED]");
  bool keepAssignmentSeparator = true;
  bool cookieIsSecret = false;
  bool valueEndsAtBrackets = true;  // false: the log's long values, as above
};

}  // namespace core

namespace core::detail {

QString scrubPrivateKeys(const QString& text, const SecretScrubStyle& style = {});
QString scrubUrlCredentials(const QString& text, const SecretScrubStyle& style = {});
QString scrubAuthorization(const QString& text, const SecretScrubStyle& style = {});
QString scrubAssignments(const QString& text, const SecretScrubStyle& style = {});

// Whether `text` holds a secret word ("secret", "password", "passwd", "sshpass", "token",
// "authorization", "credential", "api" + optional "_"/"-" + "key", "private" + the same + "key").
bool containsSecretWord(QStringView text);

}  // namespace core::detail
