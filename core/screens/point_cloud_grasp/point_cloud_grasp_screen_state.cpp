/*
 * Holds the state of the point-cloud grasp page and runs its operations as coroutines. The
 * workflow goes scan, reconstruction, segmentation, pose fit: each step needs the result of the
 * one before, and a new result clears those after it. Service calls go through _runAction, which
 * lets one run at a time and turns a throw into the shown error. Beside it, a timer polls the
 * selected arm's picture. Both sides carry a generation number that is raised on reset or stop, so
 * an answer arriving after a change of arm or address is dropped. After each await the code tests
 * that the object still lives before it touches a member.
 */
#include "core/screens/point_cloud_grasp/point_cloud_grasp_screen_state.h"

#include "core/communication/robot_requests.h"
#include "core/models/arm_connection.h"
#include "core/providers/arm_state_providers.h"
#include "core/services/app/desktop_service_providers.h"
#include "core/services/operator_error_text.h"
#include "core/services/point_cloud_grasp/point_cloud_grasp_service.h"
#include "core/services/vision/capture_runtime_service.h"
#include "platform/async/detach.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/providers/providers.h"
#include "platform/text/numbers.h"
#include "platform/text/text_form.h"

#include <cmath>

namespace core {

namespace {
// The arm's capture runtime (the camera pictures of a scan) in the operator's words.
const QString kCaptureRuntimeName = QStringLiteral("机械臂相机采集服务");
}  // namespace

namespace {

// A missing and a blank value both come out as none, so callers test once. "  " gives none, " 10 "
// gives "10".
std::optional<QString> trimmedOrNone(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QString trimmed = text->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

std::optional<QString> nonEmptyTrimmed(const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// Written without a dot, as handed to the open-file dialog. A path typed into the field is not
// checked against this list.
const QStringList PointCloudGraspScreenState::kModelExtensions{
    QStringLiteral("ply"), QStringLiteral("pcd"),  QStringLiteral("stl"),  QStringLiteral("obj"),
    QStringLiteral("off"), QStringLiteral("glb"),  QStringLiteral("gltf"), QStringLiteral("xyz"),
    QStringLiteral("xyzn"), QStringLiteral("xyzrgb"), QStringLiteral("pts")};

// Tested from the last step back, so the furthest one reached names the stage: with scan and
// reconstruction true and the rest false, the text is the reconstruction one.
QString graspStageText(bool scan, bool reconstruction, bool segmentation, bool fit) {
  if (fit) return QStringLiteral("已完成位姿拟合");
  if (segmentation) return QStringLiteral("已完成场景分割");
  if (reconstruction) return QStringLiteral("已完成点云重建");
  if (scan) return QStringLiteral("已完成扫描采集");
  return QStringLiteral("尚未开始");
}

// Up to 12 characters are shown whole; 13 or more become the first eight plus "...", at most 11 in
// all. An empty id, meaning no session yet, gets its own word.
QString graspSessionLabel(const QString& sessionId) {
  if (sessionId.isEmpty()) return QStringLiteral("无");
  if (sessionId.size() <= 12) return sessionId;
  // Eight characters, never half of a surrogate pair.
  int cut = 8;
  // If the eighth unit opens a surrogate pair, the cut moves to seven and the whole pair is left
  // out.
  if (sessionId.at(cut - 1).isHighSurrogate()) --cut;
  return sessionId.left(cut) + QStringLiteral("...");
}

// The address starts out as already applied, so setting the default text again does not reset the
// workflow. The initializer reads serviceUrl_, which therefore has to be declared before
// workflowServiceUrl_.
PointCloudGraspScreenState::PointCloudGraspScreenState(platform::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(container), workflowServiceUrl_(serviceUrl_.trimmed()) {}

PointCloudGraspScreenState::~PointCloudGraspScreenState() { dispose(); }

// ---- Life ----------------------------------------------------------------------------------------

void PointCloudGraspScreenState::start() {
  // A second start would double the subscriptions, and a disposed state must not come back to
  // life.
  if (!subscriptions_.empty() || disposed_) return;
  // The target is put together from both providers, so a change of either one leads to the same
  // comparison.
  subscriptions_.push_back(container_.listen(selectedRobotProvider, [this](const auto&) { _syncCaptureTarget(); }));
  subscriptions_.push_back(
      container_.listen(activeArmConnectionProvider, [this](const auto&) { _syncCaptureTarget(); }));
}

// Sets the flag only: nothing is stopped or rebuilt here. Coroutines see it at their next
// _pageActive test.
void PointCloudGraspScreenState::setAttached(bool attached) { attached_ = attached; }

void PointCloudGraspScreenState::dispose() {
  // Runs once, whether called by the owner or by the destructor. The flag is set first, so
  // _pageActive is false for whatever follows.
  if (disposed_) return;
  disposed_ = true;
  subscriptions_.clear();
  previewTimer_.stop();
  // Raising both generations makes steps still waiting on the network outdated, so they write
  // nothing when they resume.
  ++previewGeneration_;
  ++workflowGeneration_;
}

// With no isRouteActive callback set, the route counts as active and only the attached and
// disposed flags decide.
bool PointCloudGraspScreenState::_pageActive() const {
  return attached_ && !disposed_ && (!isRouteActive || isRouteActive());
}

// Asked after each await of a workflow step. A step begun at generation 4 finds 5 after a reset,
// and its result is thrown away.
bool PointCloudGraspScreenState::_workflowCurrent(std::int64_t generation) const {
  return _pageActive() && generation == workflowGeneration_;
}

// The same test for the picture, with a counter of its own: a workflow reset alone does not
// outdate a running poll.
bool PointCloudGraspScreenState::_previewCurrent(std::int64_t generation) const {
  return _pageActive() && generation == previewGeneration_;
}

// ---- Fields --------------------------------------------------------------------------------------

void PointCloudGraspScreenState::setServiceUrlText(const QString& text) {
  // The raw text is kept for the field; only its trimmed form is compared and used as the applied
  // address.
  serviceUrl_ = text;
  _handleServiceUrlChanged();
}

void PointCloudGraspScreenState::setModelPathText(const QString& text) {
  // No rebuild: the path is read when the fit starts.
  if (modelPath_ == text) return;
  modelPath_ = text;
}

void PointCloudGraspScreenState::_handleServiceUrlChanged() {
  const QString trimmed = serviceUrl_.trimmed();
  if (!_pageActive()) return;
  // A space typed at the end changes nothing. A really different address drops the health and all
  // results, since their sessions were made by the service at the old one.
  if (trimmed == workflowServiceUrl_) return;
  workflowServiceUrl_ = trimmed;
  health_.reset();
  _resetWorkflow();
}

void PointCloudGraspScreenState::_resetWorkflow() {
  // Must go up with every reset: a step still running then fails _workflowCurrent instead of
  // filling the cleared results again.
  ++workflowGeneration_;
  // Cleared here because the outdated _runAction returns before its own clearing; otherwise no
  // further action could start.
  busy_ = false;
  busyMessage_.reset();
  scanResult_.reset();
  reconstructionResult_.reset();
  segmentationResult_.reset();
  poseFitResult_.reset();
  selectedClusterRank_.reset();
  notice_.reset();
  error_.reset();
  _rebuild();
}

// ---- Capture target and live picture -------------------------------------------------------------

void PointCloudGraspScreenState::_syncCaptureTarget() {
  // An inactive page leaves the target as it is, so the comparison below still sees the change at
  // a later sync.
  if (!_pageActive()) return;
  const std::optional<TextMap> robot = container_.read(selectedRobotProvider);
  const std::optional<ArmConnection> connection = container_.read(activeArmConnectionProvider);

  GraspCaptureTarget target;
  if (robot) {
    target.armId = textMapValue(*robot, QStringLiteral("arm_id"));
    target.ip = trimmedOrNone(textMapValue(*robot, QStringLiteral("ip")));
    target.serial = trimmedOrNone(textMapValue(*robot, QStringLiteral("serial")));
  }
  // The live connection counts only when it is the selected arm's.
  const bool belongs = connection && target.serial && connection->serial == *target.serial &&
                       (!target.armId || *target.armId == connection->controllerArmIdOrKey());
  // Without this test, the runtime id and epoch of another arm's connection would be mixed into
  // the target. With serial "A" selected and a connection of serial "B", both stay unset.
  if (belongs) {
    target.runtimeId = connection->runtimeId;
    target.stateEpoch = connection->stateEpoch;
  }
  // Notifications that leave the target equal end here, so they cost neither the results nor the
  // running preview. The first sync has no stored target and goes through even without a robot.
  if (captureTarget_ && *captureTarget_ == target) return;
  captureTarget_ = target;
  // A new arm, or the same arm reconnected: nothing found so far belongs to it.
  _resetWorkflow();

  // Comes before the address check, so switching to no arm, or to one lacking ip or serial, also
  // clears the old picture.
  stopPreview();
  if (!target.ip || !target.serial) return;
  const QString ip = *target.ip;
  // Read after stopPreview, which raises it; a number taken earlier would be outdated at once.
  const std::int64_t generation = previewGeneration_;
  // The runtime start and the first poll run side by side. A poll that fails before the runtime is
  // up may show an error, which a successful start then removes.
  platform::detach(_preparePreviewRuntime(ip, *target.serial, generation), QStringLiteral("grasp.preview.runtime"));
  platform::detach(_tickPreviewFrame(ip, generation), QStringLiteral("grasp.preview.frame"));
  QPointer<PointCloudGraspScreenState> self(this);
  // The timer callback carries the ip and generation of this target, so a late tick cannot ask for
  // another arm's picture.
  previewTimer_.startPeriodic(kGraspPreviewPeriod, [self, ip, generation] {
    if (self) platform::detach(self->_tickPreviewFrame(ip, generation), QStringLiteral("grasp.preview.frame"));
  });
}

void PointCloudGraspScreenState::stopPreview() {
  previewTimer_.stop();
  ++previewGeneration_;
  // An outdated poll returns without clearing this flag, so it has to be cleared here or the next
  // arm's polls would all be skipped.
  previewRequestInFlight_ = false;
  setPreviewFrame(GraspPreviewFrame{});
}

// Tells listeners through the picture's own signal instead of _rebuild, since frames come at the
// polling rate.
void PointCloudGraspScreenState::setPreviewFrame(GraspPreviewFrame frame) {
  previewFrame_ = std::move(frame);
  emit previewFrameChanged();
}

// The strings are taken by value because the coroutine goes on after the caller's locals are gone.
QCoro::Task<void> PointCloudGraspScreenState::_preparePreviewRuntime(QString ip, QString serial,
                                                                     std::int64_t generation) {
  QPointer<PointCloudGraspScreenState> self(this);
  const std::shared_ptr<CaptureRuntimeService> runtime = container_.read(captureRuntimeServiceProvider);
  try {
    co_await runtime->startRuntime(ip, serial);
    // The pointer is tested first: if the object is gone, _previewCurrent must not be called on
    // it.
    if (!self || !_previewCurrent(generation)) co_return;
    // Works on a copy of the current frame, so a picture that a poll fetched during the start
    // stays and only the error changes.
    GraspPreviewFrame frame = previewFrame_;
    frame.error.reset();
    setPreviewFrame(std::move(frame));
  } catch (...) {
    if (!self || !_previewCurrent(generation)) co_return;
    GraspPreviewFrame frame = previewFrame_;
    frame.error = reportOperatorError(container_, QStringLiteral("point_cloud_grasp"), QString(), std::current_exception(),
                                      ErrorSubject::service(kCaptureRuntimeName));
    setPreviewFrame(std::move(frame));
  }
}

QCoro::Task<void> PointCloudGraspScreenState::_tickPreviewFrame(QString ip, std::int64_t generation) {
  // 1
  if (!_previewCurrent(generation) || previewRequestInFlight_) co_return;
  // 2
  previewRequestInFlight_ = true;
  // Loading is shown only when there is neither picture nor error, so repeated polls do not
  // flicker between the last frame and a spinner.
  if (!previewFrame_.bytes && !previewFrame_.error) setPreviewFrame(GraspPreviewFrame{std::nullopt, std::nullopt, true});
  QPointer<PointCloudGraspScreenState> self(this);
  const std::shared_ptr<CaptureRuntimeService> runtime = container_.read(captureRuntimeServiceProvider);
  // 3 to 5
  try {
    const std::optional<QByteArray> bytes = co_await runtime->fetchPreviewFrameBytes(ip);
    if (self && _previewCurrent(generation) && bytes) setPreviewFrame(GraspPreviewFrame{bytes, std::nullopt, false});
  } catch (...) {
    // Each failed poll is not logged: the preview polls again and again.
    if (self && _previewCurrent(generation) && !previewFrame_.bytes) {
      setPreviewFrame(GraspPreviewFrame{
          std::nullopt, operatorErrorText(std::current_exception(), ErrorSubject::service(kCaptureRuntimeName)), false});
    }
  }
  // 6: a newer generation owns everything from here.
  if (!self || !_previewCurrent(generation)) co_return;
  previewRequestInFlight_ = false;
  // Still loading here means the fetch returned no bytes and did not throw; the spinner ends until
  // the next tick.
  if (previewFrame_.loading) setPreviewFrame(GraspPreviewFrame{std::nullopt, previewFrame_.error, false});
}

// ---- Workflow ------------------------------------------------------------------------------------

QCoro::Task<void> PointCloudGraspScreenState::_runAction(
    QString message, std::function<QCoro::Task<void>(std::int64_t generation)> step) {
  // An action asked for while another runs is dropped, not queued.
  if (busy_ || !_pageActive()) co_return;
  // The step receives this number and compares it after its awaits, so a reset in between outdates
  // step and wrapper alike.
  const std::int64_t g = workflowGeneration_;
  busy_ = true;
  busyMessage_ = message;
  notice_.reset();
  error_.reset();
  _rebuild();
  QPointer<PointCloudGraspScreenState> self(this);
  // The exception is kept and looked at after the currency test, so a failure of an outdated run
  // is neither reported nor shown.
  std::exception_ptr failure;
  try {
    co_await step(g);
  } catch (...) {
    failure = std::current_exception();
  }
  // After a reset, busy_ may already belong to a newer action, so an outdated run leaves it alone.
  if (!self || !_workflowCurrent(g)) co_return;
  if (failure) {
    error_ = reportOperatorError(container_, QStringLiteral("point_cloud_grasp"), QString(), failure,
                                 ErrorSubject::service(QStringLiteral("本地工作站服务")));
  }
  busy_ = false;
  busyMessage_.reset();
  _rebuild();
}

QCoro::Task<void> PointCloudGraspScreenState::_refreshHealth() {
  const QString base = _serviceBaseUrl();
  const std::shared_ptr<PointCloudGraspService> service = container_.read(pointCloudGraspServiceProvider);
  QPointer<PointCloudGraspScreenState> self(this);
  co_await _runAction(QStringLiteral("正在检查本地抓取服务..."), [self, service, base](std::int64_t g) -> QCoro::Task<void> {
    const PointCloudGraspServiceHealth health = co_await service->fetchHealth(base);
    if (!self || !self->_workflowCurrent(g)) co_return;
    // Stored whether or not the service is ready.
    self->health_ = health;
    // A service that is not ready is not announced as ready: its message (else its status) is
    // the failure to show.
    if (health.ok) {
      self->notice_ = QStringLiteral("本地工作站服务已就绪");
    } else {
      const std::optional<QString> message = health.message ? nonEmptyTrimmed(*health.message) : std::nullopt;
      self->error_ = message ? *health.message : health.status;
    }
    self->_rebuild();
  });
  // The failure text of a health that is not ready stays: _runAction cleared the error before
  // the step and sets one only on a failure.
}

QCoro::Task<void> PointCloudGraspScreenState::_startScan(TextMap robot) {
  // 1
  const QString ip = textMapValue(robot, QStringLiteral("ip")).value_or(QString()).trimmed();
  // Refusals up to _runAction set error_ and rebuild themselves; the page has not gone busy, so
  // nothing has to be undone.
  if (ip.isEmpty()) {
    error_ = QStringLiteral("当前没有可用的机器人 IP");
    _rebuild();
    co_return;
  }
  // The capture runtime is the arm's and is started with its serial only.
  const QString serial = textMapValue(robot, QStringLiteral("serial")).value_or(QString()).trimmed();
  if (serial.isEmpty()) {
    error_ = QStringLiteral("当前机器人缺少序列号（serial），无法启动抓取采集");
    _rebuild();
    co_return;
  }
  // 2
  QString deviceBaseUrl;
  // This runs outside _runAction, so its catch does not cover it and a throw becomes error text
  // here.
  try {
    deviceBaseUrl = buildHttpServiceOrigin(ip);
  } catch (...) {
    error_ = operatorErrorText(std::current_exception());
    _rebuild();
    co_return;
  }
  const QString base = _serviceBaseUrl();
  // A repeated scan passes on the session id of the last one; the first scan after a reset passes
  // none.
  const std::optional<QString> sessionId =
      scanResult_ ? std::optional<QString>(scanResult_->sessionId) : std::nullopt;
  // The fields are read before the first await, so edits made during the scan do not alter the
  // running request.
  const std::int64_t count = _parseInt(captureCount_);
  const double interval = _parseDouble(interval_, 0.8);
  const double settle = _parseDouble(settle_, 0.3);
  const std::shared_ptr<PointCloudGraspService> service = container_.read(pointCloudGraspServiceProvider);
  QPointer<PointCloudGraspScreenState> self(this);
  // 3
  co_await _runAction(QStringLiteral("正在采集多视角扫描..."),
                      [=](std::int64_t g) -> QCoro::Task<void> {
                        if (!self) co_return;
                        // The scan needs the arm's runtime up. A throw from here passes to
                        // _runAction and startScan is not reached.
                        co_await self->_ensureDeviceCaptureRuntimeReady(g, ip, serial);
                        // Needed as well as the check inside the helper, which returns normally
                        // when outdated and so cannot stop this step.
                        if (!self || !self->_workflowCurrent(g)) co_return;
                        const PointCloudScanResult scan = co_await service->startScan(
                            base, deviceBaseUrl, serial, sessionId, count, interval, settle);
                        if (!self || !self->_workflowCurrent(g)) co_return;
                        self->scanResult_ = scan;
                        // Results of later steps came from the previous scan. If they stayed, the
                        // stage text and the scene would still show the old data.
                        self->reconstructionResult_.reset();
                        self->segmentationResult_.reset();
                        self->poseFitResult_.reset();
                        self->selectedClusterRank_.reset();
                        self->notice_ = QStringLiteral("扫描完成，共保存 ") + QString::number(scan.captureCount) +
                                        QStringLiteral(" 帧");
                        self->_rebuild();
                      });
}

QCoro::Task<void> PointCloudGraspScreenState::_ensureDeviceCaptureRuntimeReady(std::int64_t generation, QString ip,
                                                                              QString serial) {
  QPointer<PointCloudGraspScreenState> self(this);
  const std::shared_ptr<CaptureRuntimeService> runtime = container_.read(captureRuntimeServiceProvider);
  const CaptureRuntimeStatus started = co_await runtime->startRuntime(ip, serial);
  if (!self || !_workflowCurrent(generation)) co_return;
  // Any one of the three signs is enough: ok false with status "ready" goes on without waiting.
  // Otherwise the wait below decides, and its throw ends the scan.
  if (started.ok || started.status == QLatin1String("ok") || started.status == QLatin1String("ready")) co_return;
  co_await runtime->waitUntilRuntimeReady(ip, serial);
}

QCoro::Task<void> PointCloudGraspScreenState::_runReconstruction() {
  if (!scanResult_) {
    error_ = QStringLiteral("请先完成扫描");
    _rebuild();
    co_return;
  }
  const QString base = _serviceBaseUrl();
  // Copied before the await, because a reset during the call empties scanResult_.
  const QString sessionId = scanResult_->sessionId;
  const std::vector<double> box = _gripperExclusionBoxMm();
  const std::shared_ptr<PointCloudGraspService> service = container_.read(pointCloudGraspServiceProvider);
  QPointer<PointCloudGraspScreenState> self(this);
  co_await _runAction(QStringLiteral("正在重建 base 点云..."), [=](std::int64_t g) -> QCoro::Task<void> {
    const PointCloudReconstructionResult result = co_await service->reconstruct(base, sessionId, box);
    if (!self || !self->_workflowCurrent(g)) co_return;
    self->reconstructionResult_ = result;
    // Segmentation, fit and cluster choice refer to the previous cloud and go with it.
    self->segmentationResult_.reset();
    self->poseFitResult_.reset();
    self->selectedClusterRank_.reset();
    self->notice_ = QStringLiteral("重建完成，点数 ") + QString::number(result.pointCount);
    self->_rebuild();
  });
}

QCoro::Task<void> PointCloudGraspScreenState::_runSegmentation() {
  if (!reconstructionResult_) {
    error_ = QStringLiteral("请先完成点云重建");
    _rebuild();
    co_return;
  }
  const QString base = _serviceBaseUrl();
  // Taken from the reconstruction, not the scan, so the segmentation works on the session whose
  // cloud is shown.
  const QString sessionId = reconstructionResult_->sessionId;
  const std::shared_ptr<PointCloudGraspService> service = container_.read(pointCloudGraspServiceProvider);
  QPointer<PointCloudGraspScreenState> self(this);
  co_await _runAction(QStringLiteral("正在分割桌面场景..."), [=](std::int64_t g) -> QCoro::Task<void> {
    const PointCloudSegmentationResult result = co_await service->segment(base, sessionId);
    if (!self || !self->_workflowCurrent(g)) co_return;
    self->segmentationResult_ = result;
    self->poseFitResult_.reset();
    // Preselects the first cluster by its rank, not its list position. With no clusters the choice
    // stays empty and _runPoseFit refuses.
    self->selectedClusterRank_ =
        result.clusters.empty() ? std::nullopt : std::optional<std::int64_t>(result.clusters.front().rank);
    self->notice_ = QStringLiteral("分割完成，共识别 ") + QString::number(result.clusterCount) + QStringLiteral(" 个聚类");
    self->_rebuild();
  });
}

// Does not go through _runAction, so an open dialog neither marks the page busy nor clears the
// notice and error.
QCoro::Task<void> PointCloudGraspScreenState::_pickModelPath() {
  QPointer<PointCloudGraspScreenState> self(this);
  const std::shared_ptr<platform::OpenFileDialog> dialog = container_.read(openFileDialogProvider);
  const std::optional<QString> file = co_await dialog->openFile(
      dialogParent ? dialogParent() : nullptr, platform::OpenFileRequest{QStringLiteral("选择已知物体模型"), kModelExtensions});
  // Tests the flags directly and not _pageActive, so the choice is kept even if the route is not
  // active when the dialog closes. A cancelled dialog or empty path leaves the old model.
  if (!self || !attached_ || disposed_ || !file || file->isEmpty()) co_return;
  modelPath_ = *file;
  _rebuild();
}

QCoro::Task<void> PointCloudGraspScreenState::_runPoseFit() {
  // Checked in workflow order and only the first missing input is named: without a segmentation,
  // an empty model path is not mentioned.
  std::optional<QString> refusal;
  if (!segmentationResult_) {
    refusal = QStringLiteral("请先完成聚类分割");
  } else if (!selectedClusterRank_) {
    refusal = QStringLiteral("请先选择一个聚类");
  } else if (modelPath_.trimmed().isEmpty()) {
    refusal = QStringLiteral("请先选择模型文件");
  }
  if (refusal) {
    error_ = refusal;
    _rebuild();
    co_return;
  }
  const QString base = _serviceBaseUrl();
  const QString sessionId = segmentationResult_->sessionId;
  const QString modelPath = modelPath_.trimmed();
  // Fixed at the start: selectCluster is not blocked during the fit, and a new choice must not
  // change the request.
  const std::int64_t rank = *selectedClusterRank_;
  const std::shared_ptr<PointCloudGraspService> service = container_.read(pointCloudGraspServiceProvider);
  QPointer<PointCloudGraspScreenState> self(this);
  co_await _runAction(QStringLiteral("正在执行 ICP 位姿拟合..."), [=](std::int64_t g) -> QCoro::Task<void> {
    const PointCloudPoseFitResult result = co_await service->fit(base, sessionId, modelPath, rank);
    if (!self || !self->_workflowCurrent(g)) co_return;
    self->poseFitResult_ = result;
    // Three decimals, so 0.98765 reads 0.988.
    self->notice_ = QStringLiteral("ICP 完成，fitness=") + platform::toFixed(result.finalFitness, 3);
    self->_rebuild();
  });
}

void PointCloudGraspScreenState::selectCluster(std::int64_t rank) {
  selectedClusterRank_ = rank;
  _rebuild();
}

void PointCloudGraspScreenState::setShowArmReference(bool show) {
  if (showArmReference_ == show) return;
  showArmReference_ = show;
  _rebuild();
}

void PointCloudGraspScreenState::setPointerOverScene(bool over) {
  // Pointer events repeat; only entering or leaving causes a rebuild.
  if (pointerOverScene_ == over) return;
  pointerOverScene_ = over;
  _rebuild();
}

// ---- Derived values ------------------------------------------------------------------------------

std::vector<double> PointCloudGraspScreenState::_gripperExclusionBoxMm() const {
  // Six numbers in the fixed order x pair, y pair, z pair; the service receives them as a plain
  // list, so the order carries the meaning.
  return {kGripperExclusionX[0], kGripperExclusionX[1], kGripperExclusionY[0],
          kGripperExclusionY[1], kGripperExclusionZ[0], kGripperExclusionZ[1]};
}

std::int64_t PointCloudGraspScreenState::_parseInt(const QString& text) {
  // Blank or non-numeric text gives 8; " 12 " gives 12.
  return platform::tryParseInt(text.trimmed()).value_or(8);
}

double PointCloudGraspScreenState::_parseDouble(const QString& text, double fallback) {
  const std::optional<double> value = platform::tryParseDouble(text.trimmed());
  // The finite test also sends a parsed infinity or NaN to the fallback.
  return value && std::isfinite(*value) ? *value : fallback;
}

// Prefers the segmented scene; if its path is blank, the reconstructed one is used, so the view
// still has a cloud to show.
std::optional<QString> PointCloudGraspScreenState::_pointCloudScenePath() const {
  if (segmentationResult_) {
    if (auto path = nonEmptyTrimmed(segmentationResult_->sceneSegmentedPath)) return path;
  }
  if (reconstructionResult_) return nonEmptyTrimmed(reconstructionResult_->scenePath);
  return std::nullopt;
}

// Follows the same order as the scene path, segmentation before reconstruction, but falls back by
// its own blank test.
std::optional<QString> PointCloudGraspScreenState::_pointCloudSceneVersionKey() const {
  if (segmentationResult_) {
    if (auto key = nonEmptyTrimmed(segmentationResult_->generatedAt)) return key;
  }
  if (reconstructionResult_) return nonEmptyTrimmed(reconstructionResult_->generatedAt);
  return std::nullopt;
}

std::optional<QString> PointCloudGraspScreenState::_highlightedClusterPath() const {
  // A fit's own target path wins over the selection; the selected cluster is looked up only when
  // there is no fit or its path is blank.
  if (poseFitResult_) {
    if (auto path = nonEmptyTrimmed(poseFitResult_->targetClusterPath)) return path;
  }
  if (!segmentationResult_ || !selectedClusterRank_) return std::nullopt;
  for (const PointCloudClusterInfo& cluster : segmentationResult_->clusters) {
    // Matches by rank, since ranks need not equal list positions. A rank not in the list
    // highlights nothing.
    if (cluster.rank == *selectedClusterRank_) return nonEmptyTrimmed(cluster.path);
  }
  return std::nullopt;
}

QString PointCloudGraspScreenState::_currentSessionLabel() const { return graspSessionLabel(_currentSessionId()); }

// The furthest step reached gives the id, in the same order as the stage text, so the two tiles
// agree. Before any scan it is empty.
QString PointCloudGraspScreenState::_currentSessionId() const {
  QString id;
  if (poseFitResult_) {
    id = poseFitResult_->sessionId;
  } else if (segmentationResult_) {
    id = segmentationResult_->sessionId;
  } else if (reconstructionResult_) {
    id = reconstructionResult_->sessionId;
  } else if (scanResult_) {
    id = scanResult_->sessionId;
  }
  return id;
}

QString PointCloudGraspScreenState::_currentStage() const {
  return graspStageText(scanResult_.has_value(), reconstructionResult_.has_value(), segmentationResult_.has_value(),
                        poseFitResult_.has_value());
}

}  // namespace core
