/*
 * Answers the scan, reconstruct, segment and fit requests with generated data and keeps the
 * progress in the session. The steps depend on each other: reconstruct needs captures, segment
 * needs a scene path, and fit looks up a cluster that segment stored. The clouds are computed from
 * the work table's objects with fixed seeds, so segment generates the object points again instead
 * of reading the scene file. One GraspSettings object is shared by the scan, reconstruct and
 * segment handlers and the console command, so a console change affects the requests that follow.
 */
#include "tools/grasp_service_sim/grasp_paths.h"

#include "tools/grasp_service_sim/capture_client.h"
#include "tools/grasp_service_sim/grasp_service_sim.h"
#include "tools/point_cloud_view_demo/grasp_scene.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace grasp_service_sim {
namespace {

using point_cloud_demo::CloudPoint;

const QString kPrefix = QStringLiteral("/api/point-cloud-grasp/");

// Settings the console changes.
struct GraspSettings {
  // The console accepts 100 up to kMaxScenePoints; small totals can be exceeded because
  // objectShares gives each object at least 50 points.
  qint64 scenePoints = kDefaultScenePoints;
  // When set, segment still succeeds but answers an empty cluster list.
  bool noClusters = false;
  // What the next reconstructions leave at the scene's path: the cloud, nothing, or the cloud cut
  // short (its header promises more points than follow).
  enum class SceneFile { whole, missing, truncated } sceneFile = SceneFile::whole;
  // Raised before use and shared by all sessions, so the first frameId is 1001 and the numbers do
  // not restart with a new session.
  int frameCounter = 1000;
  qint64 lastGeneratedMs = 0;
};

// Written row by row, so the translation ends up as the last number of the first three rows.
Json rows(const std::array<std::array<double, 4>, 4>& m) {
  Json out = Json::array();
  for (const auto& row : m) out.push_back(Json::array({row[0], row[1], row[2], row[3]}));
  return out;
}

// The camera of view `index` of `count`: on a circle 0.25 m above the table, looking down at the
// table's middle (robot base frame).
std::array<std::array<double, 4>, 4> viewPose(int index, int count) {
  // The lower bound of 1 avoids a division by zero. View 1 of 4 gives a = 90 degrees, so the
  // camera sits at x 0.3, y 0.08.
  const double a = 2 * M_PI * index / std::max(count, 1);
  const double cx = 0.3 + 0.08 * std::cos(a), cy = 0.08 * std::sin(a), cz = 0.35;
  // Looking straight down: camera z = -base z, camera x along the circle's tangent.
  const double tx = -std::sin(a), ty = std::cos(a);
  // The columns are the camera's axes in the base frame. For view 1 of 4 the tangent is (-1, 0),
  // giving x = (-1, 0, 0), y = (0, 1, 0) and z = (0, 0, -1), a right-handed frame. Changing one
  // sign alone would turn it into a mirror image.
  return {{{tx, ty, 0, cx}, {ty, -tx, 0, cy}, {0, 0, -1, cz}, {0, 0, 0, 1}}};
}

// Text of the time now in UTC, strictly later than the last one given.
QString generatedAt(GraspSettings& settings) {
  qint64 ms = QDateTime::currentMSecsSinceEpoch();
  // Two calls in the same millisecond t give t and t + 1. A clock that was set back also continues
  // from the last value, so times keep their order across sessions.
  if (ms <= settings.lastGeneratedMs) ms = settings.lastGeneratedMs + 1;
  settings.lastGeneratedMs = ms;
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// Points of one object: a block turned about z on the table.
std::vector<CloudPoint> objectPoints(const SceneObject& object, int count, std::uint32_t seed) {
  // The block is made around the origin first, because the turn below must be about its own middle
  // and not about the robot's base. The seed fixes the points: equal arguments are meant to give
  // equal clouds in reconstruct and segment.
  std::vector<CloudPoint> points =
      point_cloud_demo::blockPoints(count, 0, 0, float(object.size[0]), float(object.size[1]), float(object.size[2]),
                                    object.color[0], object.color[1], object.color[2], seed);
  const double yaw = object.yawDeg * M_PI / 180;
  const float c = float(std::cos(yaw)), s = float(std::sin(yaw));
  for (CloudPoint& p : points) {
    // Both coordinates are copied because p.x is overwritten before p.y is computed from the old
    // x.
    const float x = p.x, y = p.y;
    p.x = float(object.center[0]) + c * x - s * y;
    p.y = float(object.center[1]) + s * x + c * y;
  }
  return points;
}

// The table top around the objects, in warm greys.
std::vector<CloudPoint> tablePoints(qint64 count) {
  // A fixed seed makes the table repeatable for a given count.
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(0, 1);
  std::vector<CloudPoint> points;
  points.reserve(std::size_t(count));
  for (qint64 i = 0; i < count; ++i) {
    const float u = unit(random), v = unit(random);
    // The shade runs from 110 to 170, so taking off 12 and 30 below cannot wrap around in eight
    // bits. It shares `u` with the x position, which makes the table brighter towards larger x.
    const auto shade = std::uint8_t(110 + 60 * u);
    points.push_back({0.12f + 0.36f * u, -0.22f + 0.42f * v, 0.0f, shade, std::uint8_t(shade - 12), std::uint8_t(shade - 30)});
  }
  return points;
}

// How many of the scene's points each object gets (by its visible surface), the table the rest.
std::vector<int> objectShares(qint64 total) {
  const std::vector<SceneObject>& objects = workTableObjects();
  std::vector<double> areas;
  double sum = 0;
  for (const SceneObject& o : objects) {
    // The top plus the four sides; the face on the table is left out. A block of 0.1 by 0.05 by
    // 0.04 counts 0.005 + 2 * 0.04 * 0.15 = 0.017.
    areas.push_back(o.size[0] * o.size[1] + 2 * o.size[2] * (o.size[0] + o.size[1]));
    sum += areas.back();
  }
  std::vector<int> shares;
  // The objects divide 30 percent of the total by area. With 10000 points, an object holding half
  // of the area gets 1500. The floor of 50 keeps small objects present, so for a small total the
  // shares can add up to more than it.
  for (double area : areas) shares.push_back(int(std::max<qint64>(50, qint64(total * 0.3 * area / sum))));
  return shares;
}

// A short write counts as failure just like a file that cannot be opened.
bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A missing member and one of another type both give none, but an empty string is returned as it
// is; callers that need content test for that themselves.
std::optional<std::string> textMember(const Json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Returns null exactly when `*failure` was filled, so the caller can send that reply and stop. A
// missing, non-text or empty id is a 400, an unknown one a 404.
SimSession* sessionOf(GraspServiceSim& service, const Json& body, PathReply* failure) {
  const std::optional<std::string> id = textMember(body, "sessionId");
  if (!id || id->empty()) {
    *failure = PathReply::error(400, "缺少 sessionId");
    return nullptr;
  }
  SimSession* session = service.session(*id);
  if (session == nullptr) *failure = PathReply::error(404, "会话不存在: " + *id);
  return session;
}

// ---- scan ----------------------------------------------------------------------------------------

void scan(GraspServiceSim& service, const std::shared_ptr<GraspSettings>& settings, const PathRequest& request,
          const ReplyFunction& reply) {
  const Json& body = request.json;
  const std::optional<std::string> device = textMember(body, "deviceBaseUrl");
  if (!device) return reply(PathReply::error(400, "缺少 deviceBaseUrl"));
  const auto count = body.find("count");
  // The type is tested before the value is read, so 3.0 or "3" is refused. The upper bound also
  // makes the later cast to int lossless.
  if (count == body.end() || !count->is_number_integer() || count->get<qint64>() < 1 || count->get<qint64>() > 200) {
    return reply(PathReply::error(400, "count 必须是 1 到 200 的整数"));
  }
  // A missing or non-numeric member takes the fallback. Negative numbers pass through and become
  // no wait in the capture client.
  const auto seconds = [&](const char* key, double fallback) {
    const auto it = body.find(key);
    return it != body.end() && it->is_number() ? it->get<double>() : fallback;
  };
  SimSession* session = nullptr;
  const auto id = body.find("sessionId");
  // A null sessionId is treated like a missing one and opens a new session. That session is
  // created before the device is contacted, so it remains even if the capture fails.
  if (id != body.end() && !id->is_null()) {
    if (!id->is_string()) return reply(PathReply::error(400, "sessionId 必须是文本"));
    session = service.session(id->get<std::string>());
    if (session == nullptr) return reply(PathReply::error(404, "会话不存在: " + id->get<std::string>()));
  } else {
    session = &service.createSession(textMember(body, "sessionHint").value_or("scan"));
  }
  // The callback keeps the id, not the pointer, and looks the session up again, since the capture
  // ends long after this function has returned.
  const std::string sessionId = session->id;
  CaptureRequest capture;
  capture.deviceBaseUrl = QString::fromStdString(*device);
  // Only the boolean true turns the check on; a missing member, 1 or "true" leaves it off.
  capture.checkHealth = body.value("checkHealth", Json(false)) == true;
  capture.count = int(count->get<qint64>());
  capture.intervalSeconds = seconds("intervalSeconds", 0.8);
  capture.settleSeconds = seconds("settleSeconds", 0.3);
  capture.directory = QDir(session->directory).filePath(QStringLiteral("captures"));
  // A continued session numbers on from its earlier captures, so after three pictures the next
  // file is capture_03.jpg and nothing is overwritten.
  capture.firstIndex = session->captureCount;
  QPointer<GraspServiceSim> alive(&service);
  capturePictures(&service, capture, [alive, settings, sessionId, reply, first = capture.firstIndex](CaptureOutcome outcome) {
    if (!alive) return;
    // A failure leaves captureCount as it was, so pictures already saved by this attempt are not
    // counted and the next scan of the session writes over them.
    if (outcome.failure) return reply(PathReply::error(502, *outcome.failure));
    SimSession* session = alive->session(sessionId);
    if (session == nullptr) return reply(PathReply::error(404, "会话不存在: " + sessionId));
    Json captures = Json::array();
    for (int i = 0; i < outcome.paths.size(); ++i) {
      const int index = first + i;
      const QString path = outcome.paths[i];
      session->capturePaths << path;
      // The picture as the page's gallery asks for it.
      alive->addPath("GET",
                     kPrefix + QStringLiteral("session/") + QString::fromStdString(sessionId) + QStringLiteral("/capture/") +
                         QString::number(index) + QStringLiteral("/preview.jpg"),
                     [path](const PathRequest&, const ReplyFunction& answer) {
                       // The file is opened at each request, so a picture deleted in the meantime
                       // answers 404 although its path is still registered.
                       QFile file(path);
                       if (!file.open(QIODevice::ReadOnly)) return answer(PathReply::error(404, "采集图像不存在"));
                       PathReply picture;
                       picture.raw = file.readAll();
                       answer(picture);
                     });
      // The circle is divided by the total including this scan: two pictures added to two earlier
      // ones are views 2 and 3 of 4, at 180 and 270 degrees. Poses answered by earlier scans are
      // not recomputed.
      captures.push_back(Json{{"captureIndex", index},
                              {"frameId", ++settings->frameCounter},
                              {"path", path.toStdString()},
                              {"capturedAt", generatedAt(*settings).toStdString()},
                              {"baseToCameraMatrix", rows(viewPose(index, std::max(first + int(outcome.paths.size()), 1)))}});
    }
    session->captureCount = first + int(outcome.paths.size());
    const QString manifest = QDir(session->directory).filePath(QStringLiteral("scan_manifest.json"));
    // captureCount covers the whole session, while captures lists this scan's pictures only. The
    // manifest holds the same content and replaces the one of an earlier scan.
    Json result{{"sessionId", sessionId},
                {"sessionDir", session->directory.toStdString()},
                {"captureDirectory", QDir(session->directory).filePath(QStringLiteral("captures")).toStdString()},
                {"manifestPath", manifest.toStdString()},
                {"captureCount", session->captureCount},
                {"captures", captures},
                {"runtimeHealth", outcome.runtimeHealth.is_object() ? outcome.runtimeHealth : Json::object()}};
    writeFile(manifest, QByteArray::fromStdString(result.dump(2)));
    reply(PathReply::ok(std::move(result)));
  });
}

// ---- reconstruct ---------------------------------------------------------------------------------

void reconstruct(GraspServiceSim& service, const std::shared_ptr<GraspSettings>& settings, const PathRequest& request,
                 const ReplyFunction& reply) {
  const Json& body = request.json;
  PathReply failure;
  SimSession* session = sessionOf(service, body, &failure);
  if (session == nullptr) return reply(failure);
  // Only the number of captures matters here; the pictures themselves are not read.
  if (session->captureCount == 0) return reply(PathReply::error(409, "会话还没有采集帧"));
  const auto box = body.find("gripperExclusionBoxMm");
  // The box may be absent, but if given it must have six entries. It is echoed in the reply and
  // does not change the cloud.
  if (box != body.end() && !(box->is_array() && box->size() == 6)) {
    return reply(PathReply::error(400, "gripperExclusionBoxMm 必须是 6 个数"));
  }
  const std::vector<int> shares = objectShares(settings->scenePoints);
  std::vector<CloudPoint> points;
  qint64 objectTotal = 0;
  for (int share : shares) objectTotal += share;
  // The table gets what the objects leave. With a small total the shares may already exceed it,
  // and the bound of 0 then gives an empty table instead of a negative count.
  points = tablePoints(std::max<qint64>(settings->scenePoints - objectTotal, 0));
  const std::vector<SceneObject>& objects = workTableObjects();
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Object i uses seed 21 + i. segment uses the same rule, so both must change together or the
    // clusters would no longer lie on the scene's points.
    for (const CloudPoint& p : objectPoints(objects[i], shares[i], std::uint32_t(21 + i))) points.push_back(p);
  }
  const QString path = QDir(session->directory).filePath(QStringLiteral("scene_base.ply"));
  if (!point_cloud_demo::writeCloudPly(path, points)) return reply(PathReply::error(500, "无法写入点云文件"));
  if (settings->sceneFile == GraspSettings::SceneFile::missing) QFile::remove(path);
  // The whole cloud is written first and then cut to half its bytes, which keeps the header with
  // its full point count. The reply reports success and that full count in each of the three
  // modes.
  if (settings->sceneFile == GraspSettings::SceneFile::truncated) QFile(path).resize(QFileInfo(path).size() / 2);
  session->scenePath = path;
  // Stored because segment derives the object shares from it.
  session->pointCount = int(points.size());
  // The old segmentation belongs to the previous cloud. Clearing it makes fit answer 404 until
  // segment has run again.
  session->sceneSegmentedPath.clear();
  session->clusters.clear();
  reply(PathReply::ok(Json{{"sessionId", session->id},
                           {"scenePath", path.toStdString()},
                           {"generatedAt", generatedAt(*settings).toStdString()},
                           {"pointCount", session->pointCount},
                           {"captureCount", session->captureCount},
                           {"preprocess",
                            {{"clipGripperPoints", body.value("clipGripperPoints", Json(false))},
                             {"removeTablePlane", body.value("removeTablePlane", Json(true))},
                             {"gripperExclusionBoxMm", box != body.end() ? *box : Json::array()}}}}));
}

// ---- segment -------------------------------------------------------------------------------------

void segment(GraspServiceSim& service, const std::shared_ptr<GraspSettings>& settings, const PathRequest& request,
             const ReplyFunction& reply) {
  const Json& body = request.json;
  PathReply failure;
  SimSession* session = sessionOf(service, body, &failure);
  if (session == nullptr) return reply(failure);
  // Tests the remembered path, not the file, so a scene that the console setting removed or cut
  // short can still be segmented.
  if (session->scenePath.isEmpty()) return reply(PathReply::error(409, "请先完成点云重建"));
  const std::vector<SceneObject>& objects = workTableObjects();
  // Taken from the session's own count rather than the console setting, so changing "grasp points"
  // after a reconstruction does not alter the clusters of the existing scene.
  const std::vector<int> shares = objectShares(session->pointCount);
  std::vector<SimCluster> clusters;
  std::vector<CloudPoint> segmented;
  if (!settings->noClusters) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const std::vector<CloudPoint> points = objectPoints(objects[i], shares[i], std::uint32_t(21 + i));
      SimCluster cluster;
      // The object's index in the work table. It survives the sorting below, where it leads back
      // to the object and its share.
      cluster.clusterId = int(i);
      cluster.pointCount = int(points.size());
      cluster.objectName = objects[i].name;
      // The bounds start inverted and far outside the table, so the first point replaces them all.
      std::array<double, 3> lo{1e9, 1e9, 1e9}, hi{-1e9, -1e9, -1e9}, sum{0, 0, 0};
      for (const CloudPoint& p : points) {
        const double v[3] = {p.x, p.y, p.z};
        for (int k = 0; k < 3; ++k) {
          lo[k] = std::min(lo[k], v[k]);
          hi[k] = std::max(hi[k], v[k]);
          sum[k] += v[k];
        }
      }
      for (int k = 0; k < 3; ++k) {
        cluster.centroid[k] = sum[k] / std::max<std::size_t>(points.size(), 1);
        // Measured along the base axes after the turn: a block of 0.1 by 0.05 turned by 90 degrees
        // has an extent of about 0.05 by 0.1.
        cluster.extent[k] = hi[k] - lo[k];
      }
      clusters.push_back(cluster);
      segmented.insert(segmented.end(), points.begin(), points.end());
    }
    // Ranked by size, largest first.
    std::stable_sort(clusters.begin(), clusters.end(),
                     [](const SimCluster& a, const SimCluster& b) { return a.pointCount > b.pointCount; });
    // Ranks start at 1 and name the files. Clusters of equal size stay in work table order because
    // the sort is stable.
    for (std::size_t r = 0; r < clusters.size(); ++r) {
      SimCluster& cluster = clusters[r];
      cluster.rank = int(r) + 1;
      cluster.path = QDir(session->directory).filePath(QStringLiteral("cluster_%1.ply").arg(cluster.rank));
      const std::size_t object = std::size_t(cluster.clusterId);
      // The points are generated again from the same share and seed, which gives the cluster's
      // points without keeping a copy of each cloud through the sorting.
      if (!point_cloud_demo::writeCloudPly(cluster.path, objectPoints(objects[object], shares[object],
                                                                      std::uint32_t(21 + object)))) {
        return reply(PathReply::error(500, "无法写入聚类文件"));
      }
    }
  }
  // The segmented scene: the objects over the table (the table in a muted grey when kept).
  if (body.value("removeTablePlane", Json(true)) != true) {
    // The table fills up to the scene's point count. Without clusters that is all of it, so a kept
    // table then makes up the entire segmented scene. Each point is copied because its colour is
    // changed.
    for (CloudPoint p : tablePoints(std::max<qint64>(session->pointCount - qint64(segmented.size()), 0))) {
      p.red = p.green = p.blue = 90;
      segmented.push_back(p);
    }
  }
  const QString scenePath = QDir(session->directory).filePath(QStringLiteral("scene_segmented.ply"));
  if (!point_cloud_demo::writeCloudPly(scenePath, segmented)) return reply(PathReply::error(500, "无法写入点云文件"));
  // The session is updated only after every cloud file was written; an error reply above leaves
  // its previous segmentation in place.
  session->sceneSegmentedPath = scenePath;
  session->clusters = clusters;

  Json list = Json::array();
  for (const SimCluster& c : clusters) {
    list.push_back(Json{{"rank", c.rank},
                        {"clusterId", c.clusterId},
                        {"pointCount", c.pointCount},
                        {"centroidXyz", Json::array({c.centroid[0], c.centroid[1], c.centroid[2]})},
                        {"extentXyz", Json::array({c.extent[0], c.extent[1], c.extent[2]})},
                        {"path", c.path.toStdString()}});
  }
  const QString manifest = QDir(session->directory).filePath(QStringLiteral("segment_manifest.json"));
  // The preprocess values are the request's own or the defaults shown here; they are reported back
  // and do not influence the clusters.
  Json result{{"sessionId", session->id},
              {"generatedAt", generatedAt(*settings).toStdString()},
              {"sceneSegmentedPath", scenePath.toStdString()},
              {"clusterCount", int(clusters.size())},
              {"clusters", list},
              {"manifestPath", manifest.toStdString()},
              {"preprocess",
               {{"voxelSizeMm", body.value("voxelSizeMm", Json(3.0))},
                {"clusterEpsMm", body.value("clusterEpsMm", Json(14.0))},
                {"roi", body.value("roi", Json::array())}}}};
  writeFile(manifest, QByteArray::fromStdString(result.dump(2)));
  reply(PathReply::ok(std::move(result)));
}

// ---- fit -----------------------------------------------------------------------------------------

void fit(GraspServiceSim& service, const PathRequest& request, const ReplyFunction& reply) {
  const Json& body = request.json;
  PathReply failure;
  SimSession* session = sessionOf(service, body, &failure);
  if (session == nullptr) return reply(failure);
  const std::optional<std::string> model = textMember(body, "modelPath");
  if (!model || model->empty()) return reply(PathReply::error(400, "缺少 modelPath"));
  const QFileInfo modelFile(QString::fromStdString(*model));
  // The model only has to exist as a file. Its content is not read and has no effect on the
  // result.
  if (!modelFile.isFile()) return reply(PathReply::error(400, "模型文件不存在: " + *model));
  const auto rank = body.find("clusterRank");
  if (rank == body.end() || !rank->is_number_integer()) return reply(PathReply::error(400, "缺少 clusterRank"));
  // Matched by rank, which starts at 1 and follows size, and not by clusterId, which starts at 0
  // and follows the work table.
  const auto cluster = std::find_if(session->clusters.begin(), session->clusters.end(),
                                    [&](const SimCluster& c) { return c.rank == rank->get<qint64>(); });
  if (cluster == session->clusters.end()) {
    return reply(PathReply::error(404, "聚类不存在: " + std::to_string(rank->get<qint64>())));
  }
  // Stays null if no object has the cluster's name; the pose then has no turn and takes its height
  // from the cluster's extent.
  const SceneObject* object = nullptr;
  for (const SceneObject& o : workTableObjects()) {
    if (o.name == cluster->objectName) object = &o;
  }
  const double yaw = object ? object->yawDeg * M_PI / 180 : 0.0;
  const double c = std::cos(yaw), s = std::sin(yaw);
  // The object's frame at the middle of its top face.
  const double tx = cluster->centroid[0], ty = cluster->centroid[1], tz = object ? object->size[2] : cluster->extent[2];
  // A turn about z plus the translation. At 90 degrees c is 0 and s is 1, so the object's x axis,
  // the first column, points along the base's y axis.
  const std::array<std::array<double, 4>, 4> matrix{{{c, -s, 0, tx}, {s, c, 0, ty}, {0, 0, 1, tz}, {0, 0, 0, 1}}};
  const QString resultPath = QDir(session->directory).filePath(QStringLiteral("fit_cluster_%1.json").arg(cluster->rank));
  // The scores follow from the rank and measure nothing: rank 1 gives 0.9375 and 0.00184, rank 3
  // gives 0.9125 and 0.00224. The aligned model path is the cluster's own file, as no model is
  // moved.
  Json result{{"sessionId", session->id},
              {"clusterRank", cluster->rank},
              {"targetClusterPath", cluster->path.toStdString()},
              {"finalFitness", 0.9375 - 0.0125 * (cluster->rank - 1)},
              {"finalInlierRmse", 0.00184 + 0.0002 * (cluster->rank - 1)},
              {"finalTransform", {{"matrix", rows(matrix)}, {"translationXyz", Json::array({tx, ty, tz})}}},
              {"resultPath", resultPath.toStdString()},
              {"alignedModelPath", cluster->path.toStdString()}};
  writeFile(resultPath, QByteArray::fromStdString(result.dump(2)));
  reply(PathReply::ok(std::move(result)));
}

}  // namespace

// A property on the service marks it as done, so calling this twice for one service registers the
// paths and the command once.
void addGraspPaths(GraspServiceSim& service) {
  if (service.property("graspPaths").toBool()) return;
  service.setProperty("graspPaths", true);
  // Owned jointly by the handlers and the command, so the settings outlive this function and last
  // as long as one of them does.
  auto settings = std::make_shared<GraspSettings>();
  // The handlers hold this plain pointer, so they must not be called after the service is gone.
  GraspServiceSim* s = &service;
  service.addPath("POST", kPrefix + QStringLiteral("scan"),
                  [s, settings](const PathRequest& r, const ReplyFunction& reply) { scan(*s, settings, r, reply); });
  service.addPath("POST", kPrefix + QStringLiteral("reconstruct"),
                  [s, settings](const PathRequest& r, const ReplyFunction& reply) { reconstruct(*s, settings, r, reply); });
  service.addPath("POST", kPrefix + QStringLiteral("segment"),
                  [s, settings](const PathRequest& r, const ReplyFunction& reply) { segment(*s, settings, r, reply); });
  service.addPath("POST", kPrefix + QStringLiteral("fit"),
                  [s](const PathRequest& r, const ReplyFunction& reply) { fit(*s, r, reply); });
  service.addCommand(QStringLiteral("grasp"), [settings](const QStringList& words) -> QString {
    if (words.size() == 2 && words[0] == QLatin1String("points")) {
      bool ok = false;
      const qint64 n = words[1].toLongLong(&ok);
      // Text that is not a number and values out of range leave the setting unchanged.
      if (!ok || n < 100 || n > kMaxScenePoints) {
        return QStringLiteral("error: grasp points N (100..%1)").arg(kMaxScenePoints);
      }
      settings->scenePoints = n;
      return QStringLiteral("ok");
    }
    if (words.size() == 2 && words[0] == QLatin1String("clusters") &&
        (words[1] == QLatin1String("none") || words[1] == QLatin1String("all"))) {
      // Takes effect at the next segment request; clusters already stored in a session stay.
      settings->noClusters = words[1] == QLatin1String("none");
      return QStringLiteral("ok");
    }
    // Applies to later reconstructions only; scene files already written are not touched.
    if (words.size() == 2 && words[0] == QLatin1String("scene-file")) {
      if (words[1] == QLatin1String("whole")) settings->sceneFile = GraspSettings::SceneFile::whole;
      else if (words[1] == QLatin1String("missing")) settings->sceneFile = GraspSettings::SceneFile::missing;
      else if (words[1] == QLatin1String("truncated")) settings->sceneFile = GraspSettings::SceneFile::truncated;
      else return QStringLiteral("error: grasp scene-file whole|missing|truncated");
      return QStringLiteral("ok");
    }
    return QStringLiteral("error: grasp points N | grasp clusters none|all | grasp scene-file whole|missing|truncated");
  });
}

}  // namespace grasp_service_sim
