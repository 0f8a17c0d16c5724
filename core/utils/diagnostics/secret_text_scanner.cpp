#include "core/utils/diagnostics/secret_text_scanner.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace core::detail {
namespace {

constexpr char16_t kLongS = 0x017F;   // folds to "s"
constexpr char16_t kKelvin = 0x212A;  // folds to "k"

bool isWordChar(char16_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isKeyChar(char16_t c) { return isWordChar(c) || c == '.' || c == '-'; }

bool isBlank(char16_t c) {
  switch (c) {
    case '\t': case '\n': case 0x0B: case '\f': case '\r': case ' ': case 0xA0: case 0x1680: case 0x2028:
    case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool isLineTerminator(char16_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

// `c` matches the lower-case ASCII letter `lower` without regard to case.
bool letterIs(char16_t c, char lower) {
  if (c < 0x80) return (c | 0x20) == lower;
  return (lower == 's' && c == kLongS) || (lower == 'k' && c == kKelvin);
}

// A token character of an authorization value (letters again without regard to case).
bool isTokenChar(char16_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("+/_.=~%-").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return c == kLongS || c == kKelvin;
}

bool isValueChar(char16_t c) {
  return !isBlank(c) && c != ',' && c != ';' && c != '&' && c != '}' && c != ']';
}

bool isLongValueChar(char16_t c) { return !isBlank(c) && c != ',' && c != ';'; }

class Text {
 public:
  explicit Text(QStringView text) : t_(text.utf16()), n_(text.size()) {}

  qsizetype size() const { return n_; }
  char16_t at(qsizetype i) const { return t_[i]; }
  const char16_t* data() const { return t_; }

  // End of `word` (lower-case letters and punctuation) matched at `i` without regard to case,
  // or -1.
  qsizetype word(qsizetype i, std::string_view word) const {
    if (n_ - i < static_cast<qsizetype>(word.size())) return -1;
    for (std::size_t k = 0; k < word.size(); ++k) {
      const char w = word[k];
      const char16_t c = t_[i + static_cast<qsizetype>(k)];
      if (w >= 'a' && w <= 'z' ? !letterIs(c, w) : c != static_cast<char16_t>(w)) return -1;
    }
    return i + static_cast<qsizetype>(word.size());
  }

  bool exact(qsizetype i, std::u16string_view what) const {
    return n_ - i >= static_cast<qsizetype>(what.size()) && std::u16string_view(t_ + i, what.size()) == what;
  }

  qsizetype find(std::u16string_view what, qsizetype from) const {
    const std::u16string_view all(t_, static_cast<std::size_t>(n_));
    const std::size_t at = all.find(what, static_cast<std::size_t>(std::min(from, n_)));
    return at == std::u16string_view::npos ? -1 : static_cast<qsizetype>(at);
  }

  template <class Pred>
  qsizetype runEnd(qsizetype i, Pred pred) const {
    while (i < n_ && pred(t_[i])) ++i;
    return i;
  }

 private:
  const char16_t* t_;
  qsizetype n_;
};

constexpr qsizetype kLongestSecretWord = 13;  // "authorization"

// Calls `found(end)` for each secret word at `i`, in the order of the alternatives ("api", a
// "_" or "-", "key" before "apikey"), until it returns true. Returns whether it did. `cookie`
// adds "cookie" to the words.
template <class Found>
bool secretWordsAt(const Text& t, qsizetype i, Found found, bool cookie = false) {
  const auto tryWord = [&](std::string_view w) {
    const qsizetype end = t.word(i, w);
    return end >= 0 && found(end);
  };
  const auto tryJoined = [&](std::string_view head) {
    const qsizetype afterHead = t.word(i, head);
    if (afterHead < 0) return false;
    if (afterHead < t.size() && (t.at(afterHead) == '_' || t.at(afterHead) == '-')) {
      const qsizetype end = t.word(afterHead + 1, "key");
      if (end >= 0 && found(end)) return true;
    }
    const qsizetype end = t.word(afterHead, "key");
    return end >= 0 && found(end);
  };
  // Words with different first letters never both match: dispatch on the first one, keeping
  // the order of the alternatives among words that share it.
  if (i >= t.size()) return false;
  const char16_t first = t.at(i);
  switch (first < 0x80 ? static_cast<char16_t>(first | 0x20) : first == kLongS ? u's' : u'\0') {
    case 's': return tryWord("secret") || tryWord("sshpass");
    case 'p': return tryWord("password") || tryWord("passwd") || tryJoined("private");
    case 't': return tryWord("token");
    case 'a': return tryWord("authorization") || tryJoined("api");
    case 'c': return tryWord("credential") || (cookie && tryWord("cookie"));
    default: return false;
  }
}

bool anySecretWordAt(const Text& t, qsizetype i, bool cookie = false) {
  return secretWordsAt(t, i, [](qsizetype) { return true; }, cookie);
}

// A text as pieces of the original with replacements in between; the original comes back
// untouched when nothing was replaced.
class Rewriter {
 public:
  explicit Rewriter(const QString& text) : text_(text) {}

  void replace(qsizetype from, qsizetype to, QStringView with) {
    if (!changed_) {
      out_.reserve(text_.size());
      changed_ = true;
    }
    out_.append(QStringView(text_).mid(copied_, from - copied_));
    out_.append(with);
    copied_ = to;
  }

  QString result() {
    if (!changed_) return text_;
    out_.append(QStringView(text_).mid(copied_));
    return out_;
  }

 private:
  const QString& text_;
  QString out_;
  qsizetype copied_ = 0;
  bool changed_ = false;
};

// A marker line "-----<word> <label>PRIVATE KEY-----" at `i`: its end, or -1. The label is the
// whole run of capitals and blanks after the word, so it must end with "PRIVATE KEY".
qsizetype pemMarkerEnd(const Text& t, qsizetype i, std::u16string_view opening) {
  if (!t.exact(i, opening)) return -1;
  const qsizetype labelStart = i + static_cast<qsizetype>(opening.size());
  const qsizetype labelEnd = t.runEnd(labelStart, [](char16_t c) { return (c >= 'A' && c <= 'Z') || c == ' '; });
  constexpr std::u16string_view kTail = u"PRIVATE KEY";
  if (labelEnd - labelStart < static_cast<qsizetype>(kTail.size()) ||
      !t.exact(labelEnd - static_cast<qsizetype>(kTail.size()), kTail) || !t.exact(labelEnd, u"-----")) {
    return -1;
  }
  return labelEnd + 5;
}

struct AssignmentMatch {
  qsizetype keyEnd;      // the optional quote and the separator follow
  qsizetype valueStart;  // the key and separator end here
  qsizetype end;
};

// A quoted value at `i` (its opening quote): the end after the closing quote, or -1 when the
// text ends first or a backslash escapes a line break.
qsizetype quotedValueEnd(const Text& t, qsizetype i) {
  const char16_t quote = t.at(i);
  for (qsizetype k = i + 1; k < t.size(); ++k) {
    const char16_t c = t.at(k);
    if (c == quote) return k + 1;
    if (c == '\\') {
      if (k + 1 >= t.size() || isLineTerminator(t.at(k + 1))) return -1;
      ++k;
    }
  }
  return -1;
}

// What follows a key ending at `k`: an optional quote, ":" or "=" between blanks, and a value.
std::optional<AssignmentMatch> assignmentTail(const Text& t, qsizetype k, const SecretScrubStyle& style) {
  const auto separatorEnd = [&](qsizetype q) -> qsizetype {
    q = t.runEnd(q, isBlank);
    return q < t.size() && (t.at(q) == ':' || t.at(q) == '=') ? q + 1 : -1;
  };
  qsizetype afterSeparator = -1;
  if (k < t.size() && (t.at(k) == '"' || t.at(k) == '\'')) afterSeparator = separatorEnd(k + 1);
  if (afterSeparator < 0) afterSeparator = separatorEnd(k);
  if (afterSeparator < 0) return std::nullopt;
  const qsizetype value = t.runEnd(afterSeparator, isBlank);
  if (value >= t.size()) return std::nullopt;
  if (t.at(value) == '"' || t.at(value) == '\'') {
    const qsizetype end = quotedValueEnd(t, value);
    if (end >= 0) return AssignmentMatch{k, value, end};
  }
  const std::u16string_view marker(reinterpret_cast<const char16_t*>(style.marker.utf16()),
                                   static_cast<std::size_t>(style.marker.size()));
  if (!style.valueEndsAtBrackets && !marker.empty() && t.exact(value, marker)) {
    return AssignmentMatch{k, value, value + style.marker.size()};
  }
  const qsizetype end = style.valueEndsAtBrackets ? t.runEnd(value, isValueChar) : t.runEnd(value, isLongValueChar);
  if (end == value) return std::nullopt;
  return AssignmentMatch{k, value, end};
}

// An assignment whose key starts at `p`; `r` ends the run of key characters from `p`. The key
// is that run's start, a secret word, and key characters after it; a secret word may reach past
// the run through a folded letter. Where several readings exist, the one that a backtracking
// matcher tries first wins: the latest word start, then the order of the alternatives.
std::optional<AssignmentMatch> assignmentAt(const Text& t, qsizetype p, qsizetype r, const SecretScrubStyle& style) {
  const bool cookie = style.cookieIsSecret;
  std::optional<std::optional<AssignmentMatch>> tailAtRunEnd;
  const auto tailAfter = [&](qsizetype wordEnd) -> std::optional<AssignmentMatch> {
    if (wordEnd <= r) {
      if (!tailAtRunEnd) tailAtRunEnd = assignmentTail(t, r, style);
      return *tailAtRunEnd;
    }
    return assignmentTail(t, t.runEnd(wordEnd, isKeyChar), style);
  };
  // Word starts near the run's end may take a folded letter past it.
  const qsizetype nearStart = std::max(p, r - kLongestSecretWord);
  for (qsizetype j = r; j >= nearStart; --j) {
    std::optional<AssignmentMatch> match;
    secretWordsAt(
        t, j,
        [&](qsizetype end) {
          match = tailAfter(end);
          return match.has_value();
        },
        cookie);
    if (match) return match;
  }
  // Every word that starts earlier ends inside the run: they all read the same tail. The tail
  // is read only for a key that holds such a word: read for every long plain key, a value that
  // runs to the text's end made the scan quadratic ("xxxxxxxxxxxxxx=" repeated).
  for (qsizetype j = p; j < nearStart; ++j) {
    if (anySecretWordAt(t, j, cookie)) return tailAfter(r);
  }
  return std::nullopt;
}

}  // namespace

QString scrubPrivateKeys(const QString& text, const SecretScrubStyle& style) {
  const Text t(text);
  Rewriter out(text);
  qsizetype from = 0;
  qsizetype endSearch = 0;
  while (true) {
    const qsizetype begin = t.find(u"-----BEGIN ", from);
    if (begin < 0) break;
    const qsizetype beginEnd = pemMarkerEnd(t, begin, u"-----BEGIN ");
    if (beginEnd < 0) {
      from = begin + 1;
      continue;
    }
    // The first end marker after this begin marker. When there is none, no later begin marker
    // has one either.
    qsizetype end = -1;
    endSearch = std::max(endSearch, beginEnd);
    while (true) {
      const qsizetype candidate = t.find(u"-----END ", endSearch);
      if (candidate < 0) break;
      end = pemMarkerEnd(t, candidate, u"-----END ");
      if (end >= 0) break;
      endSearch = candidate + 1;
    }
    if (end < 0) break;
    out.replace(begin, end, style.marker);
    from = end;
    endSearch = end;
  }
  return out.result();
}

QString scrubUrlCredentials(const QString& text, const SecretScrubStyle& style) {
  const Text t(text);
  Rewriter out(text);
  const QString replacement = style.marker + QLatin1Char('@');
  qsizetype from = 0;
  qsizetype resume = 0;  // matches do not overlap
  while (true) {
    const qsizetype separator = t.find(u"://", from);
    if (separator < 0) break;
    from = separator + 1;
    // The scheme: the whole word before "://" (a word start, not after a word character).
    qsizetype scheme = separator;
    while (scheme > 0 && isWordChar(t.at(scheme - 1))) --scheme;
    if (scheme == separator || scheme < resume) continue;
    // User and password: one run without blanks, "/" and "@", with a ":" that has a character
    // on both sides, and "@" right after the run.
    const qsizetype user = separator + 3;
    const qsizetype runEnd =
        t.runEnd(user, [](char16_t c) { return !isBlank(c) && c != '/' && c != '@'; });
    if (runEnd >= t.size() || t.at(runEnd) != '@') continue;
    bool credentials = false;
    for (qsizetype k = user + 1; k < runEnd - 1 && !credentials; ++k) credentials = t.at(k) == ':';
    if (!credentials) continue;
    out.replace(user, runEnd + 1, replacement);
    resume = runEnd + 1;
    from = resume;
  }
  return out.result();
}

QString scrubAuthorization(const QString& text, const SecretScrubStyle& style) {
  const Text t(text);
  Rewriter out(text);
  const QString replacement = QLatin1Char(' ') + style.marker;
  qsizetype i = 0;
  while (i < t.size()) {
    const char16_t c = t.at(i);
    if ((c != 'b' && c != 'B') || (i > 0 && isWordChar(t.at(i - 1)))) {
      ++i;
      continue;
    }
    qsizetype wordEnd = t.word(i, "bearer");
    if (wordEnd < 0) wordEnd = t.word(i, "basic");
    if (wordEnd >= 0) {
      const qsizetype token = t.runEnd(wordEnd, isBlank);
      const qsizetype end = token > wordEnd ? t.runEnd(token, isTokenChar) : token;
      if (end > token) {
        out.replace(wordEnd, end, replacement);
        i = end;
        continue;
      }
    }
    ++i;
  }
  return out.result();
}

QString scrubAssignments(const QString& text, const SecretScrubStyle& style) {
  const Text t(text);
  Rewriter out(text);
  const QString joined = QLatin1Char('=') + style.marker;
  qsizetype i = 0;
  while (i < t.size()) {
    const char16_t c = t.at(i);
    // A key starts where no key character precedes it, with a key character or a long s (the
    // first letter of a secret word).
    if ((!isKeyChar(c) && c != kLongS) || (i > 0 && isKeyChar(t.at(i - 1)))) {
      ++i;
      continue;
    }
    const qsizetype r = t.runEnd(i, isKeyChar);
    if (const std::optional<AssignmentMatch> match = assignmentAt(t, i, r, style)) {
      if (style.keepAssignmentSeparator) {
        out.replace(match->valueStart, match->end, style.marker);
      } else {
        out.replace(match->keyEnd, match->end, joined);
      }
      i = match->end;
      continue;
    }
    // Inside the run, and right after it, every position follows a key character.
    i = r > i ? r + 1 : i + 1;
  }
  return out.result();
}

bool containsSecretWord(QStringView text) {
  const Text t(text);
  for (qsizetype i = 0; i < t.size(); ++i) {
    if (anySecretWordAt(t, i)) return true;
  }
  return false;
}

}  // namespace core::detail
