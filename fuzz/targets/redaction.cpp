// The diagnostics redaction on any text and any decoded value. Texts up to a few kilobytes are
// also scrubbed by the regular expressions the scanner replaced: both must give the same text.
// Run with a time limit per input: the scanner is linear, so a slow input is a finding.

#include "core/utils/diagnostics/gui_diagnostics_redaction.h"
#include "fuzz/fuzz_target.h"
#include "platform/text/json_decode.h"
#include "tests/core/utils/diagnostics/regex_redaction_reference.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <algorithm>

namespace {

int depth(const platform::ordered_json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const auto& child : value) deepest = std::max(deepest, depth(child));
    return deepest + 1;
  }
  return 0;
}

bool isAsciiIdentifier(const QString& text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) {
    return c.unicode() < 0x80 && (c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('.') || c == QLatin1Char('_'));
  });
}

}  // namespace

PALOMET_FUZZ_TARGET(redaction) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString text = QString::fromUtf8(bytes);
  const QString scrubbed = core::GuiDiagnosticsRedaction::text(text);
  if (size <= 4096) {
    FUZZ_CHECK(core::GuiDiagnosticsRedaction::isSensitiveKey(text) == redaction_reference::isSensitiveKey(text));
    if (!isAsciiIdentifier(text)) FUZZ_CHECK(scrubbed == redaction_reference::scrubText(text));
  }
  // The same bytes as UTF-16 code units, lone surrogates included.
  const QString units(reinterpret_cast<const QChar*>(bytes.constData()), bytes.size() / 2);
  (void)core::GuiDiagnosticsRedaction::text(units);
  (void)core::GuiDiagnosticsRedaction::isSensitiveKey(units);

  // A decoded value of any depth comes out cut at the redaction's own depth.
  if (const auto value = platform::tryDecodeJson(std::string_view(bytes.constData(), size), platform::kJsonNoDepthLimit)) {
    const platform::ordered_json redacted = core::GuiDiagnosticsRedaction::redact(*value);
    FUZZ_CHECK(depth(redacted) <= core::GuiDiagnosticsRedaction::kMaxNesting + 1);
    (void)redacted.dump();
  }
  return 0;
}
