#pragma once

// How every view of a block shows it: the label and icon of its type, the palette group the type
// is offered in, and the one-line description of its parameters. Pure functions of the model.

#include "core/models/block_program.h"

#include <QString>

#include <vector>

class QColor;
class QPainter;
class QRectF;

namespace core {

// The icons of the block page, drawn as strokes in one colour.
enum class BlockIcon {
  target,         // moveJoint, record buttons
  mapMarker,      // moveToPose
  hand,           // gripper: the back of a right hand
  timer,          // wait
  gesture,        // zeroGravity
  home,           // backToZero
  rocketLaunch,   // backToInitial
  lightningBolt,  // setSpeed
  play,           // playTrajectory
  puzzle,         // the empty sequence
  pencil,         // the empty properties panel
  trash,          // delete
  dragHandle,     // the reorder handle: two columns of dots
  record,         // "跳转去录制": a dot in a ring
  newDocument,    // toolbar "新建"
  folderOpen,     // toolbar "打开"
  save,           // toolbar "保存"
  info,           // toolbar "信息"
  upload,         // toolbar "上传"
  back,           // the page's back chevron
};

void paintBlockIcon(QPainter& painter, BlockIcon icon, const QRectF& box, const QColor& color);

// `Block.displayName`: "关节移动", "位姿移动", ...
QString blockDisplayName(BlockType type);
// `BlockTypeUI.icon`.
BlockIcon blockTypeIcon(BlockType type);

struct BlockPaletteGroup {
  QString title;
  std::vector<BlockType> types;
};
// "运动控制", "末端与示教", "流程与参数", with their members in palette order.
const std::vector<BlockPaletteGroup>& blockPaletteGroups();

// `Block.description`: one line from the block's parameters ("J2 → 0.500 rad", "开合度: 50%", ...).
QString blockDescription(const Block& block);

// The number under `key` of a block's parameters, or `fallback` when it is absent or no number.
double blockNumberParam(const platform::ordered_json& params, const char* key, double fallback);
// The text under `key`, or `fallback` when it is absent or no text.
QString blockTextParam(const platform::ordered_json& params, const char* key, const QString& fallback);

// The step number of the item at `index` (from 0): index + 1 padded to two digits ("01", "100").
QString blockStepNumber(int index);

// The whole part of ratio × 100 computed in double precision, followed by "%" (0.29 gives "28%").
QString blockPercentText(double ratio);

}  // namespace core
