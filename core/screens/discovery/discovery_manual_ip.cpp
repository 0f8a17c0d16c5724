// The connection page's manual address connect: the "手动输入 IP" card and its dialog, which
// reads the controller at a typed address ("读取机械臂"), shows the arm that answers with its
// device configuration, and hands the arm over to the connect flow.
//
// Each read carries a generation; editing the address starts a new one, so a read that was
// running while the address changed is dropped and "连接" only ever targets the address shown.

#include "core/providers/robot_device_config_provider.h"
#include "core/screens/discovery/discovery_page_parts.h"
#include "core/screens/discovery/discovery_screen.h"
#include "core/services/discovery/manual_robot_discovery_service.h"
#include "core/services/discovery/robot_aliases_notifier.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/shell/control_app_shell_icons.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_glass_surface.h"
#include "core/widgets/lumaveril/lumaveril_glyph_icon.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_spinner.h"
#include "platform/async/detach.h"
#include "platform/providers/provider_listener.h"
#include "platform/providers/provider_scope.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace {

// A chain link with a plus: the "add link" mark of the card.
void paintAddLink(QPainter& painter, const QRectF& box, const QColor& color) {
  // All measures are shares of the box, so the mark scales with it. In a box 20 wide the stroke is
  // 1.8, the links run from 1.2 to 9.2 and from 6.8 to 14.8, overlapping by 2.4, and the plus is
  // centred at 17.2 with arms of 2. The minimum stroke of 1.5 takes over below a width of about
  // 16.7. save and restore keep pen and brush from leaking to the caller.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const double w = box.width();
  painter.setPen(QPen(color, std::max(1.5, w * 0.09), Qt::SolidLine, Qt::RoundCap));
  painter.setBrush(Qt::NoBrush);
  const double h = box.height() * 0.32;
  painter.drawRoundedRect(QRectF(box.left() + w * 0.06, box.center().y() - h / 2, w * 0.4, h), h / 2, h / 2);
  painter.drawRoundedRect(QRectF(box.left() + w * 0.34, box.center().y() - h / 2, w * 0.4, h), h / 2, h / 2);
  const QPointF plus(box.left() + w * 0.86, box.top() + box.height() * 0.2);
  painter.drawLine(plus - QPointF(w * 0.1, 0), plus + QPointF(w * 0.1, 0));
  painter.drawLine(plus - QPointF(0, w * 0.1), plus + QPointF(0, w * 0.1));
  painter.restore();
}

// The read button: tonal, search mark and "读取机械臂"; while reading a spinner, "正在读取" and
// disabled.
class ManualProbeButton : public QAbstractButton {
 public:
  // The spinner must exist before setProbing(false) runs, because setProbing dereferences it. That
  // last call also sets the first label, which sizeHint measures.
  ManualProbeButton() {
    setObjectName(QStringLiteral("discovery.probe"));
    setCursor(Qt::PointingHandCursor);
    spinner_ = new LumaverilSpinner(16, 2, lvTokens(this).textPrimary, this);
    spinner_->setObjectName(QStringLiteral("discovery.probe.spinner"));
    spinner_->hide();
    setProbing(false);
  }
  // Switches label, enabled state and spinner together. updateGeometry is needed because the two
  // labels differ in width and sizeHint measures the current one.
  void setProbing(bool probing) {
    probing_ = probing;
    setText(probing ? QStringLiteral("正在读取") : QStringLiteral("读取机械臂"));
    setEnabled(!probing);
    spinner_->setVisible(probing);
    updateGeometry();
    update();
  }
  QSize sizeHint() const override {
    const QFontMetrics metrics(lumaverilFont(13.5, QFont::DemiBold));
    // Left margin 14, icon 16, gap 8, the text, right margin 16: a text 60 wide gives 114.
    // resizeEvent and paintEvent repeat the 14, 16 and 8, so a change has to be made in all three.
    return QSize(14 + 16 + 8 + metrics.horizontalAdvance(text()) + 16, 38);
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QAbstractButton::resizeEvent(event);
    // The spinner gets the same square in which paintEvent draws the search mark; at a height of
    // 38 both start 11 from the top.
    spinner_->setGeometry(14, (height() - 16) / 2, 16, 16);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const LumaverilThemeTokens& tokens = lvTokens(this);
    painter.setPen(QPen(tokens.border, 1));
    painter.setBrush(tokens.inset);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), tokens.radiusMedium, tokens.radiusMedium);
    const QColor ink = probing_ ? tokens.textSecondary : tokens.textPrimary;
    // The mark is left out while reading, because the spinner then occupies its place.
    if (!probing_) paintLumaverilGlyph(painter, LumaverilGlyph::search, QRectF(14, (height() - 16) / 2.0, 16, 16), ink);
    painter.setPen(ink);
    painter.setFont(lumaverilFont(13.5, QFont::DemiBold));
    painter.drawText(QRect(14 + 16 + 8, 0, width() - 38, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  LumaverilSpinner* spinner_;
  bool probing_ = false;
};

// A fixed square with a rounded background and a centred mark: box 36 and glyph 20 leave 8 on each
// side. The painter function must not be empty, since paintEvent calls it without a test.
class MarkWidget : public QWidget {
 public:
  MarkWidget(LumaverilIconPainter mark, int box, int glyph) : mark_(std::move(mark)), glyph_(glyph) { setFixedSize(box, box); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const LumaverilThemeTokens& tokens = lvTokens(this);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tokens.inset);
    painter.drawRoundedRect(QRectF(rect()), tokens.radiusMedium, tokens.radiusMedium);
    const double inset = (width() - glyph_) / 2.0;
    mark_(painter, QRectF(inset, inset, glyph_, glyph_), tokens.textPrimary);
  }

 private:
  LumaverilIconPainter mark_;
  int glyph_;
};

// The dialog's state: from opening until the dialog has closed.
struct ManualIpDialogState {
  // Turns null if the page is destroyed, so openDeviceConfig and connectArm test it before they
  // use it.
  QPointer<DiscoveryScreen> page;
  // Has to be set before the body is built, because buildManualIpBody registers a listener on it.
  platform::ProviderContainer* container = nullptr;
  // The aliases as handed over when the dialog opened; the acknowledged names, by contrast, are
  // read afresh in each displayName() call.
  core::RobotNameMap aliases;
  core::ManualRobotDiscoveryService discovery;
  // Result of the last finished read of the address now in the field. Starting a read or editing
  // the address empties it, and connecting or configuring needs it set.
  std::optional<core::ManualRobotEndpoint> endpoint;
  std::optional<QString> error;
  bool probing = false;
  // One generation per read; an address edit starts a new one.
  int generation = 0;

  // The route and the widget pointers below are plain pointers that the state does not own. They
  // are filled in while the dialog is built; later code tests body or dialogShown() before
  // following them.
  LumaverilDialogRoute* route = nullptr;
  QPointer<QWidget> body;
  QLineEdit* field = nullptr;
  ManualProbeButton* probe = nullptr;
  LumaverilInsetBox* errorBox = nullptr;
  LumaverilParagraph* errorText = nullptr;
  LumaverilInsetBox* armBox = nullptr;
  LumaverilLabel* name = nullptr;
  LumaverilLabel* serial = nullptr;
  LumaverilLabel* firmware = nullptr;
  LumaverilLabel* summary = nullptr;
  LumaverilDialogButton* connect = nullptr;

  // body turns null by itself when the widget is destroyed and is tested first, so a vanished
  // dialog is recognised without following route.
  bool dialogShown() const { return body && route != nullptr && !route->isClosed(); }
  QString displayName() const {
    if (!endpoint) return {};
    return core::resolveRobotDisplayName(container->read(core::acknowledgedRobotNamesProvider), aliases,
                                         endpoint->remoteDisplayName, endpoint->serial);
  }
};

using ManualIpStatePtr = std::shared_ptr<ManualIpDialogState>;

// Brings the widgets in line with the state; code that changes probing, error or endpoint calls it
// afterwards. It needs all widget pointers set, including the connect button, which is created
// after the body. That is why the dialog builder makes the first call and not buildManualIpBody.
void refreshManualIp(const ManualIpStatePtr& s) {
  if (!s->body) return;
  s->probe->setProbing(s->probing);
  s->errorBox->setVisible(s->error.has_value());
  s->errorText->setText(s->error.value_or(QString()));
  // The arm box also needs a serial, since its title, its serial line and the configuration lookup
  // all go by it.
  const bool hasArm = s->endpoint && !s->endpoint->serial.isEmpty();
  s->armBox->setVisible(hasArm);
  if (hasArm) {
    const QString name = s->displayName();
    // A resolved name that is merely the serial gets a prefix: serial S1 is shown as "机械臂 S1",
    // while a real name is shown as it is.
    s->name->setText(name == s->endpoint->serial ? QStringLiteral("机械臂 ") + s->endpoint->serial : name);
    s->serial->setText(QStringLiteral("序列号 ") + s->endpoint->serial);
    s->firmware->setVisible(s->endpoint->swVersion.has_value());
    s->firmware->setText(QStringLiteral("固件 ") + s->endpoint->swVersion.value_or(QString()));
    // Looked up on each refresh, so the summary is current again after the device-configuration
    // dialog returns.
    const core::DeviceConfig config =
        s->container->notifier(core::robotDeviceConfigsProvider)->configForSerial(s->endpoint->serial);
    s->summary->setText(DiscoveryScreen::_describeDeviceConfig(config));
  }
  s->connect->setEnabled(s->endpoint.has_value());
  // Comes last, when texts and visibility are final, because boxes that appear or vanish change
  // the height of the body.
  lumaverilDialogBodyChanged(s->body);
}

// Takes the state pointer by value, so the coroutine keeps the state alive across the await even
// if the dialog closes meanwhile.
QCoro::Task<void> readArm(ManualIpStatePtr s) {
  // A second start is refused while a read is running. An address edit clears probing, so a new
  // address can be read without waiting for the old read to end.
  if (!s->dialogShown() || s->probing) co_return;
  // The number is kept locally and compared after the await. Starting from 0, the first read is 1;
  // an edit raises the counter to 2, so the result of read 1 is dropped, and the next click reads
  // as 3.
  const int generation = ++s->generation;
  s->probing = true;
  s->error.reset();
  s->endpoint.reset();
  refreshManualIp(s);
  const QString text = s->field->text();
  std::optional<core::ManualRobotEndpoint> found;
  QString failure;
  try {
    // Failures of the probe become text here and do not leave the coroutine: the service's own
    // exception supplies its message, and anything else gets a general one.
    found = co_await s->discovery.probeFirstArm(text);
  } catch (const core::ManualRobotDiscoveryException& error) {
    failure = error.message();
  } catch (...) {
    failure = QStringLiteral("连接失败，请确认 IP 和设备状态");
  }
  // A read of an address that was edited meanwhile, or of a closed dialog, is dropped.
  if (!s->dialogShown() || generation != s->generation) co_return;
  if (found) {
    s->endpoint = found;
  } else {
    s->error = failure;
  }
  // Reached just by the current read. A dropped one must leave probing alone, because the flag may
  // by then belong to a newer read.
  s->probing = false;
  refreshManualIp(s);
}

QCoro::Task<void> openDeviceConfig(ManualIpStatePtr s) {
  if (!s->dialogShown() || !s->endpoint || !s->page) co_return;
  // Local copies stay valid whatever happens to s->endpoint during the await. An empty name is
  // replaced by the serial in the call.
  const core::ManualRobotEndpoint endpoint = *s->endpoint;
  const QString name = s->displayName();
  co_await s->page->_showDeviceConfigDialog(name.isEmpty() ? endpoint.serial : name, endpoint.ip, endpoint.serial);
  if (s->dialogShown()) refreshManualIp(s);
}

// Copies the endpoint and the name before the dialog closes; the connection then runs detached on
// the page and no longer needs the dialog's state. The address used is that of the endpoint that
// was read, not the text in the field.
void connectArm(const ManualIpStatePtr& s) {
  if (!s->dialogShown() || !s->endpoint || !s->page) return;
  const core::ManualRobotEndpoint endpoint = *s->endpoint;
  const QString name = s->displayName();
  s->route->close(true);
  ArmConnectOptions options;
  options.remoteDisplayName = endpoint.remoteDisplayName;
  options.hostDisplayName = endpoint.ip;
  platform::detach(s->page->_connectToArm(endpoint.ip, endpoint.serial, endpoint.controllerId, name, options),
                   QStringLiteral("manual address connect"));
}

QWidget* buildManualIpBody(const ManualIpStatePtr& s) {
  // The widgets' callbacks hold the state weakly, because the dialog's coroutine owns it and
  // widgets should not prolong its life. Once it is gone, lock() gives null and a callback does
  // nothing.
  const std::weak_ptr<ManualIpDialogState> weak = s;
  auto* body = new QWidget();
  body->setObjectName(QStringLiteral("discovery.manual-ip.body"));
  s->body = body;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(12);

  // 1
  auto* caption = new LumaverilLabel(QStringLiteral("设备 IP"), lumaverilFont(13, QFont::Medium), LumaverilLabel::secondary());
  column->addWidget(caption);
  s->field = new QLineEdit();
  s->field->setObjectName(QStringLiteral("discovery.ip-input"));
  // The caption names the field, not its hint.
  caption->setBuddy(s->field);
  s->field->setPlaceholderText(QStringLiteral("例如 192.168.31.157"));
  s->field->setFont(lumaverilMonoStyle(QColor(), 13.5).font);
  s->field->setMinimumHeight(40);
  // The body is the context object of this connection, so the handler ends with it.
  QObject::connect(s->field, &QLineEdit::textChanged, body, [weak] {
    const ManualIpStatePtr state = weak.lock();
    if (!state) return;
    // Whatever was read belonged to the old address; a read still running is dropped.
    ++state->generation;
    // The generation rises with each edit, but the widgets are refreshed only if there was a
    // result, an error or a running read to clear. Clearing probing also enables the read button
    // again at once.
    if (state->endpoint || state->error || state->probing) {
      state->endpoint.reset();
      state->error.reset();
      state->probing = false;
      refreshManualIp(state);
    }
  });
  column->addWidget(s->field);

  // 2
  s->probe = new ManualProbeButton();
  // A signal handler cannot await, so the read is detached; readArm's own copy of the pointer
  // keeps the state for as long as the read runs.
  QObject::connect(s->probe, &QAbstractButton::clicked, body, [weak] {
    if (const ManualIpStatePtr state = weak.lock()) platform::detach(readArm(state), QStringLiteral("manual address read"));
  });
  auto* probeRow = new QHBoxLayout();
  probeRow->addWidget(s->probe);
  probeRow->addStretch(1);
  column->addLayout(probeRow);

  // 3
  s->errorText = new LumaverilParagraph(QString(), lumaverilFont(13), [](const LumaverilThemeTokens& t) { return t.warning; }, 1.45);
  s->errorText->setObjectName(QStringLiteral("discovery.manual-ip.error"));
  LumaverilInsetBoxOptions warning;
  warning.tone = LumaverilTone::warning;
  s->errorBox = new LumaverilInsetBox(s->errorText, warning);
  column->addWidget(s->errorBox);

  // 4
  auto* arm = new QWidget();
  auto* armColumn = new QVBoxLayout(arm);
  armColumn->setContentsMargins(0, 0, 0, 0);
  armColumn->setSpacing(4);
  s->name = new LumaverilLabel(QString(), lumaverilFont(15, lumaverilEmphasisWeight()), LumaverilLabel::primary());
  s->name->setObjectName(QStringLiteral("discovery.manual-ip.name"));
  s->serial = new LumaverilLabel(QString(), lumaverilMonoStyle(QColor(), 12).font, LumaverilLabel::secondary());
  s->serial->setObjectName(QStringLiteral("discovery.serial"));
  s->firmware = new LumaverilLabel(QString(), lumaverilMonoStyle(QColor(), 12).font, LumaverilLabel::muted());
  s->firmware->setObjectName(QStringLiteral("discovery.manual-ip.firmware"));
  s->summary = new LumaverilLabel(QString(), lumaverilFont(12), LumaverilLabel::muted());
  s->summary->setObjectName(QStringLiteral("discovery.manual-ip.config"));
  s->summary->setWordWrap(true);
  armColumn->addWidget(s->name);
  armColumn->addWidget(s->serial);
  armColumn->addWidget(s->firmware);
  armColumn->addWidget(s->summary);
  LumaverilDialogButton::IconOptions configKey;
  configKey.key = QStringLiteral("discovery.config");
  configKey.compact = true;
  configKey.icon = [](QPainter& p, const QRectF& r, const QColor& c) { paintShellGlyph(p, ShellGlyph::sliders, r, c); };
  auto* config = LumaverilDialogButton::accentText(
      QStringLiteral("设备配置"),
      [weak] {
        if (const ManualIpStatePtr state = weak.lock()) platform::detach(openDeviceConfig(state), QStringLiteral("manual address device configuration"));
      },
      configKey);
  auto* configRow = new QHBoxLayout();
  configRow->setContentsMargins(0, 4, 0, 0);
  configRow->addWidget(config);
  configRow->addStretch(1);
  armColumn->addLayout(configRow);
  // The labels and the configuration button share one box, so refreshManualIp shows or hides the
  // whole arm with a single call.
  s->armBox = new LumaverilInsetBox(arm);
  s->armBox->setObjectName(QStringLiteral("discovery.manual-ip.arm"));
  column->addWidget(s->armBox);

  // The shown name follows the names the controller acknowledges.
  auto* providers = new platform::ProviderListener(body);
  // A name acknowledged while the dialog is open reaches the title this way; without an endpoint
  // the refresh simply leaves the arm box hidden.
  providers->listen(*s->container, core::acknowledgedRobotNamesProvider, [weak](const core::RobotNameMap&) {
    if (const ManualIpStatePtr state = weak.lock()) refreshManualIp(state);
  });
  return body;
}

}  // namespace

// The aliases are copied into the button's callback, so the dialog opens with the names this card
// was built with. Building a new card is what brings in newer ones.
QWidget* DiscoveryScreen::_buildManualIpCard(const core::RobotNameMap& aliases) {
  auto* card = new QWidget();
  card->setObjectName(QStringLiteral("discovery.manual-card"));
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  row->addWidget(new MarkWidget(paintAddLink, 36, 20), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  texts->addWidget(new LumaverilLabel(QStringLiteral("手动输入 IP"), lumaverilFont(14, lumaverilEmphasisWeight()),
                                      LumaverilLabel::primary()));
  auto* subtitle = new LumaverilParagraph(QStringLiteral("未自动发现时，按 IP 直连机械臂"), lumaverilFont(12),
                                          LumaverilLabel::muted(), 1.35);
  subtitle->setObjectName(QStringLiteral("discovery.manual-card.subtitle"));
  // Leaves room for two lines: 12 * 1.35 * 2 = 32.4, rounded up to 33, plus 2 to spare gives 35.
  subtitle->setMaximumHeight(static_cast<int>(std::ceil(12 * 1.35 * 2)) + 2);
  texts->addWidget(subtitle);
  row->addLayout(texts, 1);
  QPointer<DiscoveryScreen> self(this);
  LumaverilDialogButton::IconOptions key;
  key.key = QStringLiteral("discovery.manual-ip");
  key.compact = true;
  row->addWidget(LumaverilDialogButton::outlined(
                     QStringLiteral("输入 IP"),
                     [self, aliases] {
                       if (self) platform::detach(self->_showManualIpConnectDialog(aliases), QStringLiteral("manual address dialog"));
                     },
                     key),
                 0, Qt::AlignVCenter);
  return card;
}

// Owns the dialog state: `s` stays in this coroutine's frame until the dialog has closed. The
// aliases come by value, since a reference could dangle once the coroutine is suspended. A
// disposed page opens nothing.
QCoro::Task<void> DiscoveryScreen::_showManualIpConnectDialog(core::RobotNameMap aliases) {
  if (_isDisposed) co_return;
  auto s = std::make_shared<ManualIpDialogState>();
  s->page = this;
  s->container = &platform::rootContainer();
  s->aliases = std::move(aliases);
  // The dialog's result is not used, because connectArm starts the connection itself when it
  // closes the route.
  co_await showLumaverilDialog<bool>(this, [s](LumaverilDialogRoute& route) -> QWidget* {
    // Without the stored route dialogShown() stays false, and reading, configuring and connecting
    // would all return at once.
    s->route = &route;
    LumaverilDialogFrameOptions frame;
    frame.title = QStringLiteral("手动输入 IP");
    frame.tone = LumaverilTone::neutral;
    frame.showToneIcon = false;
    frame.dividers = false;
    frame.maxWidth = 460;
    frame.body = buildManualIpBody(s);
    LumaverilDialogButton::KeyOptions cancel;
    cancel.key = QStringLiteral("discovery.cancel");
    LumaverilDialogButton::PrimaryOptions connect;
    connect.key = QStringLiteral("discovery.connect");
    const std::weak_ptr<ManualIpDialogState> weak = s;
    // This button sits among the frame's actions, outside the body, but refreshManualIp switches
    // it on and off, so its pointer is kept in the state.
    s->connect = LumaverilDialogButton::primary(
        QStringLiteral("连接"),
        [weak] {
          if (const ManualIpStatePtr state = weak.lock()) connectArm(state);
        },
        connect);
    frame.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.dismiss(); }, cancel), s->connect};
    frame.key = QStringLiteral("discovery.manual-ip.dialog");
    // The first refresh, possible now that the connect button exists. With the fresh state it
    // hides the error and arm boxes and disables connecting.
    refreshManualIp(s);
    return new LumaverilDialogFrame(frame);
  });
}
