/*
 * Draws bytes from the kernel through one replaceable process-wide pointer, which randomHex
 * follows at each call, so an override in force also decides its digits.
 */
#include "platform/system/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

RandomSource::~RandomSource() = default;

void SystemRandomSource::fill(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for, so each pass requests only the rest; an
  // empty span makes no call.
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("secure random source failed: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
}

namespace {
// Returns the pointer itself by reference, so assigning to the result switches the source.
RandomSource*& currentSource() {
  static SystemRandomSource system;
  static RandomSource* current = &system;
  return current;
}
}  // namespace

RandomSource& secureRandom() { return *currentSource(); }

ScopedRandomOverride::ScopedRandomOverride(RandomSource& source) : previous_(currentSource()) {
  currentSource() = &source;
}

// Nested overrides must end in reverse order, since each puts back the pointer it saved.
ScopedRandomOverride::~ScopedRandomOverride() { currentSource() = previous_; }

QString randomHex(int byteCount) {
  if (byteCount <= 0) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(byteCount));
  secureRandom().fill(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  // Can start uninitialized because the loop writes two characters a byte, high half first: 0x3a
  // picks digits 3 and 10, giving "3a".
  QString text(byteCount * 2, Qt::Uninitialized);
  QChar* out = text.data();
  for (std::uint8_t byte : bytes) {
    *out++ = QLatin1Char(kDigits[byte >> 4]);
    *out++ = QLatin1Char(kDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace platform
