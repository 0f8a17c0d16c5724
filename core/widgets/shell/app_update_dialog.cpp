/*
 * Shows what an update check found and turns the user's choice into a bool. The values to display
 * are first read out of the check result, then a builder lambda turns them into a facts box,
 * optional release notes and two buttons. Each button merely closes the route with true or false,
 * and the coroutine resumes with that answer. Nothing is opened or downloaded here, so acting on a
 * true result is up to the caller.
 */
#include "core/widgets/shell/app_update_dialog.h"

#include "core/communication/byte_size.h"
#include "core/services/app/app_update_service.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"

#include <QDateTime>
#include <QVBoxLayout>

namespace {

// The key becomes the object name, by which a row can be found in the widget tree. The paragraph
// is created without a parent; the layout it is added to hands it to its own widget.
LumaverilParagraph* line(const QString& text, const QString& key, QFont font, LumaverilLabel::ColorRole color) {
  auto* paragraph = new LumaverilParagraph(text, std::move(font), std::move(color), 1.45);
  paragraph->setObjectName(key);
  return paragraph;
}

}  // namespace

// Integer division alone truncates toward zero, which would move times before the epoch forward.
// With the rounding here, 1'999'999 gives second 1, while -1 gives -(1'000'000 / 1'000'000) = -1,
// the last second before the epoch, and -1'000'000 also gives -1.
QString formatUpdatePublicationTime(std::int64_t micros) {
  // Whole seconds, rounded down also before the epoch.
  const std::int64_t seconds = micros >= 0 ? micros / 1'000'000 : -((-micros + 999'999) / 1'000'000);
  return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QCoro::Task<bool> showAppUpdateDialog(QWidget* context, core::AppUpdateCheckResult result) {
  const std::optional<core::PlatformUpdateInfo> package = result.platformInfo();
  // Empty in two cases: no package for this platform, or a package without a size. Both leave the
  // size row out.
  const std::optional<std::int64_t> size = package ? package->size : std::nullopt;
  const QString current = result.currentDisplayVersion();
  const QString latest = result.latestDisplayVersion();
  const std::optional<std::int64_t> published = result.manifest ? result.manifest->publishedAtMicros : std::nullopt;
  const QStringList notes = result.manifest ? result.manifest->releaseNotes : QStringList();
  // Read once before the dialog opens, so the height limit derived from it does not follow later
  // window resizes. Without a context the fallback of 800 gives a limit of 800 * 0.72 = 576.
  const int windowHeight = context != nullptr && context->window() != nullptr ? context->window()->height() : 800;

  // The builder captures copies of the values above, while the route comes in by reference for the
  // buttons to close.
  const std::optional<bool> answer = co_await showLumaverilDialog<bool>(context, [=](LumaverilDialogRoute& route) -> QWidget* {
    const QFont text = lumaverilFont(13);
    auto* facts = new QWidget();
    auto* factColumn = new QVBoxLayout(facts);
    factColumn->setContentsMargins(0, 0, 0, 0);
    factColumn->setSpacing(6);
    factColumn->addWidget(line(QStringLiteral("当前版本：") + current, QStringLiteral("update.gui.current"), text,
                               LumaverilLabel::secondary()));
    factColumn->addWidget(line(QStringLiteral("最新版本：") + latest, QStringLiteral("update.gui.latest"),
                               lumaverilFont(13, lumaverilEmphasisWeight()), LumaverilLabel::primary()));
    if (published) {
      factColumn->addWidget(line(QStringLiteral("发布时间：") + formatUpdatePublicationTime(*published),
                                 QStringLiteral("update.gui.published"), text, LumaverilLabel::secondary()));
    }
    if (size) {
      factColumn->addWidget(line(QStringLiteral("更新包大小：") + core::formatByteSize(*size),
                                 QStringLiteral("update.gui.size"), text, LumaverilLabel::secondary()));
    }

    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(new LumaverilInsetBox(facts));
    // An empty list drops the heading together with the entries, so no title stands over nothing.
    if (!notes.isEmpty()) {
      column->addSpacing(6);
      column->addWidget(line(QStringLiteral("更新说明"), QStringLiteral("update.gui.notes-title"),
                             lumaverilFont(13.5, lumaverilEmphasisWeight()), LumaverilLabel::primary()));
      for (int i = 0; i < notes.size(); ++i) {
        // Numbering in the keys starts at 0: the first note is "update.gui.note.0".
        column->addWidget(line(QStringLiteral("• ") + notes[i], QStringLiteral("update.gui.note.%1").arg(i), text,
                               LumaverilLabel::secondary()));
      }
    }

    LumaverilDialogFrameOptions frame;
    frame.title = QStringLiteral("发现新版本");
    frame.tone = LumaverilTone::neutral;
    LumaverilStatusPillOptions pill;
    pill.mono = true;
    auto* versions = new LumaverilStatusPill(current + QStringLiteral(" → ") + latest, pill);
    versions->setObjectName(QStringLiteral("update.gui.versions"));
    frame.trailing = versions;
    frame.maxWidth = 450;
    frame.maxHeight = windowHeight * 0.72;
    frame.body = body;
    // Both button callbacks keep a reference to the route, so the route has to outlive the
    // buttons.
    frame.actions.append(LumaverilDialogButton::ghost(QStringLiteral("稍后"), [&route] { route.close(false); },
                                                      {QStringLiteral("update.gui.later")}));
    LumaverilDialogButtonPrimaryOptions open;
    open.key = QStringLiteral("update.gui.open");
    frame.actions.append(LumaverilDialogButton::primary(QStringLiteral("前往更新"), [&route] { route.close(true); }, open));
    frame.key = QStringLiteral("update.gui.dialog");
    return new LumaverilDialogFrame(frame);
  });
  // A dialog closed without a button yields an empty optional, which counts as declining.
  co_return answer.value_or(false);
}
