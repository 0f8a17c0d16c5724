/*
 * Asks the user for an arm's model and mount in a modal dialog and hands the choice back to the
 * awaiting caller. Both drop-downs start empty, and the continue button stays disabled until each
 * holds a choice. The builder lambda runs once the dialog has a route: the cancel button dismisses
 * that route, and the continue button closes it with a configuration. What the user reads and what
 * is returned are kept apart, because the answer is built from the data stored with the items and
 * not from their labels.
 */
#include "core/widgets/device/single_arm_setup_dialog.h"

#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_combo_box.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"

#include <QComboBox>
#include <QVBoxLayout>

#include <memory>

namespace {

using core::ArmSetupConfiguration;

// A full-width drop-down without a choice, in an inset box.
QComboBox* addChoice(QVBoxLayout* column, const QString& key, const QString& hint,
                     std::initializer_list<std::pair<QString, QString>> items) {
  auto* combo = new LumaverilComboBox();
  combo->setObjectName(key);
  combo->setFrame(false);
  combo->setPlaceholderText(hint);
  for (const auto& [label, value] : items) combo->addItem(label, value);
  // Index -1 stands for "nothing chosen": the hint shows instead of an item, and the checks of the
  // continue button fail until the user picks one.
  combo->setCurrentIndex(-1);
  combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  LumaverilInsetBoxOptions box;
  box.padding = QMargins(4, 2, 4, 2);
  box.radius = 10;
  column->addWidget(new LumaverilInsetBox(combo, box));
  return combo;
}

}  // namespace

QCoro::Task<std::optional<ArmSetupConfiguration>> chooseSingleArmSetup(QWidget* context, QString serial) {
  LumaverilDialogOptions options;
  // With this off, neither a click on the barrier nor Escape is wired to the route, so the user
  // has to leave through one of the two buttons.
  options.barrierDismissible = false;
  co_return co_await showLumaverilDialog<ArmSetupConfiguration>(
      context,
      [serial](LumaverilDialogRoute& route) -> QWidget* {
        auto* body = new QWidget();
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        column->addWidget(new LumaverilParagraph(
            QStringLiteral("机械臂 ") + serial +
                QStringLiteral("\n无法从设备可靠读取型号和安装方向，请选择实际配置。模型将自动准备。"),
            lumaverilFont(13), LumaverilLabel::secondary(), 1.5));
        QComboBox* model = addChoice(column, QStringLiteral("discovery.setup.model"), QStringLiteral("选择型号"),
                                     {{QStringLiteral("V3"), QStringLiteral("v3")}, {QStringLiteral("V4"), QStringLiteral("v4")}});
        QComboBox* mount = addChoice(column, QStringLiteral("discovery.setup.mount"), QStringLiteral("选择安装方向"),
                                     {{QStringLiteral("正装"), QStringLiteral("upright")},
                                      {QStringLiteral("左侧装"), QStringLiteral("left")},
                                      {QStringLiteral("右侧装"), QStringLiteral("right")}});

        LumaverilDialogButtonKeyOptions cancelKey;
        cancelKey.key = QStringLiteral("discovery.setup.cancel");
        auto* cancel = LumaverilDialogButton::ghost(QStringLiteral("取消"), [&route] { route.dismiss(); }, cancelKey);
        LumaverilDialogButtonPrimaryOptions continueKey;
        continueKey.key = QStringLiteral("discovery.setup.continue");
        auto* proceed = LumaverilDialogButton::primary(
            QStringLiteral("继续连接"),
            [&route, model, mount] {
              // Tested again although the button is disabled without both choices: with index -1
              // the data is an empty string, which would fall through the comparisons below and
              // come out as "side" and "left".
              if (route.isClosed() || model->currentIndex() < 0 || mount->currentIndex() < 0) return;
              const QString placement = mount->currentData().toString();
              // One mount choice fills two fields: "upright" gives upright and left, "left" gives
              // side and left, "right" gives side and right. An upright arm therefore still
              // carries "left" in the last field.
              route.close(ArmSetupConfiguration{
                  model->currentData().toString(),
                  placement == QLatin1String("upright") ? QStringLiteral("upright") : QStringLiteral("side"),
                  placement == QLatin1String("right") ? QStringLiteral("right") : QStringLiteral("left")});
            },
            continueKey);
        const auto refresh = [model, mount, proceed] {
          proceed->setEnabled(model->currentIndex() >= 0 && mount->currentIndex() >= 0);
        };
        // Run once by hand, since the signals report only later changes and the button would
        // otherwise start enabled over two empty drop-downs.
        refresh();
        // The button is the context object, so the connection ends when the button is destroyed
        // and the captured pointer is not used after that.
        QObject::connect(model, &QComboBox::currentIndexChanged, proceed, refresh);
        QObject::connect(mount, &QComboBox::currentIndexChanged, proceed, refresh);

        LumaverilDialogFrameOptions frame;
        frame.title = QStringLiteral("选择当前机械臂配置");
        frame.tone = LumaverilTone::neutral;
        frame.showToneIcon = false;
        frame.body = body;
        frame.actions = {cancel, proceed};
        frame.maxWidth = 420;
        frame.key = QStringLiteral("discovery.setup.dialog");
        return new LumaverilDialogFrame(frame);
      },
      options);
}
