#pragma once

// Camera frames decoded off the UI thread. A stream's JPEG frames are decoded, and scaled to the
// sizes its views fit them into, on a worker; the UI thread then only draws a ready picture.
//
// - At most one frame of a stream is on the worker at a time. Frames that arrive meanwhile wait in
//   one slot where the newest replaces the one before (a fast camera cannot pile up work); that
//   one goes to the worker as soon as the one before has come back.
// - A result is handed over on the loop, and only when it is newer than the last one handed over
//   and no clear() came after its frame was submitted: a late result never replaces a newer frame.
// - Destroying the decoder drops what is on the worker: its result is never handed over.

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QSize>

#include <functional>
#include <memory>
#include <vector>

namespace core {

// The largest rectangle of `frame`'s aspect inside `area`, centred (to the pixel: each side
// rounded to whole pixels, so the aspect holds within one pixel). Empty when either is empty.
QRect cameraFrameFitRect(const QSize& frame, const QRect& area);

// The size in device pixels of `frame` fitted into `area` on a device of pixel ratio `ratio`.
QSize cameraFramePixelSize(const QSize& frame, const QRect& area, qreal ratio);

// `frame` scaled to `pixels` (smoothly; the frame itself when it has that size), marked with
// `ratio`.
QImage scaledCameraFrame(const QImage& frame, const QSize& pixels, qreal ratio);

// Where a view shows the frames: its area and its device's pixel ratio. The view owns it and
// keeps it current (on the UI thread); the decoder reads it when a frame is submitted.
struct CameraFrameArea {
  QRect area;
  qreal ratio = 1.0;
};

// One frame as the worker made it: the bytes it came from, the picture (null when the bytes do
// not decode) and copies scaled to the views' fitted sizes (one per area known when it was
// submitted, empty ones left out).
struct DecodedCameraFrame {
  QByteArray bytes;
  QImage image;
  std::vector<QImage> scaled;
};

// The worker's part, a plain function of copied values: JPEG first, then any format Qt reads.
DecodedCameraFrame decodeCameraFrame(const QByteArray& bytes, const std::vector<CameraFrameArea>& areas);

class CameraFrameDecoder {
 public:
  using Ready = std::function<void(std::shared_ptr<const DecodedCameraFrame>)>;

  // `ready` is called on the loop with each result handed over; it may destroy the decoder.
  explicit CameraFrameDecoder(Ready ready);
  ~CameraFrameDecoder();
  CameraFrameDecoder(const CameraFrameDecoder&) = delete;
  CameraFrameDecoder& operator=(const CameraFrameDecoder&) = delete;

  // The newest frame of the stream.
  void submit(const QByteArray& bytes);
  // The stream has no frame any more: the waiting frame and the result on the worker are dropped.
  void clear();
  // A view whose fitted size the frames are scaled to while it lives (held weakly; adding it
  // again changes nothing).
  void addArea(const std::shared_ptr<const CameraFrameArea>& area);

  // Frames sent to the worker so far, and whether one is there now.
  int decodesStarted() const;
  bool busy() const;
  // Decodes of every decoder (also of those destroyed since) whose results have not come back
  // to the loop yet.
  static int decodesOnWorker();

 private:
  struct Inner;
  static void startNext(const std::shared_ptr<Inner>& inner);
  std::shared_ptr<Inner> inner_;
};

}  // namespace core
