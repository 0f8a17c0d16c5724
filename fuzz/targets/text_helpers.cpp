// The shared text helpers every reader uses: the JSON decoder and the text form of values,
// number and time parsers, strict UTF-8 and UTF-16 cuts. What they read and write back must
// read the same.

#include "core/communication/robot_frames.h"
#include "fuzz/fuzz_target.h"
#include "platform/text/iso_time.h"
#include "platform/text/json.h"
#include "platform/text/json_decode.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"
#include "platform/text/utf.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>

#include <cmath>
#include <cstring>

PALOMET_FUZZ_TARGET(text_helpers) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const std::string_view view(bytes.constData(), size);
  const QString text = QString::fromUtf8(bytes);

  if (const auto value = platform::tryDecodeJson(view)) {
    FUZZ_CHECK(platform::jsonEquals(*value, *value));
    const std::string dumped = value->dump();
    const auto again = platform::tryDecodeJson(dumped);
    FUZZ_CHECK(again.has_value() && *again == *value);
    (void)platform::textForm(*value);
  }

  // Runs only for well-formed UTF-8; QString::fromUtf8 replaces bad bytes, so text could not
  // promise the same bytes back. The length is checked in bytes, not UTF-16 units.
  if (const std::optional<QString> strict = platform::decodeUtf8Strict(bytes)) {
    FUZZ_CHECK(strict->toUtf8() == bytes);
    FUZZ_CHECK(core::utf8Length(*strict) == static_cast<qint64>(size));
  }

  // Compares instants, not spellings, since the written form need not match the input text.
  if (const std::optional<std::int64_t> micros = platform::parseIsoMicros(text)) {
    const std::optional<std::int64_t> again = platform::parseIsoMicros(platform::isoUtcMicros(*micros));
    FUZZ_CHECK(again == micros);
    (void)platform::isoUtc(*micros);
  }

  // Infinities and NaN are left out, NaN because it never equals itself. size % 21 asks toFixed
  // for 0 to 20 digits.
  if (const std::optional<double> number = platform::tryParseDouble(text); number && std::isfinite(*number)) {
    FUZZ_CHECK(platform::tryParseDouble(QString::fromStdString(platform::doubleText(*number))) == number);
    (void)platform::toFixed(*number, static_cast<int>(size % 21));
  }
  if (const std::optional<std::int64_t> integer = platform::tryParseInt(text)) {
    FUZZ_CHECK(platform::tryParseInt(QString::number(*integer)) == integer);
  }
  // Takes a raw bit pattern from the first bytes, by memcpy because data may be unaligned.
  // doubleText also gets NaN and infinities; only the round trip needs a finite value.
  if (size >= sizeof(double)) {
    double raw = 0;
    std::memcpy(&raw, data, sizeof raw);
    const std::string shortest = platform::doubleText(raw);
    if (std::isfinite(raw)) FUZZ_CHECK(platform::tryParseDouble(QString::fromStdString(shortest)) == raw);
    (void)platform::toFixed(raw, static_cast<int>(data[size - 1] % 21));
  }

  // An odd last byte is dropped: 5 bytes give 2 units.
  const QString units(reinterpret_cast<const QChar*>(bytes.constData()), bytes.size() / 2);
  for (const qsizetype limit : {qsizetype(-1), qsizetype(0), qsizetype(1), units.size() / 2, units.size()}) {
    const QString cut = platform::cutUtf16(units, limit);
    // A limit of -1 counts as 0, so the cut must then be empty.
    FUZZ_CHECK(cut.size() <= std::max<qsizetype>(limit, 0));
    FUZZ_CHECK(units.startsWith(cut));
    // A cut must not split a surrogate pair: D83D DE00 cut to 1 unit may not end in D83D. A high
    // surrogate with no low one after it in the input may stay.
    if (!cut.isEmpty() && cut.back().isHighSurrogate() && cut.size() < units.size()) {
      FUZZ_CHECK(!units.at(cut.size()).isLowSurrogate());
    }
  }
  (void)core::utf8Length(units);
  return 0;
}
