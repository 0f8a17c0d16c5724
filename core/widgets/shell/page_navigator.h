#pragma once

// The full-page route stack over the shell's page area. Its bottom route is the page of the
// shell's selected tab (the root); a page pushes further pages over it (the function panel's and
// the vision pages, the gallery's programs, the block page's teaching page). A covered page stays
// alive, hidden, with its state; popping shows it again. The navigator is no widget of its own:
// its routes are children of its host widget (the shell's page area), below the host's other
// children (the shell's bars), each with the navigator's geometry and safe-area insets.
//
//   PageNavigator* navigator = PageNavigator::of(this);        // none outside the shell
//   navigator->push(new TrajectoryTeachingScreen());           // over the current top
//   PageNavigator::maybePopRoute(page);                        // a back button: the page's guard decides
//   PageNavigator::canPopRoute(page);                          // show a back button?
//   PageNavigator::isRouteCurrent(page);                       // on the stack and topmost
//   PageNavigator::isRouteActive(page);                        // on the stack, covered or not
//
// A route's pop guard may refuse a pop and run the page's own exit instead (which pops by
// pop() or removeRoute() once it is done). Removed routes are hidden at once and deleted on a
// later turn of the event loop, so that a page may pop itself from its own handlers. Everything
// runs on the UI event loop.

#include <QMargins>
#include <QObject>
#include <QRect>
#include <QWidget>

#include <QList>
#include <QPointer>

#include <functional>

class PageNavigator : public QObject {
  Q_OBJECT

 public:
  // True lets the pop go; false keeps the route (the page runs its own exit).
  using PopGuard = std::function<bool()>;

  // Routes live in `host`, which owns the navigator. Destroying the navigator deletes its routes.
  explicit PageNavigator(QWidget* host);
  ~PageNavigator() override;

  QWidget* host() const { return host_; }
  // Where the routes stand in the host, and the insets of the host's bars over them.
  void setGeometry(const QRect& geometry);
  QRect geometry() const { return geometry_; }
  void setSafeAreaInsets(const QMargins& insets);
  QMargins safeAreaInsets() const { return insets_; }
  // Whether the routes take input (every route held now and every one pushed later); the host
  // and its bars are not touched.
  void setRoutesEnabled(bool enabled);
  bool routesEnabled() const { return routesEnabled_; }

  // The navigator that holds `widget` (a route or anything inside one), or none.
  static PageNavigator* of(const QWidget* widget);
  // The route that holds `widget` (the route page itself or its ancestor on a stack), or none.
  static QWidget* routeOf(const QWidget* widget);

  // Makes `page` the only route; every route held before is removed. None: no route at all.
  void setRoot(QWidget* page);
  QWidget* root() const;
  QWidget* top() const;
  // Bottom first.
  QList<QWidget*> routes() const;
  int depth() const { return static_cast<int>(routes_.size()); }

  // Puts `page` on top (the navigator takes it); the covered route is hidden and kept.
  void push(QWidget* page);
  // Removes the top route when it has a route below it, without asking its guard. False when
  // there was nothing to pop.
  bool pop();
  // The back action: asks the top route's guard, then pops. False when nothing was popped (no
  // route below the top, or the guard refused).
  bool maybePop();
  // Puts `page` in the top route's place (the top is removed, the routes below stay covered).
  void replaceTop(QWidget* page);
  // Removes a route anywhere on the stack (the top through pop's rules: the route below shows).
  // A page that is not a route here changes nothing.
  void removeRoute(QWidget* page);

  // `page` is a route here with a route below it.
  bool canPop(const QWidget* page) const;
  // `page` is a route here.
  bool isActive(const QWidget* page) const;
  // `page` is the top route.
  bool isCurrent(const QWidget* page) const;
  // The guard asked before `page` is popped by maybePop (none: always let go).
  void setPopGuard(QWidget* page, PopGuard guard);

  // For any widget: through the navigator of its route; a widget outside every navigator has no
  // route to pop and counts as current (a page shown on its own); a route taken off its stack
  // (hidden, deleted on a later turn) is current nowhere.
  static bool canPopRoute(const QWidget* widget);
  static bool isRouteCurrent(const QWidget* widget);
  // Still on its stack (covered or not); a widget outside every navigator counts as active.
  static bool isRouteActive(const QWidget* widget);
  static bool maybePopRoute(const QWidget* widget);

 signals:
  // The stack changed (a push, pop, replacement or removal).
  void routesChanged();

 private:
  struct Route {
    QPointer<QWidget> page;
    PopGuard guard;
  };

  void adopt(QWidget* page);
  void retire(QWidget* page);
  void showTop();
  int indexOf(const QWidget* page) const;
  void prune();

  QWidget* host_;
  QRect geometry_;
  bool routesEnabled_ = true;
  QMargins insets_;
  QList<Route> routes_;
};
