/*
 * Fits, decodes and scales camera pictures, and runs that work on a background worker for one
 * stream at a time. submit() fills a single waiting slot, startNext() moves it to the worker with
 * a snapshot of the views' areas, and the returning coroutine hands the result over and starts
 * whatever waits by then. The shared Inner carries the sequence numbers that decide whether a
 * result still counts. Apart from the decoding itself, everything here runs on the loop's thread
 * and uses no locks.
 */
#include "core/services/camera/camera_frame_decoder.h"

#include "platform/async/detach.h"
#include "platform/async/run_in_background.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace core {

QRect cameraFrameFitRect(const QSize& frame, const QRect& area) {
  if (frame.isEmpty() || area.isEmpty()) return QRect();
  // The sides are widened to 64 bits because the cross products below could overflow an int.
  const qint64 fw = frame.width();
  const qint64 fh = frame.height();
  const qint64 aw = area.width();
  const qint64 ah = area.height();
  qint64 w = aw;
  qint64 h = ah;
  if (fw * ah <= fh * aw) {
    // Taller than the area (or the same shape): full height, the width rounded.
    w = std::clamp<qint64>((2 * fw * ah + fh) / (2 * fh), 1, aw);
  } else {
    // A 1920x1080 frame in a 400x400 area gives (864000 + 1920) / 3840 = 225, so the result is
    // 400x225 and starts 87 pixels below the area's top. The clamp keeps a very flat frame at
    // least one pixel high.
    h = std::clamp<qint64>((2 * fh * aw + fw) / (2 * fw), 1, ah);
  }
  return QRect(area.left() + static_cast<int>((aw - w) / 2), area.top() + static_cast<int>((ah - h) / 2),
               static_cast<int>(w), static_cast<int>(h));
}

QSize cameraFramePixelSize(const QSize& frame, const QRect& area, qreal ratio) {
  return (QSizeF(cameraFrameFitRect(frame, area).size()) * ratio).toSize();
}

QImage scaledCameraFrame(const QImage& frame, const QSize& pixels, qreal ratio) {
  // The aspect is ignored because `pixels` already carries it, up to rounding. An equal size only
  // shares the data; setting the ratio below then detaches the copy, so `frame` keeps its own.
  QImage scaled = frame.size() == pixels ? frame : frame.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  scaled.setDevicePixelRatio(ratio);
  return scaled;
}

DecodedCameraFrame decodeCameraFrame(const QByteArray& bytes, const std::vector<CameraFrameArea>& areas) {
  DecodedCameraFrame frame;
  frame.bytes = bytes;
  if (!frame.image.loadFromData(bytes, "JPEG") && !frame.image.loadFromData(bytes)) frame.image = QImage();
  if (frame.image.isNull()) return frame;
  // Largest first: a smaller copy is scaled down from the smallest copy made before that covers
  // it, not from the whole frame again.
  std::vector<std::pair<QSize, qreal>> wanted;
  for (const CameraFrameArea& area : areas) {
    const QSize pixels = cameraFramePixelSize(frame.image.size(), area.area, area.ratio);
    if (!pixels.isEmpty()) wanted.emplace_back(pixels, area.ratio);
  }
  std::sort(wanted.begin(), wanted.end(), [](const auto& a, const auto& b) {
    return qint64(a.first.width()) * a.first.height() > qint64(b.first.width()) * b.first.height();
  });
  for (const auto& want : wanted) {
    const QSize pixels = want.first;
    const qreal ratio = want.second;
    // Views with the same pixel size and ratio share one copy. A different ratio needs its own,
    // since the ratio is stored in the image.
    const bool made = std::any_of(frame.scaled.begin(), frame.scaled.end(), [&](const QImage& copy) {
      return copy.size() == pixels && copy.devicePixelRatio() == ratio;
    });
    if (made) continue;
    // For a 1920x1080 frame with copies wanted at 800x450 and 400x225, the second is scaled from
    // the first. A size that no copy covers is scaled from the whole frame.
    const QImage* source = &frame.image;
    for (const QImage& copy : frame.scaled) {
      if (copy.width() >= pixels.width() && copy.height() >= pixels.height() && copy.width() < source->width()) {
        source = &copy;
      }
    }
    QImage scaled = scaledCameraFrame(*source, pixels, ratio);
    frame.scaled.push_back(std::move(scaled));
  }
  return frame;
}

namespace {
// Only touched on the loop's thread.
int onWorker = 0;
}  // namespace

int CameraFrameDecoder::decodesOnWorker() { return onWorker; }

struct CameraFrameDecoder::Inner {
  Ready ready;
  bool alive = true;
  bool inFlight = false;
  std::optional<QByteArray> waiting;
  quint64 waitingSequence = 0;
  quint64 submitted = 0;    // sequence of the newest frame submitted
  quint64 clearedAt = 0;    // results of frames submitted up to here are dropped
  quint64 handedOver = 0;   // sequence of the newest result handed over
  int started = 0;
  std::vector<std::weak_ptr<const CameraFrameArea>> areas;
};

CameraFrameDecoder::CameraFrameDecoder(Ready ready) : inner_(std::make_shared<Inner>()) {
  inner_->ready = std::move(ready);
}

// The returning coroutine may hold Inner while `ready` destroys the decoder, so the end of the
// decoder has to be flagged and cannot be told from the weak pointer alone.
CameraFrameDecoder::~CameraFrameDecoder() { inner_->alive = false; }

void CameraFrameDecoder::submit(const QByteArray& bytes) {
  inner_->waiting = bytes;
  // If frames 1, 2 and 3 arrive while 1 is on the worker, 3 replaces 2 and keeps number 3; frame 2
  // is never decoded.
  inner_->waitingSequence = ++inner_->submitted;
  if (!inner_->inFlight) startNext(inner_);
}

void CameraFrameDecoder::clear() {
  inner_->waiting.reset();
  inner_->clearedAt = inner_->submitted;
}

void CameraFrameDecoder::addArea(const std::shared_ptr<const CameraFrameArea>& area) {
  auto& areas = inner_->areas;
  areas.erase(std::remove_if(areas.begin(), areas.end(), [](const auto& weak) { return weak.expired(); }), areas.end());
  const bool known = std::any_of(areas.begin(), areas.end(), [&](const auto& weak) { return weak.lock() == area; });
  if (!known) areas.push_back(area);
}

int CameraFrameDecoder::decodesStarted() const { return inner_->started; }
bool CameraFrameDecoder::busy() const { return inner_->inFlight; }

void CameraFrameDecoder::startNext(const std::shared_ptr<Inner>& inner) {
  if (!inner->alive || inner->inFlight || !inner->waiting) return;
  QByteArray bytes = std::move(*inner->waiting);
  inner->waiting.reset();
  std::vector<CameraFrameArea> areas;
  for (const auto& weak : inner->areas) {
    // The areas are copied here, on the loop's thread, because their views may change or destroy
    // them while the worker runs.
    if (const auto area = weak.lock()) areas.push_back(*area);
  }
  inner->inFlight = true;
  ++inner->started;
  ++onWorker;
  // The lambda captures nothing and takes parameters instead: those live in the coroutine's frame,
  // while captures would die with the temporary lambda at the first suspension.
  platform::detach(
      [](std::weak_ptr<Inner> weak, QByteArray bytes, std::vector<CameraFrameArea> areas,
         quint64 sequence) -> QCoro::Task<void> {
        std::shared_ptr<const DecodedCameraFrame> frame;
        try {
          frame = co_await platform::runInBackground([bytes, areas] {
            return std::make_shared<const DecodedCameraFrame>(decodeCameraFrame(bytes, areas));
          });
        } catch (const std::exception&) {
          // Out of memory on the worker: shown as a frame that does not decode.
          auto failed = std::make_shared<DecodedCameraFrame>();
          failed->bytes = bytes;
          frame = failed;
        }
        // Counted down before the checks, so that results of destroyed decoders leave the count
        // too.
        --onWorker;
        const std::shared_ptr<Inner> inner = weak.lock();
        if (!inner || !inner->alive) co_return;
        // Released before `ready` runs, so a submit() made from inside it can start at once; the
        // startNext() at the end then finds a decode in flight and returns.
        inner->inFlight = false;
        if (sequence > inner->clearedAt && sequence > inner->handedOver) {
          inner->handedOver = sequence;
          const Ready ready = inner->ready;
          ready(std::move(frame));
        }
        // `ready` may have destroyed the decoder or submitted again.
        startNext(inner);
      }(inner, std::move(bytes), std::move(areas), inner->waitingSequence),
      QStringLiteral("camera frame decode"));
}

}  // namespace core
