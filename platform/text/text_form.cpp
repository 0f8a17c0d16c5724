/*
 * Builds text for doubles, JSON values and exceptions. A double is printed in scientific form
 * first, then its digits and exponent are laid out again by hand. A JSON value goes through
 * textForm, which walks lists and maps and leaves everything else to scalarText; that in turn uses
 * the plain overloads, so a number inside a list reads the same as one on its own.
 */
#include "platform/text/text_form.h"

#include "platform/text/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace platform {

std::string doubleText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // -0.0 compares equal to 0, so the sign has to come from signbit.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits and decimal exponent, laid out the way the ECMAScript
  // number-to-text rule does (fixed between 1e-7 and 1e21, exponent form outside).
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double:
  // 1234.5 becomes "1.2345e+03". The longest result is 24 characters (sign, 17 digits, point,
  // "e-308"), so the buffer cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const std::size_t ePos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < ePos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int exponent = std::atoi(sci.c_str() + ePos + 1);
  const int k = static_cast<int>(digits.size());
  // For 1234.5 the digits are "12345" and the exponent is 3, so k = 5 and n = 4: the point goes
  // after the fourth digit.
  const int n = exponent + 1;  // position of the decimal point relative to the digits

  // Whole values: 1500 has digits "15" and n = 4, so two zeros are added, giving "1500.0".
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.00125 has digits "125" and n = -2, giving "0." + "00" + "125". The smallest n here is -5
    // (0.000001); 1e-7 has n = -6 and takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // The exponent is written anew from the integer because to_chars pads it to two digits:
    // "1.5e-07" comes out as "1.5e-7".
    const int e = n - 1;
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += e < 0 ? '-' : '+';
    out += std::to_string(std::abs(e));
  }
  return out;
}

namespace {

QString scalarText(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::null: return QStringLiteral("null");
    case ordered_json::value_t::boolean: return textForm(value.get<bool>());
    case ordered_json::value_t::number_integer: return QString::number(value.get<std::int64_t>());
    // Read as unsigned, so that values above the signed 64-bit maximum do not turn negative.
    case ordered_json::value_t::number_unsigned: return QString::number(value.get<std::uint64_t>());
    case ordered_json::value_t::number_float: return textForm(value.get<double>());
    case ordered_json::value_t::string: return fromJsonString(value);
    case ordered_json::value_t::binary: return QStringLiteral("[binary]");
    default: return QStringLiteral("null");
  }
}

}  // namespace

QString textForm(const ordered_json& value) {
  if (!value.is_structured()) return scalarText(value);
  // Lists and maps are walked with a stack of their own rather than by recursion, so that no
  // nesting depth can exhaust the call stack.
  struct Level {
    // Points into the caller's value, which must stay unchanged during the walk.
    const ordered_json* node;
    std::size_t next;
  };
  std::vector<Level> stack;
  QString out;
  const auto open = [&](const ordered_json& node) {
    out += node.is_array() ? QLatin1Char('[') : QLatin1Char('{');
    stack.push_back(Level{&node, 0});
  };
  open(value);
  while (!stack.empty()) {
    // This refers to the JSON value, not to the stack entry, so it stays valid when open() makes
    // the vector reallocate.
    const ordered_json& node = *stack.back().node;
    const std::size_t index = stack.back().next;
    // An empty list or map gets here on its first visit and gives "[]" or "{}".
    if (index == node.size()) {
      out += node.is_array() ? QLatin1Char(']') : QLatin1Char('}');
      stack.pop_back();
      continue;
    }
    // Advanced before the child is opened, so that the walk resumes at the next sibling once the
    // child's level is popped.
    ++stack.back().next;
    if (index > 0) out += QStringLiteral(", ");
    const ordered_json* child = nullptr;
    if (node.is_array()) {
      child = &node.get_ref<const ordered_json::array_t&>()[index];
    } else {
      // The map's own operator[] looks up by key; its vector base gives access by position, in
      // insertion order.
      const auto& members = static_cast<const ordered_json::object_t::Container&>(node.get_ref<const ordered_json::object_t&>());
      out += fromUtf8Text(members[index].first);
      out += QStringLiteral(": ");
      child = &members[index].second;
    }
    if (child->is_structured()) {
      open(*child);
    } else {
      out += scalarText(*child);
    }
  }
  return out;
}

QString textForm(const QString& value) { return value; }
// Without this overload a string literal would convert to bool and print "true".
QString textForm(const char* value) { return value == nullptr ? QStringLiteral("null") : QString::fromUtf8(value); }
QString textForm(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
QString textForm(int value) { return QString::number(value); }
QString textForm(long value) { return QString::number(value); }
QString textForm(long long value) { return QString::number(value); }
QString textForm(unsigned long value) { return QString::number(value); }
QString textForm(unsigned long long value) { return QString::number(value); }
QString textForm(double value) { return QString::fromStdString(doubleText(value)); }

QString errorText(const std::exception& error) {
  QString text = QString::fromUtf8(error.what());
  static const QString prefix = QStringLiteral("Exception: ");
  if (text.startsWith(prefix)) text.remove(0, prefix.size());
  return text;
}

QString errorText(const std::exception_ptr& error) {
  if (!error) return QStringLiteral("null");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorText(e);
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

}  // namespace platform
