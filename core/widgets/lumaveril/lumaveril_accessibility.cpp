/*
 * Controls what assistive technology learns about a widget through two dynamic properties, which a
 * factory installed in Qt reads whenever it has to build an accessible interface. Qt caches those
 * interfaces, so each setter installs the factory, drops the cached interface and then stores the
 * property. The next query then sees the new state.
 */
#include "core/widgets/lumaveril/lumaveril_accessibility.h"

#include <QAccessibleWidget>
#include <QWidget>

namespace {

constexpr char kHiddenProperty[] = "lumaverilHiddenFromAccessibility";
constexpr char kRoleProperty[] = "lumaverilAccessibleRole";

// A widget that assistive technology must not reach: invisible, no children, no text.
class HiddenWidgetInterface : public QAccessibleWidget {
 public:
  explicit HiddenWidgetInterface(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Pane) {}
  QAccessible::State state() const override {
    QAccessible::State s;
    s.invisible = true;
    s.offscreen = true;
    return s;
  }
  // This and the overrides below agree that there is nothing inside, so neither walking the tree,
  // nor a position lookup, nor a search for the focus leads to a descendant.
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QString text(QAccessible::Text) const override { return {}; }
};

QAccessibleInterface* interfaceFor(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  // Returning null leaves the object to Qt's other factories, which is also what happens to
  // widgets with neither property.
  if (widget == nullptr) return nullptr;
  // Tested before the role, so a hidden widget stays hidden even when it has a role as well.
  if (widget->property(kHiddenProperty).toBool()) return new HiddenWidgetInterface(widget);
  const QVariant role = widget->property(kRoleProperty);
  if (role.isValid()) return new QAccessibleWidget(widget, static_cast<QAccessible::Role>(role.toInt()));
  return nullptr;
}

void installFactory() {
  // A static local runs its initialiser once, so repeated calls of the setters don't register the
  // factory again.
  static const bool installed = [] {
    QAccessible::installFactory(interfaceFor);
    return true;
  }();
  (void)installed;
}

// Drops the interface built for the widget's previous state; the next query builds a fresh one.
void forgetInterface(QWidget* widget) {
  if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget)) {
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
  }
}

}  // namespace

void lumaverilSetHiddenFromAccessibility(QWidget* widget, bool hidden) {
  // An unchanged state ends here, so no second hide or show event is sent.
  if (widget == nullptr || lumaverilIsHiddenFromAccessibility(widget) == hidden) return;
  installFactory();
  forgetInterface(widget);
  widget->setProperty(kHiddenProperty, hidden);
  // Sent after the property is stored, so that a listener that queries the widget in response gets
  // the new interface.
  QAccessibleEvent event(widget, hidden ? QAccessible::ObjectHide : QAccessible::ObjectShow);
  QAccessible::updateAccessibility(&event);
}

bool lumaverilIsHiddenFromAccessibility(const QWidget* widget) {
  return widget != nullptr && widget->property(kHiddenProperty).toBool();
}

void lumaverilSetAccessibleRole(QWidget* widget, QAccessible::Role role) {
  if (widget == nullptr) return;
  installFactory();
  forgetInterface(widget);
  widget->setProperty(kRoleProperty, static_cast<int>(role));
}
