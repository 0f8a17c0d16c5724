/*
 * Provides two coroutines that suspend on a modal dialog and resume with the string passed to
 * route.close(), or with nothing after route.dismiss(). For the name dialog an empty string and no
 * result are different answers: the first asks for the default name, the second means the user
 * backed out, so callers must test the optional before the text. The address chooser opens its
 * dialog only when there are at least two addresses to choose from.
 */
#include "core/widgets/device/robot_alias_dialog.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The name field: at most kRobotAliasMaxLength units, never ending in half a character.
QLineEdit* buildNameField(const QString& initialName) {
  auto* field = new QLineEdit;
  field->setObjectName(QStringLiteral("discovery.name-input"));
  field->setMaxLength(kRobotAliasMaxLength);
  field->setFrame(false);
  field->setPlaceholderText(QStringLiteral("例如：左臂、包装工位、测试机 1"));
  field->setFont(lumaverilFont(14));
  field->setMinimumHeight(32);
  // Connected before the initial text is set, so that text passes through the same check. The
  // inner setText emits textChanged again, and the repetition ends as soon as the last unit is not
  // a high surrogate.
  QObject::connect(field, &QLineEdit::textChanged, field, [field](const QString& text) {
    // A character cut at the limit leaves its first half behind: drop it.
    if (!text.isEmpty() && text.back().isHighSurrogate()) field->setText(text.chopped(1));
  });
  // left() counts UTF-16 units and can split a pair: 23 plain letters followed by an emoji are cut
  // to 24 units ending in half the emoji, and the handler above reduces them to 23.
  field->setText(initialName.left(kRobotAliasMaxLength));
  return field;
}

}  // namespace

QCoro::Task<std::optional<QString>> showRobotAliasDialog(QWidget* context, QString initialName,
                                                         QString currentDisplayName, QString serial) {
  // The strings are captured by value, so the builder works on its own copies; the route comes by
  // reference and is what the button handlers use to end the dialog.
  co_return co_await showLumaverilDialog<QString>(context, [=](LumaverilDialogRoute& route) -> QWidget* {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    // Without a current display name the whole box is left out rather than shown with an empty
    // value.
    if (!currentDisplayName.isEmpty()) {
      auto* current = new LumaverilLabel(QStringLiteral("当前显示名称：") + currentDisplayName, lumaverilFont(13),
                                         LumaverilLabel::secondary());
      current->setObjectName(QStringLiteral("discovery.name.current"));
      current->setWordWrap(true);
      column->addWidget(new LumaverilInsetBox(current));
    }
    auto* label = new LumaverilLabel(QStringLiteral("名称"), lumaverilFont(13, lumaverilEmphasisWeight()),
                                     LumaverilLabel::primary());
    column->addWidget(label);
    QLineEdit* field = buildNameField(initialName);
    label->setBuddy(field);
    LumaverilInsetBoxOptions box;
    box.padding = QMargins(10, 2, 10, 2);
    column->addWidget(new LumaverilInsetBox(field, box));
    auto* footnote = new QHBoxLayout;
    footnote->setSpacing(8);
    auto* hint = new LumaverilLabel(QStringLiteral("保存后同步至设备，留空可恢复默认名称"), lumaverilFont(12),
                                    LumaverilLabel::muted());
    hint->setWordWrap(true);
    auto* counter = new LumaverilLabel(QString(), lumaverilMonoStyle(QColor(), 12).font, LumaverilLabel::muted());
    counter->setObjectName(QStringLiteral("discovery.name.counter"));
    // Reads the field instead of the signal's argument, so it shows the trimmed length even when
    // the surrogate handler has just shortened the text. It counts UTF-16 units like the limit
    // does, so one emoji adds 2.
    const auto count = [counter, field] {
      counter->setText(QString::number(field->text().size()) + QLatin1Char('/') + QString::number(kRobotAliasMaxLength));
    };
    // The initial text was set before this connection exists, so the first count has to be made by
    // hand.
    count();
    QObject::connect(field, &QLineEdit::textChanged, counter, count);
    footnote->addWidget(hint, 1);
    footnote->addWidget(counter, 0, Qt::AlignTop);
    column->addLayout(footnote);

    LumaverilDialogButtonKeyOptions cancelKey;
    cancelKey.key = QStringLiteral("discovery.name.cancel");
    QList<QWidget*> actions{LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.dismiss(); }, cancelKey)};
    // A name made only of spaces counts as blank here, so no reset is offered for it.
    if (!initialName.trimmed().isEmpty()) {
      LumaverilDialogButtonIconOptions resetKey;
      resetKey.key = QStringLiteral("discovery.name.reset");
      // Closes with an empty string, the same answer that saving an emptied field gives.
      actions << LumaverilDialogButton::accentText(QStringLiteral("恢复默认"), [&route] { route.close(QString()); }, resetKey);
    }
    // Shared by the save button and the Enter key; the guard makes a second trigger do nothing
    // once the route has closed. Trimming turns "  A " into "A", and a field holding only spaces
    // into the empty string that restores the default.
    const auto save = [&route, field] {
      if (!route.isClosed()) route.close(field->text().trimmed());
    };
    LumaverilDialogButtonPrimaryOptions saveKey;
    saveKey.key = QStringLiteral("discovery.name.save");
    actions << LumaverilDialogButton::primary(QStringLiteral("保存"), save, saveKey);
    QObject::connect(field, &QLineEdit::returnPressed, field, save);

    LumaverilDialogFrameOptions frame;
    frame.title = QStringLiteral("机械臂命名");
    frame.subtitle = QStringLiteral("序列号：") + serial;
    frame.tone = LumaverilTone::neutral;
    frame.showToneIcon = false;
    frame.body = body;
    frame.actions = actions;
    frame.maxWidth = 430;
    frame.key = QStringLiteral("discovery.name.dialog");
    // The field takes the focus once the dialog is in place.
    QTimer::singleShot(0, field, [field] {
      field->setFocus(Qt::OtherFocusReason);
      field->selectAll();
    });
    return new LumaverilDialogFrame(frame);
  });
}

QCoro::Task<std::optional<QString>> chooseAddressForAction(QWidget* context, QStringList addresses, QString message,
                                                           QString title) {
  // The caller gets the same empty result as for a cancelled dialog.
  if (addresses.isEmpty()) co_return std::nullopt;
  // With a single address no dialog appears, so message and title go unused.
  if (addresses.size() == 1) co_return addresses.front();
  co_return co_await showLumaverilDialog<QString>(context, [=](LumaverilDialogRoute& route) -> QWidget* {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(lumaverilDialogMessage(message));
    column->addSpacing(4);
    for (int i = 0; i < addresses.size(); ++i) {
      LumaverilDialogButtonIconOptions key;
      key.key = QStringLiteral("discovery.address.") + QString::number(i);
      // Each handler keeps its own copy of its address, independent of the loop index. Equal
      // addresses in the list would still get separate buttons, told apart by the index in their
      // keys.
      auto* choice = LumaverilDialogButton::outlined(
          addresses[i], [&route, address = addresses[i]] { route.close(address); }, key);
      // Lets the buttons share the full width of the column whatever the length of their
      // addresses.
      choice->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      column->addWidget(choice);
    }
    LumaverilDialogButtonKeyOptions cancelKey;
    cancelKey.key = QStringLiteral("discovery.address.cancel");
    LumaverilDialogFrameOptions frame;
    frame.title = title;
    frame.tone = LumaverilTone::neutral;
    frame.showToneIcon = false;
    frame.body = body;
    frame.actions = {LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.dismiss(); }, cancelKey)};
    frame.maxWidth = 420;
    frame.key = QStringLiteral("discovery.address.dialog");
    return new LumaverilDialogFrame(frame);
  });
}
