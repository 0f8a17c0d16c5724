/*
 * Keeps a stack of full-page widgets as children of one host and shows only the last. Pages enter
 * through adopt(), which reparents them, watches for their destruction and gives them the current
 * geometry, insets and enabled state. They leave through retire(), which hides them and defers the
 * deletion, or are deleted on the spot by setRoot() and the destructor. Pushes, pops, replacements
 * and removals end with showTop() and routesChanged(). The static queries accept any widget and
 * climb its parents to find the route and the navigator that hold it.
 */
#include "core/widgets/shell/page_navigator.h"

#include "core/widgets/shell/shell_page.h"

#include <QVariant>

#include <algorithm>
#include <utility>

namespace {

// Marks a route taken off the stack until it is deleted: it is no longer active anywhere.
const char* const kRemovedProperty = "pageNavigatorRemoved";

// The navigator whose routes are children of `host`, or none.
PageNavigator* navigatorIn(const QWidget* host) {
  // Direct children only: a navigator nested deeper, inside one of the pages, belongs to another
  // host.
  return host != nullptr ? host->findChild<PageNavigator*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void applyPageInsets(QWidget* page, const QMargins& insets) {
  // The cast gives null for a null page and for one that is not a ShellPage; neither gets insets.
  if (auto* shellPage = qobject_cast<ShellPage*>(page)) shellPage->setSafeAreaInsets(insets);
}

}  // namespace

// Being a direct child object of the host is what lets navigatorIn() find the navigator again.
PageNavigator::PageNavigator(QWidget* host) : QObject(host), host_(host) {
  setObjectName(QStringLiteral("shell.navigator"));
}

PageNavigator::~PageNavigator() {
  // The routes go with their navigator, top first, while their host still stands: a page's
  // disposal then never meets a half-destroyed host.
  const QList<Route> routes = std::exchange(routes_, {});
  for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
    // Deleting one page may take another with it, so each guarded pointer is checked just before
    // its use.
    if (!it->page) continue;
    disconnect(it->page, nullptr, this, nullptr);
    delete it->page.data();
  }
}

PageNavigator* PageNavigator::of(const QWidget* widget) {
  const QWidget* route = routeOf(widget);
  return route != nullptr ? navigatorIn(route->parentWidget()) : nullptr;
}

QWidget* PageNavigator::routeOf(const QWidget* widget) {
  // A navigator beside `w` is not enough, since the host's bars are siblings of the routes: `w`
  // must be on its stack too. With nested navigators the innermost route wins.
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (PageNavigator* navigator = navigatorIn(w->parentWidget())) {
      if (navigator->indexOf(w) >= 0) return const_cast<QWidget*>(w);
    }
  }
  return nullptr;
}

void PageNavigator::setGeometry(const QRect& geometry) {
  geometry_ = geometry;
  for (const Route& route : routes_) {
    if (route.page) route.page->setGeometry(geometry_);
  }
}

void PageNavigator::setSafeAreaInsets(const QMargins& insets) {
  insets_ = insets;
  for (const Route& route : routes_) applyPageInsets(route.page, insets_);
}

void PageNavigator::setRoot(QWidget* page) {
  // The new stack is in place before an old page is deleted, so code run by a page's destruction
  // already sees the new root.
  const QList<Route> old = std::exchange(routes_, {});
  if (page != nullptr) {
    adopt(page);
    routes_.append(Route{page, {}});
  }
  // The shell's tab switch: the pages it leaves are gone before the new one starts.
  for (const Route& route : old) {
    // A page from the old stack may become the root itself and is spared, though its guard goes
    // with its old entry. Unlike retire(), this deletes at once, so setRoot() must not be called
    // from a handler of a page it removes.
    if (route.page && route.page != page) {
      disconnect(route.page, nullptr, this, nullptr);
      delete route.page.data();
    }
  }
  showTop();
  emit routesChanged();
}

QWidget* PageNavigator::root() const { return routes_.isEmpty() ? nullptr : routes_.first().page.data(); }

QWidget* PageNavigator::top() const { return routes_.isEmpty() ? nullptr : routes_.last().page.data(); }

QList<QWidget*> PageNavigator::routes() const {
  QList<QWidget*> out;
  for (const Route& route : routes_) {
    if (route.page) out.append(route.page);
  }
  return out;
}

void PageNavigator::push(QWidget* page) {
  if (page == nullptr || indexOf(page) >= 0) return;
  prune();
  adopt(page);
  routes_.append(Route{page, {}});
  showTop();
  emit routesChanged();
}

bool PageNavigator::pop() {
  prune();
  // The root cannot be popped; only removeRoute() or setRoot() takes it away.
  if (routes_.size() < 2) return false;
  const Route popped = routes_.takeLast();
  retire(popped.page);
  showTop();
  emit routesChanged();
  return true;
}

bool PageNavigator::maybePop() {
  prune();
  if (routes_.size() < 2) return false;
  // Both are copied before the guard runs, as a guard that pushes or pops would invalidate a
  // reference into routes_.
  const QPointer<QWidget> page = routes_.last().page;
  const PopGuard guard = routes_.last().guard;
  if (guard && !guard()) return false;
  // The guard may have changed the stack itself.
  if (!page || top() != page) return false;
  return pop();
}

void PageNavigator::replaceTop(QWidget* page) {
  if (page == nullptr || indexOf(page) >= 0) return;
  prune();
  if (routes_.isEmpty()) {
    setRoot(page);
    return;
  }
  // With routes A, B and the new page C the stack becomes A, C in one step: A stays hidden
  // throughout and routesChanged() is emitted once, where a pop and a push would show A in
  // between.
  const Route replaced = routes_.takeLast();
  adopt(page);
  routes_.append(Route{page, {}});
  retire(replaced.page);
  showTop();
  emit routesChanged();
}

void PageNavigator::removeRoute(QWidget* page) {
  const int index = indexOf(page);
  if (index < 0) return;
  // Taking out a covered route leaves the top visible; taking out the last one leaves an empty
  // stack.
  const Route removed = routes_.takeAt(index);
  retire(removed.page);
  showTop();
  emit routesChanged();
}

// The root has index 0 and a page from elsewhere -1, so neither can be popped.
bool PageNavigator::canPop(const QWidget* page) const { return indexOf(page) > 0; }

bool PageNavigator::isActive(const QWidget* page) const { return indexOf(page) >= 0; }

bool PageNavigator::isCurrent(const QWidget* page) const {
  return page != nullptr && !routes_.isEmpty() && routes_.last().page == page;
}

void PageNavigator::setPopGuard(QWidget* page, PopGuard guard) {
  const int index = indexOf(page);
  // A guard for a page that is not yet on the stack is dropped: push first, then set it.
  if (index >= 0) routes_[index].guard = std::move(guard);
}

bool PageNavigator::canPopRoute(const QWidget* widget) {
  const QWidget* route = routeOf(widget);
  return route != nullptr && of(route)->canPop(route);
}

bool PageNavigator::isRouteCurrent(const QWidget* widget) {
  if (widget == nullptr) return false;
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    // A retired page has left routes_, so routeOf() would miss it and the page would pass for one
    // outside every navigator. The mark on it or on a parent tells the two apart.
    if (w->property(kRemovedProperty).toBool()) return false;
  }
  const QWidget* route = routeOf(widget);
  if (route == nullptr) return true;
  PageNavigator* navigator = of(route);
  // A navigator inside a covered route of another is covered as well.
  return navigator->isCurrent(route) && (routeOf(navigator->host()) == nullptr || isRouteCurrent(navigator->host()));
}

bool PageNavigator::isRouteActive(const QWidget* widget) {
  if (widget == nullptr) return false;
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (w->property(kRemovedProperty).toBool()) return false;
  }
  return true;
}

bool PageNavigator::maybePopRoute(const QWidget* widget) {
  const QWidget* route = routeOf(widget);
  if (route == nullptr) return false;
  PageNavigator* navigator = of(route);
  // A back request from a covered page must not pop the page above it.
  if (!navigator->isCurrent(route)) return false;
  return navigator->maybePop();
}

void PageNavigator::adopt(QWidget* page) {
  page->setParent(host_);
  page->setProperty(kRemovedProperty, QVariant());
  // A route deleted by someone else leaves the stack; the route below shows. (A widget reports
  // its destruction before its guards are cleared: the route is matched by its address.)
  connect(page, &QObject::destroyed, this, [this, page] {
    const auto before = routes_.size();
    routes_.erase(std::remove_if(routes_.begin(), routes_.end(),
                                 [page](const Route& r) { return r.page.isNull() || r.page.data() == page; }),
                  routes_.end());
    // No entry went, so the stack looks as before and listeners are not told.
    if (routes_.size() == before) return;
    showTop();
    emit routesChanged();
  });
  page->setGeometry(geometry_);
  applyPageInsets(page, insets_);
  page->setEnabled(routesEnabled_);
}

void PageNavigator::setRoutesEnabled(bool enabled) {
  if (routesEnabled_ == enabled) return;
  routesEnabled_ = enabled;
  for (const Route& route : routes_) {
    if (route.page) route.page->setEnabled(enabled);
  }
}

void PageNavigator::retire(QWidget* page) {
  if (page == nullptr) return;
  // The caller has already taken the entry off routes_, so the later deletion needs no second
  // notice.
  disconnect(page, nullptr, this, nullptr);
  page->setProperty(kRemovedProperty, true);
  page->hide();
  page->deleteLater();
}

void PageNavigator::showTop() {
  // Top first, so that the stack keeps its order below the host's other children.
  for (int i = static_cast<int>(routes_.size()) - 1; i >= 0; --i) {
    QWidget* page = routes_[i].page;
    if (page == nullptr) continue;
    // lower() puts a widget beneath all its siblings. For A, B, C the calls go C, B, A, which
    // leaves A lowest, C above B, and the host's bars above them all.
    page->lower();
    page->setVisible(i == routes_.size() - 1);
  }
}

int PageNavigator::indexOf(const QWidget* page) const {
  // A route whose page was destroyed holds null, and a null argument must not match it.
  if (page == nullptr) return -1;
  for (int i = 0; i < routes_.size(); ++i) {
    if (routes_[i].page == page) return i;
  }
  return -1;
}

// Entries of destroyed pages would otherwise count in size checks such as pop()'s, which needs two
// routes.
void PageNavigator::prune() {
  routes_.erase(std::remove_if(routes_.begin(), routes_.end(), [](const Route& r) { return r.page.isNull(); }),
                routes_.end());
}
