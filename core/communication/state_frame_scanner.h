#pragma once

// A validating single-pass scanner for the outer object of an incoming frame. It checks that
// the bytes are one JSON object (and nothing else) and keeps only the few top-level members the
// state mapping reads, without building a document: the wrapper's "frame" text is most of a
// state frame, and decoding it as a document only to copy it out costs as much as decoding the
// state itself.

#include <QtGlobal>

#include <string>

namespace core::detail {

struct OuterFrameField {
  enum class Kind { absent, string, integer, other };
  Kind kind = Kind::absent;
  std::string text;     // the decoded text of a string value
  qint64 integer = 0;   // the value of an integer
};

struct OuterFrameFields {
  OuterFrameField type;
  OuterFrameField frame;
  OuterFrameField timestamp;
  OuterFrameField bridgeConnectionId;
  OuterFrameField bridgeSessionId;
};

enum class OuterScan {
  object,       // one valid JSON object; the fields hold its members (the last of duplicates)
  notAnObject,  // not valid JSON, or JSON but not an object
  unsupported,  // valid or not, something the scanner leaves to the full decoder (\u escapes,
                // bytes outside ASCII, integers beyond 64 bits)
};

OuterScan scanOuterFrame(const char* begin, const char* end, OuterFrameFields& fields);

}  // namespace core::detail
