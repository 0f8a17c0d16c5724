#pragma once

// Texts in test messages as text: GoogleTest would print a QString as its raw bytes.

#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
