/*
 * Turns a block's type and JSON parameters into the labels, icons and one-line descriptions that
 * views show. Type lookups are plain switches, while descriptions read the parameters through two
 * tolerant readers, so an absent or wrongly typed value becomes a default instead of an error.
 * Icons take a separate path: a type is first mapped to an icon, which is then stroked on a small
 * grid scaled to the caller's box. Nothing here changes a block, and the one stored object is the
 * constant palette list.
 */
#include "core/screens/blocks/block_presentation.h"

#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>

#include <cmath>

namespace core {

using platform::ordered_json;

// Integer and floating-point JSON values both count as numbers, so 1 and 1.0 read alike. A number
// stored as text, such as "0.5", gives the fallback.
double blockNumberParam(const ordered_json& params, const char* key, double fallback) {
  const auto it = params.find(key);
  return it != params.end() && it->is_number() ? it->get<double>() : fallback;
}

// An empty string that is present is still text and is returned as it is, without the fallback. A
// caller that treats empty as missing has to test for it, as the trajectory description does.
QString blockTextParam(const ordered_json& params, const char* key, const QString& fallback) {
  const auto it = params.find(key);
  return it != params.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : fallback;
}

// The switch has no default, so a compiler with switch warnings can point out a newly added type;
// until it gets a case its label is empty. The step preview merges neighbours by comparing these
// labels, so two types must not share one.
QString blockDisplayName(BlockType type) {
  switch (type) {
    case BlockType::moveJoint: return QStringLiteral("关节移动");
    case BlockType::moveToPose: return QStringLiteral("位姿移动");
    case BlockType::gripper: return QStringLiteral("夹爪控制");
    case BlockType::wait: return QStringLiteral("等待延时");
    case BlockType::zeroGravity: return QStringLiteral("零重力模式");
    case BlockType::backToZero: return QStringLiteral("返回零位");
    case BlockType::backToInitial: return QStringLiteral("返回初始");
    case BlockType::setSpeed: return QStringLiteral("速度模式");
    case BlockType::playTrajectory: return QStringLiteral("播放轨迹");
  }
  return QString();
}

BlockIcon blockTypeIcon(BlockType type) {
  switch (type) {
    case BlockType::moveJoint: return BlockIcon::target;
    case BlockType::moveToPose: return BlockIcon::mapMarker;
    case BlockType::gripper: return BlockIcon::hand;
    case BlockType::wait: return BlockIcon::timer;
    case BlockType::zeroGravity: return BlockIcon::gesture;
    case BlockType::backToZero: return BlockIcon::home;
    case BlockType::backToInitial: return BlockIcon::rocketLaunch;
    case BlockType::setSpeed: return BlockIcon::lightningBolt;
    case BlockType::playTrajectory: return BlockIcon::play;
  }
  return BlockIcon::target;
}

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference. The nine block types named in the switches above appear here once each; a new type is
// missing from the palette until it is put in a group.
const std::vector<BlockPaletteGroup>& blockPaletteGroups() {
  static const std::vector<BlockPaletteGroup> groups{
      {QStringLiteral("运动控制"),
       {BlockType::moveJoint, BlockType::moveToPose, BlockType::backToZero, BlockType::backToInitial}},
      {QStringLiteral("末端与示教"), {BlockType::gripper, BlockType::zeroGravity, BlockType::playTrajectory}},
      {QStringLiteral("流程与参数"), {BlockType::wait, BlockType::setSpeed}},
  };
  return groups;
}

// The product is cut toward zero, not rounded, and is not limited to 0–100: 0.999 gives "99%" and
// 1.5 gives "150%". The ratio must be finite, because converting NaN or infinity to an integer is
// undefined.
QString blockPercentText(double ratio) {
  return QString::number(static_cast<long long>(std::trunc(ratio * 100.0))) + QStringLiteral("%");
}

QString blockDescription(const Block& block) {
  const ordered_json& params = block.params();
  switch (block.type()) {
    case BlockType::moveJoint: {
      // A non-empty "allJoints" object takes precedence over the single-joint keys: with six
      // entries the text is "联动姿态: 6 关节", whatever "jointId" says. An empty object falls through
      // to the single joint.
      const auto all = params.find("allJoints");
      if (all != params.end() && all->is_object() && !all->empty()) {
        return QStringLiteral("联动姿态: ") + QString::number(all->size()) + QStringLiteral(" 关节");
      }
      // A fractional id is cut to its whole part, and an absent or non-numeric one becomes 1, so a
      // block with no parameters reads "J1 → 0.000 rad".
      const auto joint = params.find("jointId");
      const long long id = joint != params.end() && joint->is_number() ? static_cast<long long>(joint->get<double>()) : 1;
      return QStringLiteral("J") + QString::number(id) + QStringLiteral(" → ") +
             platform::toFixed(blockNumberParam(params, "position", 0.0), 3) + QStringLiteral(" rad");
    }
    // Each coordinate falls back to 0 on its own, so a partly filled pose still gets a full line.
    // The mode is shown in upper case: "cartesian" becomes "CARTESIAN", and a missing one reads
    // "JOINT".
    case BlockType::moveToPose:
      return QStringLiteral("X:") + platform::textForm(blockNumberParam(params, "x", 0.0)) + QStringLiteral(" Y:") +
             platform::textForm(blockNumberParam(params, "y", 0.0)) + QStringLiteral(" Z:") +
             platform::textForm(blockNumberParam(params, "z", 0.0)) + QStringLiteral(" (") +
             blockTextParam(params, "planMode", QStringLiteral("joint")).toUpper() + QStringLiteral(")");
    case BlockType::gripper: return QStringLiteral("开合度: ") + blockPercentText(blockNumberParam(params, "position", 0.5));
    case BlockType::wait: return platform::toFixed(blockNumberParam(params, "seconds", 1.0), 1) + QStringLiteral("秒");
    case BlockType::zeroGravity: return QStringLiteral("进入零重力示教模式");
    case BlockType::backToZero: return QStringLiteral("所有关节归零");
    case BlockType::backToInitial: return QStringLiteral("返回初始位置");
    case BlockType::setSpeed: return QStringLiteral("速度: ") + blockTextParam(params, "mode", QStringLiteral("normal"));
    case BlockType::playTrajectory: {
      // An absent name, a value that is not text and an empty string all end as "未选择".
      const QString name = blockTextParam(params, "trajectoryName", QString());
      return QStringLiteral("播放: ") + (name.isEmpty() ? QStringLiteral("未选择") : name);
    }
  }
  return QString();
}

QString blockStepNumber(int index) { return QStringLiteral("%1").arg(index + 1, 2, 10, QLatin1Char('0')); }

// ---- Icons -----------------------------------------------------------------------------------------

void paintBlockIcon(QPainter& p, BlockIcon icon, const QRectF& box, const QColor& color) {
  // The cases below change the pen and brush freely, and the transform and render hint change too;
  // restore() at the end undoes it all for the caller. A case must therefore leave by break, never
  // by return.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // Drawn on a 24 × 24 grid scaled into the box.
  const double s = std::min(box.width(), box.height()) / 24.0;
  // The smaller side sets the scale, so the icon keeps its proportions and is centred along the
  // longer one. For a 48 × 24 box at the origin s is 1 and the grid starts at x = 24 − 12 = 12, y
  // = 0. Translation comes before scaling because the offset is in the caller's units.
  p.translate(box.center().x() - 12 * s, box.center().y() - 12 * s);
  p.scale(s, s);
  // The width is in grid units and scales with the icon: in a 12-pixel box the 1.8 stroke is 0.9
  // pixels wide.
  QPen pen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  // QPainter fills open paths as if they were closed, so the outlines need an empty brush.
  p.setBrush(Qt::NoBrush);
  QPainterPath path;
  switch (icon) {
    case BlockIcon::target:
      p.drawEllipse(QPointF(12, 12), 8, 8);
      p.drawEllipse(QPointF(12, 12), 3.5, 3.5);
      p.drawLine(QPointF(12, 1.5), QPointF(12, 5));
      p.drawLine(QPointF(12, 19), QPointF(12, 22.5));
      p.drawLine(QPointF(1.5, 12), QPointF(5, 12));
      p.drawLine(QPointF(19, 12), QPointF(22.5, 12));
      break;
    case BlockIcon::mapMarker:
      path.moveTo(12, 21.5);
      path.cubicTo(7, 15.5, 5, 12.5, 5, 9.5);
      // The arc's circle has its centre at (12, 9.5) and radius 7, so it begins exactly where the
      // previous curve ended, at (5, 9.5). The negative sweep runs clockwise over the top to (19,
      // 9.5), where the next curve starts; other angles would add a joining line.
      path.arcTo(QRectF(5, 2.5, 14, 14), 180, -180);
      path.cubicTo(19, 12.5, 17, 15.5, 12, 21.5);
      p.drawPath(path);
      p.drawEllipse(QPointF(12, 9.5), 2.6, 2.6);
      break;
    case BlockIcon::hand:
      // Four fingers and a thumb over the palm.
      path.moveTo(7, 13);
      path.lineTo(7, 6);
      path.moveTo(10, 11);
      path.lineTo(10, 3.5);
      path.moveTo(13, 11);
      path.lineTo(13, 3.5);
      path.moveTo(16, 11.5);
      path.lineTo(16, 5.5);
      path.moveTo(7, 13);
      path.cubicTo(7, 19, 9, 21.5, 13, 21.5);
      path.cubicTo(17, 21.5, 19, 19, 19, 15);
      path.lineTo(19, 9.5);
      path.moveTo(16, 11.5);
      path.cubicTo(17, 9.5, 19, 9, 19, 9.5);
      p.drawPath(path);
      break;
    case BlockIcon::timer:
      p.drawEllipse(QPointF(12, 13.5), 8, 8);
      p.drawLine(QPointF(12, 13.5), QPointF(12, 9));
      p.drawLine(QPointF(9.5, 2.5), QPointF(14.5, 2.5));
      p.drawLine(QPointF(18.5, 6), QPointF(20, 4.5));
      break;
    case BlockIcon::gesture:
      path.moveTo(3, 15);
      path.cubicTo(6, 6, 9, 6, 10, 12);
      path.cubicTo(11, 18, 14, 18, 15, 11);
      path.cubicTo(16, 5, 19, 5, 21, 10);
      p.drawPath(path);
      p.drawLine(QPointF(6, 20.5), QPointF(18, 20.5));
      break;
    case BlockIcon::home:
      path.moveTo(3.5, 11.5);
      path.lineTo(12, 4);
      path.lineTo(20.5, 11.5);
      path.moveTo(6, 9.5);
      path.lineTo(6, 20);
      path.lineTo(18, 20);
      path.lineTo(18, 9.5);
      path.moveTo(10, 20);
      path.lineTo(10, 14.5);
      path.lineTo(14, 14.5);
      path.lineTo(14, 20);
      p.drawPath(path);
      break;
    case BlockIcon::rocketLaunch:
      path.moveTo(12, 2.5);
      path.cubicTo(16.5, 6, 17, 11, 15, 16);
      path.lineTo(9, 16);
      path.cubicTo(7, 11, 7.5, 6, 12, 2.5);
      path.closeSubpath();
      path.moveTo(9, 12.5);
      path.lineTo(6, 16);
      path.lineTo(9, 16);
      path.moveTo(15, 12.5);
      path.lineTo(18, 16);
      path.lineTo(15, 16);
      path.moveTo(10.5, 19);
      path.lineTo(10.5, 21.5);
      path.moveTo(13.5, 19);
      path.lineTo(13.5, 21.5);
      p.drawPath(path);
      p.drawEllipse(QPointF(12, 9), 1.6, 1.6);
      break;
    case BlockIcon::lightningBolt:
      path.moveTo(13.5, 2);
      path.lineTo(5.5, 13.5);
      path.lineTo(11.5, 13.5);
      path.lineTo(10.5, 22);
      path.lineTo(18.5, 10.5);
      path.lineTo(12.5, 10.5);
      path.closeSubpath();
      p.drawPath(path);
      break;
    case BlockIcon::play:
      path.moveTo(7.5, 4.5);
      path.lineTo(19, 12);
      path.lineTo(7.5, 19.5);
      path.closeSubpath();
      p.drawPath(path);
      break;
    case BlockIcon::puzzle:
      path.moveTo(4, 8);
      path.lineTo(9, 8);
      // The knobs stay well inside their control points: this one has them at y = 4 but peaks at y
      // = 5, and the one on the right has them at x = 22 but reaches x = 21.
      path.cubicTo(8, 4, 14, 4, 13, 8);
      path.lineTo(18, 8);
      path.lineTo(18, 12);
      path.cubicTo(22, 11, 22, 17, 18, 16);
      path.lineTo(18, 20);
      path.lineTo(4, 20);
      path.closeSubpath();
      p.drawPath(path);
      break;
    case BlockIcon::pencil:
      path.moveTo(4, 20);
      path.lineTo(5, 15.5);
      path.lineTo(15.5, 5);
      path.lineTo(19, 8.5);
      path.lineTo(8.5, 19);
      path.closeSubpath();
      path.moveTo(13, 7.5);
      path.lineTo(16.5, 11);
      p.drawPath(path);
      break;
    case BlockIcon::trash:
      p.drawLine(QPointF(4.5, 6.5), QPointF(19.5, 6.5));
      p.drawLine(QPointF(9.5, 6.5), QPointF(10, 3.5));
      p.drawLine(QPointF(10, 3.5), QPointF(14, 3.5));
      p.drawLine(QPointF(14, 3.5), QPointF(14.5, 6.5));
      p.drawRoundedRect(QRectF(6.5, 6.5, 11, 14.5), 1.8, 1.8);
      p.drawLine(QPointF(10, 10), QPointF(10, 17.5));
      p.drawLine(QPointF(14, 10), QPointF(14, 17.5));
      break;
    case BlockIcon::dragHandle:
      // With the pen on, half its width would be added around each dot, growing the radius from
      // 1.7 to 2.6.
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      for (double y : {6.0, 12.0, 18.0}) {
        p.drawEllipse(QPointF(9, y), 1.7, 1.7);
        p.drawEllipse(QPointF(15, y), 1.7, 1.7);
      }
      break;
    case BlockIcon::record:
      p.drawEllipse(QPointF(12, 12), 8.5, 8.5);
      // The ring has to be drawn before this point, while the pen is set and the brush empty;
      // after the switch to a plain fill it would become a solid disc.
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QPointF(12, 12), 4.2, 4.2);
      break;
    case BlockIcon::newDocument:
      path.moveTo(14, 3);
      path.lineTo(6, 3);
      path.lineTo(6, 21);
      path.lineTo(18, 21);
      path.lineTo(18, 7);
      // The closing segment from (18, 7) back to (14, 3) is the slanted corner; the next subpath
      // adds the fold inside it.
      path.closeSubpath();
      path.moveTo(14, 3);
      path.lineTo(14, 7);
      path.lineTo(18, 7);
      path.moveTo(12, 10.5);
      path.lineTo(12, 17.5);
      path.moveTo(8.5, 14);
      path.lineTo(15.5, 14);
      p.drawPath(path);
      break;
    case BlockIcon::folderOpen:
      path.moveTo(3, 19);
      path.lineTo(3, 5);
      path.lineTo(9, 5);
      path.lineTo(11, 7.5);
      path.lineTo(18, 7.5);
      path.lineTo(18, 10.5);
      path.moveTo(3, 19);
      path.lineTo(6.5, 10.5);
      path.lineTo(21.5, 10.5);
      path.lineTo(18, 19);
      path.closeSubpath();
      p.drawPath(path);
      break;
    case BlockIcon::save:
      path.moveTo(4, 4);
      path.lineTo(16.5, 4);
      path.lineTo(20, 7.5);
      path.lineTo(20, 20);
      path.lineTo(4, 20);
      path.closeSubpath();
      path.moveTo(8, 4);
      path.lineTo(8, 9);
      path.lineTo(15, 9);
      path.lineTo(15, 4);
      p.drawPath(path);
      p.drawRect(QRectF(7.5, 13, 9, 7));
      break;
    case BlockIcon::info:
      p.drawEllipse(QPointF(12, 12), 9, 9);
      p.drawLine(QPointF(12, 11), QPointF(12, 17));
      // As with the record icon, the stroked parts come first and the filled dot last.
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QPointF(12, 7.5), 1.3, 1.3);
      break;
    case BlockIcon::upload:
      path.moveTo(7, 17.5);
      path.cubicTo(2, 17.5, 2, 10.5, 7, 10.5);
      path.cubicTo(8, 4, 17, 4, 17.5, 10);
      path.cubicTo(22, 10, 22, 17.5, 17, 17.5);
      path.moveTo(12, 20.5);
      path.lineTo(12, 11.5);
      path.moveTo(9, 14);
      path.lineTo(12, 11);
      path.lineTo(15, 14);
      p.drawPath(path);
      break;
    case BlockIcon::back:
      path.moveTo(15, 5);
      path.lineTo(8, 12);
      path.lineTo(15, 19);
      // The painter keeps its own copy of the pen, so the wider stroke takes effect only once the
      // pen is set again.
      pen.setWidthF(2.2);
      p.setPen(pen);
      p.drawPath(path);
      break;
  }
  p.restore();
}

}  // namespace core
