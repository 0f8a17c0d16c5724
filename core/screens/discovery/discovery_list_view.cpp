/*
 * Builds the widgets of the controller cards and of the quick-connect card from tiles that are
 * already worked out. buildDiscoveryControllerCard picks the single-arm or the expandable layout;
 * both put their lines and buttons together from the small helpers above them, while label texts
 * and the connect rule come from the list rules. Button callbacks hold copies of the tile data and
 * of the action they need, so a click works on the data the card was built with, even when the
 * caller's references are gone. No card is updated in place: changed data, or a card opened or
 * closed, shows once the caller builds a new card.
 */
#include "core/screens/discovery/discovery_list_view.h"

#include "core/screens/discovery/discovery_page_parts.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>

namespace {

using Tokens = LumaverilThemeTokens;

// Icon colours are passed as functions of the theme tokens, not as fixed colours, so the same
// function serves whichever theme's tokens it is given.
QColor secondaryIcon(const Tokens& t) { return t.textSecondary; }
QColor warningIcon(const Tokens& t) { return t.warning; }

// An empty key leaves the label without an object name, as in the text of the provisioned chip.
// Wrapping is on unless the caller turns it off, so long names and summaries may break into
// several lines.
LumaverilLabel* textLine(const QString& text, const QFont& font, LumaverilLabel::ColorRole role, const QString& key = {},
                         bool wrap = true) {
  auto* label = new LumaverilLabel(text, font, std::move(role));
  if (!key.isEmpty()) label->setObjectName(key);
  label->setWordWrap(wrap);
  return label;
}

QFont titleFont() { return lumaverilFont(15, lumaverilEmphasisWeight()); }
QFont smallFont() { return lumaverilFont(12); }
// Just the font of the mono style is taken, so the colour handed in has no effect; the label's own
// colour role decides how the text is painted.
QFont monoFont() { return lumaverilMonoStyle(QColor(), 12).font; }

// Text of at most `maxLines` lines; the last one that fits ends in an ellipsis.
class ElidedText : public QWidget {
 public:
  // maxLines has to be at least 1. lines() cuts when it reaches index maxLines - 1; with 0 that
  // would be -1, which the line count never equals, and the text would run on without a limit.
  ElidedText(const QString& text, QFont font, LumaverilLabel::ColorRole color, int maxLines)
      : text_(text), color_(std::move(color)), maxLines_(maxLines) {
    setFont(font);
    setAccessibleName(text);  // the whole text, also where the painted one is cut
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    lumaverilRepaintOnThemeChange(this);
  }
  QString text() const { return text_; }
  bool hasHeightForWidth() const override { return true; }
  // Counts the lines that the text takes at this width and rounds the total up, because line
  // spacing can be fractional: 2 lines at 14.3 make 28.6, so 29 pixels are asked for. paintEvent
  // breaks the text with the same lines(), so at the same width the painted lines match the height
  // asked for.
  int heightForWidth(int width) const override {
    return static_cast<int>(std::ceil(lines(width).size() * QFontMetricsF(font()).lineSpacing()));
  }
  // 240 is a nominal width to derive a first height from; the layout asks heightForWidth for the
  // width it really assigns.
  QSize sizeHint() const override { return QSize(240, heightForWidth(240)); }
  QSize minimumSizeHint() const override { return QSize(40, static_cast<int>(std::ceil(QFontMetricsF(font()).lineSpacing()))); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setFont(font());
    // The colour role is resolved at paint time, so the repaint after a theme change picks up the
    // new tokens.
    painter.setPen(color_(lvTokens(this)));
    const double spacing = QFontMetricsF(font()).lineSpacing();
    double y = 0;
    for (const QString& line : lines(width())) {
      painter.drawText(QRectF(0, y, width(), spacing), Qt::AlignLeft | Qt::AlignVCenter, line);
      y += spacing;
    }
  }

 private:
  // Wraps the text with QTextLayout until one permitted line is left, then puts the whole
  // remainder on that line and elides it. With maxLines 2, a long text gives its first wrapped
  // line and then the rest, cut with an ellipsis if it is too wide. With 1, the first pass already
  // elides the entire text. A remainder that fits comes back unchanged.
  QStringList lines(int width) const {
    QStringList out;
    QTextLayout layout(text_, font());
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // The width must be set before textLength() is read, because the break position follows from
      // it. The lower bound of 1 covers a widget that has no width yet.
      line.setLineWidth(std::max(1, width));
      if (out.size() == maxLines_ - 1) {
        // Takes everything from the start of this line, not just the part that wrapped onto it.
        // That part fits by itself, so elidedText would find nothing to shorten and the cut would
        // show no ellipsis.
        const QString rest = text_.mid(line.textStart());
        out << QFontMetricsF(font()).elidedText(rest, Qt::ElideRight, std::max(1, width));
        break;
      }
      out << text_.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return out;
  }

  QString text_;
  LumaverilLabel::ColorRole color_;
  int maxLines_;
};

// A widget that runs `onTap` when clicked (a header that expands, a row that connects).
class Tappable : public QWidget {
 public:
  // An empty onTap makes the widget inert: it keeps the normal cursor, and clicks go to QWidget's
  // handlers, which ignore them so that they pass on to the parent.
  explicit Tappable(std::function<void()> onTap) : onTap_(std::move(onTap)) {
    if (onTap_) setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    // Taken, so that the release comes here too.
    if (onTap_ && event->button() == Qt::LeftButton) {
      event->accept();
      return;
    }
    QWidget::mousePressEvent(event);
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // The release has to fall inside the widget, so pressing, dragging off and letting go cancels
    // the tap.
    if (onTap_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
      // Runs a local copy, because the action may lead to a rebuild that destroys this widget, and
      // onTap_ with it, while the call is still running. For the same reason no member is touched
      // after the call.
      const auto tap = onTap_;
      tap();
      return;
    }
    QWidget::mouseReleaseEvent(event);
  }

 private:
  std::function<void()> onTap_;
};

// Icon, text and colour follow arm.favorite as it was at build time: a favourite shows the filled
// star and offers to remove the mark. A click passes just the serial and leaves it to the page to
// flip the state.
QWidget* favoriteButton(const DiscoveryArmTile& arm, const DiscoveryListActions& actions) {
  return new DiscoveryIconButton(
      QStringLiteral("discovery.favorite.") + arm.serial, arm.favorite ? DiscoveryIcon::starFilled : DiscoveryIcon::star,
      arm.favorite ? QStringLiteral("取消常用") : QStringLiteral("设为常用"), arm.favorite ? warningIcon : secondaryIcon,
      [toggle = actions.toggleFavorite, serial = arm.serial] {
        if (toggle) toggle(serial);
      });
}

// The callback copies the controller and the arm whole, because the references need not outlive
// this call while the button does. If the page left the action unset, a click does nothing.
QWidget* configButton(const DiscoveryControllerTile& controller, const DiscoveryArmTile& arm,
                      const DiscoveryListActions& actions) {
  return new DiscoveryIconButton(QStringLiteral("discovery.config.") + arm.serial, DiscoveryIcon::tune,
                                 QStringLiteral("设备配置"), secondaryIcon, [configure = actions.configure, controller, arm] {
                                   if (configure) configure(controller, arm);
                                 });
}

// The caller decides about `enabled`: the single-arm card passes whether a primary address is
// known, the arm row passes true.
QWidget* renameButton(const DiscoveryControllerTile& controller, const DiscoveryArmTile& arm,
                      const DiscoveryListActions& actions, bool enabled) {
  auto* button = new DiscoveryIconButton(QStringLiteral("discovery.rename.") + arm.serial, DiscoveryIcon::edit,
                                         QStringLiteral("命名"), secondaryIcon, [rename = actions.rename, controller, arm] {
                                           if (rename) rename(controller, arm);
                                         });
  button->setEnabled(enabled);
  return button;
}

// `key` becomes the object name and differs between the single-arm card, the arm row and the
// quick-connect card, which share this button.
QWidget* connectButton(const QString& key, const QString& label, bool enabled, std::function<void()> onPressed) {
  auto* button = new DiscoveryActionButton(DiscoveryActionButton::Style::filled, DiscoveryIcon::link, label,
                                           std::move(onPressed));
  button->setObjectName(key);
  button->setEnabled(enabled);
  return button;
}

// Shared by the connect buttons and the tap on an arm row, so both end in the same call. It does
// not check whether connecting is allowed; callers see to that with the button's enabled state, or
// by not installing the action at all.
std::function<void()> connectAction(const DiscoveryControllerTile& controller, const DiscoveryArmTile& arm,
                                    const DiscoveryListActions& actions) {
  return [connect = actions.connect, controller, arm] {
    if (connect) connect(controller, arm);
  };
}

QWidget* firmwareButton(const DiscoveryControllerTile& controller, const DiscoveryListActions& actions) {
  auto* button = new DiscoveryActionButton(
      DiscoveryActionButton::Style::outlined, DiscoveryIcon::firmware,
      controller.upgrading ? QStringLiteral("升级中") : QStringLiteral("固件升级"),
      [upgrade = actions.upgradeFirmware, controller] {
        if (upgrade) upgrade(controller);
      });
  button->setObjectName(QStringLiteral("discovery.firmware.") + controller.controllerId);
  // An upgrade needs a primary address and must not be running already. While one runs, the button
  // stays in place with its changed text but cannot be pressed.
  button->setEnabled(controller.primaryIp.has_value() && !controller.upgrading);
  return button;
}

// The title in the emphasised style, with a filled star after it for a favourite.
QWidget* titleRow(const DiscoveryArmTile& arm, const QString& key) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addWidget(textLine(arm.title, titleFont(), LumaverilLabel::primary(), key), 0);
  if (arm.favorite) {
    QWidget* star = buildDiscoveryIconWidget(DiscoveryIcon::starFilled, 14, warningIcon);
    star->setObjectName(QStringLiteral("discovery.favorite-mark.") + arm.serial);
    layout->addWidget(star, 0, Qt::AlignVCenter);
  }
  // The trailing stretch takes up the spare width, so the star stays right behind the title.
  layout->addStretch(1);
  return row;
}

// "刚完成配网，选择后连接" with a check in the success colour.
QWidget* newlyProvisionedChip() {
  auto* chip = new QWidget;
  chip->setObjectName(QStringLiteral("discovery.provisioned-chip"));
  auto* row = new QHBoxLayout(chip);
  row->setContentsMargins(0, 2, 0, 0);
  row->setSpacing(6);
  row->addWidget(buildDiscoveryIconWidget(DiscoveryIcon::checkCircle, 14, [](const Tokens& t) { return t.success; }));
  row->addWidget(textLine(QStringLiteral("刚完成配网，选择后连接"), lumaverilFont(12, QFont::Medium),
                          [](const Tokens& t) { return t.success; }, {}, false));
  row->addStretch(1);
  return chip;
}

// Creating the layout with a parent installs it on that widget, so `parent` must not have a layout
// yet. Margins start at zero because the inner columns sit in rows that bring their own;
// expandableCard uses this on the card itself and sets the margins again.
QVBoxLayout* listColumn(QWidget* parent, int spacing) {
  auto* layout = new QVBoxLayout(parent);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

// The title row and the serial of an arm.
void addArmHeading(QVBoxLayout* lines, const DiscoveryArmTile& arm) {
  lines->addWidget(titleRow(arm, QStringLiteral("discovery.title.") + arm.serial));
  lines->addWidget(textLine(QStringLiteral("序列号 ") + arm.serial, monoFont(), LumaverilLabel::secondary(),
                            QStringLiteral("discovery.serial.") + arm.serial));
}

// The address and firmware lines of a controller, in figures.
void addControllerLines(QVBoxLayout* lines, const DiscoveryControllerTile& controller) {
  lines->addWidget(textLine(discoveryIpSummary(controller.ips), monoFont(), LumaverilLabel::secondary(),
                            QStringLiteral("discovery.ip-line.") + controller.controllerId));
  lines->addWidget(textLine(controller.firmwareSummary, monoFont(), LumaverilLabel::secondary(),
                            QStringLiteral("discovery.firmware-line.") + controller.controllerId));
}

// The provisioning notice in the accent colour, when provisioning blocks connecting.
void addProvisioningNotice(QVBoxLayout* lines, const DiscoveryControllerTile& controller, const QString& key) {
  // The optional is also the switch: without a notice no label is added, so no gap is left in the
  // column. The object name comes from the caller, since an arm can show a notice both in the list
  // and on the quick-connect card, under different names.
  if (!controller.provisioningNotice) return;
  lines->addWidget(textLine(*controller.provisioningNotice, smallFont(), [](const Tokens& t) { return t.accent; }, key));
}

// Needs a non-empty arm list, because it takes front(); buildDiscoveryControllerCard calls it for
// exactly one arm. Of the three columns, the text in the middle has the stretch and gets the width
// that icon and buttons leave.
QWidget* singleArmCard(const DiscoveryControllerTile& controller, const DiscoveryListActions& actions) {
  const DiscoveryArmTile& arm = controller.arms.front();
  const bool hasAddress = controller.primaryIp.has_value();
  auto* card = new DiscoveryCardFrame(controller.newlyProvisioned);
  card->setObjectName(QStringLiteral("discovery.single.") + controller.controllerId);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(14, 12, 14, 12);
  row->setSpacing(12);
  row->addWidget(buildDiscoveryIconWidget(DiscoveryIcon::robotArm, 28, secondaryIcon), 0, Qt::AlignTop);

  auto* middle = new QWidget;
  QVBoxLayout* lines = listColumn(middle, 3);
  addArmHeading(lines, arm);
  // hostName falls back to the primary address when there is no service name, and a host line
  // would then only repeat the address line. hasAddress is tested first because an empty primaryIp
  // must not be dereferenced.
  if (hasAddress && controller.hostName != *controller.primaryIp) {
    lines->addWidget(textLine(QStringLiteral("设备: ") + controller.hostName, smallFont(), LumaverilLabel::secondary(),
                              QStringLiteral("discovery.host-line.") + controller.controllerId));
  }
  addControllerLines(lines, controller);
  addProvisioningNotice(lines, controller, QStringLiteral("discovery.provisioning-notice.") + arm.serial);
  lines->addWidget(textLine(arm.configSummary, smallFont(), LumaverilLabel::muted(),
                            QStringLiteral("discovery.config-summary.") + arm.serial));
  if (controller.newlyProvisioned) lines->addWidget(newlyProvisionedChip());
  row->addWidget(middle, 1);

  auto* side = new QWidget;
  QVBoxLayout* trailing = listColumn(side, 8);
  auto* icons = new QHBoxLayout;
  icons->setSpacing(2);
  icons->addStretch(1);
  icons->addWidget(favoriteButton(arm, actions));
  icons->addWidget(configButton(controller, arm, actions));
  icons->addWidget(renameButton(controller, arm, actions, hasAddress));
  trailing->addLayout(icons);
  // Label and enabled state are worked out separately. The label function is not given the
  // address, so a missing address shows just in the button being disabled.
  trailing->addWidget(connectButton(QStringLiteral("discovery.host.") + arm.serial, singleArmConnectLabel(arm.connect),
                                    canConnectArm(arm.connect, hasAddress), connectAction(controller, arm, actions)));
  trailing->addWidget(firmwareButton(controller, actions));
  trailing->addStretch(1);
  row->addWidget(side, 0, Qt::AlignTop);
  return card;
}

QWidget* armRow(const DiscoveryControllerTile& controller, const DiscoveryArmTile& arm, const DiscoveryListActions& actions) {
  const bool enabled = canConnectArm(arm.connect, !controller.ips.isEmpty());
  // A row that cannot connect gets an empty function, not one that refuses, so Tappable also
  // leaves out the hand cursor. The button at the end of the row gets the full action and depends
  // on its own enabled flag.
  auto* row = new Tappable(enabled ? connectAction(controller, arm, actions) : std::function<void()>());
  row->setObjectName(QStringLiteral("discovery.arm.") + arm.serial);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(4, 8, 4, 8);
  layout->setSpacing(10);
  auto* middle = new QWidget;
  QVBoxLayout* lines = listColumn(middle, 3);
  addArmHeading(lines, arm);
  lines->addWidget(textLine(arm.configSummary, smallFont(), LumaverilLabel::muted(),
                            QStringLiteral("discovery.config-summary.") + arm.serial));
  // The notice belongs to the controller but is repeated in each arm row; the serial in the object
  // name keeps the copies apart.
  addProvisioningNotice(lines, controller, QStringLiteral("discovery.provisioning-notice.") + arm.serial);
  layout->addWidget(middle, 1);
  layout->addWidget(favoriteButton(arm, actions), 0, Qt::AlignVCenter);
  layout->addWidget(configButton(controller, arm, actions), 0, Qt::AlignVCenter);
  layout->addWidget(renameButton(controller, arm, actions, true), 0, Qt::AlignVCenter);
  layout->addWidget(connectButton(QStringLiteral("discovery.arm.") + arm.serial + QStringLiteral(".connect"),
                                  armRowConnectLabel(arm.connect), enabled, connectAction(controller, arm, actions)),
                    0, Qt::AlignVCenter);
  return row;
}

QWidget* expandableCard(const DiscoveryControllerTile& controller, const DiscoveryListActions& actions) {
  // Read once while building; a page that leaves isExpanded unset gets closed cards.
  const bool expanded = actions.isExpanded && actions.isExpanded(controller.controllerId);
  auto* card = new DiscoveryCardFrame(controller.newlyProvisioned);
  card->setObjectName(QStringLiteral("discovery.host.") + controller.controllerId);
  QVBoxLayout* body = listColumn(card, 6);
  body->setContentsMargins(14, 12, 14, 12);

  // Asks for the opposite of the state the card was built with. On a closed card a click calls
  // setExpanded(id, true); the rows appear when the page builds the card again and isExpanded
  // answers true.
  auto* header = new Tappable([set = actions.setExpanded, id = controller.controllerId, expanded] {
    if (set) set(id, !expanded);
  });
  header->setObjectName(QStringLiteral("discovery.host-header.") + controller.controllerId);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  row->addWidget(buildDiscoveryIconWidget(DiscoveryIcon::chip, 28, secondaryIcon), 0, Qt::AlignTop);
  auto* middle = new QWidget;
  QVBoxLayout* lines = listColumn(middle, 3);
  lines->addWidget(textLine(controller.hostName, titleFont(), LumaverilLabel::primary(),
                            QStringLiteral("discovery.host-name.") + controller.controllerId));
  lines->addWidget(textLine(QStringLiteral("可连接机械臂 ") + QString::number(controller.arms.size()) + QStringLiteral(" 台"),
                            smallFont(), LumaverilLabel::secondary(),
                            QStringLiteral("discovery.arm-count.") + controller.controllerId));
  addControllerLines(lines, controller);
  if (controller.newlyProvisioned) lines->addWidget(newlyProvisionedChip());
  row->addWidget(middle, 1);
  row->addWidget(firmwareButton(controller, actions), 0, Qt::AlignVCenter);
  row->addWidget(buildDiscoveryIconWidget(expanded ? DiscoveryIcon::chevronUp : DiscoveryIcon::chevronDown, 20,
                                          secondaryIcon),
                 0, Qt::AlignVCenter);
  body->addWidget(header);

  // Arm rows exist only in an open card, so looking up a row or its buttons by object name finds
  // nothing while the card is closed.
  if (expanded) {
    for (const DiscoveryArmTile& arm : controller.arms) body->addWidget(armRow(controller, arm, actions));
  }
  return card;
}

}  // namespace

// A controller without arms takes the expandable card as well: it shows a count of 0 and opens
// without rows, and front() in singleArmCard is not reached on an empty list.
QWidget* buildDiscoveryControllerCard(const DiscoveryControllerTile& controller, const DiscoveryListActions& actions) {
  return controller.arms.size() == 1 ? singleArmCard(controller, actions) : expandableCard(controller, actions);
}

// The arm is passed separately because the controller may have several; whether it belongs to the
// controller is not checked here.
QWidget* buildDiscoveryQuickConnectCard(const DiscoveryControllerTile& controller, const DiscoveryArmTile& arm,
                                        const DiscoveryListActions& actions) {
  auto* card = new DiscoveryCardFrame(false);
  card->setObjectName(QStringLiteral("discovery.saved-card.") + arm.serial);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(14, 12, 14, 12);
  row->setSpacing(12);
  row->addWidget(buildDiscoveryIconWidget(DiscoveryIcon::history, 26, warningIcon), 0, Qt::AlignTop);

  auto* middle = new QWidget;
  QVBoxLayout* lines = listColumn(middle, 3);
  lines->addWidget(textLine(arm.title, titleFont(), LumaverilLabel::primary(), QStringLiteral("discovery.saved-title.") + arm.serial));
  // The history is held to two lines and the summary below to one, so a long list of addresses
  // does not stretch the card. The uncut text remains available as the accessible name.
  auto* history = new ElidedText(quickConnectHistoryLine(controller.ips, controller.hostName, controller.firmwareVersion),
                                 smallFont(), LumaverilLabel::secondary(), 2);
  history->setObjectName(QStringLiteral("discovery.saved-line.") + arm.serial);
  lines->addWidget(history);
  auto* summary = new ElidedText(arm.configSummary, smallFont(), LumaverilLabel::muted(), 1);
  summary->setObjectName(QStringLiteral("discovery.saved-summary.") + arm.serial);
  lines->addWidget(summary);
  addProvisioningNotice(lines, controller, QStringLiteral("discovery.saved-notice.") + arm.serial);
  row->addWidget(middle, 1);

  auto* side = new QWidget;
  QVBoxLayout* buttons = listColumn(side, 8);
  auto* configure = new DiscoveryActionButton(DiscoveryActionButton::Style::outlined, DiscoveryIcon::tune,
                                              QStringLiteral("设备配置"), [configure = actions.configure, controller, arm] {
                                                if (configure) configure(controller, arm);
                                              });
  configure->setObjectName(QStringLiteral("discovery.saved-config.") + arm.serial);
  buttons->addWidget(configure);
  // A notice means that connecting is blocked: the button then changes its text and stays disabled
  // even when an address is known.
  const bool blocked = controller.provisioningNotice.has_value();
  buttons->addWidget(connectButton(QStringLiteral("discovery.saved.") + arm.serial,
                                   blocked ? QStringLiteral("待配置产品档案") : QStringLiteral("连接"),
                                   controller.primaryIp.has_value() && !blocked, connectAction(controller, arm, actions)));
  row->addWidget(side, 0, Qt::AlignVCenter);
  return card;
}
