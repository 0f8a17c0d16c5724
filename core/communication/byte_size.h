#pragma once

#include <QString>

#include <cstdint>

namespace core {

// Human-readable size with 1024-based units "B", "KB", "MB", "GB", "TB": the whole number of
// bytes below 1024, else one decimal from 10 on and two below; "未知" for a negative size.
QString formatByteSize(std::int64_t bytes);

}  // namespace core
