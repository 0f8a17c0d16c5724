/*
 * Tracks where panels lie over a 3D viewport and hands the viewport their rectangles in its own
 * coordinates. A measuring object attached to a widget filters the geometry and visibility events
 * of that widget and its ancestors and answers them with one posted measure. For a panel, the
 * measure writes a clipped window rectangle into the registry, which posts a change notification;
 * for a viewport, it reads the registry back and calls the callback if the list differs. Both
 * sides find the registry by walking up to the nearest scope, so they must share that scope to
 * meet.
 */
#include "core/widgets/arm_3d/scene_occlusion.h"

#include "core/widgets/lumaveril/lumaveril_glass_surface.h"

#include <QCoreApplication>
#include <QEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Posted at low priority: they run after the layout and paint requests already queued.
const QEvent::Type kNotifyEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type kMeasureEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Written as negated "less than", so a NaN edge counts as empty too, along with zero and negative
// extents.
bool isEmptyRect(const QRectF& r) { return !(r.left() < r.right()) || !(r.top() < r.bottom()); }

// Compares exactly, because QRectF's own == is approximate and could swallow a very small move.
bool sameEdges(const QRectF& a, const QRectF& b) {
  return a.left() == b.left() && a.top() == b.top() && a.right() == b.right() && a.bottom() == b.bottom();
}

// The size test comes first: std::equal with a single end iterator would read past the end of a
// shorter b.
bool sameRects(const QList<QRectF>& a, const QList<QRectF>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameEdges);
}

// The widget's bounds in its window's coordinates.
QRectF globalBounds(const QWidget* widget) {
  return QRectF(widget->mapTo(widget->window(), QPointF(0, 0)), QSizeF(widget->size()));
}

}  // namespace

// The measuring side of SceneObstacle and SceneViewport, attached to the widget it measures
// (its "box"). It watches the box and every ancestor for geometry and visibility changes.
class SceneGeometryBox : public QObject {
 public:
  SceneGeometryBox(QWidget* box, bool occluder) : QObject(box), box_(box), key_(box), occluder_(occluder) {
    watchAncestors();
    reconfigure();
  }

  ~SceneGeometryBox() override {
    // box_ may already be cleared when this runs during the widget's destruction, so the entry is
    // removed by the raw key_, which is compared but not dereferenced.
    if (registry_ && occluder_) registry_->remove(key_);
  }

  void setOnObstaclesChanged(SceneViewport::ObstaclesChanged callback) {
    onObstaclesChanged_ = std::move(callback);
    // The callback does not run from here. The posted measure calls it if the list differs from
    // the one held, so a replacement callback is not told of an unchanged list.
    scheduleMeasure();
  }
  const QList<QRectF>& obstacles() const { return obstacles_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Move:
      case QEvent::Resize:
        scheduleMeasure();
        break;
      case QEvent::Show:
      case QEvent::Hide:
        // A hidden panel (its page is not shown) stops occluding; shown again, it reports.
        if (watched == box_ || occluder_) reconfigure();
        else scheduleMeasure();
        break;
      case QEvent::ParentChange:
        // A new parent changes the chain to watch and possibly the nearest scope, so both are
        // worked out again.
        watchAncestors();
        reconfigure();
        break;
      default:
        break;
    }
    return false;
  }

  bool event(QEvent* event) override {
    if (event->type() == kMeasureEvent) {
      measure();
      return true;
    }
    return QObject::event(event);
  }

 private:
  void watchAncestors() {
    // Filters come off the old chain first, or former ancestors would go on triggering measures.
    // One of them may have been deleted meanwhile, hence the null test.
    for (const QPointer<QWidget>& w : watched_) {
      if (w) w->removeEventFilter(this);
    }
    watched_.clear();
    for (QWidget* w = box_; w != nullptr; w = w->parentWidget()) {
      w->installEventFilter(this);
      watched_.push_back(w);
      if (w->isWindow()) break;
    }
  }

  // Looks the registry up again (none for a panel that is not shown), leaves the old one, and
  // measures after the frame.
  void reconfigure() {
    SceneOcclusionRegistry* registry = nullptr;
    // A viewport keeps its registry while hidden. A hidden panel gets none, which leads into the
    // branch below and removes its entry.
    if (box_ && (!occluder_ || box_->isVisible())) registry = SceneOcclusionScope::of(box_);
    if (registry != registry_) {
      if (registry_) {
        if (occluder_) registry_->remove(box_);
        QObject::disconnect(listening_);
      }
      registry_ = registry;
      if (registry_) {
        // Panels listen as well as viewports. A panel that measures the same rectangle again is
        // turned away by update(), so the round of notifications ends.
        listening_ = QObject::connect(registry_, &SceneOcclusionRegistry::changed, this, [this] { scheduleMeasure(); });
      }
      if (!registry_ && !occluder_) obstacles_.clear();
    }
    scheduleMeasure();
  }

  void scheduleMeasure() {
    if (measureScheduled_) return;
    measureScheduled_ = true;
    QCoreApplication::postEvent(this, new QEvent(kMeasureEvent), Qt::LowEventPriority);
  }

  void measure() {
    // Cleared before the work, so a change made by the callback below can post another measure.
    measureScheduled_ = false;
    if (!box_) return;
    if (occluder_) {
      if (!registry_) return;
      if (!box_->isVisible()) {
        registry_->remove(box_);
        return;
      }
      QRectF rect = globalBounds(box_);
      // Every ancestor clips what its children show (a scroll area's viewport above all).
      for (const QWidget* ancestor = box_->parentWidget(); ancestor != nullptr; ancestor = ancestor->parentWidget()) {
        if (isEmptyRect(rect)) break;
        // A panel spanning y 380 to 480 inside a scroll viewport that ends at y 400 is reported as
        // 380 to 400.
        rect = rect.intersected(globalBounds(ancestor));
        if (ancestor->isWindow()) break;
      }
      if (!isEmptyRect(rect)) {
        registry_->update(box_, box_, rect);
      } else {
        registry_->remove(box_);
      }
      return;
    }
    // A viewport that is not shown waits for its show event.
    if (!box_->isVisible()) return;
    const QList<QRectF> list = registry_ ? registry_->obstaclesFor(box_) : QList<QRectF>{};
    if (sameRects(list, obstacles_)) return;
    // Stored before the call, so obstacles() already returns the new list inside the callback.
    obstacles_ = list;
    if (onObstaclesChanged_) onObstaclesChanged_(obstacles_);
  }

  QPointer<QWidget> box_;
  const QObject* const key_;  // the box, also while it is being destroyed
  const bool occluder_;
  QPointer<SceneOcclusionRegistry> registry_;
  QMetaObject::Connection listening_;
  std::vector<QPointer<QWidget>> watched_;
  SceneViewport::ObstaclesChanged onObstaclesChanged_;
  QList<QRectF> obstacles_;
  bool measureScheduled_ = false;
};

// --- registry -------------------------------------------------------------------------------

SceneOcclusionRegistry::SceneOcclusionRegistry(QWidget* host, QObject* parent) : QObject(parent), host_(host) {}

SceneOcclusionRegistry::~SceneOcclusionRegistry() = default;

bool SceneOcclusionRegistry::attached(const QWidget* box) const {
  if (box == nullptr) return false;
  if (host_.isNull()) return true;
  return box == host_ || host_->isAncestorOf(box);
}

void SceneOcclusionRegistry::update(const QObject* key, QWidget* box, const QRectF& globalRect) {
  auto entry = std::find_if(entries_.begin(), entries_.end(), [key](const Entry& e) { return e.key == key; });
  if (entry != entries_.end()) {
    if (entry->box == box && sameEdges(entry->rect, globalRect)) return;
    // The entry keeps its place in the vector, which gives obstaclesFor its order; a panel that
    // was removed and reports again goes to the end.
    entry->box = box;
    entry->rect = globalRect;
  } else {
    entries_.push_back({key, box, globalRect});
  }
  scheduleNotification();
}

void SceneOcclusionRegistry::remove(const QObject* key) {
  const auto removed = std::erase_if(entries_, [key](const Entry& e) { return e.key == key; });
  if (removed > 0) scheduleNotification();
}

QRectF SceneOcclusionRegistry::rectFor(const QObject* key) const {
  for (const Entry& e : entries_) {
    if (e.key == key) return e.rect;
  }
  return {};
}

QList<QRectF> SceneOcclusionRegistry::obstaclesFor(const QWidget* box) const {
  QList<QRectF> result;
  if (box == nullptr) return result;
  const QRectF bounds(QPointF(0, 0), QSizeF(box->size()));
  const QWidget* window = box->window();
  for (const Entry& e : entries_) {
    const QWidget* other = e.box;
    // attached() is asked first because it rejects a deleted box, whose pointer is null here.
    // Rectangles from another window use other coordinates and cannot be compared.
    if (!attached(other) || other->window() != window) continue;
    // A panel that contains the viewport does not cover it.
    if (other == box || other->isAncestorOf(box)) continue;
    const QPointF a = box->mapFrom(window, e.rect.topLeft());
    const QPointF b = box->mapFrom(window, e.rect.bottomRight());
    const QRectF local(QPointF(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                       QPointF(std::max(a.x(), b.x()), std::max(a.y(), b.y())));
    // Take a viewport of 800 by 600 at (100, 50) in the window and a panel from (50, 100) to (300,
    // 200): locally it runs from (-50, 50) to (200, 150), and the part kept from (0, 50) to (200,
    // 150).
    const QRectF visible = local.intersected(bounds);
    if (!isEmptyRect(visible)) result.push_back(visible);
  }
  return result;
}

void SceneOcclusionRegistry::dispose() {
  // A notification already posted still arrives; event() drops it because of this flag.
  disposed_ = true;
  entries_.clear();
}

void SceneOcclusionRegistry::scheduleNotification() {
  if (disposed_ || notifyScheduled_) return;
  notifyScheduled_ = true;
  QCoreApplication::postEvent(this, new QEvent(kNotifyEvent), Qt::LowEventPriority);
}

bool SceneOcclusionRegistry::event(QEvent* event) {
  if (event->type() == kNotifyEvent) {
    // Reset before emitting, so a listener that changes the entries gets a further notification.
    notifyScheduled_ = false;
    if (!disposed_) emit changed();
    return true;
  }
  return QObject::event(event);
}

// --- scope ----------------------------------------------------------------------------------

namespace {

void trackExistingSurfaces(QWidget* host) {
  for (QWidget* w : host->findChildren<QWidget*>()) {
    if (w->property("lumaverilSceneObstacle").toBool()) SceneObstacle::track(w);
  }
}

}  // namespace

SceneOcclusionScope::SceneOcclusionScope(QWidget* host)
    : QObject(host), registry_(new SceneOcclusionRegistry(host, this)) {
  setObjectName(QStringLiteral("scene.occlusion-scope"));
  // The hook serves surfaces made from now on, the walk below those that already exist under the
  // host.
  LumaverilGlassSurface::setSceneObstacleHook(&SceneObstacle::track);
  trackExistingSurfaces(host);
}

// The registry is a child and is deleted after this body, so measuring objects can still reach it
// until then; once disposed it takes their calls without notifying.
SceneOcclusionScope::~SceneOcclusionScope() { registry_->dispose(); }

SceneOcclusionRegistry* SceneOcclusionScope::of(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    // Direct children only: a deeper search could return the scope of a nested subtree that does
    // not contain the widget.
    if (auto* scope = w->findChild<SceneOcclusionScope*>(QString(), Qt::FindDirectChildrenOnly)) {
      return scope->registry();
    }
  }
  return nullptr;
}

// --- wrappers -------------------------------------------------------------------------------

namespace {

void wrap(QWidget* wrapper, QWidget* child) {
  auto* layout = new QVBoxLayout(wrapper);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  if (child != nullptr) layout->addWidget(child);
  // Paints nothing of its own: a glass surface inside may cast its shadow through it.
  wrapper->setProperty("lumaverilShadowPassThrough", true);
}

const char* const kTrackedProperty = "sceneObstacleTracked";

}  // namespace

SceneObstacle::SceneObstacle(QWidget* child, QWidget* parent) : QWidget(parent), child_(child) {
  wrap(this, child);
  track(this);
}

void SceneObstacle::track(QWidget* widget) {
  if (widget == nullptr || widget->property(kTrackedProperty).toBool()) return;
  // The mark lives on the widget itself, so a repeated call does not attach a second measuring
  // object. The one created here is the widget's child and is deleted with it.
  widget->setProperty(kTrackedProperty, true);
  new SceneGeometryBox(widget, true);
}

SceneViewport::SceneViewport(QWidget* child, ObstaclesChanged onObstaclesChanged, QWidget* parent)
    : QWidget(parent), child_(child) {
  wrap(this, child);
  box_ = new SceneGeometryBox(this, false);
  box_->setOnObstaclesChanged(std::move(onObstaclesChanged));
}

void SceneViewport::setOnObstaclesChanged(ObstaclesChanged callback) { box_->setOnObstaclesChanged(std::move(callback)); }

QList<QRectF> SceneViewport::obstacles() const { return box_->obstacles(); }
