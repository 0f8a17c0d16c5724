#pragma once

// Block programs: an ordered list of blocks, each one step the arm performs or that shapes the
// run, and the program file (".arm") that the block programming page saves and opens.
//
// A block's parameters are always in the canonical form of its type: only the keys the type
// defines, in a fixed order, with defaults filled in, lengths in metres and angles in radians.
// Every way to a block (constructor, copyWith, fromJson) normalises them, so no block ever holds
// anything else. Every rejection is one platform::FormatException with a fixed message; a value
// outside its range is refused, never clamped.
//
// The file is one compact JSON object, keys in order "id", "name", "author", "description",
// "blocks", "createdAt", "updatedAt"; a block is {"id", "type", "params"} plus, for moveJoint and
// moveToPose, "units": {"length": "m", "angle": "rad", "time": "s"}. Reading requires units on
// the two motion types and also takes "mm" and "deg". A block of the file must also name its
// target: "jointId" and "position" of a moveJoint (unless "allJoints" names joints), all seven
// numbers of a moveToPose, "position" of a gripper; a defaulted target is never read from a file.

#include "platform/text/json.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace core {

// Index order is the executor's dispatch order; the name is the wire form.
enum class BlockType {
  moveJoint = 0,
  moveToPose = 1,
  gripper = 2,
  wait = 3,
  zeroGravity = 4,
  backToZero = 5,
  backToInitial = 6,
  setSpeed = 7,
  playTrajectory = 8,
};

inline constexpr int kBlockTypeCount = 9;

QString name(BlockType type);
// The type whose name is exactly `text`, or none.
std::optional<BlockType> blockTypeFromName(const QString& text);

// Limits of the program file.
inline constexpr int kProgramTextMaxLength = 256;          // id, name, author, trajectory name
inline constexpr int kProgramDescriptionMaxLength = 10000;
inline constexpr int kProgramMaxBlocks = 10000;

class Block {
 public:
  // Normalises `params` (FormatException on a value the type does not take).
  Block(QString id, BlockType type, const platform::ordered_json& params = platform::ordered_json::object());

  const QString& id() const { return id_; }
  BlockType type() const { return type_; }
  // The canonical parameters (an object).
  const platform::ordered_json& params() const { return *params_; }

  // The same id and type with `params` normalised again.
  Block copyWith(const platform::ordered_json& params) const;
  // The defaults of a type, in canonical order ({} for the three types without parameters).
  static platform::ordered_json getDefaultParams(BlockType type);

  // {"id", "type", "params"} and, for moveJoint and moveToPose, the constant "units".
  platform::ordered_json toJson() const;
  // A block object of the file: id, type, params brought into metres and radians, the target's
  // members present ("积木块 <id> 缺少或非法字段: <key>"), normalised.
  static Block fromJson(const platform::ordered_json& map);

  bool operator==(const Block& other) const;

 private:
  QString id_;
  BlockType type_;
  // Shared by the copies of a block: a program's block list is copied whole at every edit, and
  // a copy of a block then costs no copy of its parameters.
  std::shared_ptr<const platform::ordered_json> params_;
};

// A date-time of a program: microseconds since the epoch, and whether it was read with a zone
// (then written in UTC with "Z") or is a local time (written without a zone).
struct ProgramTime {
  std::int64_t epochMicros = 0;
  bool utc = false;

  // The current local time (the injectable clock's wall time).
  static ProgramTime now();
  // "2025-03-01T14:05:09.123" with microseconds when not zero; "Z" for a UTC time.
  QString toIsoText() const;
  bool operator==(const ProgramTime&) const = default;
};

class Program {
 public:
  Program(QString id, QString name, QString author, std::optional<QString> description = std::nullopt,
          std::vector<Block> blocks = {}, std::optional<ProgramTime> createdAt = std::nullopt,
          std::optional<ProgramTime> updatedAt = std::nullopt);

  const QString& id() const { return id_; }
  const QString& name() const { return name_; }
  const QString& author() const { return author_; }
  const std::optional<QString>& description() const { return description_; }
  const std::vector<Block>& blocks() const { return blocks_; }
  const ProgramTime& createdAt() const { return createdAt_; }
  const ProgramTime& updatedAt() const { return updatedAt_; }

  struct Changes {
    std::optional<QString> name{};
    std::optional<QString> author{};
    std::optional<QString> description{};
    std::optional<std::vector<Block>> blocks{};
    bool clearDescription = false;
  };
  // Given values replace the current ones; id and createdAt stay; updatedAt becomes now.
  Program copyWith(const Changes& changes) const;
  // The same, taking the given block list over instead of copying it.
  Program copyWith(Changes&& changes) const;
  // The same program with the block at `index` replaced (it must exist); updatedAt becomes now.
  // Takes this program's block list over: an edit of one block copies no list.
  Program withBlockReplaced(std::size_t index, const Block& block) &&;

  platform::ordered_json toJson() const;
  // Checks in the file's order; the first failure ends the read.
  static Program fromJson(const platform::ordered_json& map);
  // Compact JSON, characters outside ASCII written as they are.
  QString serialize() const;
  std::string serializeUtf8() const;
  // Decodes (the decoder's own FormatException for text that is not JSON, "程序文件顶层格式错误"
  // for any top level but an object), then fromJson.
  static Program deserialize(const QString& text);
  static Program deserialize(std::string_view utf8);

  bool operator==(const Program& other) const;

 private:
  QString id_;
  QString name_;
  QString author_;
  std::optional<QString> description_;
  std::vector<Block> blocks_;
  ProgramTime createdAt_;
  ProgramTime updatedAt_;
};

// Shared checks of the reader, exposed for the tests and the executor's messages.
QString _requiredBoundedString(const platform::ordered_json* value, const QString& label);
std::optional<ProgramTime> _parseOptionalDateTime(const platform::ordered_json* value, const QString& key);
platform::ordered_json _importMotionParams(BlockType type, const platform::ordered_json& params,
                                           const platform::ordered_json* units);
platform::ordered_json _normalizeBlockParams(BlockType type, const platform::ordered_json& params);
// A finite JSON number as a real, else "<label>必须是有限数值".
double _finiteNumber(const platform::ordered_json& value, const QString& label);
// A joint number 1..6 from an integer, a whole real or a decimal text, else "关节编号无效: <value>".
int _jointId(const platform::ordered_json& value);
// A finite number within the joint's range in radians, else "<label>超出 J<n> 的 <min> rad 到 <max> rad 范围".
double _jointRadians(const platform::ordered_json& value, int joint, const QString& label);

}  // namespace core
