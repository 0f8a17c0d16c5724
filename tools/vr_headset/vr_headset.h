#pragma once

// A VR headset over real sockets, as the application's VR page meets one: it joins the page's
// WebSocket server at a given ws:// address (any path) or at the address that the discovery
// beacon announces (checking the beacon's exact form), sends hand frames one at a time or
// scripted at a rate, and records what comes back with its arrival time: the welcome, the pongs,
// the joint frames (wire types checked), the close code and reason, or an HTTP status.
//
// The WebSocket client is written out here (frames masked by hand) so that the headset can also
// do what a well-behaved client library would not: oversize and multi-byte frames in one piece,
// raw bytes, a dropped TCP connection, a plain GET, an upgrade with a browser's Origin.
//
//   vr_headset::VrHeadset headset;
//   headset.connectTo(QUrl("ws://127.0.0.1:8899/"));
//   waitUntil([&] { return headset.welcome().has_value(); });
//   headset.right().grip = 1.0;
//   headset.sendHands();

#include "tools/vr_headset/vr_headset_wire.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

class QTcpSocket;
class QUdpSocket;

namespace vr_headset {

struct Pong {
  Json message;
  qint64 atMs = 0;
};
struct ReceivedJointFrame {
  JointFrame frame;
  qint64 atMs = 0;
};

class VrHeadset : public QObject {
  Q_OBJECT

 public:
  explicit VrHeadset(QObject* parent = nullptr);
  ~VrHeadset() override;

  // ---- Joining -------------------------------------------------------------------------------
  // Opens a WebSocket to `url` (ws://host:port/path), with an Origin header when given.
  void connectTo(const QUrl& url, const QByteArray& origin = {});
  // Listens for the beacon on UDP `port` and joins the first well-formed one's address.
  bool discover(quint16 port = 8898, QString* error = nullptr);
  // Sends a plain GET (no upgrade) to `url` and records the answer's status.
  void plainGet(const QUrl& url);

  // ---- Sending -------------------------------------------------------------------------------
  Controller& left() { return left_; }
  Controller& right() { return right_; }
  // Which hands the frames carry (both by default).
  bool sendLeft = true;
  bool sendRight = true;
  // The next hand frame's "seq" (0 at first, then one more per frame sent).
  std::int64_t nextSeq = 0;
  // One hand frame of the controllers' values.
  void sendHands();
  // A frame written as JSON, packed as MessagePack (integers stay integers).
  void sendJsonFrame(const Json& frame);
  void sendText(const QString& text);
  void sendTextBytes(const QByteArray& utf8);
  void sendBinary(const QByteArray& bytes);
  // {"type":"ping"} as a text frame, or its UTF-8 bytes in a binary frame.
  void sendPing(bool binary);
  // A press of A on a hand: one frame with bit 0 set, one without.
  void pressA(bool leftHand);
  // Hand frames at `rateHz`: "still" (the values as they are), "circle" (the right hand on a 5 cm
  // circle, one turn in 4 s) or "clutch" (the circle with the right grip held 1 s, released 1 s).
  bool startScript(const QString& name, double rateHz);
  // No more frames of any kind until something is sent again by hand.
  void silence();
  void closeWith(int code, const QString& reason = {});
  // Drops the TCP connection without a closing handshake.
  void dropTcp();

  // ---- What came back ------------------------------------------------------------------------
  bool isOpen() const { return phase_ == Phase::open; }
  bool isClosed() const { return phase_ == Phase::closed; }
  const std::optional<Json>& welcome() const { return welcome_; }
  const std::vector<Pong>& pongs() const { return pongs_; }
  const std::vector<ReceivedJointFrame>& jointFrames() const { return jointFrames_; }
  // The server's close frame: its code (none without one) and reason.
  const std::optional<int>& closeCode() const { return closeCode_; }
  const QString& closeReason() const { return closeReason_; }
  // The HTTP status of a refused upgrade or a plain GET.
  const std::optional<int>& httpStatus() const { return httpStatus_; }
  // Messages of the wrong form (a welcome with other members, a joint frame of other wire types).
  const QStringList& protocolErrors() const { return protocolErrors_; }
  const std::vector<Beacon>& beacons() const { return beacons_; }
  // The URL joined last.
  const QUrl& url() const { return url_; }
  // Milliseconds since this headset was made.
  qint64 nowMs() const { return clock_.elapsed(); }

 signals:
  void logLine(const QString& line);
  void opened();
  void closed();

 private:
  enum class Phase { idle, handshake, open, closed, http };
  void startTcp(const QUrl& url, Phase phase, const QByteArray& request);
  void onReadyRead();
  void readHead();
  void readFrames();
  void onMessage(int opcode, const QByteArray& payload);
  void sendFrame(int opcode, const QByteArray& payload);
  void scriptTick();
  void onDatagrams();

  QElapsedTimer clock_;
  std::unique_ptr<QTcpSocket> socket_;
  std::unique_ptr<QUdpSocket> discovery_;
  Phase phase_ = Phase::idle;
  QUrl url_;
  QByteArray key_;
  QByteArray in_;
  int fragmentOpcode_ = 0;
  QByteArray fragments_;
  bool closeSent_ = false;

  Controller left_;
  Controller right_;
  QTimer script_;
  QString scriptName_;
  qint64 scriptStartMs_ = 0;

  std::optional<Json> welcome_;
  std::vector<Pong> pongs_;
  std::vector<ReceivedJointFrame> jointFrames_;
  std::optional<int> closeCode_;
  QString closeReason_;
  std::optional<int> httpStatus_;
  QStringList protocolErrors_;
  std::vector<Beacon> beacons_;
};

}  // namespace vr_headset
