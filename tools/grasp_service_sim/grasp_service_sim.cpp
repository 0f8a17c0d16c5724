/*
 * Answers HTTP requests from handlers registered by method and path, and bends the answers by
 * faults stored per path. handle() records each request, lets the first answer-replacing fault
 * finish it, and otherwise parses the body and calls the handler. The handler's reply returns
 * through a one-shot callback to answer(), which applies the reshaping faults to 2xx replies, then
 * pads or stalls the serialised bytes. parseFault() builds the PathFault values that both stages
 * read from faults_, and execute() lets command lines change that state between requests. Sessions
 * live in one map shared by the registered handlers.
 */
#include "tools/grasp_service_sim/grasp_service_sim.h"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>

#include <cmath>
#include <sstream>

namespace grasp_service_sim {
namespace {

// The JSON library's dump() throws on strings that are not valid UTF-8, so deliberately broken
// bytes cannot go through here; handle() writes those by hand.
QByteArray dump(const Json& value) {
  const std::string text = value.dump();
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

const tools::HttpHeaderList kJsonHeaders{{"Content-Type", "application/json; charset=utf-8"}};

// The text of a number as the service would write it into a string.
std::string numberText(const Json& number) {
  // 17 significant digits identify a double exactly, but the text is not the shortest form: 0.1
  // becomes "0.10000000000000001" and 2.0 becomes "2". Integers take the dump() route below.
  if (number.is_number_float()) {
    std::ostringstream out;
    out.precision(17);
    out << number.get<double>();
    return out.str();
  }
  return number.dump();
}

void allNumbersAsText(Json& value) {
  // Works in place and depth first. Object keys, strings, booleans and nulls stay as they are.
  if (value.is_number()) {
    value = numberText(value);
  } else if (value.is_structured()) {
    for (Json& child : value) allNumbersAsText(child);
  }
}

void allFloatsRounded(Json& value, int decimals) {
  if (value.is_number_float()) {
    const double scale = std::pow(10.0, decimals);
    // std::round takes halves away from zero: 0.125 at 2 places is scaled to 12.5, rounded to 13
    // and stored as 0.13. Integers never get here, so they keep their type.
    const double rounded = std::round(value.get<double>() * scale) / scale;
    // For example, -0.001 at 2 places rounds to -0.0, which compares equal to 0.0 and is stored as
    // plain zero.
    value = rounded == 0.0 ? 0.0 : rounded;  // no -0.0
  } else if (value.is_structured()) {
    for (Json& child : value) allFloatsRounded(child, decimals);
  }
}

// Calls `apply(parent, name)` for every place `path` names below `node`.
void forEachMember(Json& node, const std::vector<std::string>& names, std::size_t index,
                   const std::function<void(Json& parent, const std::string& name)>& apply) {
  // A list uses up no name: the same index is tried on each element, so "plans.score" reaches the
  // score of every object in a "plans" list, nested lists included.
  if (node.is_array()) {
    for (Json& element : node) forEachMember(element, names, index, apply);
    return;
  }
  if (!node.is_object()) return;
  // `apply` gets the parent even when the last name is absent from it, so each callback decides
  // what absence means. `names` must not be empty, or names[index] would read past the end;
  // callers check that first.
  if (index + 1 == names.size()) {
    apply(node, names[index]);
    return;
  }
  const auto it = node.find(names[index]);
  // A missing name on the way ends the walk there; intermediate objects are never created.
  if (it != node.end()) forEachMember(*it, names, index + 1, apply);
}

std::vector<std::string> memberNames(const std::string& path) {
  std::vector<std::string> names;
  // Empty parts are dropped, so "a..b" equals "a.b", and "" gives an empty list, which
  // reshapeReply() handles separately.
  for (const QString& name : QString::fromStdString(path).split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
    names.push_back(name.toStdString());
  }
  return names;
}

// Splits the kinds between the two stages: handle() acts on those that are true here, answer() on
// the rest. A new kind that replaces the answer must be listed here, or it falls through to
// reshaping.
bool replacesAnswer(PathFault::Kind kind) {
  switch (kind) {
    case PathFault::Kind::status:
    case PathFault::Kind::notJson:
    case PathFault::Kind::invalidUtf8:
    case PathFault::Kind::stallHead:
    case PathFault::Kind::drop:
      return true;
    default:
      return false;
  }
}

}  // namespace

QByteArray RecordedRequest::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    // The first match wins when a header is repeated; an absent header gives an empty array, the
    // same as an empty value.
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

// Built once on first use, so the reference stays valid for later callers. The farthest centre,
// (0.34, -0.02), lies about 0.341 m from the base, inside the reach noted below.
const std::vector<SceneObject>& workTableObjects() {
  // In front of the arm on its table (the arm reaches about 0.45 m from its base at this height).
  static const std::vector<SceneObject> kObjects{
      {"gear_housing", {0.30, 0.06}, {0.06, 0.05, 0.05}, 30.0, {200, 60, 50}},
      {"bracket_l", {0.26, -0.10}, {0.08, 0.03, 0.03}, -15.0, {60, 120, 200}},
      {"spacer_ring", {0.34, -0.02}, {0.04, 0.04, 0.02}, 0.0, {220, 190, 70}},
  };
  return kObjects;
}

std::optional<PathFault> parseFault(const QStringList& words, QString* error) {
  // Every rejection goes through here, so `error` may be null, and it is left untouched when
  // parsing succeeds.
  const auto fail = [error](const QString& text) -> std::optional<PathFault> {
    if (error != nullptr) *error = text;
    return std::nullopt;
  };
  if (words.isEmpty()) return fail(QStringLiteral("a fault kind is needed"));
  const QString kind = words.first();
  PathFault fault;
  bool ok = true;
  if (kind == QLatin1String("status")) {
    fault.kind = PathFault::Kind::status;
    // value(1) gives an empty string when the word is missing; toInt() then clears `ok`, so a
    // missing code and a malformed one get the same usage text.
    fault.status = words.value(1).toInt(&ok);
    if (!ok || fault.status < 100 || fault.status > 999) return fail(QStringLiteral("status CODE [MESSAGE | --no-message | --no-body]"));
    const QStringList rest = words.mid(2);
    // The flags count only as the sole word after the code; with more words they become part of
    // the message. "--no-message" leaves `message` unset, which handle() turns into {}.
    if (rest == QStringList{QStringLiteral("--no-body")}) {
      fault.noBody = true;
    } else if (rest != QStringList{QStringLiteral("--no-message")}) {
      fault.message = rest.isEmpty() ? std::string("simulated failure") : rest.join(QLatin1Char(' ')).toStdString();
    }
  } else if (kind == QLatin1String("list")) {
    fault.kind = PathFault::Kind::list;
  } else if (kind == QLatin1String("not-json")) {
    fault.kind = PathFault::Kind::notJson;
  } else if (kind == QLatin1String("invalid-utf8")) {
    fault.kind = PathFault::Kind::invalidUtf8;
  } else if (kind == QLatin1String("bytes")) {
    fault.kind = PathFault::Kind::bytes;
    fault.bytes = words.value(1).toLongLong(&ok);
    if (!ok || fault.bytes < 2) return fail(QStringLiteral("bytes N (N >= 2)"));
  } else if (kind == QLatin1String("missing")) {
    fault.kind = PathFault::Kind::missingMember;
    if (words.size() != 2) return fail(QStringLiteral("missing MEMBER"));
    fault.member = words[1].toStdString();
  } else if (kind == QLatin1String("set")) {
    fault.kind = PathFault::Kind::setMember;
    if (words.size() < 3) return fail(QStringLiteral("set MEMBER JSON"));
    fault.member = words[1].toStdString();
    // execute() has already split the line at whitespace, so the JSON is rejoined with single
    // spaces; a run of spaces inside a string value arrives as one.
    const QByteArray text = words.mid(2).join(QLatin1Char(' ')).toUtf8();
    // With exceptions switched off, bad input comes back as a discarded value, which the next line
    // tests.
    fault.value = Json::parse(text.constBegin(), text.constEnd(), nullptr, false);
    if (fault.value.is_discarded()) return fail(QStringLiteral("set MEMBER JSON: the value is no JSON"));
  } else if (kind == QLatin1String("text-numbers")) {
    fault.kind = PathFault::Kind::textNumbers;
    fault.member = words.value(1).toStdString();
  } else if (kind == QLatin1String("decimals")) {
    fault.kind = PathFault::Kind::decimals;
    fault.decimals = words.value(1).toInt(&ok);
    if (!ok || fault.decimals < 0 || fault.decimals > 15) return fail(QStringLiteral("decimals N [MEMBER]"));
    fault.member = words.value(2).toStdString();
  } else if (kind == QLatin1String("stall-head")) {
    fault.kind = PathFault::Kind::stallHead;
  } else if (kind == QLatin1String("stall-body")) {
    fault.kind = PathFault::Kind::stallBody;
  } else if (kind == QLatin1String("drop")) {
    fault.kind = PathFault::Kind::drop;
  } else {
    return fail(QStringLiteral("unknown fault kind: ") + kind);
  }
  return fault;
}

void reshapeReply(Json& reply, const PathFault& fault) {
  const std::vector<std::string> names = memberNames(fault.member);
  switch (fault.kind) {
    case PathFault::Kind::missingMember:
      // An empty path would mean the whole reply, and there is no parent to remove that from, so
      // nothing changes.
      if (names.empty()) return;
      forEachMember(reply, names, 0, [](Json& parent, const std::string& name) { parent.erase(name); });
      return;
    case PathFault::Kind::setMember:
      if (names.empty()) {
        reply = fault.value;
        return;
      }
      // operator[] inserts a missing last member: on {"a":{"b":1}}, setting "a.c" to 5 gives
      // {"a":{"b":1,"c":5}}, while "x.c" changes nothing because "x" does not exist.
      forEachMember(reply, names, 0, [&fault](Json& parent, const std::string& name) { parent[name] = fault.value; });
      return;
    case PathFault::Kind::textNumbers:
      if (names.empty()) {
        allNumbersAsText(reply);
        return;
      }
      forEachMember(reply, names, 0, [](Json& parent, const std::string& name) {
        // Looks the member up with find(), since operator[] would add a null member where there
        // was none.
        const auto it = parent.find(name);
        if (it != parent.end()) allNumbersAsText(*it);
      });
      return;
    case PathFault::Kind::decimals:
      if (names.empty()) {
        allFloatsRounded(reply, fault.decimals);
        return;
      }
      forEachMember(reply, names, 0, [&fault](Json& parent, const std::string& name) {
        const auto it = parent.find(name);
        if (it != parent.end()) allFloatsRounded(*it, fault.decimals);
      });
      return;
    case PathFault::Kind::list:
      // Member faults applied after this one still reach the object, because forEachMember() walks
      // through lists.
      reply = Json::array({reply});
      return;
    default:
      return;
  }
}

GraspServiceSim::GraspServiceSim(GraspServiceOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  if (options_.root.isEmpty()) {
    // The temporary folder is deleted together with the service, so paths under it must not be
    // used afterwards. A folder given in the options is left in place.
    ownRoot_ = std::make_unique<QTemporaryDir>();
    root_ = ownRoot_->path();
  } else {
    // Made absolute so that the session paths built from it do not depend on the working
    // directory.
    root_ = QDir(options_.root).absolutePath();
    QDir().mkpath(root_);
  }
  peer_.setHandler([this](const tools::HttpPeerRequest& request, const std::shared_ptr<tools::HttpPeerExchange>& exchange) {
    handle(request, exchange);
  });
  addPath("GET", QStringLiteral("/api/point-cloud-grasp/health"),
          [this](const PathRequest&, const ReplyFunction& reply) { reply(PathReply::ok(health())); });
  addCommand(QStringLiteral("fault"), [this](const QStringList& words) -> QString {
    if (words.size() < 2) return QStringLiteral("error: fault PATH KIND [ARGS]");
    QString error;
    const std::optional<PathFault> fault = parseFault(words.mid(1), &error);
    if (!fault) return QStringLiteral("error: ") + error;
    addFault(words.first(), *fault);
    return QStringLiteral("ok");
  });
  addCommand(QStringLiteral("clear"), [this](const QStringList& words) -> QString {
    if (words.isEmpty()) {
      clearAllFaults();
    } else {
      clearFaults(words.first());
    }
    return QStringLiteral("ok");
  });
  addCommand(QStringLiteral("requests"), [this](const QStringList&) -> QString {
    QStringList lines;
    for (const RecordedRequest& request : requests_) {
      lines << QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path +
                   (request.query.isEmpty() ? QString() : QStringLiteral("?") + QString::fromUtf8(request.query)) +
                   QStringLiteral(" (") + QString::number(request.body.size()) + QStringLiteral(" bytes)");
    }
    return lines.isEmpty() ? QStringLiteral("no requests") : lines.join(QLatin1Char('\n'));
  });
  addCommand(QStringLiteral("health"), [this](const QStringList&) { return QString::fromUtf8(dump(health())); });
}

// Closes the peer while the maps that handle() and answer() read still exist. peer_ is declared
// before them, so member destruction alone would remove the maps first.
GraspServiceSim::~GraspServiceSim() { stop(); }

bool GraspServiceSim::start(QString* error) {
  if (!peer_.listen(options_.address, options_.port)) {
    if (error != nullptr) {
      *error = QStringLiteral("cannot listen on ") + options_.address.toString() + QLatin1Char(':') +
               QString::number(options_.port);
    }
    return false;
  }
  return true;
}

void GraspServiceSim::stop() { peer_.close(); }

quint16 GraspServiceSim::port() const { return peer_.port(); }

QString GraspServiceSim::baseUrl() const {
  // Asks the peer for the port instead of using options_.port, which may be 0, so call this after
  // start().
  return QStringLiteral("http://") + options_.address.toString() + QLatin1Char(':') + QString::number(port());
}

QString GraspServiceSim::root() const { return root_; }

void GraspServiceSim::addPath(const QByteArray& method, const QString& path, PathHandler handler) {
  // Registering the same method and path again replaces the earlier handler; addCommand() treats
  // words the same way.
  handlers_[{method, path}] = std::move(handler);
}

void GraspServiceSim::addCommand(const QString& word, std::function<QString(const QStringList&)> run) {
  commands_[word] = std::move(run);
}

QString GraspServiceSim::execute(const QString& line) {
  const QStringList words = line.trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
  // A blank line is no error: it gives an empty answer, which the console does not print.
  if (words.isEmpty()) return {};
  const auto it = commands_.find(words.first());
  if (it == commands_.end()) {
    QStringList known;
    for (const auto& [word, run] : commands_) known << word;
    return QStringLiteral("error: unknown command ") + words.first() + QStringLiteral(" (commands: ") +
           known.join(QStringLiteral(", ")) + QLatin1Char(')');
  }
  return it->second(words.mid(1));
}

void GraspServiceSim::addHealthMembers(std::function<void(Json&)> add) { healthMembers_.push_back(std::move(add)); }

Json GraspServiceSim::health() const {
  Json health{{"ok", true},
              {"status", "ready"},
              {"workRoot", root_.toStdString()},
              {"sessionCount", static_cast<int>(sessions_.size())},
              {"open3dReady", true}};
  // The callbacks run on every call, in the order they were added, after the built-in members; a
  // later one can therefore overwrite an earlier value. Whatever they capture must live as long as
  // the service.
  for (const auto& add : healthMembers_) add(health);
  return health;
}

void GraspServiceSim::addFault(const QString& path, PathFault fault) { faults_[path].push_back(std::move(fault)); }

void GraspServiceSim::clearFaults(const QString& path) { faults_.erase(path); }

void GraspServiceSim::clearAllFaults() { faults_.clear(); }

SimSession* GraspServiceSim::session(const std::string& id) {
  const auto it = sessions_.find(id);
  // The pointer stays valid while other sessions are added, because std::map does not move its
  // elements. An unknown id gives null.
  return it == sessions_.end() ? nullptr : &it->second;
}

SimSession& GraspServiceSim::createSession(const std::string& hint) {
  QString safeHint = QString::fromStdString(hint);
  safeHint.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]")), QStringLiteral("_"));
  if (safeHint.isEmpty()) safeHint = QStringLiteral("scan");
  // One counter serves all hints, so ids differ even when hints repeat: "my part" first gives
  // "my_part_0001", and an empty hint next gives "scan_0002". The cleaned hint cannot contain "%",
  // so the second arg() finds only its own placeholder.
  const std::string id = QStringLiteral("%1_%2").arg(safeHint).arg(++sessionCounter_, 4, 10, QLatin1Char('0')).toStdString();
  SimSession& session = sessions_[id];
  session.id = id;
  session.hint = hint;
  session.directory = QDir(root_).filePath(QStringLiteral("sessions/") + QString::fromStdString(id));
  QDir().mkpath(session.directory);
  return session;
}

void GraspServiceSim::log(const QString& line) { emit logLine(line); }

void GraspServiceSim::handle(const tools::HttpPeerRequest& request,
                             const std::shared_ptr<tools::HttpPeerExchange>& exchange) {
  // The target holds only path and query; the made-up host turns it into a full URL that QUrl can
  // split.
  const QUrl target = QUrl(QStringLiteral("http://service") + QString::fromUtf8(request.target));
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.path = target.path();
  recorded.query = target.query(QUrl::FullyEncoded).toUtf8();
  recorded.body = request.body;
  recorded.headers = request.headers;
  // Recorded before any fault is looked at, so stalled and dropped requests are listed too.
  requests_.push_back(recorded);
  log(QString::fromLatin1(request.method) + QLatin1Char(' ') + QString::fromUtf8(request.target) +
      (request.body.isEmpty() ? QString() : QStringLiteral(" ") + QString::fromUtf8(request.body.left(200))));

  const QString path = recorded.path;
  // Faults are keyed by path alone and so hit every method on it. They run before the handler
  // lookup: a replaced answer means the handler never runs, and even an unregistered path can be
  // given one.
  const auto faults = faults_.find(path);
  if (faults != faults_.end()) {
    for (const PathFault& fault : faults->second) {
      if (!replacesAnswer(fault.kind)) continue;
      switch (fault.kind) {
        case PathFault::Kind::status: {
          QByteArray body;
          if (!fault.noBody) body = dump(fault.message ? Json{{"message", *fault.message}} : Json::object());
          exchange->respond(fault.status, body, kJsonHeaders);
          return;
        }
        case PathFault::Kind::notJson:
          exchange->respond(200, "<html>not json</html>", {{"Content-Type", "text/html"}});
          return;
        case PathFault::Kind::invalidUtf8:
          // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is "(" and no continuation byte, so the
          // text is invalid although its JSON structure is whole.
          exchange->respond(200, QByteArray("{\"message\": \"\xC3\x28\"}"), kJsonHeaders);
          return;
        case PathFault::Kind::stallHead:
          return;  // the exchange is dropped unanswered; the connection stays open
        case PathFault::Kind::drop:
          exchange->close();
          return;
        default:
          break;
      }
    }
  }

  PathRequest pathRequest;
  pathRequest.method = request.method;
  pathRequest.path = path;
  pathRequest.query = QUrlQuery(target);
  pathRequest.body = request.body;
  if (!request.body.isEmpty()) {
    Json parsed = Json::parse(request.body.constBegin(), request.body.constEnd(), nullptr, false);
    // Unparsable text and JSON that is not an object end the same way: `json` stays an empty
    // object and `bodyIsObject` false.
    if (parsed.is_object()) {
      pathRequest.json = std::move(parsed);
      pathRequest.bodyIsObject = true;
    }
  }

  bool known = false;
  // Looks for the path under any method, which is what separates 405 from 404 below.
  for (const auto& [key, handler] : handlers_) known = known || key.second == path;
  const auto handler = handlers_.find({request.method, path});
  if (handler == handlers_.end()) {
    answer(path, exchange,
           PathReply::error(known ? 405 : 404, (known ? "method not allowed: " : "unknown path: ") + path.toStdString()));
    return;
  }
  // An empty POST body is refused as well. Other methods reach their handler whatever the body
  // holds.
  if (request.method == "POST" && !pathRequest.bodyIsObject) {
    answer(path, exchange, PathReply::error(400, "request body must be a JSON object"));
    return;
  }
  // ReplyFunction can be copied, so the flag is shared: whichever copy replies first wins and
  // later calls do nothing. The QPointer turns null if the service is destroyed before a delayed
  // reply arrives.
  auto answered = std::make_shared<bool>(false);
  QPointer<GraspServiceSim> self(this);
  handler->second(pathRequest, [self, path, exchange, answered](PathReply reply) {
    if (*answered || self == nullptr) return;
    *answered = true;
    self->answer(path, exchange, std::move(reply));
  });
}

void GraspServiceSim::answer(const QString& path, const std::shared_ptr<tools::HttpPeerExchange>& exchange,
                             PathReply reply) {
  if (!exchange->isOpen()) return;
  // Raw bytes leave before any fault is considered, so padding and body stalls do not affect them
  // either.
  if (reply.raw) {
    exchange->respond(reply.status, *reply.raw, kJsonHeaders);
    return;
  }
  std::optional<qint64> padTo;
  bool stallBody = false;
  const auto faults = faults_.find(path);
  // Only successful replies are reshaped; a handler's own error goes out unchanged.
  if (faults != faults_.end() && reply.status >= 200 && reply.status <= 299) {
    for (const PathFault& fault : faults->second) {
      // Padding and stalling work on the serialised bytes, so they are only noted here; of several
      // sizes the last counts. The others apply in order, which matters: "decimals" then
      // "text-numbers" gives rounded text, but the reverse leaves nothing for "decimals" to round.
      if (fault.kind == PathFault::Kind::bytes) {
        padTo = fault.bytes;
      } else if (fault.kind == PathFault::Kind::stallBody) {
        stallBody = true;
      } else if (!replacesAnswer(fault.kind)) {
        reshapeReply(reply.body, fault);
      }
    }
  }
  QByteArray body = dump(reply.body);
  if (padTo) {
    if (reply.body.is_object()) {
      // {..., "padding": "xxx"}: the reply with one more member, exactly `padTo` bytes long.
      QByteArray head = body;
      // Reopens the object by removing its closing brace. For {"ok":true} (11 bytes) padded to 30,
      // the head grows from 10 to 22 bytes, and 30 - 22 - 2 leaves 6 fill characters before the
      // closing quote and brace. An empty object needs no comma.
      head.chop(1);
      head += head.size() > 1 ? QByteArray(",\"padding\":\"") : QByteArray("\"padding\":\"");
      const qint64 fill = *padTo - head.size() - 2;
      body = fill >= 0 ? head + QByteArray(fill, 'x') + "\"}" : body.left(*padTo);
    } else {
      // Trailing spaces keep a list valid JSON; the last argument cuts a body that is longer than
      // the target.
      body = body.leftJustified(*padTo, ' ', true);
    }
  }
  if (stallBody) {
    // The head is given the full size, padding included, but only half the bytes follow, so the
    // client keeps waiting for the remainder.
    exchange->sendHead(reply.status, kJsonHeaders, body.size());
    exchange->sendBody(body.left(body.size() / 2));
    return;  // the rest never comes
  }
  exchange->respond(reply.status, body, kJsonHeaders);
}

}  // namespace grasp_service_sim
