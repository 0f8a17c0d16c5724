/*
 * Holds block programs in memory and moves them to and from JSON. Reading runs from `deserialize`
 * through `Program::fromJson` to `Block::fromJson`, which converts the declared units to metres
 * and radians before the Block constructor checks and normalises the parameters. That order
 * matters because the limits are tested in radians. Normalised parameters sit behind a shared
 * pointer to const, so copies of a block share them, and a change makes a new Block that is
 * checked again. `toJson` and `serializeUtf8` describe the same document in two ways and have to
 * be changed together.
 */
#include "core/models/block_program.h"

#include "core/models/block_pose_command.h"
#include "core/trajectory/joint_limits.h"
#include "platform/async/clock.h"
#include "platform/text/iso_time.h"
#include "platform/text/json_decode.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <array>
#include <cmath>
#include <set>

namespace core {

using platform::FormatException;
using platform::ordered_json;

namespace {

// Order follows the numbers of BlockType: `name` and `serializeUtf8` index this table with the
// enum value, and `blockTypeFromName` casts the index back. Saved programs contain these texts, so
// changing one makes programs saved with it unreadable. They must stay plain ASCII without quotes
// or backslashes, because `serializeUtf8` writes them unescaped.
constexpr std::array<const char*, kBlockTypeCount> kBlockTypeNames = {
    "moveJoint", "moveToPose", "gripper", "wait", "zeroGravity", "backToZero", "backToInitial", "setSpeed",
    "playTrajectory"};

const char* const kUnitsMessage = "运动积木缺少明确单位；请声明长度 m/mm、角度 rad/deg、时间 s 后导入";
constexpr int kTrajectoryIndexMax = 1000000;

// The value under `key`, or nullptr when the key is missing or holds null.
const ordered_json* presentValue(const ordered_json& object, std::string_view key) {
  const ordered_json* value = platform::findKey(object, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

bool isFiniteJsonNumber(const ordered_json& value) {
  return value.is_number() && std::isfinite(value.get<double>());
}

// Decides both which blocks are written with "units" and which must declare them when read.
// Keeping one test for both sides lets a saved program load again.
bool isMotionType(BlockType type) { return type == BlockType::moveJoint || type == BlockType::moveToPose; }

// The units in which parameters are kept in memory. `serializeUtf8` holds the same object as
// literal text.
ordered_json unitsJson() {
  return ordered_json{{"length", "m"}, {"angle", "rad"}, {"time", "s"}};
}

bool textIn(const ordered_json* value, std::initializer_list<const char*> accepted) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  for (const char* option : accepted) {
    if (text == option) return true;
  }
  return false;
}

// Builds a fresh object, so keys it doesn't know are dropped. The single "jointId" and "position"
// are filled in and checked even when "allJoints" is given.
ordered_json normalizeMoveJoint(const ordered_json& params) {
  const ordered_json* joint = presentValue(params, "jointId");
  const int jointId = joint == nullptr ? 1 : _jointId(*joint);
  const ordered_json* position = presentValue(params, "position");
  const double radians = _jointRadians(position == nullptr ? ordered_json(0.0) : *position, jointId,
                                       QStringLiteral("关节目标"));
  ordered_json out = ordered_json::object();
  out["jointId"] = jointId;
  out["position"] = radians;
  if (const ordered_json* all = presentValue(params, "allJoints")) {
    if (!all->is_object() || all->empty()) throw FormatException("联动关节目标格式错误");
    // There can't be more distinct joints than rows in the limit table, so a larger map is refused
    // before its entries are looked at.
    if (all->size() > kJointLimitsDeg.size()) throw FormatException("联动关节目标数量超过安全上限");
    ordered_json targets = ordered_json::object();
    std::set<int> seen;
    for (const auto& [key, value] : all->items()) {
      const int n = _jointId(ordered_json(key));
      // Duplicates are found by parsed number and not by key text. Two keys that read as the same
      // joint are refused; otherwise the later target would silently replace the earlier one.
      if (!seen.insert(n).second) throw FormatException(QStringLiteral("联动关节目标重复: J%1").arg(n));
      // The key is written again from the number, so the stored map has one spelling per joint
      // whatever the input used.
      targets[std::to_string(n)] = _jointRadians(value, n, QStringLiteral("J%1 目标").arg(n));
    }
    out["allJoints"] = std::move(targets);
  }
  return out;
}

ordered_json normalizeMoveToPose(const ordered_json& params) {
  BlockPoseCommand::fromDocumentParams(params);  // the check; the numbers are kept as given
  ordered_json out = ordered_json::object();
  out["x"] = BlockPoseCommand::_finiteNumber(params, "x", 0.0);
  out["y"] = BlockPoseCommand::_finiteNumber(params, "y", 0.0);
  out["z"] = BlockPoseCommand::_finiteNumber(params, "z", 0.2);
  out["qw"] = BlockPoseCommand::_finiteNumber(params, "qw", 1.0);
  out["qx"] = BlockPoseCommand::_finiteNumber(params, "qx", 0.0);
  out["qy"] = BlockPoseCommand::_finiteNumber(params, "qy", 0.0);
  out["qz"] = BlockPoseCommand::_finiteNumber(params, "qz", 0.0);
  const ordered_json* mode = presentValue(params, "planMode");
  // Stores the mode explicitly, so a block that left it out is saved with "joint".
  out["planMode"] = name(mode == nullptr ? BlockPosePlanMode::joint : BlockPoseCommand::_parsePlanMode(*mode))
                        .toStdString();
  return out;
}

double boundedNumber(const ordered_json& params, const char* key, double fallback, const QString& label,
                     double minimum, double maximum, const char* rangeMessage) {
  const ordered_json* value = presentValue(params, key);
  const double number = value == nullptr ? fallback : _finiteNumber(*value, label);
  // Both bounds are allowed values. `_finiteNumber` has already refused NaN, which would slip
  // through these two comparisons.
  if (number < minimum || number > maximum) throw FormatException(rangeMessage);
  return number;
}

ordered_json normalizePlayTrajectory(const ordered_json& params) {
  std::int64_t index = -1;
  if (const ordered_json* value = presentValue(params, "trajectoryIndex")) {
    // Unsigned values need their own branch ahead of the signed one, because the library's
    // `is_number_integer` is true for them as well. Read as signed, 18446744073709551615 would
    // wrap to -1 and pass as a valid index.
    if (value->is_number_unsigned()) {
      const auto unsignedIndex = value->get<std::uint64_t>();
      if (unsignedIndex > static_cast<std::uint64_t>(kTrajectoryIndexMax)) throw FormatException("轨迹索引超出允许范围");
      index = static_cast<std::int64_t>(unsignedIndex);
    } else if (value->is_number_integer()) {
      index = value->get<std::int64_t>();
    } else if (value->is_number_float() && std::isfinite(value->get<double>()) &&
               value->get<double>() == std::round(value->get<double>())) {
      const double whole = value->get<double>();
      // The range is tested on the double, before the cast, since converting a double that doesn't
      // fit the integer type is undefined.
      if (whole < -1 || whole > kTrajectoryIndexMax) throw FormatException("轨迹索引超出允许范围");
      index = static_cast<std::int64_t>(whole);
    } else {
      throw FormatException("轨迹索引格式错误");
    }
    if (index < -1 || index > kTrajectoryIndexMax) throw FormatException("轨迹索引超出允许范围");
  }
  QString trajectoryName;
  if (const ordered_json* value = presentValue(params, "trajectoryName")) {
    if (!value->is_string()) throw FormatException("轨迹名称格式错误或过长");
    trajectoryName = platform::fromJsonString(*value);
    // Counts UTF-16 units, as QString sizes do, and not bytes of the file. The name is neither
    // trimmed nor required to be non-empty.
    if (trajectoryName.size() > kProgramTextMaxLength) throw FormatException("轨迹名称格式错误或过长");
  }
  ordered_json out = ordered_json::object();
  out["trajectoryName"] = trajectoryName.toStdString();
  out["trajectoryIndex"] = index;
  return out;
}

// The joint limits in radians as shortest round-trip text.
QString radiansText(double degrees) { return platform::textForm(degrees * kDegToRad); }

}  // namespace

// The index isn't range-checked: `type` must be a real member.
QString name(BlockType type) { return QString::fromLatin1(kBlockTypeNames[static_cast<std::size_t>(type)]); }

// Compares exactly, case included. Unknown text gives an empty result and `Block::fromJson` turns
// that into an error.
std::optional<BlockType> blockTypeFromName(const QString& text) {
  for (int i = 0; i < kBlockTypeCount; ++i) {
    if (text == QLatin1String(kBlockTypeNames[static_cast<std::size_t>(i)])) return static_cast<BlockType>(i);
  }
  return std::nullopt;
}

// ---- Shared checks -----------------------------------------------------------------------------

double _finiteNumber(const ordered_json& value, const QString& label) {
  if (!isFiniteJsonNumber(value)) throw FormatException(label + QStringLiteral("必须是有限数值"));
  return value.get<double>();
}

// Accepts a joint number as integer, whole float or text, so 2, 2.0 and "2" all give joint 2. The
// text form is needed because the keys of "allJoints" are strings. Whatever can't be read leaves
// `id` empty and meets the same error as a number out of range.
int _jointId(const ordered_json& value) {
  std::optional<std::int64_t> id;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // Compared while still unsigned, so a huge value can't wrap into the valid range.
    if (number <= kJointLimitsDeg.size()) id = static_cast<std::int64_t>(number);
  } else if (value.is_number_integer()) {
    id = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    // The bound of 1e9 keeps the cast below defined; the real range check follows after all the
    // branches.
    if (std::isfinite(number) && number == std::round(number) && std::abs(number) <= 1e9) {
      id = static_cast<std::int64_t>(number);
    }
  } else if (value.is_string()) {
    id = platform::tryParseInt(platform::fromJsonString(value));
  }
  if (!id || *id < 1 || *id > static_cast<std::int64_t>(kJointLimitsDeg.size())) {
    throw FormatException(QStringLiteral("关节编号无效: ") + platform::textForm(value));
  }
  return static_cast<int>(*id);
}

// `joint` counts from 1 while the limit table counts from 0. It must already have passed
// `_jointId`, since the table is indexed without a check when the message is built.
double _jointRadians(const ordered_json& value, int joint, const QString& label) {
  const double radians = _finiteNumber(value, label);
  if (!withinJointLimit(joint - 1, radians)) {
    const JointLimitDeg& limit = kJointLimitsDeg[static_cast<std::size_t>(joint - 1)];
    // The limits are held in degrees and converted for the message, so that it shows them in the
    // same unit as the refused value.
    throw FormatException(QStringLiteral("%1超出 J%2 的 %3 rad 到 %4 rad 范围")
                              .arg(label)
                              .arg(joint)
                              .arg(radiansText(limit.min), radiansText(limit.max)));
  }
  return radians;
}

QString _requiredBoundedString(const ordered_json* value, const QString& label) {
  if (value == nullptr || !value->is_string()) throw FormatException(label + QStringLiteral(" 缺失或格式错误"));
  // Trimmed before the length test, so surrounding blanks don't count towards the limit. The
  // trimmed text is what the program keeps.
  const QString text = platform::fromJsonString(*value).trimmed();
  if (text.isEmpty()) throw FormatException(label + QStringLiteral(" 缺失或格式错误"));
  if (text.size() > kProgramTextMaxLength) throw FormatException(label + QStringLiteral(" 过长"));
  return text;
}

std::optional<ProgramTime> _parseOptionalDateTime(const ordered_json* value, const QString& key) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) {
    if (const auto parsed = platform::parseIsoTime(platform::fromJsonString(*value))) {
      // Whether the text carried a zone is kept beside the instant, and `toIsoText` uses it to
      // choose between the UTC and the local form when saving.
      return ProgramTime{parsed->epochMicros, parsed->hasZone};
    }
  }
  throw FormatException(QStringLiteral("程序 %1 格式错误").arg(key));
}

// Brings a file's values into the units used in memory. Block types other than the two motion
// types pass through untouched and need no units. Works on a copy and checks only that numbers are
// finite; joint limits are tested afterwards by the Block constructor.
ordered_json _importMotionParams(BlockType type, const ordered_json& params, const ordered_json* units) {
  if (!isMotionType(type)) return params;
  // All three units are required whichever the block uses: a moveJoint without "length" is
  // refused. The check also makes the lookups below valid, because reading a missing key of a
  // const JSON object with `[]` is undefined.
  if (units == nullptr || !units->is_object() || !textIn(platform::findKey(*units, "length"), {"m", "mm"}) ||
      !textIn(platform::findKey(*units, "angle"), {"rad", "deg"}) || !textIn(platform::findKey(*units, "time"), {"s"})) {
    throw FormatException(kUnitsMessage);
  }
  ordered_json out = params;
  if (type == BlockType::moveToPose && (*units)["length"] == "mm") {
    for (const char* key : {"x", "y", "z"}) {
      const ordered_json* value = presentValue(out, key);
      // A missing coordinate isn't created here, which lets `requireMotionTargets` still see that
      // it was absent.
      if (value == nullptr) continue;
      // Example: an "x" of 250 in mm becomes 0.25. The quaternion has no unit and stays as it is.
      out[key] = _finiteNumber(*value, QString::fromLatin1(key)) / 1000.0;
    }
  }
  if (type == BlockType::moveJoint && (*units)["angle"] == "deg") {
    if (const ordered_json* value = presentValue(out, "position")) {
      // Example: 90 in degrees becomes about 1.5708. Unconverted, it would be tested against the
      // limits as 90 rad.
      out["position"] = _finiteNumber(*value, QStringLiteral("position")) * kDegToRad;
    }
    // An "allJoints" of another type is left alone for `normalizeMoveJoint` to refuse.
    if (const ordered_json* all = presentValue(out, "allJoints"); all != nullptr && all->is_object()) {
      ordered_json converted = ordered_json::object();
      for (const auto& [key, value] : all->items()) {
        converted[key] = _finiteNumber(value, QStringLiteral("关节目标")) * kDegToRad;
      }
      out["allJoints"] = std::move(converted);
    }
  }
  return out;
}

namespace {

void requireMotionTargets(BlockType type, const ordered_json& params, const QString& blockId) {
  // The members that make a block's target; the defaults of a new block are never read into a
  // file's block in their place.
  static const std::vector<const char*> kJoint{"jointId", "position"};
  // "planMode" isn't listed, so a file may leave it out and get the joint plan.
  static const std::vector<const char*> kPose{"x", "y", "z", "qw", "qx", "qy", "qz"};
  static const std::vector<const char*> kGripper{"position"};
  const std::vector<const char*>* required = nullptr;
  switch (type) {
    case BlockType::moveJoint: {
      // Several joints at once stand for the single joint.
      const ordered_json* all = presentValue(params, "allJoints");
      if (all == nullptr || !all->is_object() || all->empty()) required = &kJoint;
      break;
    }
    case BlockType::moveToPose: required = &kPose; break;
    case BlockType::gripper: required = &kGripper; break;
    default: break;
  }
  // Null means the type has no compulsory members; a wait without "seconds", for instance, falls
  // back to 1.0.
  if (required == nullptr) return;
  for (const char* key : *required) {
    if (presentValue(params, key) == nullptr) {
      throw FormatException(QStringLiteral("积木块 %1 缺少或非法字段: %2").arg(blockId, QLatin1String(key)));
    }
  }
}

}  // namespace

// Gives the parameters in the one form a Block may hold: known keys only, defaults filled in,
// values checked. It expects metres and radians. The switch has no default label, so a compiler
// can warn about a new block type that isn't handled.
ordered_json _normalizeBlockParams(BlockType type, const ordered_json& params) {
  switch (type) {
    case BlockType::moveJoint:
      return normalizeMoveJoint(params);
    case BlockType::moveToPose:
      return normalizeMoveToPose(params);
    case BlockType::gripper:
      return ordered_json{{"position", boundedNumber(params, "position", 0.5, QStringLiteral("夹爪开合比例"), 0.0,
                                                     1.0, "夹爪开合比例必须在 0 到 1 之间")}};
    case BlockType::wait:
      return ordered_json{{"seconds", boundedNumber(params, "seconds", 1.0, QStringLiteral("等待时长"), 0.0, 3600.0,
                                                    "等待时长必须在 0 到 3600 秒之间")}};
    case BlockType::setSpeed: {
      const ordered_json* mode = presentValue(params, "mode");
      if (mode == nullptr) return ordered_json{{"mode", "normal"}};
      if (!textIn(mode, {"safe", "normal", "sport"})) {
        throw FormatException(QStringLiteral("不支持的速度模式: ") + platform::textForm(*mode));
      }
      return ordered_json{{"mode", *mode}};
    }
    case BlockType::playTrajectory:
      return normalizePlayTrajectory(params);
    case BlockType::zeroGravity:
    case BlockType::backToZero:
    case BlockType::backToInitial:
      // These types take no parameters, so anything supplied for them is dropped and an empty
      // object is stored.
      break;
  }
  return ordered_json::object();
}

// ---- Block -------------------------------------------------------------------------------------

Block::Block(QString id, BlockType type, const ordered_json& params)
    : id_(std::move(id)),
      type_(type),
      params_(std::make_shared<const ordered_json>(
          _normalizeBlockParams(type, params.is_object() ? params : ordered_json::object()))) {}

// Replaces the whole parameter map and doesn't merge it with the old one. A key left out returns
// to its default: a gripper at 0.9 copied with an empty object ends at 0.5. The new values pass
// all the constructor's checks and can throw.
Block Block::copyWith(const ordered_json& params) const { return Block(id_, type_, params); }

// These values repeat the fallbacks used during normalisation, and the two sets must be kept
// equal. Otherwise a block made from these defaults would differ from one made from an empty
// object.
ordered_json Block::getDefaultParams(BlockType type) {
  switch (type) {
    case BlockType::moveJoint:
      return ordered_json{{"jointId", 1}, {"position", 0.0}};
    case BlockType::moveToPose:
      return ordered_json{{"x", 0.0}, {"y", 0.0}, {"z", 0.2}, {"qw", 1.0},
                          {"qx", 0.0}, {"qy", 0.0}, {"qz", 0.0}, {"planMode", "joint"}};
    case BlockType::gripper:
      return ordered_json{{"position", 0.5}};
    case BlockType::wait:
      return ordered_json{{"seconds", 1.0}};
    case BlockType::setSpeed:
      return ordered_json{{"mode", "normal"}};
    case BlockType::playTrajectory:
      return ordered_json{{"trajectoryName", ""}, {"trajectoryIndex", -1}};
    case BlockType::zeroGravity:
    case BlockType::backToZero:
    case BlockType::backToInitial:
      break;
  }
  return ordered_json::object();
}

ordered_json Block::toJson() const {
  ordered_json out = ordered_json::object();
  out["id"] = id_.toStdString();
  out["type"] = name(type_).toStdString();
  out["params"] = *params_;
  // Always the units used in memory, whatever the block was imported with: a block read in mm is
  // saved in m.
  if (isMotionType(type_)) out["units"] = unitsJson();
  return out;
}

Block Block::fromJson(const ordered_json& map) {
  const ordered_json* id = platform::findKey(map, "id");
  if (id == nullptr || !id->is_string() || platform::fromJsonString(*id).trimmed().isEmpty()) {
    throw FormatException("积木块缺少有效 id");
  }
  const ordered_json* typeValue = platform::findKey(map, "type");
  if (typeValue == nullptr || !typeValue->is_string()) throw FormatException("积木块缺少 type");
  const QString typeName = platform::fromJsonString(*typeValue);
  const std::optional<BlockType> type = blockTypeFromName(typeName);
  if (!type) throw FormatException(QStringLiteral("未知积木块类型: ") + typeName);
  const ordered_json* params = presentValue(map, "params");
  // Refused here because the Block constructor would quietly replace a value that isn't an object
  // with an empty one, and the defaults would take over.
  if (params != nullptr && !params->is_object()) throw FormatException("积木块 params 格式错误");
  const ordered_json imported =
      _importMotionParams(*type, params == nullptr ? ordered_json::object() : *params, platform::findKey(map, "units"));
  const QString blockId = platform::fromJsonString(*id).trimmed();
  // The id is stored trimmed, so "a" and " a " count as duplicates in `Program::fromJson`.
  Block block(blockId, *type, imported);
  // Looks at `imported` and not at `block.params()`, where the constructor has already filled each
  // gap with a default and nothing would appear missing. Coming after the constructor, it reports
  // a missing member only when the values present are valid.
  requireMotionTargets(*type, imported, blockId);
  return block;
}

bool Block::operator==(const Block& other) const {
  // Copies of a block share one parameter object, so comparing the pointers first often avoids the
  // deep comparison. Blocks built separately are compared by content.
  return id_ == other.id_ && type_ == other.type_ && (params_ == other.params_ || *params_ == *other.params_);
}

// ---- Program -----------------------------------------------------------------------------------

ProgramTime ProgramTime::now() { return ProgramTime{platform::clock().wallMicros(), false}; }

QString ProgramTime::toIsoText() const { return utc ? platform::isoUtc(epochMicros) : platform::isoLocal(epochMicros); }

// Fills missing times from the clock but checks nothing else: text lengths, the block limit and
// unique ids are tested in `fromJson` alone. The clock is read separately for each missing time,
// so the two need not be equal.
Program::Program(QString id, QString name, QString author, std::optional<QString> description, std::vector<Block> blocks,
                 std::optional<ProgramTime> createdAt, std::optional<ProgramTime> updatedAt)
    : id_(std::move(id)),
      name_(std::move(name)),
      author_(std::move(author)),
      description_(std::move(description)),
      blocks_(std::move(blocks)),
      createdAt_(createdAt ? *createdAt : ProgramTime::now()),
      updatedAt_(updatedAt ? *updatedAt : ProgramTime::now()) {}

// An unset change keeps the old value. `clearDescription` is applied last and wins even when a new
// description is given too. The creation time is kept, while the update time is renewed even if
// nothing changed.
Program Program::copyWith(const Changes& changes) const {
  std::optional<QString> description = changes.description ? changes.description : description_;
  if (changes.clearDescription) description.reset();
  return Program(id_, changes.name.value_or(name_), changes.author.value_or(author_), std::move(description),
                 changes.blocks.value_or(blocks_), createdAt_, ProgramTime::now());
}

// Same result as the overload above, but the description and block list are moved out of
// `changes`, which shouldn't be read afterwards. This saves copying a long block list.
Program Program::copyWith(Changes&& changes) const {
  std::optional<QString> description = changes.description ? std::move(changes.description) : description_;
  if (changes.clearDescription) description.reset();
  std::vector<Block> blocks = changes.blocks ? std::move(*changes.blocks) : blocks_;
  return Program(id_, changes.name.value_or(name_), changes.author.value_or(author_), std::move(description),
                 std::move(blocks), createdAt_, ProgramTime::now());
}

// Callable only on an rvalue, because it takes the program apart: its texts and block list move
// into the result, and one block is replaced without copying the list.
Program Program::withBlockReplaced(std::size_t index, const Block& block) && {
  std::vector<Block> blocks = std::move(blocks_);
  // `at` throws std::out_of_range for a bad index. By then the list has left this program, which
  // remains without blocks.
  blocks.at(index) = block;
  return Program(std::move(id_), std::move(name_), std::move(author_), std::move(description_), std::move(blocks),
                 createdAt_, ProgramTime::now());
}

ordered_json Program::toJson() const {
  ordered_json blocks = ordered_json::array();
  for (const Block& block : blocks_) blocks.push_back(block.toJson());
  ordered_json out = ordered_json::object();
  out["id"] = id_.toStdString();
  out["name"] = name_.toStdString();
  out["author"] = author_.toStdString();
  // The key is written even without a description, as null; `fromJson` reads null as no
  // description.
  out["description"] = description_ ? ordered_json(description_->toStdString()) : ordered_json(nullptr);
  out["blocks"] = std::move(blocks);
  out["createdAt"] = createdAt_.toIsoText().toStdString();
  out["updatedAt"] = updatedAt_.toIsoText().toStdString();
  return out;
}

// Stops at the first error by throwing, so a partly read program is never returned. The numbered
// order decides which of several errors is reported. Times missing from the document are filled by
// the constructor, so loading such a document twice can give programs that don't compare equal.
Program Program::fromJson(const ordered_json& map) {
  // 1. Id and name.
  const QString id = _requiredBoundedString(platform::findKey(map, "id"), QStringLiteral("程序 id"));
  const QString programName = _requiredBoundedString(platform::findKey(map, "name"), QStringLiteral("程序 name"));
  // 2. Author: at most 256 characters before trimming; blank becomes "Anonymous".
  QString author;
  if (const ordered_json* value = presentValue(map, "author")) {
    if (!value->is_string()) throw FormatException("程序 author 格式错误");
    const QString text = platform::fromJsonString(*value);
    if (text.size() > kProgramTextMaxLength) throw FormatException("程序 author 过长");
    author = text.trimmed();
  }
  if (author.isEmpty()) author = QStringLiteral("Anonymous");
  // 3. Description, kept as given.
  std::optional<QString> description;
  if (const ordered_json* value = presentValue(map, "description")) {
    if (!value->is_string()) throw FormatException("程序 description 格式错误");
    description = platform::fromJsonString(*value);
    if (description->size() > kProgramDescriptionMaxLength) throw FormatException("程序 description 过长");
  }
  // 4. The block list.
  const ordered_json* blockList = presentValue(map, "blocks");
  if (blockList != nullptr && !blockList->is_array()) throw FormatException("程序 blocks 格式错误");
  // Tested before the list is walked, so an oversized list costs neither the reservation nor the
  // parsing of its blocks.
  if (blockList != nullptr && blockList->size() > static_cast<std::size_t>(kProgramMaxBlocks)) {
    throw FormatException("程序积木数量超过安全上限");
  }
  // 5. Each block in order; ids unique after trimming.
  std::vector<Block> blocks;
  if (blockList != nullptr) {
    blocks.reserve(blockList->size());
    std::set<QString> seen;
    int n = 0;
    for (const ordered_json& element : *blockList) {
      // Counts from 1, so the message for the first element says 1.
      ++n;
      if (!element.is_object()) throw FormatException(QStringLiteral("第 %1 个积木块格式错误").arg(n));
      Block block = Block::fromJson(element);
      // The set keeps its own copy of the id, which stays valid when the block is moved into the
      // list on the next line.
      if (!seen.insert(block.id()).second) throw FormatException(QStringLiteral("积木块 id 重复: ") + block.id());
      blocks.push_back(std::move(block));
    }
  }
  // 6. The two date-times.
  const std::optional<ProgramTime> createdAt =
      _parseOptionalDateTime(platform::findKey(map, "createdAt"), QStringLiteral("createdAt"));
  const std::optional<ProgramTime> updatedAt =
      _parseOptionalDateTime(platform::findKey(map, "updatedAt"), QStringLiteral("updatedAt"));
  // 7.
  return Program(id, programName, author, std::move(description), std::move(blocks), createdAt, updatedAt);
}

namespace {

// Writes the file's text straight from the model: the bytes of toJson().dump(-1, ' ', false,
// replace) without building that tree (a copy of every block's parameters and a heap object per
// key). Every value that needs escaping or number formatting goes through the JSON library's own
// serializer onto the same text; only the fixed parts and plain ASCII texts are appended here.
class ProgramTextWriter {
 public:
  // Both members append to the caller's string, so fixed parts and serialised values come out in
  // call order. The string must outlive the writer. The serializer lives in the library's `detail`
  // namespace, which is not its public interface, so a library update can break this class.
  explicit ProgramTextWriter(std::string& out)
      : out_(out), values_(nlohmann::detail::output_adapter<char>(out), ' ', ordered_json::error_handler_t::replace) {}

  void raw(std::string_view text) { out_.append(text); }
  void value(const ordered_json& value) { values_.dump(value, false, false, 0); }
  // A JSON string: a text of printable ASCII without quote or backslash as it is, anything else
  // through the serializer (escapes, UTF-8, a lone surrogate as the conversion gives it).
  void string(const QString& text) {
    const qsizetype length = text.size();
    const QChar* units = text.constData();
    // The whole text is examined before anything is written, so falling back to the serializer
    // never leaves half a string behind.
    for (qsizetype i = 0; i < length; ++i) {
      const char16_t unit = units[i].unicode();
      if (unit < 0x20 || unit > 0x7E || unit == u'"' || unit == u'\\') {
        value(ordered_json(text.toStdString()));
        return;
      }
    }
    const std::size_t start = out_.size();
    // Makes room for the characters and two quotes, which are then filled in place: "ab" adds 4
    // bytes. One byte per unit is enough because the loop above let only ASCII through.
    out_.resize(start + std::size_t(length) + 2);
    char* at = out_.data() + start;
    *at++ = '"';
    for (qsizetype i = 0; i < length; ++i) *at++ = char(units[i].unicode());
    *at = '"';
  }

 private:
  std::string& out_;
  nlohmann::detail::serializer<ordered_json> values_;
};

}  // namespace

// The order of keys and the fixed punctuation repeat what `Program::toJson` and `Block::toJson`
// produce. A key added, moved or renamed there has to change here as well, or the two outputs
// part.
std::string Program::serializeUtf8() const {
  std::string out;
  // Most blocks take 80-200 bytes; the text grows past this when they take more.
  out.reserve(256 + blocks_.size() * 160 + (description_ ? std::size_t(description_->size()) * 3 : 0));
  ProgramTextWriter writer(out);
  writer.raw(R"({"id":)");
  writer.string(id_);
  writer.raw(R"(,"name":)");
  writer.string(name_);
  writer.raw(R"(,"author":)");
  writer.string(author_);
  writer.raw(R"(,"description":)");
  if (description_) {
    writer.string(*description_);
  } else {
    writer.raw("null");
  }
  writer.raw(R"(,"blocks":[)");
  bool first = true;
  for (const Block& block : blocks_) {
    // The comma stands before each block but the first, so an empty list gives "[]" with no stray
    // comma.
    writer.raw(first ? R"({"id":)" : R"(,{"id":)");
    first = false;
    writer.string(block.id());
    writer.raw(R"(,"type":")");
    writer.raw(kBlockTypeNames[static_cast<std::size_t>(block.type())]);
    writer.raw(R"(","params":)");
    // Normalisation has already reduced the parameters to known keys, so they are written as they
    // stand.
    writer.value(block.params());
    // The literal also closes the block's brace, which is why the other case still writes "}".
    writer.raw(isMotionType(block.type()) ? R"(,"units":{"length":"m","angle":"rad","time":"s"}})" : "}");
  }
  writer.raw(R"(],"createdAt":)");
  writer.string(createdAt_.toIsoText());
  writer.raw(R"(,"updatedAt":)");
  writer.string(updatedAt_.toIsoText());
  writer.raw("}");
  return out;
}

QString Program::serialize() const { return QString::fromStdString(serializeUtf8()); }

namespace {

Program fromDecoded(const ordered_json& decoded) {
  // A valid JSON text may be a list or a bare number; it is refused here, before `fromJson` looks
  // up any key.
  if (!decoded.is_object()) throw FormatException("程序文件顶层格式错误");
  return Program::fromJson(decoded);
}

}  // namespace

Program Program::deserialize(const QString& text) { return fromDecoded(platform::decodeJson(text)); }

Program Program::deserialize(std::string_view utf8) { return fromDecoded(platform::decodeJson(utf8)); }

// Both times take part, so a copy made by `copyWith` without changes stops being equal once the
// clock has moved on.
bool Program::operator==(const Program& other) const {
  return id_ == other.id_ && name_ == other.name_ && author_ == other.author_ && description_ == other.description_ &&
         blocks_ == other.blocks_ && createdAt_ == other.createdAt_ && updatedAt_ == other.updatedAt_;
}

}  // namespace core
