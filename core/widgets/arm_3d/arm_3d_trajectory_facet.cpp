// The joint trajectory selected in the teaching page, drawn by the 3D arm view (showTrajectory)
// as the tool tip's path: the model's chain is captured on the UI loop, the frames projected on
// a worker, one projection at a time, and only the newest waiting selection survives.

#include "core/trajectory/arm_trajectory_projection.h"
#include "core/trajectory/saved_trajectories.h"
#include "core/widgets/arm_3d/arm_3d_view.h"
#include "core/widgets/arm_3d/arm_3d_view_facet_factories.h"
#include "core/widgets/arm_3d/arm_3d_view_state.h"
#include "platform/async/detach.h"
#include "platform/providers/providers.h"
#include "platform/scene/materials.h"
#include "platform/scene/mesh_geometry.h"
#include "platform/scene/scene_node.h"
#include "platform/scene/scene_viewer.h"
#include "platform/text/text_form.h"

#include <QPointer>

namespace core {
namespace {

using platform::scene::SceneViewer;

// Turns the selected frames into a single line in the scene. Selection, pose and parameter changes
// all enter through sync, which queues a Job; projectPending works through the queue and install
// adds the finished line. generation_ rises with each accepted or cleared selection, so a result
// computed for an earlier one is recognised as stale and dropped.
class TrajectoryFacet : public Arm3DViewFacet {
 public:
  void attach(Arm3DViewState& state) override {
    if (!state.params().showTrajectory) clearLine(state);
    // The subscription lasts until dispose, so the callback holds the state weakly and checks it
    // before use.
    QPointer<Arm3DViewState> view(&state);
    selection_ = state.container().listen(selectedTrajectoryProvider, [this, view](const JointFramesPtr& points) {
      if (view && !view->disposed() && view->params().showTrajectory) sync(*view, points);
    });
  }

  void installControls(Arm3DViewState& state, SceneViewer&) override {
    // sync turns a selection away without remembering it while there is no viewer, so the current
    // one is read again here.
    if (state.params().showTrajectory) sync(state, state.container().read(selectedTrajectoryProvider));
  }

  void mountPoseChanged(Arm3DViewState& state) override {
    // The frames are the same but the pose their chain was captured in is not, so the repeat check
    // in sync has to be bypassed.
    if (points_) sync(state, points_, true);
  }

  void parametersChanged(Arm3DViewState& state, const Arm3DViewParams& old) override {
    if (old.showTrajectory == state.params().showTrajectory) return;
    sync(state, state.params().showTrajectory ? state.container().read(selectedTrajectoryProvider) : nullptr);
  }

  // Unlike dispose, this keeps the subscription, so selections go on reaching sync and
  // installControls can draw again for a new viewer.
  void teardown(Arm3DViewState& state, SceneViewer*) override { forget(state); }
  void resetBindings(Arm3DViewState& state) override { forget(state); }
  void dispose(Arm3DViewState& state) override {
    forget(state);
    selection_.cancel();
  }

  // Accepts a selection (none, or fewer than two frames, clears the drawing).
  void sync(Arm3DViewState& state, JointFramesPtr points, bool force = false) {
    if (!points || points->size() < 2 || !state.params().showTrajectory) {
      // Clearing the line alone would not do: a projection still running must also become stale,
      // or it would add its line afterwards.
      forget(state);
      return;
    }
    // Returns before points_ is set, so the same selection is not taken for a repeat once the
    // scene is ready.
    if (!state._viewer || state._toolNode == nullptr || !state._isCurrentScene(state._viewer.get())) return;
    // Compares the pointers, not the frames: an equal list in a new object is projected again.
    if (!force && points == points_) return;
    points_ = points;
    ++generation_;
    std::map<int, platform::scene::SceneNode*> joints;
    for (const auto& [number, node] : state._jointNodes) joints[number] = node;
    // Overwrites a job that is still waiting. With generation 4 being projected and 5 waiting, a
    // new selection becomes 6: job 5 is never projected and the result of 4 is dropped.
    pending_ = Job{points, ArmTrajectoryKinematics::capture(*state._toolNode, joints), generation_, state._viewer};
    clearLine(state);
    // A running projectPending finds the new job in its loop, so a second one must not be started.
    if (!projecting_) platform::detach(projectPending(QPointer<Arm3DViewState>(&state), this), QStringLiteral("trajectory projection"));
  }

  void clearLine(Arm3DViewState& state) {
    if (!line_) return;
    if (line_->geometry) line_->geometry->dispose();
    if (line_->material) line_->material->dispose();
    line_->removeFromParent();
    line_.reset();
    if (!state.disposed()) state._invalidateScene();
  }

  std::shared_ptr<platform::scene::Line> line() const { return line_; }
  bool projecting() const { return projecting_; }

 private:
  struct Job {
    JointFramesPtr points;
    ArmTrajectoryKinematics kinematics;
    std::int64_t generation;
    std::weak_ptr<SceneViewer> viewer;
  };

  void forget(Arm3DViewState& state) {
    ++generation_;
    pending_.reset();
    points_.reset();
    clearLine(state);
  }

  // One projection at a time; the newest waiting job is taken after each. The facet lives as long
  // as its view state: every step after a wait checks the state first.
  static QCoro::Task<void> projectPending(QPointer<Arm3DViewState> view, TrajectoryFacet* self) {
    self->projecting_ = true;
    while (view && self->pending_) {
      Job job = std::move(*self->pending_);
      // Moving the job out leaves the optional engaged; without the reset the loop would take the
      // emptied job again.
      self->pending_.reset();
      const auto isCurrent = [view, self, generation = job.generation, viewer = job.viewer] {
        return view && !view->disposed() && viewer.lock() == view->_viewer && self->generation_ == generation;
      };
      std::optional<ArmTrajectoryProjection> result;
      try {
        result = co_await projectArmTrajectory(job.kinematics, job.points, isCurrent);
      } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // The facet went with the state, so self must not be touched here, not even to reset
        // projecting_.
        if (!view) co_return;
        if (isCurrent()) view->_log3d(QStringLiteral("trajectory projection failed: ") + platform::errorText(error), error);
        // A failure does not end the loop, since a newer job may have arrived during the wait.
        continue;
      }
      if (!view) co_return;
      if (result && isCurrent()) self->install(*view, *result);
    }
    if (view) self->projecting_ = false;
  }

  // Called for the current generation, whose sync has already cleared the previous line, so line_
  // is empty here and overwriting it leaves no old line behind in the scene.
  void install(Arm3DViewState& state, const ArmTrajectoryProjection& projection) {
    auto geometry = std::make_shared<platform::scene::MeshGeometry>();
    geometry->setAttribute(QStringLiteral("position"), platform::scene::BufferAttribute::fromValues(projection.positions, 3));
    geometry->setAttribute(QStringLiteral("color"), platform::scene::BufferAttribute::fromValues(projection.colors, 3));
    geometry->boundingBox = projection.boundingBox;
    geometry->boundingSphere = projection.boundingSphere;
    auto material = std::make_shared<platform::scene::LineMaterial>();
    material->vertexColors = true;
    material->linewidth = 25;
    material->transparent = true;
    material->opacity = 1;
    line_ = std::make_shared<platform::scene::Line>(geometry, material);
    line_->name = QStringLiteral("trajectory_line");
    state._viewer->scene()->add(line_);
    state._invalidateScene();
  }

  std::shared_ptr<platform::scene::Line> line_;
  JointFramesPtr points_;
  std::optional<Job> pending_;
  bool projecting_ = false;
  std::int64_t generation_ = 0;
  platform::Subscription selection_;
};

}  // namespace

std::unique_ptr<Arm3DViewFacet> makeArm3DTrajectoryFacet() { return std::make_unique<TrajectoryFacet>(); }

void clearTrajectory(Arm3DView& view) {
  Arm3DViewState& state = view.state();
  for (const auto& facet : state.facets) {
    // Clears the drawing at once; emptying the provider below keeps a later read from bringing the
    // selection back.
    if (auto* trajectory = dynamic_cast<TrajectoryFacet*>(facet.get())) trajectory->sync(state, nullptr);
  }
  state.container().notifier(selectedTrajectoryProvider).set(nullptr);
}

// Null when the view has no trajectory facet or no line is drawn at the moment.
std::shared_ptr<platform::scene::Line> arm3DViewTrajectoryLine(Arm3DViewState& state) {
  for (const auto& facet : state.facets) {
    if (auto* trajectory = dynamic_cast<TrajectoryFacet*>(facet.get())) return trajectory->line();
  }
  return nullptr;
}

}  // namespace core
