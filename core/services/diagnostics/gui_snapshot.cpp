#include "core/services/diagnostics/gui_snapshot.h"

#include "core/services/diagnostics/gui_diagnostics_scale_scope.h"

#include "core/services/diagnostics/gui_snapshot_roles.h"
#include "core/utils/diagnostics/gui_diagnostics_roles.h"
#include "platform/text/text_form.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace core {

using platform::ordered_json;
using namespace gui_snapshot;


namespace {

std::string snapshotUtf8(const QString& text) { return text.toStdString(); }

ordered_json rectJson(const QRectF& rect) {
  return ordered_json{{"x", rect.x()}, {"y", rect.y()}, {"width", rect.width()}, {"height", rect.height()}};
}

// The text form of a property's value.
QString variantText(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double:
    case QMetaType::Float:
      return platform::textForm(value.toDouble());
    default:
      return value.toString();
  }
}

ordered_json variantJson(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float:
      return value.toDouble();
    default:
      return value.isValid() ? ordered_json(snapshotUtf8(value.toString())) : ordered_json(nullptr);
  }
}

// The percent-encoding of a URI component: letters, digits and - _ . ! ~ * ' ( ) stay.
QString uriComponent(const QString& text) {
  return QString::fromLatin1(text.toUtf8().toPercentEncoding(QByteArrayLiteral("!~*'()")));
}

QList<QWidget*> childWidgets(const QWidget* widget) {
  QList<QWidget*> out;
  for (QObject* child : widget->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (w != nullptr && !w->isWindow()) out.append(w);
  }
  return out;
}

// The first widget below `root` (depth first, `root` excluded) that satisfies `test`.
template <typename Test>
QWidget* firstBelow(const QWidget* root, Test&& test) {
  for (QWidget* child : childWidgets(root)) {
    if (test(child)) return child;
    if (QWidget* found = firstBelow(child, test)) return found;
  }
  return nullptr;
}

// Visits every widget below `root` (depth first, `root` excluded); `visit` returns false to
// stop descending below the widget it was given.
template <typename Visit>
void forEachBelow(const QWidget* root, Visit&& visit) {
  for (QWidget* child : childWidgets(root)) {
    if (visit(child)) forEachBelow(child, visit);
  }
}

// The dialog windows open over `window` (a file dialog, window-modal over it), in the order
// they were made: each is a route above the window's own.
std::vector<const QWidget*> dialogWindowsOver(const QWidget* window) {
  std::vector<const QWidget*> out;
  if (window == nullptr) return out;
  for (const QDialog* dialog : window->findChildren<QDialog*>()) {
    if (dialog->isWindow() && dialog != window && dialog->isVisible()) out.push_back(dialog);
  }
  return out;
}

// Where a widget of the window, or of a dialog window over it, has its top left corner in the
// window's coordinates; none for a widget shown elsewhere.
std::optional<QPointF> originInWindow(const QWidget* widget, const QWidget* window,
                                      const std::vector<const QWidget*>& dialogs) {
  if (widget == window) return QPointF(0, 0);
  const QWidget* shownIn = widget->window();
  if (shownIn == window) return widget->mapTo(window, QPointF(0, 0));
  if (std::find(dialogs.begin(), dialogs.end(), shownIn) == dialogs.end()) return std::nullopt;
  return window->mapFromGlobal(widget->mapToGlobal(QPointF(0, 0)));
}

// Layout bounds: the widget's own rectangle in window coordinates, when it has been laid out
// (shown, or given its size) and is not empty. Transforms that are only drawn (the press scale
// of tappable controls) are not applied: pointer hit testing uses the untransformed rectangle.
std::optional<QRectF> layoutBoundsFor(const QWidget* widget, const QWidget* window,
                                      const std::vector<const QWidget*>& dialogs) {
  if (widget == nullptr || window == nullptr) return std::nullopt;
  if (!widget->isVisible() && !widget->testAttribute(Qt::WA_Resized)) return std::nullopt;
  if (widget->width() <= 0 || widget->height() <= 0) return std::nullopt;
  const std::optional<QPointF> origin = originInWindow(widget, window, dialogs);
  if (!origin) return std::nullopt;
  const QRectF rect(*origin, QSizeF(widget->size()));
  if (!std::isfinite(rect.left()) || !std::isfinite(rect.top()) || !std::isfinite(rect.right()) ||
      !std::isfinite(rect.bottom())) {
    return std::nullopt;
  }
  return rect;
}

// Visible bounds: the layout bounds cut to every scrolling viewport above the widget.
std::optional<QRectF> boundsFor(const QWidget* widget, const QWidget* window,
                                const std::vector<const QWidget*>& dialogs) {
  std::optional<QRectF> rect = layoutBoundsFor(widget, window, dialogs);
  if (!rect) return std::nullopt;
  const QWidget* shownIn = widget->window();
  for (const QWidget* p = widget->parentWidget(); p != nullptr && p != shownIn; p = p->parentWidget()) {
    if (!isScrollViewport(p)) continue;
    if (p->width() <= 0 || p->height() <= 0) return std::nullopt;
    const std::optional<QPointF> origin = originInWindow(p, window, dialogs);
    if (!origin) return std::nullopt;
    const QRectF viewport(*origin, QSizeF(p->size()));
    rect = QRectF(QPointF(std::max(rect->left(), viewport.left()), std::max(rect->top(), viewport.top())),
                  QPointF(std::min(rect->right(), viewport.right()), std::min(rect->bottom(), viewport.bottom())));
  }
  if (!(rect->left() < rect->right() && rect->top() < rect->bottom())) return std::nullopt;
  return rect;
}

struct Flags {
  bool visible = true;
  bool pointerEnabled = true;
  bool insideControl = false;
  bool compositeControl = false;
  bool obscured = false;
};

// The routes of the window: every open dialog layer, every dialog window over it (above them
// all), and the home route "/" below them.
struct Routes {
  std::vector<const QWidget*> layers;  // in stacking order
  const QWidget* current = nullptr;    // the topmost open layer; none: the home route

  Routes(const QWidget* window, const std::vector<const QWidget*>& dialogs) {
    if (window == nullptr) return;
    for (const QWidget* w : window->findChildren<QWidget*>()) {
      if (w->window() != window || roleOf(w) != Role::routeLayer) continue;
      layers.push_back(w);
      if (!isClosingRoute(w) && !w->isHidden()) current = w;
    }
    for (const QWidget* dialog : dialogs) {
      layers.push_back(dialog);
      current = dialog;
    }
  }

  // The layer that holds the widget, or none for the home route.
  const QWidget* layerOf(const QWidget* widget) const {
    for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
      if (std::find(layers.begin(), layers.end(), w) != layers.end()) return w;
    }
    return nullptr;
  }
  // Dialogs are unnamed routes; the home route is "/".
  static QString nameOf(const QWidget* layer) { return layer == nullptr ? QStringLiteral("/") : QStringLiteral("unnamed"); }
  bool isCurrent(const QWidget* layer) const { return layer == current; }
};

class SnapshotWalk {
 public:
  SnapshotWalk(QWidget* window, std::vector<const QWidget*> dialogs)
      : window_(window), dialogs_(std::move(dialogs)), routes_(window, dialogs_) {
    if (window_ != nullptr) windowRect_ = QRectF(0, 0, window_->width(), window_->height());
  }

  void visit(QWidget* w, Flags flags);

  ordered_json controls = ordered_json::array();
  ordered_json texts = ordered_json::array();

  ordered_json duplicateIds() const {
    ordered_json out = ordered_json::array();
    for (const auto& [id, count] : duplicates_) {
      if (count > 1) out.push_back(snapshotUtf8(id));
    }
    return out;
  }

 private:
  std::optional<ordered_json> describe(const QWidget* w, Role role) const;
  QString labelFor(const QWidget* element, const ordered_json& description) const;
  QString scopedControlKey(const QWidget* element, Role role) const;
  void countDuplicate(const QString& id) {
    for (auto& [known, count] : duplicates_) {
      if (known == id) {
        ++count;
        return;
      }
    }
    duplicates_.emplace_back(id, 1);
  }
  bool isVisibleRect(const std::optional<QRectF>& bounds, bool visibleFlag) const {
    return visibleFlag && bounds && bounds->right() > windowRect_.left() && windowRect_.right() > bounds->left() &&
           bounds->bottom() > windowRect_.top() && windowRect_.bottom() > bounds->top();
  }
  void addText(const QString& text, const QString& valueKey, const QWidget* w, const std::optional<QRectF>& bounds);

  std::optional<QRectF> boundsOf(const QWidget* w) const { return boundsFor(w, window_, dialogs_); }
  std::optional<QRectF> layoutBoundsOf(const QWidget* w) const { return layoutBoundsFor(w, window_, dialogs_); }

  QWidget* window_;
  std::vector<const QWidget*> dialogs_;
  QRectF windowRect_;
  Routes routes_;
  std::map<QString, int> occurrences_;                  // generated base → controls met so far
  std::vector<std::pair<QString, int>> duplicates_;     // explicit id → count, first occurrence first
  std::map<const QWidget*, ordered_json> segmentFields_;  // push button → its segment fields
};

// The description of a control (its "kind", "enabled" and the fields of its kind), or none for
// a widget that is no control.
std::optional<ordered_json> SnapshotWalk::describe(const QWidget* w, Role role) const {
  const QVariant tappable = propertyOf(w, "tappable");
  const bool takesTaps = tappable.isValid() ? tappable.toBool() : w->isEnabled();
  const auto tooltipOrNull = [w]() -> ordered_json {
    const QString tip = tooltipOf(w);
    return tip.isEmpty() ? ordered_json(nullptr) : ordered_json(snapshotUtf8(tip));
  };
  ordered_json d = ordered_json::object();
  switch (role) {
    case Role::dismissible:
      d["kind"] = "dismissible";
      d["enabled"] = true;
      d["dismiss_direction"] = "down";
      return d;
    case Role::dragHandle: {
      const QVariant index = propertyOf(w, "value");
      d["kind"] = "drag_handle";
      d["enabled"] = w->isEnabled();
      d["value"] = variantJson(index);
      d["index"] = variantJson(index);
      d["label"] = snapshotUtf8(QStringLiteral("Reorder ") + variantText(index));
      d["long_press"] = propertyOf(w, "longPress").toBool();
      return d;
    }
    case Role::pushButton:
      d["kind"] = "button";
      d["enabled"] = w->isEnabled() && takesTaps;
      return d;
    case Role::textField: {
      const bool obscured = isObscured(w);
      QString label = annotationOf(w);
      if (label.isEmpty()) {
        if (const auto* line = qobject_cast<const QLineEdit*>(w)) label = line->placeholderText();
        if (const auto* edit = qobject_cast<const QTextEdit*>(w)) label = edit->placeholderText();
        if (const auto* edit = qobject_cast<const QPlainTextEdit*>(w)) label = edit->placeholderText();
      }
      bool readOnly = false;
      if (const auto* line = qobject_cast<const QLineEdit*>(w)) readOnly = line->isReadOnly();
      d["kind"] = "text_field";
      d["enabled"] = w->isEnabled();
      d["read_only"] = readOnly;
      d["obscured"] = obscured;
      d["label"] = label.isEmpty() ? ordered_json(nullptr) : ordered_json(snapshotUtf8(label));
      if (!obscured && isEditableText(w)) d["value"] = snapshotUtf8(plainTextOf(w));
      return d;
    }
    case Role::slider: {
      d["kind"] = "slider";
      d["enabled"] = w->isEnabled();
      if (const auto* slider = qobject_cast<const QAbstractSlider*>(w)) {
        const int step = slider->singleStep();
        const int span = slider->maximum() - slider->minimum();
        d["value"] = static_cast<double>(slider->value());
        d["min"] = static_cast<double>(slider->minimum());
        d["max"] = static_cast<double>(slider->maximum());
        d["divisions"] = step > 0 && span > 0 && span % step == 0 ? ordered_json(span / step) : ordered_json(nullptr);
      } else {
        d["value"] = propertyOf(w, "value").toDouble();
        d["min"] = propertyOf(w, "minimum").toDouble();
        d["max"] = propertyOf(w, "maximum").toDouble();
        d["divisions"] = nullptr;
      }
      d["label"] = nullptr;
      return d;
    }
    case Role::popupMenuButton:
      d["kind"] = "popup_menu";
      d["enabled"] = w->isEnabled();
      d["tooltip"] = tooltipOrNull();
      return d;
    case Role::popupMenuItem:
      d["kind"] = "button";
      d["enabled"] = w->isEnabled();
      d["value"] = snapshotUtf8(variantText(propertyOf(w, "value")));
      return d;
    case Role::expansionTile:
      d["kind"] = "expansion_tile";
      d["enabled"] = w->isEnabled();
      return d;
    case Role::dropdownButton: {
      d["kind"] = "dropdown";
      d["enabled"] = w->isEnabled();
      if (const auto* combo = qobject_cast<const QComboBox*>(w)) {
        if (combo->currentIndex() < 0) {
          d["value"] = nullptr;
        } else {
          const QVariant data = combo->currentData();
          d["value"] = snapshotUtf8(data.isValid() ? variantText(data) : combo->currentText());
        }
      } else {
        const QVariant value = propertyOf(w, "value");
        d["value"] = value.isValid() ? ordered_json(snapshotUtf8(variantText(value))) : ordered_json(nullptr);
      }
      return d;
    }
    case Role::chip: {
      d["kind"] = "chip";
      d["enabled"] = w->isEnabled() && takesTaps;
      // Its "selected", else the checked state of a checkable button (a filter chip).
      const QVariant selected = propertyOf(w, "selected");
      const auto* button = qobject_cast<const QAbstractButton*>(w);
      d["value"] = selected.isValid() ? selected.toBool() : (button != nullptr && button->isCheckable() && button->isChecked());
      return d;
    }
    case Role::switchControl: {
      d["kind"] = "switch";
      // A disabled switch (or one on a disabled page) takes no press: it reports so.
      d["enabled"] = w->isEnabled();
      const QVariant value = propertyOf(w, "value");
      if (value.isValid()) {
        d["value"] = value.toBool();
      } else if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
        d["value"] = button->isChecked();
      } else {
        d["value"] = false;
      }
      return d;
    }
    case Role::listTile:
      if (!tappable.toBool()) return std::nullopt;  // a list tile without a tap handler
      d["kind"] = "list_tile";
      d["enabled"] = w->isEnabled();
      d["value"] = propertyOf(w, "selected").toBool();
      return d;
    case Role::inkWell:
      d["kind"] = "ink_well";
      d["enabled"] = takesTaps;
      return d;
    case Role::gestureArea:
      if (!handlesGesture(w, GuiDiagnosticsRoles::gestureTap) &&
          !handlesGesture(w, GuiDiagnosticsRoles::gestureVerticalDrag) &&
          !handlesGesture(w, GuiDiagnosticsRoles::gestureHorizontalDrag) &&
          !handlesGesture(w, GuiDiagnosticsRoles::gesturePan) && !handlesGesture(w, GuiDiagnosticsRoles::gestureScale)) {
        return std::nullopt;
      }
      d["kind"] = "gesture";
      d["enabled"] = true;
      return d;
    case Role::iconButton:
      d["kind"] = "icon_button";
      d["enabled"] = w->isEnabled() && takesTaps;
      d["tooltip"] = tooltipOrNull();
      return d;
    default:
      return std::nullopt;
  }
}

// The label: the description's tooltip or label; else the tool tips, accessible names and texts
// at and below the element; else the nearest tool tip above it, up to the page frame.
QString SnapshotWalk::labelFor(const QWidget* element, const ordered_json& description) const {
  for (const char* field : {"tooltip", "label"}) {
    const auto it = description.find(field);
    if (it != description.end() && it->is_string() && !it->get<std::string>().empty()) {
      return QString::fromStdString(it->get<std::string>());
    }
  }
  QStringList collected;
  const auto collect = [&collected](const QString& text) {
    if (!text.isEmpty() && !collected.contains(text)) collected.append(text);
  };
  // One widget: its tool tip and accessible name, then its own text, which ends the branch (a
  // text input ends it too). A control of its own below the element (a row's delete button) has
  // a label of its own: it names nothing of the element's, and its branch ends there.
  const auto take = [&](const QWidget* w) -> bool {
    if (w != element && isPrimary(roleOf(w))) return false;
    collect(tooltipOf(w));
    collect(annotationOf(w));
    if (isEditableText(w)) return false;
    const Role role = roleOf(w);
    if (role == Role::text || role == Role::selectableText) {
      collect(plainTextOf(w));
      return false;
    }
    // A toast whose own widget shows the message.
    if (role == Role::dismissible) collect(plainTextOf(w));
    // A button or drop-down shows its own text, as a text below it.
    if (qobject_cast<const QAbstractButton*>(w) != nullptr || qobject_cast<const QComboBox*>(w) != nullptr) {
      collect(plainTextOf(w));
    }
    return true;
  };
  if (take(element)) forEachBelow(element, take);
  if (collected.isEmpty()) {
    for (const QWidget* p = element->parentWidget(); p != nullptr; p = p->parentWidget()) {
      const QString tip = tooltipOf(p);
      if (!tip.isEmpty()) {
        collected.append(tip);
        break;
      }
      if (roleOf(p) == Role::pageFrame || p == window_) break;
    }
  }
  return collected.join(QLatin1Char(' ')).trimmed();
}

QString SnapshotWalk::scopedControlKey(const QWidget* element, Role role) const {
  for (const QWidget* p = element->parentWidget(); p != nullptr; p = p->parentWidget()) {
    if (role == Role::dismissible && roleOf(p) == Role::snackBar && !valueKeyOf(p).isEmpty()) {
      return valueKeyOf(p) + QStringLiteral(".dismiss");
    }
    if (role == Role::gestureArea && handlesGesture(element, GuiDiagnosticsRoles::gestureScale)) {
      if (const auto* scope = qobject_cast<const GuiDiagnosticsScaleScope*>(p)) return scope->controlId();
    }
  }
  const auto single = [](const QStringList& found) {
    return found.size() == 1 ? found.first() : QString();
  };
  if (role == Role::inkWell) {
    QStringList keys;
    forEachBelow(element, [&keys](const QWidget* w) {
      if (roleOf(w) == Role::dropdownMenuItem && !valueKeyOf(w).isEmpty() && !keys.contains(valueKeyOf(w))) {
        keys.append(valueKeyOf(w));
      }
      return true;
    });
    return single(keys);
  }
  if (role == Role::dismissible) {
    // A shown notice is its own dismissible, so its content counts as well as what lies below.
    QStringList ids;
    const auto take = [&ids](const QWidget* w) {
      const QString id = noticeControlIdOf(w);
      if (!id.isEmpty() && !ids.contains(id)) ids.append(id);
      return true;
    };
    take(element);
    forEachBelow(element, take);
    return single(ids);
  }
  return {};
}

void SnapshotWalk::addText(const QString& text, const QString& valueKey, const QWidget* w,
                           const std::optional<QRectF>& bounds) {
  ordered_json record = ordered_json::object();
  record["text"] = snapshotUtf8(text);
  if (!valueKey.isEmpty()) {
    countDuplicate(QStringLiteral("key:") + valueKey);
    record["id"] = snapshotUtf8(QStringLiteral("key:") + valueKey);
    record["key"] = snapshotUtf8(valueKey);
    record["identity"] = "explicit";
    record["role"] = "read_only";
    record["route_current"] = routes_.isCurrent(routes_.layerOf(w));
  }
  record["bounds"] = rectJson(*bounds);
  texts.push_back(std::move(record));
}

void SnapshotWalk::visit(QWidget* w, Flags flags) {
  const Role role = roleOf(w);
  const QString valueKey = valueKeyOf(w);

  // 1. A keyed segmented button marks its segments.
  if (role == Role::segmentedButton && !valueKey.isEmpty()) {
    forEachBelow(w, [&](const QWidget* segment) {
      const QVariant value = propertyOf(segment, GuiDiagnosticsRoles::kSegmentValueProperty);
      if (!value.isValid() || roleOf(segment) != Role::pushButton) return true;
      const QString name = variantText(value);
      const QVariant selected = propertyOf(segment, "selected");
      const auto* button = qobject_cast<const QAbstractButton*>(segment);
      ordered_json fields = ordered_json::object();
      fields["key"] = snapshotUtf8(valueKey + QLatin1Char('.') + name);
      fields["group_key"] = snapshotUtf8(valueKey);
      fields["value"] = snapshotUtf8(name);
      fields["selected"] = selected.isValid() ? selected.toBool() : (button != nullptr && button->isChecked());
      segmentFields_[segment] = std::move(fields);
      return true;
    });
  }

  // 2. Flags for this widget and everything below it.
  if (isOffStage(w) || hasZeroOpacity(w)) flags.visible = false;
  if (ignoresPointer(w)) flags.pointerEnabled = false;
  if (isObscured(w)) flags.obscured = true;

  // 3. A keyed form field is described by its text field.
  const QWidget* target = nullptr;
  if (role == Role::formTextField && !valueKey.isEmpty()) {
    target = firstBelow(w, [](const QWidget* c) { return roleOf(c) == Role::textField; });
  }

  // 4. The description.
  std::optional<ordered_json> description;
  if (flags.insideControl && valueKey.isEmpty() && role != Role::dragHandle) {
    if (flags.compositeControl && isPrimary(role)) description = describe(w, role);
  } else if (target != nullptr) {
    description = describe(target, roleOf(target));
  } else {
    description = describe(w, role);
  }

  // 5. An unkeyed tap region around a primary control is no control itself.
  if (description && valueKey.isEmpty()) {
    const std::string kind = (*description)["kind"].get<std::string>();
    if ((kind == "ink_well" || kind == "gesture") &&
        firstBelow(w, [](const QWidget* c) { return isPrimary(roleOf(c)); }) != nullptr) {
      description.reset();
    }
  }
  const bool isControl = description.has_value();
  const QString kind = isControl ? QString::fromStdString((*description)["kind"].get<std::string>()) : QString();

  // 6. An expansion tile's row.
  const QWidget* tile = nullptr;
  if (role == Role::expansionTile) {
    tile = firstBelow(w, [](const QWidget* c) { return roleOf(c) == Role::listTile; });
    if (isControl && tile != nullptr) {
      const QVariant expanded = propertyOf(w, "expanded");
      (*description)["expanded"] = expanded.isValid() ? ordered_json(expanded.toBool()) : ordered_json(nullptr);
    }
  }
  const QWidget* anchor = tile;

  // 7. Bounds.
  const bool isTextRole = role == Role::text || role == Role::selectableText;
  std::optional<QRectF> bounds;
  std::optional<QRectF> layoutBounds;
  if (isControl || isTextRole) {
    bounds = boundsOf(anchor != nullptr ? anchor : w);
    if (!bounds && anchor != nullptr) bounds = boundsOf(w);
  }
  if (isControl) layoutBounds = layoutBoundsOf(anchor != nullptr ? anchor : w);

  // 8. The inset of a slider's thumb travel.
  if (role == Role::slider && isControl) {
    const QVariant inset = propertyOf(w, "trackInset");
    if (inset.isValid()) (*description)["track_inset"] = inset.toDouble();
  }

  // 9. Visible.
  const bool visible = isVisibleRect(bounds, flags.visible);

  // 10. A text record (a toast's message too, where its own widget shows it).
  if ((isTextRole || role == Role::dismissible) && !flags.obscured && visible) {
    const QString text = plainTextOf(w);
    if (!text.isEmpty()) addText(text, valueKey, w, bounds);
  }

  // 11. A control record.
  if (isControl && (bounds || layoutBounds)) {
    ordered_json& d = *description;
    const QWidget* layer = routes_.layerOf(w);
    const QString routeName = Routes::nameOf(layer);
    const bool routeCurrent = routes_.isCurrent(layer);
    const QString label = labelFor(tile != nullptr ? tile : w, d);
    const auto segment = segmentFields_.find(w);
    const QString scopedKey = scopedControlKey(w, role);
    QString explicitKey;
    if (segment != segmentFields_.end()) {
      explicitKey = QString::fromStdString(segment->second["key"].get<std::string>());
    } else if (!valueKey.isEmpty()) {
      explicitKey = isToolkitMarkerKey(valueKey) ? scopedKey : valueKey;
    } else {
      explicitKey = scopedKey;
    }
    const QString base = routeName + QLatin1Char(':') + kind + QLatin1Char(':') + uriComponent(label);
    const int occurrence = occurrences_[base]++;
    const QString id = !explicitKey.isEmpty() ? QStringLiteral("key:") + explicitKey
                                              : QStringLiteral("auto:") + base + QLatin1Char(':') +
                                                    QString::number(occurrence);
    if (!explicitKey.isEmpty() && visible) countDuplicate(id);

    // A text input: its focus, and its text when the description has none yet.
    const QWidget* field = role == Role::textField ? w : (target != nullptr ? target : nullptr);
    if (field != nullptr) {
      const QWidget* input = isEditableText(field) ? field : firstBelow(field, [](const QWidget* c) {
        return isEditableText(c);
      });
      if (input != nullptr) {
        d["has_focus"] = input->hasFocus();
        d["can_request_focus"] = input->focusPolicy() != Qt::NoFocus && input->isEnabled();
        if (!isObscured(field) && !isObscured(input) && !d.contains("value")) d["value"] = snapshotUtf8(plainTextOf(input));
      }
    }
    if (segment != segmentFields_.end()) {
      for (const auto& item : segment->second.items()) d[item.key()] = item.value();
    }
    const bool scopedGesture = role == Role::gestureArea && !scopedKey.isEmpty();
    if (scopedGesture) {
      d["input_method"] = "multitouch_scale";
      d["minimum_pointers"] = 2;
      d["role"] = "gesture";
    } else if (kind == QLatin1String("icon_button") || kind == QLatin1String("gesture") ||
               kind == QLatin1String("ink_well") || kind == QLatin1String("list_tile") ||
               kind == QLatin1String("expansion_tile") || kind == QLatin1String("chip")) {
      d["role"] = "button";
    } else {
      d["role"] = snapshotUtf8(kind);
    }
    const bool describedEnabled = d["enabled"].is_boolean() && d["enabled"].get<bool>();
    d["id"] = snapshotUtf8(id);
    d["identity"] = explicitKey.isEmpty() ? "generated" : "explicit";
    if (!explicitKey.isEmpty()) d["key"] = snapshotUtf8(explicitKey);
    d["route"] = snapshotUtf8(routeName);
    d["route_current"] = routeCurrent;
    d["label"] = snapshotUtf8(label);
    d["enabled"] = describedEnabled && flags.pointerEnabled && routeCurrent;
    d["visible"] = visible;
    d["bounds"] = bounds ? rectJson(*bounds) : ordered_json(nullptr);
    if (layoutBounds) d["layout_bounds"] = rectJson(*layoutBounds);
    controls.push_back(std::move(d));
  }

  // A button or drop-down shows its own text: listed as a text of its own.
  if (!isTextRole && !flags.obscured &&
      (qobject_cast<const QAbstractButton*>(w) != nullptr || qobject_cast<const QComboBox*>(w) != nullptr)) {
    const std::optional<QRectF> textBounds = bounds ? bounds : boundsOf(w);
    const QString text = plainTextOf(w);
    if (!text.isEmpty() && isVisibleRect(textBounds, flags.visible)) addText(text, QString(), w, textBounds);
  }

  // 12. Children.
  Flags below = flags;
  below.insideControl = flags.insideControl || isControl;
  if (isControl) {
    below.compositeControl = kind == QLatin1String("list_tile") || kind == QLatin1String("dismissible") ||
                             ((kind == QLatin1String("ink_well") || kind == QLatin1String("gesture")) && !valueKey.isEmpty());
  }
  for (QWidget* child : childWidgets(w)) visit(child, below);
}

}  // namespace

ordered_json collectGuiSnapshot(QWidget* element) {
  QWidget* window = element != nullptr ? element->window() : nullptr;
  if (window == nullptr) {
    const QWidgetList windows = QApplication::topLevelWidgets();
    if (!windows.isEmpty()) window = windows.first();
  }
  if (element == nullptr) element = window;
  ordered_json body = ordered_json::object();
  ordered_json windowJson = ordered_json::object();
  windowJson["width"] = window != nullptr ? static_cast<double>(window->width()) : 0.0;
  windowJson["height"] = window != nullptr ? static_cast<double>(window->height()) : 0.0;
  windowJson["device_pixel_ratio"] = window != nullptr ? window->devicePixelRatioF() : 1.0;
  windowJson["coordinate_space"] = "tessel_window_logical";
  body["window"] = std::move(windowJson);
  const std::vector<const QWidget*> dialogs = element == window ? dialogWindowsOver(window) : std::vector<const QWidget*>();
  SnapshotWalk walk(window, dialogs);
  if (element != nullptr) walk.visit(element, Flags{});
  // The dialog windows over the window, as routes above its own.
  for (const QWidget* dialog : dialogs) walk.visit(const_cast<QWidget*>(dialog), Flags{});
  body["controls"] = std::move(walk.controls);
  body["texts"] = std::move(walk.texts);
  body["duplicate_ids"] = walk.duplicateIds();
  return body;
}

}  // namespace core
