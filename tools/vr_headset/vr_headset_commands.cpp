/*
 * Turns one line of text into calls on the headset and one answer. execute splits the line into
 * words, compares the first with each command in turn, and checks arguments through small helpers
 * that throw. A single catch at the end turns whatever they throw, and JSON parse errors too, into
 * an "error: ..." answer. The class keeps no state of its own: poses, flags and the sequence
 * counter live in the headset, so successive commands build on each other.
 */
#include "tools/vr_headset/vr_headset_commands.h"

#include "tools/vr_headset/vr_headset.h"

#include <QRegularExpression>
#include <QUrl>

#include <stdexcept>

namespace vr_headset {

namespace {

// The whole word must be a number with a point as its decimal sign, whatever the system's locale.
// The exception ends up as the text of execute's error answer.
double number(const QString& word) {
  bool ok = false;
  const double value = word.toDouble(&ok);
  if (!ok) throw std::invalid_argument("not a number: " + word.toStdString());
  return value;
}

// Takes decimal digits with an optional sign, so "1.5" and "0x10" are both refused.
long long integer(const QString& word) {
  bool ok = false;
  const long long value = word.toLongLong(&ok);
  if (!ok) throw std::invalid_argument("not an integer: " + word.toStdString());
  return value;
}

}  // namespace

QString VrHeadsetCommands::help() {
  // This text is written by hand, not derived from the branches in execute, so a new or changed
  // command has to be entered here too.
  return QStringLiteral(
      "commands (one per line):\n"
      "  follow left|right            press A on the hand (one frame with it, one without)\n"
      "  grip left|right V            grip axis 0..1 (sends a frame)\n"
      "  trigger left|right V         trigger axis 0..1 (sends a frame)\n"
      "  move left|right DX DY DZ     move the hand by metres (sends a frame)\n"
      "  rotate left|right QW QX QY QZ  set the hand's rotation (sends a frame)\n"
      "  buttons left|right N         set the button bits (sends a frame)\n"
      "  hands both|left|right        which hands the frames carry\n"
      "  send                         one hand frame\n"
      "  script still|circle|clutch [HZ]  hand frames at a rate (default 30)\n"
      "  silence                      stop the script; nothing more is sent\n"
      "  ping text|binary             {\"type\":\"ping\"} as a text or a binary frame\n"
      "  hex BYTES                    a binary frame of raw bytes (\"8a a3 73 65 71 00\")\n"
      "  frame JSON                   a hand frame written as JSON, packed as MessagePack\n"
      "  seq N                        the next frame's seq\n"
      "  oversize text|multibyte|binary N  a text of N ASCII or N three-byte characters, or N bytes\n"
      "  close CODE [REASON]          close the WebSocket with a code\n"
      "  drop                         drop the TCP connection\n"
      "  join URL                     join ws://host:port/path\n"
      "  get URL                      a plain GET; prints the status\n"
      "  origin URL ORIGIN            an upgrade with an Origin header; prints the status\n"
      "  status                       what came back so far");
}

QString VrHeadsetCommands::execute(const QString& line) {
  const QString trimmed = line.trimmed();
  // A blank line gets an empty answer, neither ok nor an error.
  if (trimmed.isEmpty()) return {};
  const QStringList words = trimmed.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  const QString command = words.first();
  try {
    // value(1) yields an empty string when the word is missing, so a missing hand ends in the same
    // error as a misspelt one.
    auto hand = [&]() -> Controller& {
      const QString side = words.value(1);
      if (side == QLatin1String("left")) return headset_.left();
      if (side == QLatin1String("right")) return headset_.right();
      throw std::invalid_argument("hand must be left or right");
    };
    // The count includes the command word: need(3) asks for a command and two arguments. It has to
    // run before words[n] is read, because indexing past the end of the list is not allowed.
    auto need = [&](int count) {
      if (words.size() < count) throw std::invalid_argument("too few arguments");
    };
    if (command == QLatin1String("help")) return help();
    if (command == QLatin1String("follow")) {
      need(2);
      // Called only for its check. Without it, any word other than "left" would press the right
      // hand's button.
      hand();
      headset_.pressA(words[1] == QLatin1String("left"));
      return QStringLiteral("ok follow ") + words[1];
    }
    if (command == QLatin1String("grip") || command == QLatin1String("trigger")) {
      need(3);
      (command == QLatin1String("grip") ? hand().grip : hand().trigger) = number(words[2]);
      headset_.sendHands();
      return QStringLiteral("ok ") + trimmed;
    }
    if (command == QLatin1String("move")) {
      need(5);
      Controller& c = hand();
      // The arguments are offsets added to the present position: "move left 0.1 0 0" given twice
      // moves the hand by 0.2 m in all.
      c.posX += number(words[2]);
      c.posY += number(words[3]);
      c.posZ += number(words[4]);
      headset_.sendHands();
      return QStringLiteral("ok ") + trimmed;
    }
    if (command == QLatin1String("rotate")) {
      need(6);
      Controller& c = hand();
      // The quaternion's scalar part comes first. The four values are stored as given, without
      // being normalised.
      c.rotW = number(words[2]);
      c.rotX = number(words[3]);
      c.rotY = number(words[4]);
      c.rotZ = number(words[5]);
      headset_.sendHands();
      return QStringLiteral("ok ") + trimmed;
    }
    if (command == QLatin1String("buttons")) {
      need(3);
      // The cast keeps the low 32 bits, so 5 sets bits 0 and 2, and -1 sets all 32.
      hand().buttons = static_cast<std::uint32_t>(integer(words[2]));
      headset_.sendHands();
      return QStringLiteral("ok ") + trimmed;
    }
    if (command == QLatin1String("hands")) {
      need(2);
      // Each flag is turned off only by the other hand's name: "left" gives sendLeft true and
      // sendRight false, and "both" leaves the two true. No frame is sent here.
      headset_.sendLeft = words[1] != QLatin1String("right");
      headset_.sendRight = words[1] != QLatin1String("left");
      return QStringLiteral("ok ") + trimmed;
    }
    if (command == QLatin1String("send")) {
      headset_.sendHands();
      // sendHands has already moved the counter on, so the frame just made carried one less.
      return QStringLiteral("ok seq %1").arg(headset_.nextSeq - 1);
    }
    if (command == QLatin1String("script")) {
      need(2);
      // The name and the range of the rate are checked by startScript, which changes nothing when
      // it returns false.
      const double rate = words.size() > 2 ? number(words[2]) : 30.0;
      if (!headset_.startScript(words[1], rate)) throw std::invalid_argument("script must be still, circle or clutch at up to 1000 Hz");
      return QStringLiteral("ok ") + trimmed;
    }
    if (command == QLatin1String("silence")) {
      headset_.silence();
      return QStringLiteral("ok silence");
    }
    if (command == QLatin1String("ping")) {
      need(2);
      headset_.sendPing(words[1] == QLatin1String("binary"));
      return QStringLiteral("ok ") + trimmed;
    }
    if (command == QLatin1String("hex")) {
      // Takes everything after "hex" from the line itself, so the bytes may be spaced freely. With
      // nothing after the command, the result is an empty binary frame and "ok 0 bytes".
      const std::optional<QByteArray> bytes = bytesFromHex(trimmed.mid(3));
      if (!bytes) throw std::invalid_argument("not hexadecimal bytes");
      headset_.sendBinary(*bytes);
      return QStringLiteral("ok %1 bytes").arg(bytes->size());
    }
    if (command == QLatin1String("frame")) {
      // The JSON is cut from the line, not put together from words, because splitting would lose
      // the spacing inside its strings. A parse error is thrown before anything is sent.
      headset_.sendJsonFrame(Json::parse(trimmed.mid(5).toStdString()));
      return QStringLiteral("ok frame");
    }
    if (command == QLatin1String("seq")) {
      need(2);
      headset_.nextSeq = integer(words[1]);
      return QStringLiteral("ok ") + trimmed;
    }
    if (command == QLatin1String("oversize")) {
      need(3);
      const long long count = integer(words[2]);
      // Checked before the buffers are built. The limit counts characters for multibyte, and this
      // one takes three bytes in UTF-8, so N = 10 makes a payload of 30 bytes.
      if (count < 0 || count > 64ll * 1024 * 1024) throw std::invalid_argument("count out of range");
      const auto n = static_cast<qsizetype>(count);
      if (words[1] == QLatin1String("text")) {
        headset_.sendTextBytes(QByteArray(n, 'a'));
      } else if (words[1] == QLatin1String("multibyte")) {
        headset_.sendTextBytes(QStringLiteral("你").toUtf8().repeated(n));
      } else if (words[1] == QLatin1String("binary")) {
        headset_.sendBinary(QByteArray(n, '\0'));
      } else {
        throw std::invalid_argument("oversize takes text, multibyte or binary");
      }
      return QStringLiteral("ok ") + trimmed;
    }
    if (command == QLatin1String("close")) {
      need(2);
      // The reason's words are joined again with single spaces, so longer runs of spaces in the
      // line shrink to one.
      headset_.closeWith(static_cast<int>(integer(words[1])), words.mid(2).join(QLatin1Char(' ')));
      return QStringLiteral("ok ") + trimmed;
    }
    if (command == QLatin1String("drop")) {
      headset_.dropTcp();
      return QStringLiteral("ok drop");
    }
    if (command == QLatin1String("join") || command == QLatin1String("get")) {
      need(2);
      const QUrl url(words[1]);
      // "ok" means only that the attempt has begun. Its outcome arrives later through the event
      // loop and shows in "status" or in the headset's log lines.
      if (!url.isValid() || url.host().isEmpty()) throw std::invalid_argument("not a URL");
      if (command == QLatin1String("join")) {
        headset_.connectTo(url);
      } else {
        headset_.plainGet(url);
      }
      return QStringLiteral("ok ") + trimmed;
    }
    if (command == QLatin1String("origin")) {
      need(3);
      headset_.connectTo(QUrl(words[1]), words[2].toUtf8());
      return QStringLiteral("ok ") + trimmed;
    }
    if (command == QLatin1String("status")) {
      // The welcome, close and http fields belong to the latest connection, because each join
      // resets them. The pongs, joint frames and errors have gathered since the headset was made.
      return QStringLiteral("ok open=%1 welcome=%2 pongs=%3 joint_frames=%4 close=%5 %6 http=%7 errors=%8")
          .arg(headset_.isOpen())
          .arg(headset_.welcome() ? QString::fromStdString(headset_.welcome()->dump()) : QStringLiteral("none"))
          .arg(headset_.pongs().size())
          .arg(headset_.jointFrames().size())
          .arg(headset_.closeCode() ? QString::number(*headset_.closeCode()) : QStringLiteral("none"))
          .arg(headset_.closeReason())
          .arg(headset_.httpStatus() ? QString::number(*headset_.httpStatus()) : QStringLiteral("none"))
          .arg(headset_.protocolErrors().join(QStringLiteral("; ")));
    }
    return QStringLiteral("error: unknown command ") + command + QStringLiteral(" (help lists them)");
  } catch (const std::exception& e) {
    // A failed command becomes an ordinary answer, so the caller can go on with the next line.
    return QStringLiteral("error: ") + QString::fromUtf8(e.what());
  }
}

}  // namespace vr_headset
