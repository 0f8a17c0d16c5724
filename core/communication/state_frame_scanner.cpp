#include "core/communication/state_frame_scanner.h"

#include "platform/text/json_decode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string_view>
#include <vector>

namespace core::detail {
namespace {

class Scanner {
 public:
  Scanner(const char* begin, const char* end) : p_(begin), end_(end) {}

  OuterScan scanObject(OuterFrameFields& fields) {
    if (!scanTopObject(fields)) return unsupported_ ? OuterScan::unsupported : OuterScan::notAnObject;
    return OuterScan::object;
  }

 private:
  void skipWhitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool at(char c) const { return p_ < end_ && *p_ == c; }

  // A string at '"'; decoded into `out` when given.
  bool scanString(std::string* out) {
    ++p_;
    const char* run = p_;
    bool reserved = false;
    while (true) {
      while (p_ < end_) {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (p_ >= end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (out != nullptr) out->append(run, static_cast<std::size_t>(p_ - run));
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) return giveUp();
      if (p_ + 1 >= end_) return false;
      if (out != nullptr && !reserved) {
        // An escaped text (a frame inside the wrapper): room for the rest at once, not growth
        // run by run.
        reserved = true;
        out->reserve(out->size() + static_cast<std::size_t>(end_ - p_));
      }
      char decoded = 0;
      switch (p_[1]) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': return giveUp();
        default: return false;
      }
      if (out != nullptr) out->push_back(decoded);
      p_ += 2;
      run = p_;
    }
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > start;
  }

  bool scanNumber(OuterFrameField* out) {
    const char* start = p_;
    if (at('-')) ++p_;
    if (at('0')) {
      ++p_;
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return false;
    }
    bool integer = true;
    if (at('.')) {
      ++p_;
      integer = false;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++p_;
      integer = false;
      if (at('+') || at('-')) ++p_;
      if (!digits()) return false;
    }
    qint64 value = 0;
    const bool fits = integer && std::from_chars(start, p_, value).ec == std::errc();
    if (!fits && !withinDouble(start, p_)) return false;
    if (out == nullptr) return true;
    if (!integer) {
      out->kind = OuterFrameField::Kind::other;
      return true;
    }
    if (!fits) return giveUp();
    out->kind = OuterFrameField::Kind::integer;
    out->integer = value;
    return true;
  }

  // Whether a number that is no 64-bit integer stays within a double, as the decoder requires
  // (an unsigned or longer integer is read as a double; "1e999" is refused, "1e-999" is zero).
  static bool withinDouble(const char* begin, const char* end) {
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);  // JSON's decimal point
    const std::string text(begin, end);
    return std::isfinite(strtod_l(text.c_str(), nullptr, cLocale));
  }

  bool scanLiteral() {
    for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
      if (static_cast<std::size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0) {
        p_ += word.size();
        return true;
      }
    }
    return false;
  }

  // A string, number or literal.
  bool scanScalar(OuterFrameField* out) {
    if (p_ >= end_) return false;
    const char c = *p_;
    if (c == '"') {
      if (out == nullptr) return scanString(nullptr);
      out->kind = OuterFrameField::Kind::string;
      out->text.clear();
      return scanString(&out->text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return scanNumber(out);
    if (out != nullptr) out->kind = OuterFrameField::Kind::other;
    return scanLiteral();
  }

  static char closer(char open) { return open == '{' ? '}' : ']'; }

  // A whole array or object at '[' or '{', validated without recursion. Nesting deeper than the
  // decoder allows makes the frame invalid, as it does for the decoder.
  bool skipContainer() {
    std::vector<char> stack;
    // The outer object is level 1.
    const auto mayOpen = [&stack] { return static_cast<int>(stack.size()) + 2 <= platform::kJsonMaxDepth; };
    if (!mayOpen()) return false;
    stack.push_back(*p_);
    ++p_;
    enum class Next { firstOrClose, element, afterElement } next = Next::firstOrClose;
    while (true) {
      skipWhitespace();
      if (p_ >= end_) return false;
      if (next == Next::afterElement) {
        if (*p_ == ',') {
          ++p_;
          next = Next::element;
          continue;
        }
        if (*p_ != closer(stack.back())) return false;
        ++p_;
        stack.pop_back();
        if (stack.empty()) return true;
        continue;
      }
      if (next == Next::firstOrClose && *p_ == closer(stack.back())) {
        ++p_;
        stack.pop_back();
        if (stack.empty()) return true;
        next = Next::afterElement;
        continue;
      }
      if (stack.back() == '{') {
        if (*p_ != '"' || !scanString(nullptr)) return false;
        skipWhitespace();
        if (!at(':')) return false;
        ++p_;
        skipWhitespace();
        if (p_ >= end_) return false;
      }
      if (*p_ == '{' || *p_ == '[') {
        if (!mayOpen()) return false;
        stack.push_back(*p_);
        ++p_;
        next = Next::firstOrClose;
        continue;
      }
      if (!scanScalar(nullptr)) return false;
      next = Next::afterElement;
    }
  }

  bool scanValue(OuterFrameField* out) {
    if (p_ >= end_) return false;
    if (*p_ == '{' || *p_ == '[') {
      if (out != nullptr) out->kind = OuterFrameField::Kind::other;
      return skipContainer();
    }
    return scanScalar(out);
  }

  static OuterFrameField* fieldFor(const std::string& key, OuterFrameFields& fields) {
    if (key == "type") return &fields.type;
    if (key == "frame") return &fields.frame;
    if (key == "timestamp") return &fields.timestamp;
    if (key == "bridge_connection_id") return &fields.bridgeConnectionId;
    if (key == "bridge_session_id") return &fields.bridgeSessionId;
    return nullptr;
  }

  bool scanTopObject(OuterFrameFields& fields) {
    skipWhitespace();
    if (!at('{')) return false;
    ++p_;
    skipWhitespace();
    if (at('}')) {
      ++p_;
    } else {
      std::string key;
      while (true) {
        skipWhitespace();
        if (!at('"')) return false;
        key.clear();
        if (!scanString(&key)) return false;
        skipWhitespace();
        if (!at(':')) return false;
        ++p_;
        skipWhitespace();
        if (!scanValue(fieldFor(key, fields))) return false;
        skipWhitespace();
        if (at(',')) {
          ++p_;
          continue;
        }
        if (!at('}')) return false;
        ++p_;
        break;
      }
    }
    skipWhitespace();
    return p_ == end_;
  }

  bool giveUp() {
    unsupported_ = true;
    return false;
  }

  const char* p_;
  const char* end_;
  bool unsupported_ = false;
};

}  // namespace

OuterScan scanOuterFrame(const char* begin, const char* end, OuterFrameFields& fields) {
  return Scanner(begin, end).scanObject(fields);
}

}  // namespace core::detail
