#pragma once

// How a 3D viewport learns which parts of it the floating glass panels cover.
//
// - SceneOcclusionScope: attached once to the widget whose subtree holds the pages (the shell);
//   it owns the one SceneOcclusionRegistry of that subtree.
// - SceneObstacle: reports the visible rectangle of a widget (clipped by every ancestor, so a
//   panel scrolled half out of a scroll area reports its visible half) to the registry while
//   the widget is shown; a panel on a page that stays alive but is not shown reports nothing.
//   Glass surfaces made with the sceneObstacle option are tracked this way by themselves.
// - SceneViewport: wraps a 3D view and hears the list of obstacle rectangles over it, in its
//   own coordinates, each time that list changes.
//
// Measuring follows the widgets' move, resize, show and hide events (of the widget and of each
// ancestor, so scrolling counts) and runs after the current frame: events are posted at low
// priority, behind the layout and paint they caused, at most one per widget and one registry
// notification at a time. Nothing here asks for a 3D frame. Equal rectangles are not reported
// again and an unchanged list is not delivered again, so the exchange settles.
//
// "Global" rectangles are in the coordinates of the widget's window. Everything runs on the UI
// event loop.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>
#include <vector>

class SceneOcclusionRegistry : public QObject {
  Q_OBJECT

 public:
  // `host`: the subtree whose widgets count as attached (none: every live widget).
  explicit SceneOcclusionRegistry(QWidget* host = nullptr, QObject* parent = nullptr);
  ~SceneOcclusionRegistry() override;

  // Stores (box, rect) under `key`; nothing happens when the key holds the same box with a rect
  // of equal edges. Otherwise the listeners hear of it (deferred, coalesced).
  void update(const QObject* key, QWidget* box, const QRectF& globalRect);
  // Removes the key's entry; the listeners hear of it only when there was one.
  void remove(const QObject* key);
  // The rectangles that cover `box`, in its coordinates and inside its bounds, in the order the
  // obstacles were first reported; leaving out obstacles that are `box` or contain it, that
  // were deleted or left the host, and those that only touch it.
  QList<QRectF> obstaclesFor(const QWidget* box) const;
  // Forgets every entry; later changes notify nobody.
  void dispose();

  int entryCount() const noexcept { return static_cast<int>(entries_.size()); }
  // The rectangle reported under `key`, or an invalid rect.
  QRectF rectFor(const QObject* key) const;

 signals:
  // The entries changed: at most one pending notification, delivered after the current frame.
  void changed();

 protected:
  bool event(QEvent* event) override;

 private:
  struct Entry {
    const QObject* key;
    QPointer<QWidget> box;
    QRectF rect;
  };
  bool attached(const QWidget* box) const;
  void scheduleNotification();

  QPointer<QWidget> host_;
  std::vector<Entry> entries_;
  bool notifyScheduled_ = false;
  bool disposed_ = false;
};

class SceneOcclusionScope : public QObject {
  Q_OBJECT

 public:
  // Serves `host` and its descendants; a child of `host`. Glass surfaces made with the
  // sceneObstacle option (before or after) report to it.
  explicit SceneOcclusionScope(QWidget* host);
  ~SceneOcclusionScope() override;

  SceneOcclusionRegistry* registry() const noexcept { return registry_; }
  // The registry of the nearest scope at or above `widget`; none without a scope.
  static SceneOcclusionRegistry* of(const QWidget* widget);

 private:
  SceneOcclusionRegistry* registry_;
};

// Wraps `child` and reports its visible rectangle while it is shown.
class SceneObstacle : public QWidget {
  Q_OBJECT

 public:
  explicit SceneObstacle(QWidget* child, QWidget* parent = nullptr);
  QWidget* child() const { return child_; }
  // Reports `widget` itself as an obstacle (once, however often it is called).
  static void track(QWidget* widget);

 private:
  QPointer<QWidget> child_;
};

class SceneViewport : public QWidget {
  Q_OBJECT

 public:
  using ObstaclesChanged = std::function<void(const QList<QRectF>& localRects)>;

  explicit SceneViewport(QWidget* child, ObstaclesChanged onObstaclesChanged = {}, QWidget* parent = nullptr);
  QWidget* child() const { return child_; }
  void setOnObstaclesChanged(ObstaclesChanged callback);
  // The list last delivered (empty until the first non-empty list arrives).
  QList<QRectF> obstacles() const;

 private:
  QPointer<QWidget> child_;
  class SceneGeometryBox* box_;
};
