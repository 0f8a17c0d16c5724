#pragma once

// UTF-16 cuts, control characters shown as spaces and strict UTF-8 decoding. Lengths "in characters" are QString::size().

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace platform {

// The first `maxUnits` UTF-16 code units of `text`, one fewer when the cut would split a
// surrogate pair. A negative limit gives the empty text.
QString cutUtf16(const QString& text, qsizetype maxUnits);

// `text` with every control character (U+0000..U+001F, U+007F..U+009F: line breaks and tabs
// included) replaced by a space, for outside texts shown in one flow (a font draws the others as
// boxes). Other characters, surrogate pairs included, stay as they are.
QString controlCharactersAsSpaces(const QString& text);

// Decodes UTF-8, rejecting every malformed input (overlong forms, lone continuation bytes,
// encoded surrogates, code points beyond U+10FFFF, truncated sequences). A leading byte order
// mark is kept as U+FEFF.
std::optional<QString> decodeUtf8Strict(QByteArrayView bytes);

}  // namespace platform
