/*
 * Turns version text into four comparable numbers and orders the results. Parsing tries the
 * four-number form first and the semantic form second; the second leaves the fourth number at 0
 * and keeps the pre-release and build lists beside the numbers. Comparison settles on the numbers
 * when they differ and goes to the identifier lists on a tie. The semantic readers signal a
 * mismatch with an empty optional, which parse turns into a format error.
 */
#include "core/models/ota/ota_version.h"

#include "platform/text/errors.h"
#include "platform/text/numbers.h"

#include <QStringList>

namespace core {
namespace {

bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

bool isIdentifierChar(QChar c) {
  return isDigit(c) || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
         (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || c == QLatin1Char('-');
}

bool allDigits(QStringView text) {
  // Empty text is refused here because the loop below would accept it, and "2..1" would then pass
  // as a version.
  if (text.isEmpty()) return false;
  for (QChar c : text) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Four decimal numbers without leading zeros, and nothing else.
bool isFourPartForm(const QString& text) {
  const QStringList parts = text.split(QLatin1Char('.'));
  if (parts.size() != 4) return false;
  for (const QString& part : parts) {
    // A single "0" is a valid part, while "01" is not. Such text then fails the semantic form too,
    // since that form takes three fields.
    if (!allDigits(part) || (part.size() > 1 && part.front() == QLatin1Char('0'))) return false;
  }
  return true;
}

// Dot-separated non-empty runs of letters, digits and "-".
std::optional<std::vector<SemanticIdentifier>> readIdentifiers(QStringView text) {
  std::vector<SemanticIdentifier> out;
  for (QStringView identifier : text.split(QLatin1Char('.'))) {
    // The split keeps empty pieces, so "rc..1", a trailing "-" and a trailing "+" all end here.
    if (identifier.isEmpty()) return std::nullopt;
    for (QChar c : identifier) {
      if (!isIdentifierChar(c)) return std::nullopt;
    }
    out.push_back({identifier.toString(), allDigits(identifier)});
  }
  return out;
}

std::optional<SemanticVersion> readSemantic(const QString& text) {
  // major.minor.patch, then "-" pre-release, then "+" build; the first "+" ends the pre-release
  // (a "+" is no identifier character, so it cannot belong to one).
  const qsizetype plus = text.indexOf(QLatin1Char('+'));
  // Cutting at "+" before looking for "-" keeps a dash inside the build part from starting a
  // pre-release. "2.0.1-rc.1+build.5" has its "+" at 10 and its "-" at 5, which leaves "2.0.1" as
  // the numbers.
  const QStringView core = QStringView(text).left(plus < 0 ? text.size() : plus);
  const qsizetype dash = core.indexOf(QLatin1Char('-'));
  const QStringView numbers = core.left(dash < 0 ? core.size() : dash);
  const QList<QStringView> fields = numbers.split(QLatin1Char('.'));
  if (fields.size() != 3) return std::nullopt;
  SemanticVersion version;
  std::int64_t* targets[] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    if (!allDigits(fields[i])) return std::nullopt;
    const auto value = platform::tryParseInt(fields[i].toString());
    if (!value) return std::nullopt;  // beyond 64 bits
    *targets[i] = *value;
  }
  if (dash >= 0) {
    auto identifiers = readIdentifiers(core.mid(dash + 1));
    if (!identifiers) return std::nullopt;
    version.preRelease = std::move(*identifiers);
  }
  if (plus >= 0) {
    auto identifiers = readIdentifiers(QStringView(text).mid(plus + 1));
    if (!identifiers) return std::nullopt;
    version.build = std::move(*identifiers);
  }
  version.text = text;
  return version;
}

// Digit strings by value: without leading zeros the longer one is greater, else the first
// differing digit decides.
int compareNumeric(const QString& a, const QString& b) {
  // Keeps at least one digit, so "000" becomes "0" and equals "0". "007" against "10" becomes "7"
  // against "10", and the shorter one is smaller.
  const auto significant = [](const QString& s) {
    qsizetype i = 0;
    while (i + 1 < s.size() && s[i] == QLatin1Char('0')) ++i;
    return QStringView(s).mid(i);
  };
  const QStringView x = significant(a);
  const QStringView y = significant(b);
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  const int c = x.compare(y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Position by position up to the longer list; a missing identifier sorts first, a number before
// text.
int compareIdentifiers(const std::vector<SemanticIdentifier>& a, const std::vector<SemanticIdentifier>& b) {
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= a.size()) return -1;
    if (i >= b.size()) return 1;
    const SemanticIdentifier& x = a[i];
    const SemanticIdentifier& y = b[i];
    int c = 0;
    if (x.numeric && y.numeric) {
      c = compareNumeric(x.text, y.text);
    } else if (x.numeric != y.numeric) {
      c = x.numeric ? -1 : 1;
    } else {
      // Case counts in this comparison: "RC" sorts before "rc", because upper-case letters have
      // the lower code units.
      const int t = x.text.compare(y.text);
      c = t < 0 ? -1 : (t > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  return 0;
}

// Reached only with equal major, minor and patch.
int compareSemantic(const SemanticVersion& a, const SemanticVersion& b) {
  // A pre-release sorts before its release: 2.0.1-rc.1 is less than 2.0.1. For build identifiers
  // it is the other way round, so 2.0.1 is less than 2.0.1+5.
  if (a.preRelease.empty() != b.preRelease.empty()) return a.preRelease.empty() ? 1 : -1;
  if (const int c = compareIdentifiers(a.preRelease, b.preRelease); c != 0) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compareIdentifiers(a.build, b.build);
}

bool hasPreRelease(const std::optional<SemanticVersion>& version) {
  return version.has_value() && !version->preRelease.empty();
}

}  // namespace

OtaVersion OtaVersion::parse(const QString& text) {
  OtaVersion version;
  if (isFourPartForm(text)) {
    const QStringList fields = text.split(QLatin1Char('.'));
    for (int i = 0; i < 4; ++i) {
      version.parts_[i] = platform::parseInt(fields[i]);
      // Text in the four-part form is never retried as a semantic version, so "2.0.1.70000" fails
      // with this message.
      if (version.parts_[i] > 65535) {
        throw platform::FormatException(QStringLiteral("OTA version component exceeds 65535: ") + text);
      }
    }
    return version;
  }
  auto semantic = readSemantic(text);
  if (!semantic) {
    throw platform::FormatException(QStringLiteral("Could not parse \"") + text + QStringLiteral("\"."));
  }
  version.parts_ = {semantic->major, semantic->minor, semantic->patch, 0};
  version.semantic_ = std::move(semantic);
  return version;
}

int OtaVersion::compareTo(const OtaVersion& other) const {
  for (int i = 0; i < 4; ++i) {
    if (parts_[i] != other.parts_[i]) return parts_[i] < other.parts_[i] ? -1 : 1;
  }
  if (semantic_ && other.semantic_) return compareSemantic(*semantic_, *other.semantic_);
  // Here at most one side was read in the semantic form. Its pre-release puts it below the plain
  // numbers: 2.0.1-rc.1 sorts before 2.0.1.0.
  if (hasPreRelease(semantic_)) return -1;
  if (hasPreRelease(other.semantic_)) return 1;
  return 0;
}

QString OtaVersion::platformVersion() const {
  return QString::number(parts_[0]) + QLatin1Char('.') + QString::number(parts_[1]) + QLatin1Char('.') +
         QString::number(parts_[2]);
}

}  // namespace core
