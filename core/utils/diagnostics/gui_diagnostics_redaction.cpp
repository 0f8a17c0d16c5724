/*
 * Produces scrubbed copies of texts and JSON values. A text that is not a plain identifier has its
 * surrogates repaired and then goes through four scanner passes in a fixed order. The JSON walk is
 * recursive and sends strings and keys down the same path, while a value under a secret-looking
 * key is replaced without being read. Inputs are never changed in place.
 */
#include "core/utils/diagnostics/gui_diagnostics_redaction.h"

#include "core/utils/diagnostics/secret_text_scanner.h"
#include "platform/text/json.h"
#include "platform/text/text_form.h"

#include <cmath>
#include <string>
#include <unordered_map>

namespace core {

namespace {

// Unpaired surrogates are matched (and written) as U+FFFD, so that a text is scanned as the
// characters it shows.
QString matchable(const QString& value) {
  if (value.isValidUtf16()) return value;
  QString out = value;
  for (qsizetype i = 0; i < out.size(); ++i) {
    const QChar c = out.at(i);
    if (c.isHighSurrogate() && i + 1 < out.size() && out.at(i + 1).isLowSurrogate()) {
      ++i;
    } else if (c.isSurrogate()) {
      out[i] = QChar::ReplacementCharacter;
    }
  }
  return out;
}

}  // namespace

// No pass can match a text made of these characters alone, as each needs a blank, ":" or "=", so
// the shortcut in text() loses nothing. Adding one of those to the set would break that. An empty
// text passes too.
bool GuiDiagnosticsRedaction::isAsciiIdentifier(const QString& value) {
  for (const QChar c : value) {
    const char16_t u = c.unicode();
    const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' ||
                    u == '.' || u == '_';
    if (!ok) return false;
  }
  return true;
}

bool GuiDiagnosticsRedaction::isSensitiveKey(const QString& key) { return detail::containsSecretWord(matchable(key)); }

QString GuiDiagnosticsRedaction::scrub(const QString& input, const SecretScrubStyle& style) {
  // Each pass works on the result of the one before; each is one linear scan.
  QString out = detail::scrubPrivateKeys(matchable(input), style);
  out = detail::scrubUrlCredentials(out, style);
  // Has to run before the assignments: in "Authorization: Bearer abc" it hides "abc", and the next
  // pass then replaces "Bearer". The other way round, "Bearer" would be gone and "abc" would stay.
  out = detail::scrubAuthorization(out, style);
  return detail::scrubAssignments(out, style);
}

QString GuiDiagnosticsRedaction::scrubText(const QString& input) {
  static const SecretScrubStyle diagnostics;
  return scrub(input, diagnostics);
}

QString GuiDiagnosticsRedaction::text(const QString& value) {
  if (isAsciiIdentifier(value)) return value;
  return scrubText(value);
}

platform::ordered_json GuiDiagnosticsRedaction::redact(const platform::ordered_json& value, int depth) {
  using platform::ordered_json;
  if (depth > kMaxNesting) return kMaxDepth.toStdString();
  switch (value.type()) {
    case ordered_json::value_t::object: {
      ordered_json out = ordered_json::object();
      // Members are appended directly: scrubbed keys may collide (the later entry wins, in the
      // first one's place), and a map of many members must not be searched once per member.
      auto& members = static_cast<ordered_json::object_t::Container&>(out.get_ref<ordered_json::object_t&>());
      std::unordered_map<std::string, std::size_t> positions;
      for (auto it = value.begin(); it != value.end(); ++it) {
        const QString key = platform::fromUtf8Text(it.key());
        std::string newKey = (isAsciiIdentifier(key) ? key : scrubText(key)).toStdString();
        // The original key is tested, since scrubbing can remove the secret word: "Bearer token"
        // becomes "Bearer [REDACTED]".
        ordered_json member = isSensitiveKey(key) ? ordered_json(kRedacted.toStdString()) : redact(it.value(), depth + 1);
        // The size is the index the new member is about to get, so it must be read before the
        // append. try_emplace copies the key, which leaves newKey free to be moved below.
        const auto [position, added] = positions.try_emplace(newKey, members.size());
        if (added) {
          members.emplace_back(std::move(newKey), std::move(member));
        } else {
          members[position->second].second = std::move(member);
        }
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
      // Any other type is turned into text first and then scrubbed like a string.
      return platform::toJsonString(text(platform::textForm(value)));
  }
}

}  // namespace core
