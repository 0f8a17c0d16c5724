#pragma once

// The Windows host's icon: a stylised six-joint arm on a rounded tile, drawn at each size of its
// icon group and packed as a Windows icon file (PNG images, 32 bits a pixel).

#include <QByteArray>
#include <QImage>

#include <array>

namespace tools {

inline constexpr std::array<int, 7> kHostIconSizes{16, 24, 32, 48, 64, 128, 256};

// The icon drawn at `size` × `size` pixels (ARGB, premultiplied).
QImage drawHostIcon(int size);

// The icon file: a directory of every size in kHostIconSizes, each image PNG-encoded.
QByteArray hostIconFile();

}  // namespace tools
