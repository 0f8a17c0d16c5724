#pragma once

// The "属性" column of the block page: the editors of the selected block's parameters, the live
// joint angles or end-effector pose of the active arm beside them, and the record actions. Every
// edit builds a new block through the block model and hands it to `onUpdate`; an edit the model
// refuses is reported to the uncaught-error sink and the editor shows the block's value again.
// The panel never talks to the arm.

#include "core/models/block_program.h"
#include "core/trajectory/saved_trajectories.h"
#include "platform/async/subscription.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class LumaverilLabel;
class LumaverilParagraph;
class LumaverilSegmentedControl;
class LumaverilSlider;
class QComboBox;
class QVBoxLayout;

namespace platform {
class ProviderContainer;
}

namespace core {

class BlockIconTile;

// The library index a playTrajectory block's parameters select: "trajectoryIndex" when it is an
// integer within the library, else the first entry named "trajectoryName" (non-empty), else none.
std::optional<int> _resolveSelectedTrajectoryIndex(const platform::ordered_json& params,
                                                   const std::vector<JointTrajectoryEntry>& library);

// A label shown small above its child.
class _PropertyItem : public QWidget {
 public:
  _PropertyItem(const QString& label, QWidget* child, QWidget* parent = nullptr);
};

// A continuous slider over [min, max] followed by the value with 3 decimals (tabular mono).
class _PositionSlider : public QWidget {
 public:
  _PositionSlider(const QString& key, double value, double min, double max, std::function<void(double)> onChanged,
                  QWidget* parent = nullptr);
  // Shows `value` without reporting a change.
  void setValue(double value);
  LumaverilSlider* slider() const { return slider_; }

 private:
  LumaverilSlider* slider_ = nullptr;
  LumaverilLabel* text_ = nullptr;
  double min_;
  double max_;
};

// "X", "Y" or "Z" above the value + " m".
class _PoseAxis : public QWidget {
 public:
  _PoseAxis(const QString& label, const QString& value, QWidget* parent = nullptr);
  void setValue(const QString& value);

 private:
  LumaverilLabel* value_ = nullptr;
};

class _BlockProperties : public QWidget {
 public:
  explicit _BlockProperties(platform::ProviderContainer& container, QWidget* parent = nullptr);

  std::function<void(const Block&)> onUpdate;
  std::function<void()> onDelete;
  std::function<void()> onRecordCurrentPose;
  std::function<void()> onRecordAllJoints;
  std::function<void(int)> onRecordJointAngle;
  std::function<void()> onOpenTrajectoryTeaching;

  // The selected block, or none. The same block (id and type) keeps its editors and only shows
  // the new values; another block builds its editors anew.
  void setBlock(const std::optional<Block>& block);
  const std::optional<Block>& block() const { return block_; }

 private:
  void rebuild();
  void refreshValues();
  void refreshLive();
  void refreshLibrary();
  // Copies the parameters, lets `edit` change them and hands the new block on.
  void write(const std::function<void(platform::ordered_json&)>& edit);
  QWidget* buildMoveJoint();
  QWidget* buildMoveToPose();
  QWidget* buildTrajectory();
  void listenLive();

  platform::ProviderContainer& container_;
  std::optional<Block> block_;
  QVBoxLayout* column_ = nullptr;
  QWidget* content_ = nullptr;
  std::vector<platform::Subscription> live_;

  // Editors of the block shown now (none of another type).
  std::vector<LumaverilLabel*> jointLive_;
  LumaverilParagraph* linked_ = nullptr;
  QComboBox* jointBox_ = nullptr;
  _PositionSlider* jointTarget_ = nullptr;
  std::vector<_PoseAxis*> poseLive_;
  _PositionSlider* poseX_ = nullptr;
  _PositionSlider* poseY_ = nullptr;
  _PositionSlider* poseZ_ = nullptr;
  LumaverilSegmentedControl* planning_ = nullptr;
  LumaverilSlider* gripper_ = nullptr;
  LumaverilLabel* gripperText_ = nullptr;
  LumaverilSlider* wait_ = nullptr;
  LumaverilLabel* waitText_ = nullptr;
  QComboBox* speed_ = nullptr;
  QComboBox* trajectory_ = nullptr;
  LumaverilParagraph* trajectoryNote_ = nullptr;
  std::optional<QString> libraryShown_;  // the library the editors were built for
};

}  // namespace core
