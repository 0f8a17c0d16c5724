#pragma once

// The scrubber every text and value passes before it reaches a diagnostics file: private-key
// blocks, credentials in addresses, authorization tokens and the values of secret-looking keys
// are replaced by "[REDACTED]"; nesting deeper than 32 levels by "[MAX_DEPTH]".

#include "platform/text/json_fwd.h"

#include <QString>

namespace core {

struct SecretScrubStyle;

class GuiDiagnosticsRedaction {
 public:
  static inline const QString kRedacted = QStringLiteral("[REDACTED]");
  static inline const QString kMaxDepth = QStringLiteral("[MAX_DEPTH]");
  static constexpr int kMaxNesting = 32;

  // The scrubbed form of a text. A text made only of ASCII letters, digits, "-", "." and "_"
  // is returned unchanged.
  static QString text(const QString& value);

  // A JSON-ready copy of `value`: maps get text keys (scrubbed unless ASCII identifiers) and
  // "[REDACTED]" for every key holding a secret word; texts are scrubbed; NaN and infinities
  // become "NaN", "Infinity", "-Infinity". Pure; never fails.
  static platform::ordered_json redact(const platform::ordered_json& value, int depth = 0);

  // Whether a map key holds a secret word (any case).
  static bool isSensitiveKey(const QString& key);

  // The scrubbing of text() without its identifier shortcut, written in another style (the
  // application log's "key=<redacted>").
  static QString scrub(const QString& value, const SecretScrubStyle& style);

 private:
  static QString scrubText(const QString& value);
  static bool isAsciiIdentifier(const QString& value);
};

}  // namespace core
