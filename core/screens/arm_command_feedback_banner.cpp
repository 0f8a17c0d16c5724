/*
 * Shows the active arm's troubles in a strip and runs the clear-fault handshake from it. Listeners
 * report provider changes; readInputs() takes a snapshot, viewFor() turns it into a comparable
 * View, and build() replaces the widgets only when that View differs from the one shown, then
 * emits contentChanged so that the host can measure again. recover() sends the request and starts
 * a timer; a clean status, a refusal or that timer ends the wait, and the outcome returns as a
 * notice through the same build path. The banner makes the panel when a connection appears and
 * retires it when the connection goes, which also ends a running request. Coroutines and button
 * callbacks hold the panel through QPointer, since it may be gone when they resume.
 */
#include "core/screens/arm_command_feedback_banner.h"

#include "core/providers/arm_session_status_label.h"
#include "core/providers/arm_state_providers.h"
#include "core/services/arm_command/arm_command_coordinator.h"
#include "core/services/arm_command/arm_command_coordinator_providers.h"
#include "core/services/arm_command/arm_command_error_text.h"
#include "core/services/arm_command/arm_motion_notice.h"
#include "core/services/arm_command/arm_session_readiness.h"
#include "core/services/app/desktop_service_providers.h"
#include "core/theme/lumaveril_theme.h"
#include "core/utils/controller_fault_text.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_button.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_feedback.h"
#include "core/widgets/lumaveril/lumaveril_glyph_icon.h"
#include "core/widgets/lumaveril/lumaveril_inset_box.h"
#include "core/widgets/lumaveril/lumaveril_json_code_view.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_status_pill.h"
#include "core/widgets/lumaveril/lumaveril_toast.h"
#include "core/widgets/lumaveril/lumaveril_widget_support.h"
#include "platform/async/detach.h"
#include "platform/desktop/clipboard.h"
#include "platform/providers/provider_listener.h"
#include "platform/text/text_form.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

using core::ArmConnection;
using core::ArmConnectionPhase;
using core::ArmSessionStatus;
using platform::ordered_json;

// A namespace-scope const has internal linkage by default; the extern declaration in the header is
// what makes this one visible to other translation units, so the header has to stay included
// above.
const QString kFaultRecoveryOwner = QStringLiteral("tessel_gui:fault_recovery");

namespace {

// The notices of one request follow each other: this one until send() returns, then kAccepted,
// then kConfirmed or kUnconfirmed. A refusal replaces them with its own text.
const QString kRequesting = QStringLiteral("正在请求清故障…");
// Acceptance does not end the wait: the recovery goes on until a status without fault bits arrives
// or the timer fires.
const QString kAccepted = QStringLiteral("清故障请求已受理，等待设备确认。");
// Says only that the wait ran out, not that the device refused; the button is offered again if the
// arm still allows it.
const QString kUnconfirmed = QStringLiteral("设备尚未确认故障清除，请检查状态后重试。");
// recover() sends nothing but the clear-fault command, so the text tells the operator that
// enabling remains a step of its own.
const QString kConfirmed = QStringLiteral("设备已确认故障清除；使能需要单独操作。");
const QString kCopied = QStringLiteral("故障信息已复制，可同时在日志页导出日志。");

// Keeps a missing text apart from an empty one: nullopt becomes JSON null, while an empty string
// stays "".
ordered_json textOrNull(const std::optional<QString>& text) {
  return text ? ordered_json(text->toStdString()) : ordered_json(nullptr);
}

// Each event has the same four keys; a missing CAN id is written as null rather than left out, so
// a reader of the report can rely on the key.
ordered_json diagnosticJson(const core::RobotDiagnosticEvent& event) {
  ordered_json out = ordered_json::object();
  out["layer"] = core::wireCode(event.layer).toStdString();
  out["severity"] = core::wireCode(event.severity).toStdString();
  out["code"] = event.code.toStdString();
  out["can_id"] = event.canId ? ordered_json(*event.canId) : ordered_json(nullptr);
  return out;
}

// The replace handler puts U+FFFD in place of invalid UTF-8. With the default strict handler
// dump() would throw on such bytes, and a single bad text would cost the operator the whole
// report.
QString faultDetailsText(const std::optional<ArmConnection>& connection, const ArmSessionStatus& status) {
  return QString::fromStdString(
      armFaultDetails(connection, status).dump(2, ' ', false, ordered_json::error_handler_t::replace));
}

// A wrapped line of the banner.
LumaverilLabel* line(const QString& text, double size, QFont::Weight weight, LumaverilLabel::ColorRole color,
                     const QString& key = {}) {
  // Made without a parent; the layout that takes the label gives it one, so a caller has to add it
  // to a layout that belongs to a widget.
  auto* label = new LumaverilLabel(text, lumaverilFont(size, weight), std::move(color));
  // Wrapping makes the height depend on the width, which is why the panel and the banner answer
  // heightForWidth().
  label->setWordWrap(true);
  if (!key.isEmpty()) label->setObjectName(key);
  return label;
}

}  // namespace

// ---- values ---------------------------------------------------------------------------------

QString formatFaultFlagsTile(std::optional<std::int64_t> flags) {
  // The cast to unsigned prints a negative value as its 64-bit pattern: -1 gives
  // 0xFFFFFFFFFFFFFFFF here and -1 in the decimal part. Four digits are a minimum, not a limit:
  // 74565 gives 0x12345.
  const QString hex = flags ? QStringLiteral("0x") + QString::number(static_cast<qulonglong>(*flags), 16)
                                                         .toUpper()
                                                         .rightJustified(4, u'0')
                            : QStringLiteral("--");
  return hex + QStringLiteral(" (") + QString::number(flags.value_or(0)) + u')';
}

// ordered_json keeps the order of insertion, so the order of these assignments is the order in the
// report and in the dialog's JSON view. Without a connection the first four keys are still
// written, as null.
ordered_json armFaultDetails(const std::optional<ArmConnection>& connection, const ArmSessionStatus& status) {
  ordered_json details = ordered_json::object();
  details["serial"] = connection ? ordered_json(connection->serial.toStdString()) : ordered_json(nullptr);
  details["controller"] = connection ? ordered_json(connection->ip.toStdString()) : ordered_json(nullptr);
  details["firmware_version"] = connection ? textOrNull(connection->softwareVersion) : ordered_json(nullptr);
  details["current_runtime_id"] = connection ? ordered_json(connection->runtimeId.toStdString()) : ordered_json(nullptr);
  details["current_reason"] = status.reason.toStdString();
  // Null means that no flags were reported, which differs from 0, the value that statusArrived()
  // takes as a cleared fault.
  details["current_fault_flags"] = status.faultFlags ? ordered_json(*status.faultFlags) : ordered_json(nullptr);
  details["current_stop_state"] = status.stopState.toStdString();
  details["first_fault"] = status.faultDiagnostic;
  // Starts as an array, so that a status without diagnostics gives [] and not null.
  ordered_json diagnostics = ordered_json::array();
  for (const core::RobotDiagnosticEvent& event : status.controllerDiagnostics) diagnostics.push_back(diagnosticJson(event));
  details["controller_diagnostics"] = std::move(diagnostics);
  return details;
}

// ---- tile -----------------------------------------------------------------------------------

SummaryMetricTile::SummaryMetricTile(const QString& label, const QString& value, QWidget* parent)
    : QWidget(parent), label_(label), value_(value) {
  // The value is cut with an ellipsis when the tile is too narrow; the tooltip still holds it in
  // full.
  setToolTip(value);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  lumaverilRepaintOnThemeChange(this);
}

// Adds up the rows that paintEvent() draws: 9 above, the label, 3 between, the value, 9 below.
// Fonts and paddings have to be changed in both places, or the value is clipped or sits off
// centre. Rounding up keeps a fractional font height from losing its last pixel row.
QSize SummaryMetricTile::sizeHint() const {
  const double labelHeight = QFontMetricsF(lumaverilFont(11.5)).height();
  const double valueHeight = QFontMetricsF(lumaverilMonoStyle(QColor(), 12.5).font).height();
  return QSize(160, static_cast<int>(std::ceil(9 + labelHeight + 3 + valueHeight + 9)));
}

// The tile may shrink to half its preferred width, where the texts are elided, but keeps its full
// height because neither row can be given up.
QSize SummaryMetricTile::minimumSizeHint() const { return QSize(80, sizeHint().height()); }

void SummaryMetricTile::paintEvent(QPaintEvent*) {
  const LumaverilThemeTokens& t = lvTokens(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor outline = t.border;
  // Scales the theme's own alpha instead of replacing it, so a border that is already translucent
  // gets fainter still: 0.5 becomes 0.3.
  outline.setAlphaF(outline.alphaF() * 0.6);
  p.setPen(QPen(outline, 1));
  p.setBrush(t.insetFill());
  // Moving the edges in by half a pixel centres the 1-wide pen on the pixel row; on the whole
  // coordinates half of the stroke would fall outside the widget.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
  const QFont labelFont = lumaverilFont(11.5);
  const QFont valueFont = lumaverilMonoStyle(t.textPrimary, 12.5).font;
  const double labelHeight = QFontMetricsF(labelFont).height();
  // Takes off the 12 of padding on either side; both texts are elided to this width, so a tile 160
  // wide leaves them 136.
  const double w = width() - 24;
  p.setFont(labelFont);
  p.setPen(t.textMuted);
  p.drawText(QRectF(12, 9, w, labelHeight), Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(labelFont).elidedText(label_, Qt::ElideRight, w));
  p.setFont(valueFont);
  p.setPen(t.textPrimary);
  p.drawText(QRectF(12, 9 + labelHeight + 3, w, QFontMetricsF(valueFont).height()), Qt::AlignLeft | Qt::AlignVCenter,
             QFontMetricsF(valueFont).elidedText(value_, Qt::ElideRight, w));
}

// ---- panel ----------------------------------------------------------------------------------

struct ArmFeedbackPanel::Inputs {
  // One snapshot of the providers the panel listens to. Passing it to viewFor() lets the status
  // listener work out a view and compare it without touching the widgets.
  std::optional<ArmConnection> connection;
  std::optional<core::ArmCommandException> error;
  std::optional<ArmSessionStatus> status;
  std::optional<QString> link;
  bool stopDisablePending = false;
};

// What the panel shows; rebuilt only when it changes (statuses arrive with every state frame).
struct ArmFeedbackPanel::View {
  // Holds finished texts and flags instead of widgets, so that two views can be compared by value.
  // An empty text means that its line is left out.
  bool visible = false;
  LumaverilTone tone = LumaverilTone::warning;
  QString linkText;
  QString stopDisableText;
  QString errorText;
  QString jointsText;
  bool faulted = false;
  QString summary;
  QString faultLine;
  QString hint;
  bool recovering = false;
  bool recoverable = false;
  std::optional<QString> notice;
  // A message (a refused command, a notice) that the operator may close; a fault or missing
  // feedback stays while it lasts.
  bool dismissable = false;
  // Compares member by member, so a new field joins the check by itself. A field that changed with
  // every frame would make the panel rebuild its widgets at that rate.
  bool operator==(const View&) const = default;
};

namespace {

// What tells one reported command failure from another.
QString errorIdentity(const core::ArmCommandException& error) {
  // Joins five parts with line breaks, so that neighbouring values cannot run together: "a" and
  // "bc" differ from "ab" and "c". Two failures that agree in all five count as the same one, and
  // closing the first keeps the second closed too.
  return error.reason() + QLatin1Char('\n') + error.requestId().value_or(QString()) + QLatin1Char('\n') +
         error.sessionId().value_or(QStringLiteral("-")) + QLatin1Char('\n') +
         (error.resultType() ? core::name(*error.resultType()) : QString()) + QLatin1Char('\n') +
         error.deviceReason().value_or(QString());
}

}  // namespace

// Registers the listeners first and builds last, so the first view is there when the constructor
// returns. An input added to readInputs() needs a listener here as well, or its changes go unseen
// until something else causes a build.
ArmFeedbackPanel::ArmFeedbackPanel(platform::ProviderContainer& container, QWidget* parent)
    : QWidget(parent), container_(container) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  setAccessibleDescription(QStringLiteral("live region"));

  const auto rebuild = [this](const auto&) { markNeedsBuild(); };
  providers_.listen(container_, core::activeArmConnectionProvider, rebuild);
  providers_.listen(container_, core::activeArmCommandErrorProvider, rebuild);
  // The lost link's notice also follows what its reconnect finds out.
  providers_.listen(container_, core::activeArmLinkNoticeProvider, rebuild);
  providers_.listen(container_, core::activeArmStopDisablePendingProvider, rebuild);
  // What the panel shows never depends on the frame clock (the sequence number that every state
  // frame moves on): it follows the status without it. While a recovery waits for its
  // confirmation, every frame's status is looked at (recover()).
  providers_.listen(container_, core::activeArmSessionStatusApartFromFrameClockProvider,
                    [this](const std::optional<ArmSessionStatus>& status) {
                      // Runs before the checks below because it may end the recovery, which
                      // schedules a build; the next condition then leaves the work to that build.
                      statusArrived(status);
                      // The panel is built again only when what it shows would change (the other
                      // inputs schedule a build of their own when they change).
                      if (buildScheduled_ || !shown_) {
                        markNeedsBuild();
                        return;
                      }
                      // The cheap check comes first: a status equal to the last one examined
                      // cannot change the view, so the inputs are not read again.
                      if (status && shownStatus_ && status->sameApartFromFrameClock(*shownStatus_)) return;
                      ++viewChecks_;
                      if (viewFor(readInputs()) == *shown_) {
                        // The status differs but looks the same on screen. Remembering it lets the
                        // next equal status stop at the check above instead of working out the
                        // view again.
                        shownStatus_ = status;
                        return;
                      }
                      markNeedsBuild();
                    });
  // Called directly rather than through markNeedsBuild(), so that the panel has its content and a
  // height before the banner first lays it out.
  build();
}

// Defined here, where View is complete: the unique_ptr member cannot delete a type that is only
// declared, as it is in the header.
ArmFeedbackPanel::~ArmFeedbackPanel() = default;

ArmFeedbackPanel::Inputs ArmFeedbackPanel::readInputs() const {
  Inputs in;
  in.connection = container_.read(core::activeArmConnectionProvider);
  in.error = container_.read(core::activeArmCommandErrorProvider);
  in.status = container_.read(core::activeArmSessionStatusApartFromFrameClockProvider);
  in.link = container_.read(core::activeArmLinkNoticeProvider);
  in.stopDisablePending = container_.read(core::activeArmStopDisablePendingProvider);
  return in;
}

// Depends only on the inputs and the panel's own recovery, notice and dismissal state, and changes
// none of them, so it can be run just to compare. The widgets belong in build().
ArmFeedbackPanel::View ArmFeedbackPanel::viewFor(const Inputs& in) const {
  View v;
  const ArmSessionStatus* status = in.status ? &*in.status : nullptr;
  v.faulted = status != nullptr && status->hasUnclearedFault();
  const bool stopConfirmed = status != nullptr && status->stopState == QLatin1String("CONFIRMED");
  const bool operational = status != nullptr && status->phase == ArmConnectionPhase::operational;
  const bool lacksFeedback = status != nullptr && !status->invalidFeedbackJoints.empty();
  v.recovering = recovering_;
  // A clear-fault request is offered only to an operational arm with a confirmed stop, and not
  // while another request waits. With a fault on such an arm the button works and no hint is
  // shown; in the other cases of a fault the button has nothing to run.
  v.recoverable = !recovering_ && stopConfirmed && operational;
  v.notice = notice_;
  // A failure the operator closed stays closed until another one is reported; the lost link
  // cannot be closed: it stays until the link is live again. A stop-and-disable that waits for its
  // confirmation stays said as long as it waits, in words that follow the arm's state (its
  // failures and the refusals meanwhile say no more, and nothing once it is confirmed). That the
  // arm may still be moving holds until it is seen stopped.
  const bool errorShown = in.error && (!dismissedError_ || *dismissedError_ != errorIdentity(*in.error)) &&
                          !core::isStopDisablePendingReason(in.error->reason()) &&
                          !(core::isArmMotionUnknown(*in.error) && core::armSeenStopped(in.status));
  const std::optional<QString>& link = in.link;
  const bool pending = in.stopDisablePending;
  v.visible = errorShown || v.faulted || lacksFeedback || notice_ || link || pending;
  if (!v.visible) return v;
  // A refused command, a notice or missing joint feedback alone gives a warning; an uncleared
  // fault, a lost link or a pending stop-and-disable raises the whole banner to danger, whatever
  // else it shows.
  v.tone = v.faulted || link || pending ? LumaverilTone::danger : LumaverilTone::warning;
  // Closing is possible only when a refused command or a finished notice is all there is. For
  // example, a refusal shown together with a lost link gets no close button until the link is
  // back.
  v.dismissable = !v.faulted && !lacksFeedback && !recovering_ && !link && !pending;
  if (link) v.linkText = *link;
  if (pending) v.stopDisableText = core::describeStopDisablePending(operational);
  if (errorShown) v.errorText = core::describeArmCommandException(*in.error);
  if (lacksFeedback) v.jointsText = core::describeInvalidFeedbackJoints(status->invalidFeedbackJoints);
  // The flags are dereferenced below without a check of their own, so hasUnclearedFault() may be
  // true only for a status that carries flags.
  if (v.faulted) {
    v.summary = QStringLiteral("首次记录：") +
                core::describeControllerFault(status->faultDiagnostic, status->reason, *status->faultFlags);
    v.faultLine = QStringLiteral("设备故障未清除（") + QString::number(*status->faultFlags) +
                  QStringLiteral("）；停止状态：") + (stopConfirmed ? QStringLiteral("已确认") : QStringLiteral("待设备确认")) +
                  QStringLiteral("。");
    // Names the first obstacle only: without an operational connection the stop feedback says
    // little, so the connection is asked for first. While a request waits, the button's own text
    // explains the state and no hint is given.
    if (!recovering_) {
      if (!operational) {
        v.hint = QStringLiteral("清故障不可用：设备连接或状态反馈未就绪，请先恢复连接。");
      } else if (!stopConfirmed) {
        v.hint = QStringLiteral("清故障不可用：尚未取得连续有效的停止反馈。请查看故障详情中的反馈与首次原因。");
      }
    }
  }
  return v;
}

// Gives nullopt both before the first build and while the view is hidden, so the default tone of
// an invisible view does not pass for a real one.
std::optional<LumaverilTone> ArmFeedbackPanel::shownTone() const {
  if (!shown_ || !shown_->visible) return std::nullopt;
  return shown_->tone;
}

void ArmFeedbackPanel::markNeedsBuild() {
  // After the current event: a button that started the change is not deleted under its own click.
  if (buildScheduled_) return;
  // Several changes in one turn of the event loop share a single build, which reads the inputs
  // afresh and so sees the last of them. With the panel as context, Qt drops the call if the panel
  // is destroyed first.
  buildScheduled_ = true;
  QTimer::singleShot(0, this, [this] { build(); });
}

// Runs from the constructor or from the queued timer. An unchanged view returns early, so the
// widgets stay and contentChanged is not emitted.
void ArmFeedbackPanel::build() {
  // Cleared before anything else, so that a change raised during the build can schedule the next
  // one.
  buildScheduled_ = false;
  ++buildPasses_;
  const Inputs in = readInputs();
  View view = viewFor(in);
  // Recorded even when the view turns out equal, so that the status listener compares with the
  // newest status that was examined.
  shownStatus_ = in.status;
  if (shown_ && *shown_ == view) return;
  shown_ = std::make_unique<View>(view);
  // Deletes the whole banner with its labels and buttons at once; that is why a click handler has
  // to go through markNeedsBuild() and not call build() itself.
  delete content_;
  // Null stands for nothing shown: hasContent(), heightForWidth() and sizeHint() test it, and it
  // stays null if the new view is hidden.
  content_ = nullptr;
  if (view.visible) {
    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Adds space only below something, so whichever line comes first starts at the top without a
    // gap.
    const auto gap = [&](int pixels) {
      if (column->count() > 0) column->addSpacing(pixels);
    };
    if (!view.linkText.isEmpty()) {
      column->addWidget(line(view.linkText, 13.5, QFont::Medium, [](const LumaverilThemeTokens& t) { return t.danger; },
                             QStringLiteral("fault.link")));
    }
    if (!view.stopDisableText.isEmpty()) {
      gap(4);
      column->addWidget(line(view.stopDisableText, 13.5, QFont::Medium,
                             [](const LumaverilThemeTokens& t) { return t.danger; }, QStringLiteral("fault.stop-disable")));
    }
    if (!view.errorText.isEmpty()) {
      gap(4);
      column->addWidget(line(view.errorText, 13, QFont::Medium, [](const LumaverilThemeTokens& t) { return t.warning; },
                             QStringLiteral("fault.command-error")));
    }
    if (!view.jointsText.isEmpty()) {
      gap(4);
      column->addWidget(line(view.jointsText, 13, QFont::Normal, LumaverilLabel::primary(),
                             QStringLiteral("fault.invalid-feedback")));
    }
    if (view.faulted) {
      gap(4);
      column->addWidget(line(view.summary, 13.5, QFont::Medium, LumaverilLabel::primary(), QStringLiteral("fault.summary")));
      column->addSpacing(4);
      column->addWidget(line(view.faultLine, 12.5, QFont::Normal, LumaverilLabel::secondary(), QStringLiteral("fault.state")));
      if (!view.hint.isEmpty()) {
        column->addSpacing(4);
        column->addWidget(line(view.hint, 12, QFont::Normal, LumaverilLabel::muted(), QStringLiteral("fault.hint")));
      }
      column->addSpacing(8);
      auto* buttons = new QHBoxLayout();
      buttons->setContentsMargins(0, 0, 0, 0);
      buttons->setSpacing(8);
      // The callbacks below may run after the panel has gone, so they hold it weakly and check it
      // before each use.
      QPointer<ArmFeedbackPanel> self(this);
      // A faulted view implies that a status exists. The copy is captured by the button callbacks,
      // which outlive the local inputs of this build.
      const ArmSessionStatus status = *in.status;
      // An outlined compact button that runs one of the panel's actions on the status shown.
      using Action = QCoro::Task<void> (ArmFeedbackPanel::*)(ArmSessionStatus);
      const auto outlined = [&](const QString& label, const QString& key, Action action) {
        LumaverilDialogButtonIconOptions options;
        options.compact = true;
        options.key = key;
        buttons->addWidget(LumaverilDialogButton::outlined(
            label,
            [self, status, action, key] {
              // The action is a coroutine, so it is detached instead of awaited; the button's key
              // goes along as its label.
              if (self) platform::detach(((*self).*action)(status), key);
            },
            options));
      };
      outlined(QStringLiteral("故障详情"), QStringLiteral("fault.details"), &ArmFeedbackPanel::showFaultDetails);
      outlined(QStringLiteral("复制故障信息"), QStringLiteral("fault.copy"), &ArmFeedbackPanel::copyFaultDetails);
      LumaverilDialogButtonPrimaryOptions recover;
      recover.compact = true;
      recover.key = QStringLiteral("fault.recover");
      // Stays empty unless recovery is possible, so the button remains visible in the panel but
      // has no action to run.
      std::function<void()> onRecover;
      if (view.recoverable) {
        onRecover = [self] {
          if (self) platform::detach(self->recover(), QStringLiteral("fault recovery"));
        };
      }
      buttons->addWidget(LumaverilDialogButton::primary(
          view.recovering ? QStringLiteral("等待清故障确认…") : QStringLiteral("清故障"), onRecover, recover));
      buttons->addStretch(1);
      column->addLayout(buttons);
    }
    if (view.notice) {
      gap(6);
      column->addWidget(line(*view.notice, 12.5, QFont::Normal, LumaverilLabel::secondary(), QStringLiteral("fault.notice")));
    }
    // The widget that goes into the banner: the column itself, or the row that sets a close button
    // beside it.
    QWidget* shown = body;
    if (view.dismissable) {
      // The close button at the message's right end.
      auto* row = new QWidget();
      auto* layout = new QHBoxLayout(row);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(8);
      // The stretch gives the text all the width the close button leaves, so long messages wrap
      // instead of pushing the button out.
      layout->addWidget(body, 1);
      LumaverilDialogButtonIconOptions close;
      close.compact = true;
      close.key = QStringLiteral("fault.dismiss");
      QPointer<ArmFeedbackPanel> self(this);
      layout->addWidget(LumaverilDialogButton::outlined(
                            QStringLiteral("关闭"),
                            [self] {
                              if (self) self->dismiss();
                            },
                            close),
                        0, Qt::AlignTop);
      shown = row;
    }
    content_ = new LumaverilInlineBanner(shown, view.tone, QMargins(12, 0, 12, 8));
    content_->setObjectName(QStringLiteral("fault.banner"));
    layout()->addWidget(content_);
    // Shown now: a layout shows what it takes into a visible panel only on a later turn, and
    // until then counts it as nothing, so that the shell, which measures the banner through its
    // layouts when told below, would lay out a changed banner at no height at all and hide it.
    content_->show();
  }
  // Done also when the content has just gone, so that the host takes back the space the banner
  // used.
  updateGeometry();
  emit contentChanged();
}

// Without content the height is 0, so an idle panel takes no room. Otherwise the banner's own
// wrapping decides.
int ArmFeedbackPanel::heightForWidth(int width) const {
  if (content_ == nullptr) return 0;
  return content_->hasHeightForWidth() ? content_->heightForWidth(width) : content_->sizeHint().height();
}

QSize ArmFeedbackPanel::sizeHint() const {
  // Before the first layout the panel may be very narrow, and text wrapped to that width would ask
  // for a huge height. The hint therefore measures at 320 or more: a width of 100 is taken as 320,
  // one of 900 as it is.
  return content_ == nullptr ? QSize(0, 0) : QSize(content_->sizeHint().width(), heightForWidth(std::max(width(), 320)));
}

// The error itself stays in its provider; only its identity is noted here, and viewFor() hides an
// error that matches. A later failure with another identity shows up again without any reset.
void ArmFeedbackPanel::dismiss() {
  if (const std::optional<core::ArmCommandException> error = container_.read(core::activeArmCommandErrorProvider)) {
    dismissedError_ = errorIdentity(*error);
  }
  notice_.reset();
  markNeedsBuild();
}

// Compares slot, serial and arm id but neither address nor runtime id, so the same arm still
// counts after a reconnect that changed those. Without a running request there is no target and
// nothing matches.
bool ArmFeedbackPanel::isRecoveryTarget(const std::optional<ArmConnection>& connection) const {
  return target_ && connection && connection->slot == target_->slot && connection->serial == target_->serial &&
         connection->armId == target_->armId;
}

// May be called twice for one frame while a recovery runs, by the general listener and by the
// recovery watch. The first confirmation resets recovering_, so a second call returns at once.
void ArmFeedbackPanel::statusArrived(const std::optional<ArmSessionStatus>& status) {
  if (!recovering_ || !status) return;
  // Missing flags are no confirmation: the arm has to be operational and report exactly 0. A
  // status with flags 26, or with none, keeps the wait going.
  if (status->phase != ArmConnectionPhase::operational || !status->faultFlags || *status->faultFlags != 0) return;
  // Only the arm the request was sent to can confirm it; a clean status of another arm (the
  // operator switched arms meanwhile) leaves the request to its timer.
  if (!isRecoveryTarget(container_.read(core::activeArmConnectionProvider))) return;
  endRecovery(kConfirmed);
}

// Leaves the notice alone, since endRecovery() sets one right after and a retired panel needs
// none. The watch may be cleared from inside its own callback, when the status it delivers is the
// confirmation.
void ArmFeedbackPanel::stopRecovery() {
  timer_.stop();
  recoveryStatusWatch_.clear();
  recovering_ = false;
  target_.reset();
}

// The shared end for confirmation, timeout and refusal. The state is reset before the notice is
// set, so the next view can offer the close button and, where the arm allows it, another try.
void ArmFeedbackPanel::endRecovery(const QString& notice) {
  stopRecovery();
  notice_ = notice;
  markNeedsBuild();
}

QCoro::Task<void> ArmFeedbackPanel::recover() {
  if (recovering_) co_return;
  // Checked before any state changes, so that without a coordinator the panel is not left waiting
  // for a request that was never sent.
  const core::ArmCommandCoordinatorPtr coordinator = container_.read(core::activeArmCommandCoordinatorProvider);
  if (!coordinator) co_return;
  const ArmConnection& sentTo = coordinator->connection();
  // Copies the identity of the arm the command goes to, since the active connection may change
  // while the request is under way.
  target_ = RecoveryTarget{sentTo.slot, sentTo.serial, sentTo.armId};
  // Set before the send is awaited, so a confirmation that overtakes the reply still counts, and a
  // second click returns at the top.
  recovering_ = true;
  // Any frame's status may confirm it, also one that repeats the last.
  recoveryStatusWatch_.listen(container_, core::activeArmSessionStatusProvider,
                              [this](const std::optional<ArmSessionStatus>& status) { statusArrived(status); });
  notice_ = kRequesting;
  // Tells the replies of successive requests apart. If request 1 times out and the operator starts
  // request 2, a late reply to the first finds request_ at 2 and leaves the second one's notice
  // alone.
  const std::uint64_t request = ++request_;
  // Started before the send, so the 5 seconds include the time the command itself takes.
  timer_.start(kFaultRecoveryConfirmTimeout.get(), [this] {
    if (recovering_) endRecovery(kUnconfirmed);
  });
  markNeedsBuild();

  // Made before the first suspension. After the co_await no member may be touched until this has
  // been checked, because the banner may have retired the panel meanwhile.
  QPointer<ArmFeedbackPanel> self(this);
  try {
    co_await coordinator->send(ordered_json{{"type", "recover_fault"}}, kFaultRecoveryOwner);
    if (!self) co_return;
    // Both tests are needed: the request may be over already, or over and followed by a newer one.
    // In either case the acceptance comes too late to be shown.
    if (recovering_ && request_ == request) {
      notice_ = kAccepted;
      markNeedsBuild();
    }
  } catch (const core::ArmCommandException& refused) {
    if (!self) co_return;
    // A refusal that arrives after the confirmation or the timer changes nothing.
    if (recovering_ && request_ == request) endRecovery(core::describeArmCommandException(refused));
  }
}

// Takes the status by value, so the coroutine owns it whatever becomes of the button that passed
// it in.
QCoro::Task<void> ArmFeedbackPanel::copyFaultDetails(ArmSessionStatus status) {
  QPointer<ArmFeedbackPanel> self(this);
  const QString text = faultDetailsText(container_.read(core::activeArmConnectionProvider), status);
  try {
    container_.read(core::clipboardProvider)->setText(text);
  } catch (...) {
    // A clipboard failure ends here as a toast and does not leave the task; errorText() turns the
    // current exception into words.
    if (self) showLumaverilToast(self, QStringLiteral("复制失败：") + platform::errorText(std::current_exception()),
                                 LumaverilTone::danger);
    co_return;
  }
  if (self) showLumaverilToast(self, kCopied, LumaverilTone::success);
}

// The status and connection are copied into the dialog's builder, so new frames do not alter an
// open dialog. Nothing touches the panel after the dialog is awaited, so the panel may go while it
// is open.
QCoro::Task<void> ArmFeedbackPanel::showFaultDetails(ArmSessionStatus status) {
  // What the dialog shows is taken now and stays as it is while the dialog is open.
  const std::optional<ArmConnection> connection = container_.read(core::activeArmConnectionProvider);
  const bool stopConfirmed = status.stopState == QLatin1String("CONFIRMED");
  const ordered_json details = armFaultDetails(connection, status);
  QPointer<ArmFeedbackPanel> self(this);
  QWidget* window = this->window();
  // Limits the dialog to 78% of the window's height: 780 in a window 1000 high, and 624 with the
  // fallback of 800.
  const double maxHeight = (window != nullptr ? window->height() : 800) * 0.78;
  co_await showLumaverilDialogAny(this, [=](LumaverilDialogRoute& route) -> QWidget* {
    LumaverilStatusPillOptions pill;
    pill.dot = true;
    pill.tone = stopConfirmed ? LumaverilTone::success : LumaverilTone::warning;
    auto* trailing = new LumaverilStatusPill(
        QStringLiteral("停止状态：") + (stopConfirmed ? QStringLiteral("已确认") : QStringLiteral("待设备确认")), pill);
    trailing->setObjectName(QStringLiteral("fault.details.stop-state"));

    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    // Puts two tiles in a row; equal stretch factors share the width evenly.
    const auto tiles = [&](SummaryMetricTile* a, SummaryMetricTile* b) {
      auto* row = new QHBoxLayout();
      row->setSpacing(10);
      row->addWidget(a, 1);
      row->addWidget(b, 1);
      column->addLayout(row);
    };
    const auto tile = [](const QString& label, const QString& value, const QString& key) {
      auto* t = new SummaryMetricTile(label, value);
      t->setObjectName(key);
      return t;
    };
    // A tile shows dashes for a missing and for an empty text alike, while the JSON below keeps
    // null and "" apart.
    const auto orDashes = [](const std::optional<QString>& text) {
      return text && !text->isEmpty() ? *text : QStringLiteral("--");
    };
    tiles(tile(QStringLiteral("序列号"), orDashes(connection ? std::optional(connection->serial) : std::nullopt),
               QStringLiteral("fault.details.serial")),
          tile(QStringLiteral("控制器"), orDashes(connection ? std::optional(connection->ip) : std::nullopt),
               QStringLiteral("fault.details.controller")));
    tiles(tile(QStringLiteral("固件版本"), orDashes(connection ? connection->softwareVersion : std::nullopt),
               QStringLiteral("fault.details.firmware")),
          tile(QStringLiteral("故障位"), formatFaultFlagsTile(status.faultFlags), QStringLiteral("fault.details.flags")));
    auto* json = new LumaverilJsonCodeView(details, 300);
    json->setObjectName(QStringLiteral("fault.details.json"));
    column->addWidget(json);

    LumaverilDialogFrameOptions o;
    o.title = QStringLiteral("故障详情");
    o.tone = LumaverilTone::danger;
    o.showToneIcon = true;
    o.dividers = true;
    o.trailing = trailing;
    o.body = body;
    LumaverilDialogButtonIconOptions copy;
    copy.icon = [](QPainter& p, const QRectF& box, const QColor& color) {
      paintLumaverilGlyph(p, LumaverilGlyph::copy, box, color);
    };
    copy.key = QStringLiteral("fault.details.copy");
    o.footerButton = LumaverilDialogButton::outlined(
        QStringLiteral("复制故障信息"),
        [self, status] {
          // The dialog can stay open after the connection has dropped and the panel is gone; the
          // copy button then does nothing.
          if (self) platform::detach(self->copyFaultDetails(status), QStringLiteral("fault details copy"));
        },
        copy);
    LumaverilDialogButtonPrimaryOptions close;
    close.key = QStringLiteral("fault.details.close");
    // Captures the route by reference, so the route has to live at least as long as this button
    // can be clicked.
    o.actions = {LumaverilDialogButton::primary(QStringLiteral("关闭"), [&route] { route.close(true); }, close)};
    o.maxWidth = 580;
    o.maxHeight = maxHeight;
    o.key = QStringLiteral("fault.details.dialog");
    return new LumaverilDialogFrame(o);
  });
}

// ---- banner ---------------------------------------------------------------------------------

ArmCommandFeedbackBanner::ArmCommandFeedbackBanner(platform::ProviderContainer& container, QWidget* parent)
    : QWidget(parent), container_(container) {
  setObjectName(QStringLiteral("shell.fault-banner.content"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The height is fixed by the content but follows the width, because the messages wrap.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  // Passes on only whether a connection exists. A direct change from one connected arm to another
  // therefore keeps the panel, along with any request that still waits.
  providers_.watch(container_, core::activeArmConnectionProvider,
                   [this](const std::optional<ArmConnection>& connection) { sync(connection.has_value()); });
}

void ArmCommandFeedbackBanner::sync(bool connected) {
  // Returns when the panel already matches the state, so a connection update that changes only its
  // fields neither rebuilds the panel nor emits a signal.
  if (connected == !panel_.isNull()) return;
  if (connected) {
    panel_ = new ArmFeedbackPanel(container_);
    // The panel built its content in its constructor, before this connection was made, so that
    // first contentChanged reached nobody; the emit at the end of sync() stands in for it.
    connect(panel_, &ArmFeedbackPanel::contentChanged, this, [this] {
      updateGeometry();
      emit contentChanged();
    });
    layout()->addWidget(panel_);
    panel_->show();  // (as the panel's content: measured at once, not on a later turn)
  } else if (panel_) {
    // Without a connection the panel goes, and with it its request state and timer. This runs
    // inside the wave that cleared the connection, where one of the panel's own callbacks may be
    // running further up (its read of the connection settled the change that led here): the
    // panel stops hearing and vanishes now, and is deleted after the current event.
    ArmFeedbackPanel* gone = panel_.data();
    // Cleared first, so that a size query or a nested sync() during the steps below already finds
    // no panel and reports a height of 0.
    panel_.clear();
    // Stops the timer and the status watch now; the panel lives on until its deferred deletion,
    // and neither may fire into it meanwhile.
    gone->stopRecovery();
    layout()->removeWidget(gone);
    gone->hide();
    platform::ProviderListener::retire(gone);
  }
  // Runs for both directions: a new panel asks for its height, a removed one gives it back.
  updateGeometry();
  emit contentChanged();
}

// The banner adds no margins of its own, so the panel's height is passed on unchanged, and without
// a panel the strip takes no space.
int ArmCommandFeedbackBanner::heightForWidth(int width) const { return panel_ ? panel_->heightForWidth(width) : 0; }

QSize ArmCommandFeedbackBanner::sizeHint() const { return panel_ ? panel_->sizeHint() : QSize(0, 0); }
