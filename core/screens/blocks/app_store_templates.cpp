/*
 * Builds the gallery's sample programs from small block factories and derives the step labels and
 * search hits that the gallery shows for a program. The functions share no mutable state and
 * return new lists, so they can be called in any order.
 */
#include "core/screens/blocks/app_store_templates.h"

#include "core/screens/blocks/block_presentation.h"

namespace core {

using platform::ordered_json;

namespace {

const QString kLocalAuthor = QStringLiteral("本地精选");

// The orientation is fixed to the identity quaternion (qw 1, the rest 0), so templates differ in
// position and planning mode alone.
Block pose(const char* id, double x, double y, double z, const char* planMode) {
  return Block(QString::fromLatin1(id), BlockType::moveToPose,
               ordered_json{{"x", x}, {"y", y}, {"z", z}, {"qw", 1.0}, {"qx", 0.0}, {"qy", 0.0}, {"qz", 0.0},
                            {"planMode", planMode}});
}

Block wait(const char* id, double seconds) {
  return Block(QString::fromLatin1(id), BlockType::wait, ordered_json{{"seconds", seconds}});
}

}  // namespace

std::vector<Program> _buildLocalApps(const ProgramTime& now) {
  // Names and descriptions hold Chinese text and need fromUtf8; fromLatin1 is enough for the plain
  // ASCII ids.
  const auto make = [&](const char* id, const char* name, const char* description, std::vector<Block> blocks) {
    return Program(QString::fromLatin1(id), QString::fromUtf8(name), kLocalAuthor, QString::fromUtf8(description),
                   std::move(blocks), now, now);
  };
  return {
      make("local_pick_place", "抓取演示", "移至目标点闭合夹爪，抬起后返回等待位。",
           {Block(QStringLiteral("1"), BlockType::backToInitial), pose("2", 0.18, 0.0, 0.18, "joint"),
            pose("3", 0.18, 0.0, 0.11, "joint"), Block(QStringLiteral("4"), BlockType::gripper, ordered_json{{"position", 0.0}}),
            wait("5", 0.8), pose("6", 0.18, 0.0, 0.22, "joint")}),
      make("local_cartesian_line", "直线探点", "以直线规划执行前进、停留与回退探点。",
           {Block(QStringLiteral("1"), BlockType::setSpeed, ordered_json{{"mode", "safe"}}),
            pose("2", 0.22, 0.0, 0.18, "cartesian"), wait("3", 1.0), pose("4", 0.26, 0.0, 0.18, "cartesian"),
            wait("5", 1.0), pose("6", 0.22, 0.0, 0.18, "cartesian")}),
      make("local_reset", "快速归位", "回到初始位并短暂停留。",
           {Block(QStringLiteral("1"), BlockType::backToInitial), wait("2", 1.0)}),
  };
}

QStringList _stepPreviewLabels(const Program& program) {
  QStringList labels;
  for (const Block& block : program.blocks()) {
    const QString label = blockDisplayName(block.type());
    // Only neighbours are merged. The pick template gives 返回初始, 位姿移动 (two poses merged), 夹爪控制,
    // 等待延时 and stops before its last pose; the line template shows 位姿移动 twice, as a wait lies
    // between.
    if (!labels.isEmpty() && labels.last() == label) continue;
    labels << label;
    if (labels.size() == 4) break;
  }
  return labels;
}

std::vector<Program> filterLocalApps(const std::vector<Program>& apps, const QString& query) {
  const QString q = query.trimmed().toLower();
  if (q.isEmpty()) return apps;
  std::vector<Program> out;
  for (const Program& app : apps) {
    // The description is optional and is tested before it is read; a program without one can still
    // match by name or author.
    if (app.name().toLower().contains(q) || app.author().toLower().contains(q) ||
        (app.description() && app.description()->toLower().contains(q))) {
      out.push_back(app);
    }
  }
  return out;
}

}  // namespace core
