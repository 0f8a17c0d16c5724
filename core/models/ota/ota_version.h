#pragma once

// Versions of controller firmware, desktop releases and workstation plugins. Two forms are read:
// four dot-separated numbers ("2.0.1.7", each 0..65535, no leading zeros) and, failing that, a
// semantic version ("2.0.1-rc.1+build.5"), whose fourth part is 0. The order compares the four
// parts; between semantic versions with equal parts the pre-release and then the build
// identifiers decide (build identifiers count here, unlike in Semantic Versioning).

#include <QString>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

namespace core {

// One pre-release or build identifier: numeric when it is all digits (compared by value, of
// any length), else text (compared by code units).
struct SemanticIdentifier {
  QString text;
  bool numeric = false;

  bool operator==(const SemanticIdentifier&) const = default;
};

struct SemanticVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
  std::vector<SemanticIdentifier> preRelease;
  std::vector<SemanticIdentifier> build;
  QString text;  // as it was read

  bool operator==(const SemanticVersion&) const = default;
};

class OtaVersion {
 public:
  // Reads `text` as it is (not trimmed). Format errors: "Invalid radix-10 number" (a four-part
  // number beyond 64 bits), "OTA version component exceeds 65535: " + text, "Could not parse
  // \"" + text + "\".".
  static OtaVersion parse(const QString& text);

  // Negative, zero or positive as this version sorts before, with or after `other`.
  int compareTo(const OtaVersion& other) const;

  const std::array<std::int64_t, 4>& parts() const { return parts_; }
  // Present when the text was read in the semantic form.
  const std::optional<SemanticVersion>& semanticVersion() const { return semantic_; }
  // The first three parts joined by "." ("2.1.0" for 2.1.0.7).
  QString platformVersion() const;

  friend bool operator==(const OtaVersion& a, const OtaVersion& b) { return a.compareTo(b) == 0; }
  friend std::weak_ordering operator<=>(const OtaVersion& a, const OtaVersion& b) {
    return a.compareTo(b) <=> 0;
  }

 private:
  std::array<std::int64_t, 4> parts_{};
  std::optional<SemanticVersion> semantic_;
};

}  // namespace core
