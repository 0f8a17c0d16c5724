/*
 * Builds the widgets for bringing a device onto Wi-Fi over Bluetooth: a view body, a progress
 * dialog and a dialog that returns network credentials. The view body is built from a plain input
 * value and reports taps through the callbacks in it. The two dialogs are opened through
 * coroutines, so their content may be built later than the call that asked for it; the progress
 * dialog therefore shares a small state with its builder through a weak pointer. The Wi-Fi dialog
 * has no copy of the texts it edits: it writes them straight into the provisioning object and
 * redraws when that object signals a change.
 */
#include "core/screens/discovery/discovery_ble_widgets.h"

#include "core/screens/discovery/discovery_page_parts.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_combo_box.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "platform/async/detach.h"
#include "platform/async/next_turn.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include <any>

namespace core {
namespace {

// paintBleGlyph tests for memoryChip and draws the Bluetooth glyph for everything else, so a third
// value needs a branch of its own there.
enum class BleGlyph { memoryChip, bluetoothSearching };

// Draws on a 24 × 24 unit grid that is scaled to the largest square centred in the area. With the
// badge's area (9, 9, 20, 20) one unit is 20 / 24 ≈ 0.83 pixels, so grid point (6, 6) lands on
// (14, 14).
void paintBleGlyph(QPainter& painter, BleGlyph glyph, const QRectF& area, const QColor& color) {
  const double side = std::min(area.width(), area.height());
  const QRectF box(area.center().x() - side / 2, area.center().y() - side / 2, side, side);
  const double u = side / 24.0;
  auto at = [&](double x, double y) { return QPointF(box.left() + x * u, box.top() + y * u); };
  // The painter belongs to the caller, who goes on using it; the saved state brings back its pen,
  // brush and render hints afterwards.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The line grows with the glyph but stays readable when small: a side of 48 gives a width of 4,
  // and below a side of 16.8 the floor of 1.4 applies.
  QPen pen(color, std::max(1.4, side / 12.0));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  if (glyph == BleGlyph::memoryChip) {
    // A square die with three pins on each side.
    painter.drawRoundedRect(QRectF(at(6, 6), at(18, 18)), 1.5 * u, 1.5 * u);
    painter.drawRect(QRectF(at(9.5, 9.5), at(14.5, 14.5)));
    // One offset serves all four sides because the pins at 9, 12 and 15 lie evenly around the
    // grid's middle, 12.
    for (double p : {9.0, 12.0, 15.0}) {
      painter.drawLine(at(p, 2.5), at(p, 6));
      painter.drawLine(at(p, 18), at(p, 21.5));
      painter.drawLine(at(2.5, p), at(6, p));
      painter.drawLine(at(18, p), at(21.5, p));
    }
  } else {
    // The Bluetooth rune with two waves beside it.
    painter.drawPolyline(QPolygonF{at(5, 7.5), at(14, 16), at(9.5, 20.5), at(9.5, 3.5), at(14, 8), at(5, 16.5)});
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. Starting
    // at -60° and spanning 120° gives a wave that ends at +60° and bulges to the right.
    painter.drawArc(QRectF(at(13, 8), at(19, 16)), -60 * 16, 120 * 16);
    painter.drawArc(QRectF(at(13, 4.5), at(23, 19.5)), -55 * 16, 110 * 16);
  }
  painter.restore();
}

// The 38 × 38 badge of a device tile: the chip on an inset fill.
class ChipBadge : public QWidget {
 public:
  ChipBadge() {
    setFixedSize(38, 38);
    // The colours are looked up in paintEvent and not stored, so a repaint is all that a theme
    // change needs.
    lumaverilRepaintOnThemeChange(this);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& tokens = lvTokens(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(tokens.border, 1));
    painter.setBrush(tokens.inset);
    // The half-pixel inset keeps the whole border inside the widget: a 1 pixel line centred on 0.5
    // covers 0 to 1, whereas one centred on 0 would be cut in half.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    // (38 - 20) / 2 = 9 centres the 20 pixel glyph in the badge.
    paintBleGlyph(painter, BleGlyph::memoryChip, QRectF(9, 9, 20, 20), tokens.textPrimary);
  }
};

// A device tile: tapping anywhere on it (or its button) starts provisioning.
class BleDeviceTile : public QAbstractButton {
 public:
  explicit BleDeviceTile(const QString& key) {
    setObjectName(key);
    setCursor(Qt::PointingHandCursor);
    lumaverilRepaintOnThemeChange(this);
  }
  // The layout decides the tile's size. The fixed size is a fallback for a tile without a layout;
  // buildDeviceTile gives each tile one.
  QSize sizeHint() const override { return layout() != nullptr ? layout()->sizeHint() : QSize(200, 58); }
  QSize minimumSizeHint() const override { return layout() != nullptr ? layout()->minimumSize() : QSize(); }

 protected:
  // At rest the tile paints nothing, so the surface behind it shows through; the overlay appears
  // only while it is hovered or pressed.
  void paintEvent(QPaintEvent*) override {
    if (!underMouse() && !isDown()) return;
    const LumaverilThemeTokens& tokens = lvTokens(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tokens.hoverOverlay);
    painter.drawRoundedRect(QRectF(rect()), tokens.radiusMedium, tokens.radiusMedium);
  }
  // paintEvent depends on underMouse(), and Qt does not repaint a plain widget just because the
  // pointer entered or left it, so both handlers ask for the repaint.
  void enterEvent(QEnterEvent* event) override {
    QAbstractButton::enterEvent(event);
    update();
  }
  void leaveEvent(QEvent* event) override {
    QAbstractButton::leaveEvent(event);
    update();
  }
};

// The full device id goes into the object names and the whole scan result into the callback; only
// the visible id is shortened. onProvision must hold a function, since calling an empty
// std::function throws.
QWidget* buildDeviceTile(const platform::BleScanResult& device, const std::function<void(const platform::BleScanResult&)>& onProvision) {
  auto* tile = new BleDeviceTile(QStringLiteral("discovery.ble.device.") + device.deviceId);
  auto* row = new QHBoxLayout(tile);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(12);
  row->addWidget(new ChipBadge);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  const QString name = device.name && !device.name->isEmpty() ? *device.name : QStringLiteral("Arm_Device");
  auto* nameLabel = new LumaverilLabel(name, lumaverilFont(14.5, lumaverilEmphasisWeight()), LumaverilLabel::primary());
  nameLabel->setObjectName(QStringLiteral("discovery.ble.device-name"));
  // With this attribute a press on the text goes to the tile beneath instead of ending at the
  // label.
  nameLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
  // An id of up to 12 characters is shown whole; a longer one loses its tail.
  auto* idLabel = new LumaverilLabel(device.deviceId.left(12), lumaverilMonoStyle(QColor(), 12).font, LumaverilLabel::secondary());
  idLabel->setObjectName(QStringLiteral("discovery.ble.device-id"));
  idLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
  texts->addWidget(nameLabel);
  texts->addWidget(idLabel);
  row->addLayout(texts, 1);
  // Both click handlers hold their own copies of the callback and the device, because the
  // references passed in need not live as long as the tile.
  auto* connect = new DiscoveryActionButton(DiscoveryActionButton::Style::filled, DiscoveryIcon::wifi,
                                            QStringLiteral("连接 Wi-Fi"), [onProvision, device] { onProvision(device); });
  connect->setObjectName(QStringLiteral("discovery.ble.connect.") + device.deviceId);
  row->addWidget(connect);
  QObject::connect(tile, &QAbstractButton::clicked, tile, [onProvision, device] { onProvision(device); });

  LumaverilGlassSurfaceOptions options;
  options.tier = LumaverilSurfaceTier::cleanCard;
  options.padding = QMargins(0, 0, 0, 0);
  // This is the radius the tile also uses for its hover overlay, and with no padding the two
  // outlines coincide.
  options.radius = lvTokens().radiusMedium;
  return new LumaverilGlassSurface(tile, options);
}

}  // namespace

// The order of the checks is the rule: while scanning is set, devices already in the list are not
// shown, and the empty state needs a finished scan without results.
QWidget* buildBleView(const BleViewInput& input) {
  if (input.scanning) {
    auto* spinner = new LumaverilSpinner(32, 2.6, lvTokens().textPrimary);
    return buildDiscoveryFlowEmptyState(QStringLiteral("请保持设备开机并处于配网状态"), spinner,
                                        QStringLiteral("正在查找可配网设备…"));
  }
  if (input.devices.empty()) {
    auto* rescan = new DiscoveryActionButton(DiscoveryActionButton::Style::filled, DiscoveryIcon::refresh,
                                             QStringLiteral("重新扫描"), input.onRescan);
    rescan->setObjectName(QStringLiteral("discovery.ble.rescan"));
    QWidget* symbol = buildDiscoveryIconWidget(
        [](QPainter& painter, const QRectF& box, const QColor& color) {
          paintBleGlyph(painter, BleGlyph::bluetoothSearching, box, color);
        },
        48, [](const LumaverilThemeTokens& tokens) { return tokens.textMuted; });
    return buildDiscoveryFlowEmptyState(QStringLiteral("请确认设备已开机并进入配网状态后重试"), symbol,
                                        QStringLiteral("未发现可配网设备"), {rescan});
  }
  auto* list = new QWidget;
  list->setObjectName(QStringLiteral("discovery.ble.list"));
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  // Tiles follow the order of the input and are not merged, so two entries with one device id
  // would give two tiles with the same object names.
  for (const platform::BleScanResult& device : input.devices) column->addWidget(buildDeviceTile(device, input.onProvision));
  // The stretch takes the spare height, which keeps a short list at the top instead of spreading
  // its tiles.
  column->addStretch(1);
  // The bare list has no parent yet and must be placed by the caller; it is returned unwrapped so
  // that it does not scroll inside another scroll area.
  if (input.scrollableBody) return list;
  return transparentScroll(QStringLiteral("discovery.ble.list-scroll"), list);
}

// ---- progress dialog ----

struct BleProvisioningProgressDialog::State {
  // Set by dismiss() and not reset anywhere, so one object serves one attempt.
  bool dismissed = false;
  // The route of the dialog while it is open: valid while `routeObject` lives.
  QPointer<QObject> routeObject;
  // A plain pointer that is not cleared when the route is destroyed, hence the check of
  // `routeObject` before each use.
  LumaverilDialogRoute* route = nullptr;

  // Both fields are emptied before the route is told to close, so a second call, even one made
  // from within dismiss(), finds nothing to do.
  void closeRoute() {
    const QPointer<QObject> object = std::exchange(routeObject, nullptr);
    LumaverilDialogRoute* taken = std::exchange(route, nullptr);
    if (object && taken != nullptr && !taken->isClosed()) taken->dismiss();
  }
};

BleProvisioningProgressDialog::BleProvisioningProgressDialog() : state_(std::make_shared<State>()) {}

// Only drops the shared state and does not close an open dialog; dismiss() has to come first.
BleProvisioningProgressDialog::~BleProvisioningProgressDialog() = default;

// `context` is kept as a plain pointer and read again when the dialog is built, so it must live
// until then.
void BleProvisioningProgressDialog::show(QWidget* context, const QString& deviceName) {
  std::weak_ptr<State> weak = state_;
  LumaverilDialogOptions options;
  options.barrierDismissible = false;  // neither the barrier nor Escape closes it
  platform::detach(
      showLumaverilDialogAny(
          context,
          [weak, deviceName, context](LumaverilDialogRoute& route) -> QWidget* {
            if (auto state = weak.lock()) {
              // The QPointer turns null when the route is destroyed, which makes it the liveness
              // test for the plain pointer stored next.
              state->routeObject = dynamic_cast<QObject*>(&route);
              state->route = &route;
              // Built after the attempt already asked to close it: it closes after this turn.
              if (state->dismissed) {
                // The builder has not yet returned its widget at this point, so the close waits
                // one turn. It locks the state again because the owner may be gone by then.
                platform::postToNextTurn([weak] {
                  if (auto later = weak.lock()) later->closeRoute();
                });
              }
            }
            auto* text = new LumaverilParagraph(QStringLiteral("请保持设备在附近并等待蓝牙配网握手完成…"), lumaverilFont(13),
                                                LumaverilLabel::secondary(), 1.5);
            text->setObjectName(QStringLiteral("discovery.ble.progress.message"));
            LumaverilDialogFrameOptions frame;
            frame.title = QStringLiteral("正在连接 ") + deviceName;
            frame.leading = new LumaverilSpinner(24, 2.2, lvTokens(context).accent);
            frame.tone = LumaverilTone::neutral;
            frame.showToneIcon = false;
            frame.dividers = false;
            frame.body = new LumaverilInsetBox(text);
            frame.maxWidth = 400;
            frame.key = QStringLiteral("discovery.ble.progress");
            return new LumaverilDialogFrame(frame);
          },
          options),
      QStringLiteral("provisioning progress dialog"));
}

void BleProvisioningProgressDialog::dismiss() {
  // The flag goes first: if the dialog is not built yet, closeRoute() finds no route, and the flag
  // is what makes the builder close it later.
  state_->dismissed = true;
  state_->closeRoute();
}

// Tells whether dismissal was asked for, not whether a dialog was open or has closed.
bool BleProvisioningProgressDialog::isDismissed() const { return state_->dismissed; }

QWidget* BleProvisioningProgressDialog::overlay() const {
  // Null before the dialog is built, after closeRoute() has emptied the fields and once the route
  // object is destroyed.
  return state_->routeObject && state_->route != nullptr ? state_->route->overlay() : nullptr;
}

// ---- Wi-Fi dialog ----

namespace {

// Drawn at twice the logical size for sharp edges: size 16 gives 32 × 32 pixels, and with the
// ratio set the painter still works in 0 to 16. The fill is needed because a new pixmap has
// undefined content.
QPixmap wifiPixmap(const QColor& color, int size = 16) {
  QPixmap pixmap(size * 2, size * 2);
  pixmap.setDevicePixelRatio(2);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  paintDiscoveryIcon(painter, DiscoveryIcon::wifi, QRectF(0, 0, size, size), color);
  return pixmap;
}

QWidget* fieldBox(QWidget* field) {
  LumaverilInsetBoxOptions box;
  box.padding = QMargins(6, 2, 6, 2);
  box.radius = 10;
  return new LumaverilInsetBox(field, box);
}

QWidget* fieldCaption(const QString& text) {
  return new LumaverilLabel(text, lumaverilFont(12.5, QFont::Medium), LumaverilLabel::secondary());
}

// The icon button that has the controller scan again: a spinner and disabled while it scans.
class WifiRefreshButton : public QAbstractButton {
 public:
  WifiRefreshButton() {
    setObjectName(QStringLiteral("discovery.wifi.refresh"));
    setToolTip(QStringLiteral("从控制器刷新网络列表"));
    setCursor(Qt::PointingHandCursor);
    setFixedSize(34, 34);
    spinner_ = new LumaverilSpinner(18, 2, lvTokens().textSecondary, this);
    // (34 - 18) / 2 = 8, the same place and size as the refresh icon, so the picture does not jump
    // when one replaces the other.
    spinner_->move(8, 8);
    spinner_->hide();
    lumaverilRepaintOnThemeChange(this);
  }
  void setScanning(bool scanning) {
    setEnabled(!scanning);
    spinner_->setVisible(scanning);
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const LumaverilThemeTokens& tokens = lvTokens(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (underMouse() && isEnabled()) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(tokens.hoverOverlay);
      painter.drawEllipse(QRectF(rect()));
    }
    if (!spinner_->isVisible()) paintDiscoveryIcon(painter, DiscoveryIcon::refresh, QRectF(8, 8, 18, 18), tokens.textPrimary);
  }

 private:
  LumaverilSpinner* spinner_;
};

}  // namespace

// The dialog's body and its own state: follows the page's Wi-Fi list while open, keeps the two
// text fields bound to the page's texts.
class WifiDialogState : public QWidget {
 public:
  // `ble` must be alive here, as the constructor reads through it unchecked; the methods that run
  // later check it first.
  WifiDialogState(QPointer<DiscoveryBleProvisioning> ble, std::optional<BleWifiScanContext> scanContext,
                  LumaverilDialogRoute& route)
      : ble_(std::move(ble)), scanContext_(std::move(scanContext)), route_(&route) {
    setObjectName(QStringLiteral("discovery.wifi.body"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    // The network control has a container of its own, so buildSsid() can replace it without
    // touching the password field or its text.
    ssidArea_ = new QWidget;
    auto* ssidColumn = new QVBoxLayout(ssidArea_);
    ssidColumn->setContentsMargins(0, 0, 0, 0);
    ssidColumn->setSpacing(6);
    column->addWidget(ssidArea_);

    column->addWidget(fieldCaption(QStringLiteral("密码")));
    auto* password = new QLineEdit;
    password->setObjectName(QStringLiteral("discovery.wifi.password"));
    password->setFrame(false);
    password->setEchoMode(QLineEdit::Password);
    password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                  Qt::ImhNoAutoUppercase);
    // Set before the signal is connected, so filling the field does not write the text back.
    password->setText(ble_->_wifiPasswordText);
    QPointer<DiscoveryBleProvisioning> held = ble_;
    QObject::connect(password, &QLineEdit::textChanged, this, [held](const QString& text) {
      if (held) held->_wifiPasswordText = text;
    });
    column->addWidget(fieldBox(password));

    // Without a scan context there is nothing to scan with, so no button is made and
    // refreshButton() returns null. Otherwise the button has no parent here, and the frame takes
    // it.
    if (scanContext_) {
      refresh_ = new WifiRefreshButton;
      QObject::connect(refresh_, &QAbstractButton::clicked, this, [this] { rescan(); });
    }
    QObject::connect(ble_.data(), &DiscoveryBleProvisioning::changed, this, [this] { follow(); });
    // `built_` is still false, so this first call builds the network control.
    follow();
  }

  QWidget* refreshButton() const { return refresh_; }

  // "确认": the chosen network, or else the typed one trimmed; nothing without one.
  void confirm() {
    if (!ble_ || route_->isClosed()) return;
    // A chosen network wins over typed text. Only the typed name is trimmed, \"  Lab \" becoming
    // \"Lab\"; the pass phrase goes out exactly as entered and may be empty.
    const QString ssid = ble_->_selectedWifiSsid.value_or(ble_->_wifiSsidText.trimmed());
    if (ssid.isEmpty()) return;
    route_->close(WifiCredentials{ssid, ble_->_wifiPasswordText});
  }

 private:
  // Redraws what depends on the page's Wi-Fi state; the SSID control only when its list changed.
  void follow() {
    if (!ble_) return;
    // Comes before the early return below, because a scan can start or end without changing the
    // list.
    if (refresh_ != nullptr) refresh_->setScanning(ble_->_isScanningWifi);
    const bool manual = ble_->_shouldUseManualWifiInput();
    // In manual mode the list counts as empty, so networks arriving meanwhile do not rebuild the
    // field and disturb the typing.
    const QStringList shown = manual ? QStringList() : ble_->_wifiSsids;
    if (built_ && manual == manual_ && shown == shownSsids_) {
      // Setting the index from code does not emit `activated`, so following the page's choice does
      // not report it back as a new one. A choice missing from the list gives -1, which shows the
      // placeholder.
      if (combo_ != nullptr) combo_->setCurrentIndex(ble_->_selectedWifiSsid ? combo_->findData(*ble_->_selectedWifiSsid) : -1);
      return;
    }
    built_ = true;
    manual_ = manual;
    shownSsids_ = shown;
    buildSsid();
  }

  void buildSsid() {
    auto* column = static_cast<QVBoxLayout*>(ssidArea_->layout());
    // takeAt() hands over the layout item, so it is deleted here. Its widget is deleted later,
    // since a rebuild can be set off from a signal that the old control is still emitting.
    while (QLayoutItem* item = column->takeAt(0)) {
      if (item->widget() != nullptr) item->widget()->deleteLater();
      delete item;
    }
    // Keeps follow() away from a combo box that is about to be deleted.
    combo_ = nullptr;
    const QColor iconColor = lvTokens(this).textSecondary;
    QPointer<DiscoveryBleProvisioning> held = ble_;
    if (manual_) {
      column->addWidget(fieldCaption(QStringLiteral("WiFi 名称 (SSID)")));
      auto* field = new QLineEdit;
      field->setObjectName(QStringLiteral("discovery.wifi.ssid"));
      field->setFrame(false);
      field->addAction(QIcon(wifiPixmap(iconColor)), QLineEdit::LeadingPosition);
      field->setText(ble_->_wifiSsidText);
      QObject::connect(field, &QLineEdit::textChanged, this, [held](const QString& text) {
        if (held) held->_wifiSsidText = text;
      });
      column->addWidget(fieldBox(field));
      return;
    }
    auto* combo = new LumaverilComboBox;
    combo->setObjectName(QStringLiteral("discovery.wifi.ssid"));
    combo->setFrame(false);
    combo->setPlaceholderText(QStringLiteral("选择 WiFi 网络"));
    combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The width comes from the 12 characters set below, not from the entries, so a long network
    // name does not widen the dialog.
    combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    combo->setMinimumContentsLength(12);
    const QIcon icon(wifiPixmap(iconColor));
    for (const QString& ssid : ble_->_wifiSsids) {
      // A known network reads like \"Lab  72%  WPA2\"; one without details shows its name alone.
      const auto network = ble_->_wifiNetworksBySsid.find(ssid);
      const QString label = network == ble_->_wifiNetworksBySsid.end()
                                ? ssid
                                : ssid + QStringLiteral("  ") + QString::number(network->second.signal) +
                                      QStringLiteral("%  ") + network->second.security;
      // The bare name is stored as the item's data, because findData() and the selection must not
      // depend on the label with signal and security.
      combo->addItem(icon, label, ssid);
    }
    combo->setCurrentIndex(ble_->_selectedWifiSsid ? combo->findData(*ble_->_selectedWifiSsid) : -1);
    QObject::connect(combo, &QComboBox::activated, this, [held, combo](int index) {
      if (!held) return;
      const QString ssid = combo->itemData(index).toString();
      held->selectWifiSsid(ssid.isEmpty() ? std::nullopt : std::optional<QString>(ssid));
    });
    combo_ = combo;
    column->addWidget(fieldBox(combo));
  }

  void rescan() {
    // Repeats the check that the disabled button already makes, as the page may have begun a scan
    // by itself.
    if (!ble_ || !scanContext_ || ble_->_isScanningWifi) return;
    platform::detach(ble_->_scanWifiNetworks(*scanContext_), QStringLiteral("device Wi-Fi scan"));
  }

  QPointer<DiscoveryBleProvisioning> ble_;
  std::optional<BleWifiScanContext> scanContext_;
  LumaverilDialogRoute* route_;
  QWidget* ssidArea_ = nullptr;
  WifiRefreshButton* refresh_ = nullptr;
  QComboBox* combo_ = nullptr;
  bool built_ = false;
  // The starting value has no effect, since `built_` forces the first build.
  bool manual_ = true;
  QStringList shownSsids_;
};

QCoro::Task<std::optional<WifiCredentials>> showWifiInputDialog(QPointer<DiscoveryBleProvisioning> ble,
                                                                std::optional<BleWifiScanContext> scanContext) {
  // Without a page there is no window to open over, and the caller gets the same empty result as
  // for a cancelled dialog.
  if (!ble || ble->page() == nullptr) co_return std::nullopt;
  co_return co_await showLumaverilDialog<WifiCredentials>(ble->page(), [ble, scanContext](LumaverilDialogRoute& route) -> QWidget* {
    auto* body = new WifiDialogState(ble, scanContext, route);
    LumaverilDialogButtonKeyOptions cancelKey;
    cancelKey.key = QStringLiteral("discovery.wifi.cancel");
    auto* cancel = LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.dismiss(); }, cancelKey);
    LumaverilDialogButtonPrimaryOptions confirmKey;
    confirmKey.key = QStringLiteral("discovery.wifi.confirm");
    // The button and the body are separate children of the frame, so the button does not rely on
    // the body outliving it.
    QPointer<WifiDialogState> state(body);
    auto* confirm = LumaverilDialogButton::primary(QStringLiteral("确认"), [state] {
      if (state) state->confirm();
    }, confirmKey);
    LumaverilDialogFrameOptions frame;
    frame.title = QStringLiteral("Wi-Fi 配置");
    frame.tone = LumaverilTone::neutral;
    frame.showToneIcon = false;
    frame.dividers = false;
    frame.maxWidth = 420;
    frame.trailing = body->refreshButton();
    frame.body = body;
    frame.actions = {cancel, confirm};
    frame.key = QStringLiteral("discovery.wifi.dialog");
    return new LumaverilDialogFrame(frame);
  });
}

}  // namespace core
