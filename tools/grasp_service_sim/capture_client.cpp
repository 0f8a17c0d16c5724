/*
 * Runs one scan as a chain of callbacks that share a CaptureRun: an optional health request, the
 * settle delay, then request, save and wait for each picture until the count is reached. Each step
 * either starts the next one or calls finish, which hands the outcome over once. Replies and
 * timers are bound to the context object, so destroying it breaks the chain without calling back.
 */
#include "tools/grasp_service_sim/capture_client.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <cmath>
#include <memory>

namespace grasp_service_sim {
namespace {

// Kept alive by the shared pointers in the pending callbacks; once the last one is gone, the run
// is freed.
struct CaptureRun {
  CaptureRequest request;
  std::function<void(CaptureOutcome)> done;
  QPointer<QObject> context;
  QNetworkAccessManager* client = nullptr;  // child of the context
  CaptureOutcome outcome;
  // Pictures saved so far, and also the offset of the next file's index.
  int taken = 0;
};

using RunPtr = std::shared_ptr<CaptureRun>;

// The first call wins: `done` is emptied before it is called, so a later or nested call returns at
// once.
void finish(const RunPtr& run, std::optional<std::string> failure) {
  if (!run->done) return;
  run->outcome.failure = std::move(failure);
  auto done = std::move(run->done);
  run->done = nullptr;
  // Deletion is deferred because this can run inside a handler of one of the manager's own
  // replies.
  if (run->client != nullptr) run->client->deleteLater();
  if (run->context != nullptr) done(std::move(run->outcome));
}

// The cap comes before the multiplication so that the rounding stays in range: 0.8 gives 800 ms,
// 5000 gives one hour, and NaN or -1 gives no wait.
std::chrono::milliseconds seconds(double value) {
  if (!std::isfinite(value) || value <= 0.0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<qint64>(std::llround(std::min(value, 3600.0) * 1000.0)));
}

// GET `path` on the device; `handle` gets the status and body, or the failure's text.
void get(const RunPtr& run, const QString& path,
         std::function<void(int status, const QByteArray& body, const QString& error)> handle) {
  QUrl url(run->request.deviceBaseUrl.trimmed());
  // A base path is kept and its final slash dropped, so "/arm/" plus "/api/x" becomes
  // "/arm/api/x".
  QString base = url.path();
  if (base.endsWith(QLatin1Char('/'))) base.chop(1);
  url.setPath(base + path);
  QNetworkRequest request(url);
  request.setTransferTimeout(static_cast<int>(run->request.requestTimeout.count()));
  QNetworkReply* reply = run->client->get(request);
  QObject::connect(reply, &QNetworkReply::finished, run->context, [reply, handle = std::move(handle)] {
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt reports HTTP errors here too. Only a failure without a status goes on as text, so
    // takePicture can still tell a 404 from a broken connection.
    if (reply->error() != QNetworkReply::NoError && status == 0) {
      handle(0, {}, reply->errorString());
      return;
    }
    handle(status, reply->readAll(), QString());
  });
}

void takePicture(const RunPtr& run);

void scheduleNext(const RunPtr& run, std::chrono::milliseconds delay) {
  if (run->context == nullptr) return;
  QTimer::singleShot(delay, run->context, [run] { takePicture(run); });
}

void takePicture(const RunPtr& run) {
  if (run->taken >= run->request.count) {
    finish(run, std::nullopt);
    return;
  }
  get(run, QStringLiteral("/api/capture/preview/frame.jpg"), [run](int status, const QByteArray& body, const QString& error) {
    if (status == 404) {
      // No frame yet: ask again shortly.
      scheduleNext(run, std::chrono::milliseconds(50));
      return;
    }
    if (status != 200) {
      finish(run, (QStringLiteral("读取采集画面失败: ") + (error.isEmpty() ? QStringLiteral("HTTP ") + QString::number(status) : error))
                      .toStdString());
      return;
    }
    // With firstIndex 3 and two pictures taken this is capture_05.jpg; from 100 on the number
    // grows to three digits.
    const QString path = QDir(run->request.directory)
                             .filePath(QStringLiteral("capture_%1.jpg").arg(run->request.firstIndex + run->taken, 2, 10, QLatin1Char('0')));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size()) {
      finish(run, ("无法保存采集图像: " + path).toStdString());
      return;
    }
    file.close();
    run->outcome.paths << path;
    ++run->taken;
    // Checked before scheduling so that no interval is waited out after the last picture.
    if (run->taken >= run->request.count) {
      finish(run, std::nullopt);
      return;
    }
    scheduleNext(run, seconds(run->request.intervalSeconds));
  });
}

}  // namespace

void capturePictures(QObject* context, const CaptureRequest& request, std::function<void(CaptureOutcome)> done) {
  auto run = std::make_shared<CaptureRun>();
  run->request = request;
  run->done = std::move(done);
  run->context = context;
  run->client = new QNetworkAccessManager(context);
  run->client->setProxy(QNetworkProxy::NoProxy);
  QDir().mkpath(request.directory);
  const QUrl device(request.deviceBaseUrl.trimmed());
  // A bad address calls `done` before capturePictures returns.
  if (!device.isValid() || device.host().isEmpty() ||
      (device.scheme() != QLatin1String("http") && device.scheme() != QLatin1String("https"))) {
    finish(run, "deviceBaseUrl 无效: " + request.deviceBaseUrl.toStdString());
    return;
  }
  const auto afterHealth = [run] { scheduleNext(run, seconds(run->request.settleSeconds)); };
  if (!request.checkHealth) {
    afterHealth();
    return;
  }
  get(run, QStringLiteral("/api/capture/runtime/health"), [run, afterHealth](int status, const QByteArray& body, const QString& error) {
    if (status != 200) {
      finish(run, (QStringLiteral("采集 runtime 不可用: ") + (error.isEmpty() ? QStringLiteral("HTTP ") + QString::number(status) : error))
                      .toStdString());
      return;
    }
    // With exceptions off, malformed JSON yields a discarded value, which fails is_object and
    // counts as not ready.
    nlohmann::ordered_json health = nlohmann::ordered_json::parse(body.constBegin(), body.constEnd(), nullptr, false);
    const bool ready = health.is_object() && ((health.value("ok", nlohmann::ordered_json()) == true) ||
                                              health.value("status", nlohmann::ordered_json()) == "ready");
    if (!ready) {
      finish(run, "采集 runtime 未就绪");
      return;
    }
    run->outcome.runtimeHealth = std::move(health);
    afterHealth();
  });
}

}  // namespace grasp_service_sim
