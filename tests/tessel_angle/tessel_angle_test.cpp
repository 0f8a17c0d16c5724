// The GPU context on llvmpipe (EGL surfaceless, OpenGL ES 3) with the in-process texture bridge:
// a triangle drawn through the rendering context reaches the bridge's widget the right way up;
// pixel sizes; two live contexts side by side; the diagnostics stream; a failing bridge.

#include "platform/async/detach.h"
#include "platform/gpu/tessel_angle_bridge.h"
#include "platform/gpu/tessel_angle_texture_view.h"
#include "platform/text/text_form.h"
#include "tests/support/golden_image.h"
#include "tests/tessel_angle/gpu_support.h"
#include "tessel_angle/shared/console_logger/angle_console.h"
#include "tools/tessel_angle_demo/triangle_scene.h"

#include "platform/async/detach.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QImage>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace tessel_angle {
namespace {

using testing::GpuTarget;
using testing::ScriptedChannel;
using testing_support::runTask;

// The tests inspect results through this one shared bridge, by texture id: a GpuTarget draws and
// publishes, and lastFrame(), textureSize() or an attached view then shows what arrived. The id is
// the link between the two sides, so a test that lets its context go reads the id first or keeps
// the texture alive.
std::shared_ptr<platform::TesselAngleBridge> bridge() { return platform::TesselAngleBridge::instance(); }

// Whether two colours differ by at most `tolerance` in every channel.
bool near(QColor a, QColor b, int tolerance = 6) { return testing_support::coloursNear(a, b, tolerance); }

// Takes a position as fractions from 0 to 1. Multiplying by the size less one keeps 1.0 on the
// last pixel instead of one past it, and the int conversion truncates. In a 96 x 64 frame, (0.2,
// 0.85) gives 0.2 * 95 = 19 and 0.85 * 63 = 53.55, so pixel (19, 53).
QColor at(const QImage& image, double x, double y) {
  return image.pixelColor(int(x * (image.width() - 1)), int(y * (image.height() - 1)));
}

// The triangle's right angle is at the bottom left: a frame that is upside down or mirrored
// fails at least one of these points.
void expectUpright(const QImage& image, const char* what) {
  using tessel_angle_demo::kTriangleBackground;
  using tessel_angle_demo::kTriangleFill;
  // A fatal assertion in a helper returns only from the helper. With a null image the colour
  // checks below are skipped, but the calling test carries on.
  ASSERT_FALSE(image.isNull()) << what;
  EXPECT_TRUE(near(at(image, 0.2, 0.85), kTriangleFill)) << what << ": bottom left";
  EXPECT_TRUE(near(at(image, 0.8, 0.85), kTriangleFill)) << what << ": bottom right, above the base";
  EXPECT_TRUE(near(at(image, 0.2, 0.5), kTriangleFill)) << what << ": left middle";
  // This point catches a vertical flip: upside down it would show what belongs at (0.8, 0.85),
  // which is fill, and the comparison with the background would fail.
  EXPECT_TRUE(near(at(image, 0.8, 0.15), kTriangleBackground)) << what << ": top right";
  EXPECT_TRUE(near(at(image, 0.5, 0.02), kTriangleBackground)) << what << ": top edge";
}

// Makes the target's context current before drawing, because another context may have been used
// last. The triangle is sized in device pixels, since the context's own width is the logical one.
// runTask() waits for the publishing to end, so lastFrame() can be read right after this returns.
void drawAndPublish(GpuTarget& target) {
  target.angle->activateTexture(*target.texture);
  auto gl = target.texture->getContext();
  tessel_angle_demo::drawTriangle(gl, target.texture->options.pixelWidth(), target.texture->options.pixelHeight());
  runTask(target.angle->updateTexture(target.texture));
}

// Binds the golden directory given at build time. The inner call has to be qualified, as this
// wrapper hides the support function of the same name.
void expectMatchesGolden(const QImage& frame, const QString& name) {
  testing_support::expectMatchesGolden(frame, QStringLiteral(TESSEL_ANGLE_GOLDEN_DIR), name);
}

TEST(TesselAngleGpu, ATriangleReachesTheWidgetTheRightWayUp) {
  auto target = GpuTarget::make({96, 64, 1.0, true});
  EXPECT_FALSE(target.angle->producerMode()) << "framebuffer mode only on this platform";
  // Framebuffer 0 is OpenGL's default framebuffer, so a nonzero id shows that the texture renders
  // into one of its own.
  EXPECT_NE(target.texture->fboId, 0u);
  EXPECT_TRUE(target.texture->ownsColour);

  platform::TesselAngleTextureView view;
  view.resize(96, 64);
  // Attached before the first publish, so that framesShown() counts both frames of this test: 1
  // after the first and 2 after the second.
  bridge()->attachView(target.texture->textureId, &view);
  drawAndPublish(target);

  const QImage frame = bridge()->lastFrame(target.texture->textureId);
  ASSERT_EQ(frame.size(), QSize(96, 64));
  expectUpright(frame, "published frame");
  expectMatchesGolden(frame, QStringLiteral("triangle_96x64.png"));
  EXPECT_EQ(view.framesShown(), 1u);
  // The same picture is checked at three stages: as the bridge stored it, as the view holds it,
  // and as the widget paints it. A flip added in painting alone would show only in the grab.
  EXPECT_EQ(view.frame(), frame);
  expectUpright(view.grab().toImage(), "widget");

  // A second frame is read back again, not flipped twice.
  drawAndPublish(target);
  expectUpright(bridge()->lastFrame(target.texture->textureId), "second frame");
  EXPECT_EQ(view.framesShown(), 2u);
  target.angle->dispose();
}

// Fills the frame with one opaque colour and publishes it. The channels pass through floating
// point on their way to 8 bits, which is why callers compare with a tolerance of 1.
void clearAndPublish(GpuTarget& target, QColor colour) {
  target.angle->activateTexture(*target.texture);
  auto gl = target.texture->getContext();
  gl.clearColor(colour.redF(), colour.greenF(), colour.blueF(), 1);
  gl.clear(0x4000);  // colour
  runTask(target.angle->updateTexture(target.texture));
}

// Frames are read back into a few buffers that are filled again once nobody holds them, never
// into one that a holder still shows, and in the layout the widgets paint (the driver reads
// BGRA): without an alpha channel when the texture's frames are opaque. The frame filter writes
// into the buffer itself.
TEST(TesselAngleGpu, ReadBackBuffersAreReusedOnlyOnceNobodyHoldsThem) {
  for (const bool opaque : {false, true}) {
    SCOPED_TRACE(opaque ? "opaque frames" : "frames with alpha");
    auto target = GpuTarget::make({64, 32, 1.0, true});
    const std::int64_t id = target.texture->textureId;
    // Set before the first publish, so that each frame in this round of the loop, the held one
    // included, has the same format.
    target.texture->opaqueFrames = opaque;
    const uchar* filtered = nullptr;
    target.texture->frameFilter = [&](QImage& frame) {
      frame.setPixelColor(0, 0, Qt::green);
      // QImage shares its pixels and copies them on write, so an address tells whether a copy was
      // made. It is taken after setPixelColor(), which may itself detach, and with constBits(),
      // which never does.
      filtered = frame.constBits();
    };
    platform::TesselAngleTextureView view;
    view.resize(64, 32);
    bridge()->attachView(id, &view);

    const QColor red(200, 30, 20), blue(20, 40, 210);
    clearAndPublish(target, red);
    // This copy shares the published pixels and lives until the end of the round, so it plays the
    // holder whose buffer must not be filled again. Calling bits() on it would detach it and make
    // the address comparisons below meaningless.
    const QImage held = bridge()->lastFrame(id);
    EXPECT_EQ(held.format(), opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
    std::set<const uchar*> buffers;
    // Even turns are red and odd ones blue, so neighbouring frames differ and a stale buffer shows
    // up. The last turn, i = 7, is blue, which is what the widget must show afterwards. Each
    // turn's own `frame` is gone before the next publish and does not keep a buffer busy.
    for (int i = 0; i < 8; ++i) {
      const QColor colour = i % 2 == 0 ? red : blue;
      clearAndPublish(target, colour);
      const QImage frame = bridge()->lastFrame(id);
      // Sampled away from (0, 0), which the filter has painted green.
      EXPECT_TRUE(near(frame.pixelColor(10, 10), colour, 1)) << "frame " << i;
      EXPECT_EQ(frame.pixelColor(0, 0), QColor(Qt::green)) << "frame " << i;
      EXPECT_EQ(frame.constBits(), filtered) << "frame " << i << " was copied after its filter";
      EXPECT_NE(frame.constBits(), held.constBits()) << "frame " << i << " went into a buffer still held";
      buffers.insert(frame.constBits());
    }
    // The held buffer is not among these, as each turn checked. Eight publishes with a fresh
    // buffer each could leave up to eight addresses here.
    EXPECT_LE(buffers.size(), 3u) << "no fresh buffer per frame";
    EXPECT_TRUE(near(held.pixelColor(10, 10), red, 1)) << "a held frame keeps its picture";
    EXPECT_TRUE(near(view.grab().toImage().pixelColor(10, 10), blue, 1)) << "the widget shows the last frame";
    target.angle->dispose();
  }
}

// The demo program under xvfb-run: a real X window shows the published triangle upright.
TEST(TesselAngleLiveWindow, TheTriangleIsSeenUprightInARealWindow) {
  const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
  if (xvfbRun.isEmpty()) GTEST_SKIP() << "xvfb-run is not installed (scripts/setup.sh installs the xvfb package)";
  const QString shot = testing_support::artefactDir().filePath(QStringLiteral("triangle_window.png"));
  // A picture left by an earlier run would otherwise pass the checks below even if the demo wrote
  // none.
  QFile::remove(shot);
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  // The child starts from a copy of this process's environment. An EGL platform chosen for the
  // tests must not reach a demo that is to draw in an X window, and Qt's platform is set to xcb
  // for the same reason.
  env.remove(QStringLiteral("EGL_PLATFORM"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // With -a, xvfb-run looks for a free display number, so that it does not collide with an X
  // server already running. The string after -s goes to the X server and gives it a screen larger
  // than the demo's window.
  child.start(xvfbRun, {QStringLiteral("-a"), QStringLiteral("-s"), QStringLiteral("-screen 0 800x600x24"),
                        QStringLiteral(TESSEL_ANGLE_DEMO_BIN), QStringLiteral("300"), QStringLiteral("200"),
                        QStringLiteral("1.25"), QStringLiteral("--shot"), shot});
  // The exit code and the size of the picture mean something only once the process has ended. Its
  // output, with both channels merged, goes into the later failure messages because the demo's own
  // words are the best hint at what went wrong.
  ASSERT_TRUE(child.waitForFinished(60000)) << "the demo did not finish under xvfb-run";
  const QString output = QString::fromLocal8Bit(child.readAll());
  ASSERT_EQ(child.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains(QStringLiteral("platform xcb"))) << output.toStdString();
  const QImage image(shot);
  // The picture has the size given by the demo's first two arguments, not that size times the 1.25
  // passed after them, which would be 375 x 250.
  ASSERT_EQ(image.size(), QSize(300, 200)) << output.toStdString();
  expectUpright(image, "window on the X screen");
}

TEST(TesselAngleGpu, PixelSizesAreTheLogicalOnesTimesTheRatioTruncated) {
  struct Row {
    AngleOptions options;
    QSize pixels;
  };
  // The second row tells truncation from rounding: 333 * 1.5 = 499.5 and 201 * 1.5 = 301.5 must
  // become 499 and 301, where rounding up would give 500 and 302. The first row comes out whole,
  // 500 x 375.
  const Row rows[] = {{{400, 300, 1.25, true}, {500, 375}}, {{333, 201, 1.5, true}, {499, 301}}};
  for (const auto& row : rows) {
    auto target = GpuTarget::make(row.options);
    EXPECT_EQ(bridge()->textureSize(target.texture->textureId), row.pixels);
    drawAndPublish(target);
    const QImage frame = bridge()->lastFrame(target.texture->textureId);
    EXPECT_EQ(frame.size(), row.pixels);
    expectUpright(frame, "scaled frame");
    auto gl = target.texture->getContext();
    // In the second row this is 333 while the frame is 499 pixels wide. Code that needs device
    // pixels has to take them from the texture's options, as drawAndPublish() does.
    EXPECT_EQ(gl.width(), row.options.width) << "the rendering context keeps the logical size";
    target.angle->dispose();
  }
}

TEST(TesselAngleGpu, TwoLiveContextsEachRenderIntoTheirOwnTarget) {
  auto first = GpuTarget::make({64, 48, 1.0, true});
  auto second = GpuTarget::make({64, 48, 1.0, true});
  // Clears without publishing and leaves its context current, so that after both calls each
  // context has an unpublished frame and the second one is current.
  const auto clearTo = [](GpuTarget& target, double r, double g, double b) {
    target.angle->activateTexture(*target.texture);
    auto gl = target.texture->getContext();
    gl.clearColor(r, g, b, 1.0);
    gl.clear(0x4000);
  };
  // Interleaved: each publish must read its own context's frame although the other one was
  // made current last.
  clearTo(first, 1, 0, 0);
  clearTo(second, 0, 1, 0);
  runTask(first.angle->updateTexture(first.texture));
  runTask(second.angle->updateTexture(second.texture));
  // Exact comparison works here because 0 and 1 convert to 0 and 255 without rounding.
  EXPECT_EQ(bridge()->lastFrame(first.texture->textureId).pixelColor(10, 10), QColor(255, 0, 0));
  EXPECT_EQ(bridge()->lastFrame(second.texture->textureId).pixelColor(10, 10), QColor(0, 255, 0));

  first.angle->dispose();
  EXPECT_TRUE(EGL::sharedBindingLoaded()) << "the other context still needs EGL";
  drawAndPublish(second);
  expectUpright(bridge()->lastFrame(second.texture->textureId), "after the other context's dispose");

  // The resize keeps the same texture object, and the new size is seen in the bridge's frame after
  // the next draw and publish.
  runTask(second.angle->resize(second.texture, {80, 60, 1.0, true}));
  drawAndPublish(second);
  EXPECT_EQ(bridge()->lastFrame(second.texture->textureId).size(), QSize(80, 60));
  expectUpright(bridge()->lastFrame(second.texture->textureId), "after a resize");
  second.angle->dispose();
  // The binding is shared by the whole process, so this also relies on earlier tests having let go
  // of their contexts. A test that leaves one alive makes this check fail, not its own.
  EXPECT_FALSE(EGL::sharedBindingLoaded()) << "the binding goes with its last user";
}

TEST(TesselAngleGpu, DiagnosticsTellCreationResizeAndReleaseToListenersThatWereThere) {
  TesselAngle angle;
  std::vector<TesselAngleDiagnostic> seen;
  bool done = false;
  auto subscription = angle.diagnostics().listen([&](const TesselAngleDiagnostic& d) { seen.push_back(d); },
                                                 [&] { done = true; });
  runTask(angle.init());
  auto texture = runTask(angle.createTexture({40, 30, 1.5, true}));
  // init() puts nothing on the stream, so the creation is the first entry.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].operation, QStringLiteral("create_texture"));
  EXPECT_EQ(seen[0].level, TesselAngleDiagnosticLevel::info);
  EXPECT_EQ(seen[0].message, QStringLiteral("原生 3D 纹理已创建"));
  EXPECT_EQ(seen[0].textureId, texture->textureId);
  // The details carry device pixels: 40 * 1.5 = 60 and 30 * 1.5 = 45. The dumped text is compared
  // whole, so the order of the keys counts too.
  EXPECT_EQ(seen[0].details.dump(), R"j({"width":60,"height":45,"texture_mode":"readback"})j");

  std::vector<TesselAngleDiagnostic> late;
  auto lateSubscription = angle.diagnostics().listen([&](const TesselAngleDiagnostic& d) { late.push_back(d); });
  runTask(angle.resize(texture, {50, 30, 1.0, true}));
  ASSERT_EQ(late.size(), 1u) << "a late listener does not see the creation";
  EXPECT_EQ(late[0].operation, QStringLiteral("resize_texture"));
  EXPECT_EQ(late[0].message, QStringLiteral("原生 3D 纹理尺寸已更新"));
  EXPECT_EQ(late[0].details.dump(), R"j({"width":50,"height":30})j");

  runTask(angle.deleteTexture(texture));
  // The first listener has by now received the creation, the resize and the release, in that
  // order, so the release is entry 2.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].operation, QStringLiteral("delete_texture"));
  EXPECT_EQ(seen[2].message, QStringLiteral("原生 3D 纹理已释放"));
  EXPECT_TRUE(seen[2].details.empty());
  EXPECT_FALSE(bridge()->hasTexture(texture->textureId));

  auto second = runTask(angle.createTexture({20, 20, 1.0, true}));
  const auto id = second->textureId;
  // dispose() takes this list by reference and empties it. The id was copied beforehand, since it
  // is needed to follow the release in the bridge.
  std::vector<std::shared_ptr<TesselAngleTexture>> live{second};
  angle.dispose(live);
  EXPECT_TRUE(live.empty());
  EXPECT_TRUE(done) << "the stream ends with the context";
  // The release is still under way when dispose() returns, so the test has to wait for it. By then
  // the stream has ended, which is why the last entry seen is still the creation of the second
  // texture.
  EXPECT_TRUE(testing_support::waitUntil([&] { return !bridge()->hasTexture(id); })) << "the plugin's release still happens";
  EXPECT_EQ(seen.back().operation, QStringLiteral("create_texture")) << "but it is not reported";
  EXPECT_FALSE(EGL::sharedBindingLoaded());
}

// A frame the software driver takes a while to shade: 40 cleared and drawn scenes over 2048 x
// 2048 pixels, all still in the driver's queue when the publishing begins.
void drawALongFrame(GpuTarget& target) {
  target.angle->activateTexture(*target.texture);
  auto gl = target.texture->getContext();
  for (int i = 0; i < 40; ++i) {
    tessel_angle_demo::drawTriangle(gl, target.texture->options.pixelWidth(), target.texture->options.pixelHeight());
  }
}

// Publishing hands the frame to the driver and lets the loop go on while the driver shades it;
// the frame read back afterwards is the whole frame.
TEST(TesselAngleGpu, TheLoopGoesOnWhileTheDriverFinishesAFrame) {
  auto target = GpuTarget::make({2048, 2048, 1.0, true});
  drawALongFrame(target);
  const std::uint64_t readBefore = target.texture->framesReadBack;
  int turnsBeforeTheReadBack = 0;
  QTimer probe;
  probe.setInterval(1);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    // The timer can fire only while the event loop runs, and a tick counts only until the
    // read-back counter moves. A publish that blocked until the driver was done would leave no
    // such tick, and the count would stay 0.
    if (target.texture->framesReadBack == readBefore) ++turnsBeforeTheReadBack;
  });
  probe.start();
  runTask(target.angle->updateTexture(target.texture));
  probe.stop();
  EXPECT_GT(turnsBeforeTheReadBack, 0) << "the read-back held the loop until the driver had finished";
  EXPECT_EQ(target.texture->framesReadBack, readBefore + 1);
  const QImage frame = bridge()->lastFrame(target.texture->textureId);
  ASSERT_EQ(frame.size(), QSize(2048, 2048));
  expectUpright(frame, "frame finished off the loop");
  target.angle->dispose();
}

// While the driver finishes a frame its texture may be released or resized, and its context
// disposed or destroyed: the wait ends without touching what is gone and publishes nothing.
TEST(TesselAngleGpu, WhatGoesWhileAFrameIsFinishedEndsItsPublishingQuietly) {
  enum class Gone { released, resized, disposed, destroyed };
  for (const Gone gone : {Gone::released, Gone::resized, Gone::disposed, Gone::destroyed}) {
    SCOPED_TRACE(int(gone));
    auto channel = std::make_shared<ScriptedChannel>();
    auto target = GpuTarget::make({2048, 2048, 1.0, true}, channel);
    drawALongFrame(target);
    bool ended = false;
    std::exception_ptr failure;
    // Everything is passed as a parameter because a coroutine keeps its parameters in its frame,
    // while a lambda's captures would die with the temporary lambda at the end of this statement.
    // The shared pointer keeps the texture alive; the raw pointer to the context does not, so that
    // reset() below really destroys it. The two references point at locals of this round, which is
    // why the test waits for `ended`.
    platform::detach([](TesselAngle* angle, std::shared_ptr<TesselAngleTexture> texture, bool& ended,
                        std::exception_ptr& failure) -> QCoro::Task<void> {
      try {
        co_await angle->updateTexture(texture);
      } catch (...) {
        failure = std::current_exception();
      }
      ended = true;
    }(target.angle.get(), target.texture, ended, failure));
    // detach() has run the coroutine up to its first suspension. If it had already ended, the
    // steps below would no longer happen during a publish and would prove nothing.
    ASSERT_FALSE(ended) << "the publishing waits for the driver";
    switch (gone) {
      case Gone::released:
        runTask(target.angle->deleteTexture(target.texture));
        break;
      case Gone::resized:
        target.angle->activateTexture(*target.texture);
        runTask(target.angle->resize(target.texture, {64, 64, 1.0, true}));
        break;
      case Gone::disposed:
        target.angle->dispose();
        break;
      case Gone::destroyed:
        target.angle.reset();
        break;
    }
    ASSERT_TRUE(testing_support::waitUntil([&] { return ended; }));
    EXPECT_FALSE(failure);
    // The plugin was never told of a frame, in any of the four cases.
    EXPECT_EQ(channel->calls[QStringLiteral("textureFrameAvailable")], 0);
    // After `destroyed` there is no context left to dispose. After `disposed` this is a second
    // dispose(), which has to be harmless.
    if (target.angle) target.angle->dispose();
  }
}

// A context destroyed (its view gone) while one of its calls waits on the plugin: the call reads
// nothing of it when the plugin answers. A texture being created is given back to the plugin and
// the call fails; a resize, a publish or a release ends quietly; a failure of the plugin's call
// still reaches the caller. (The sanitized build sees any read of the freed object.)
TEST(TesselAngleGpu, AContextDestroyedDuringAPluginCallIsNotTouchedAfterIt) {
  enum class Call { create, resize, publish, release };
  struct Row {
    const char* name;
    Call call;
    const char* method;
    bool pluginFails;
  };
  // Each row names the call made on the context and the plugin method it ends up waiting for,
  // which is where the context is destroyed.
  const Row rows[] = {
      {"create", Call::create, "createTexture", false},      {"create, failing", Call::create, "createTexture", true},
      {"resize", Call::resize, "resizeTexture", false},      {"resize, failing", Call::resize, "resizeTexture", true},
      {"publish", Call::publish, "textureFrameAvailable", false},
      {"publish, failing", Call::publish, "textureFrameAvailable", true},
      {"release", Call::release, "deleteTexture", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto channel = std::make_shared<ScriptedChannel>();
    auto target = GpuTarget::make({32, 32, 1.0, true}, channel);
    const AngleOptions before = target.texture->options;
    // Releases are counted from here, so that the check for a returned texture sees just the one
    // caused by the call under test.
    const int releasesBefore = channel->calls[QStringLiteral("deleteTexture")];
    // The plugin has the call when the context goes; its answer (or failure) comes after.
    channel->failures[QString::fromLatin1(row.method)] = [&target, fails = row.pluginFails] {
      // Runs inside the plugin call, while the context's coroutine is waiting for it. Throwing
      // only after the reset makes the failure arrive when the context is already gone.
      target.angle.reset();
      if (fails) throw platform::PlatformException(QStringLiteral("gone"), QStringLiteral("no texture"));
    };
    std::exception_ptr failure;
    try {
      switch (row.call) {
        case Call::create:
          runTask(target.angle->createTexture({16, 16, 1.0, true}));
          break;
        case Call::resize:
          target.angle->activateTexture(*target.texture);
          runTask(target.angle->resize(target.texture, {64, 64, 1.0, true}));
          break;
        case Call::publish:
          target.angle->activateTexture(*target.texture);
          runTask(target.angle->updateTexture(target.texture));
          break;
        case Call::release:
          runTask(target.angle->deleteTexture(target.texture));
          break;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Only the hook resets the context, so a null pointer here shows that the hook ran.
    ASSERT_FALSE(target.angle) << "the call never reached the plugin";
    // Checked before the kind of call, because the plugin's own failure wins: a failing create
    // reports that error and not the one about the destroyed context.
    if (row.pluginFails) {
      EXPECT_EQ(platform::errorText(failure), QStringLiteral("PlatformException(gone, no texture)"));
    } else if (row.call == Call::create) {
      EXPECT_EQ(platform::errorText(failure), QStringLiteral("GPU context was destroyed while a texture was being created"));
      // The plugin's new texture given back (an extra release after the call).
      EXPECT_TRUE(testing_support::waitUntil(
          [&] { return channel->calls[QStringLiteral("deleteTexture")] == releasesBefore + 1; }));
    } else {
      EXPECT_FALSE(failure) << platform::errorText(failure).toStdString();
    }
    // The resize row asks for 64 while the texture has 32. Even when the plugin accepts the new
    // size, the options must stay as they were.
    EXPECT_EQ(target.texture->options.width, before.width) << "resized after the context went";
    // With the context gone nobody else releases the target's texture, so the test asks the bridge
    // directly. In the release row the call under test was that release.
    if (row.call != Call::release) {
      runTask(bridge()->invokeMethod(QStringLiteral("deleteTexture"),
                                     {{QStringLiteral("textureId"), qint64(target.texture->textureId)}}));
    }
  }
}

TEST(TesselAngleGpu, APublishingFailureIsReportedOncePerTypeAndAlwaysRethrown) {
  auto channel = std::make_shared<ScriptedChannel>();
  auto target = GpuTarget::make({32, 32, 1.0, true}, channel);
  std::vector<TesselAngleDiagnostic> seen;
  auto subscription = target.angle->diagnostics().listen([&](const TesselAngleDiagnostic& d) { seen.push_back(d); });

  // Replaces the scripted failure, then publishes once and expects the exception to reach the
  // caller, whether or not a diagnostic is written for it.
  const auto publishFailingWith = [&](std::function<void()> failure) {
    channel->failures[QStringLiteral("textureFrameAvailable")] = std::move(failure);
    target.angle->activateTexture(*target.texture);
    EXPECT_ANY_THROW(runTask(target.angle->updateTexture(target.texture)));
  };
  const auto platformError = [] { throw platform::PlatformException(QStringLiteral("gone"), QStringLiteral("no texture")); };
  const auto runtimeError = [] { throw std::runtime_error("channel closed"); };
  for (int i = 0; i < 3; ++i) publishFailingWith(platformError);
  EXPECT_EQ(seen.size(), 1u);
  publishFailingWith(runtimeError);
  EXPECT_EQ(seen.size(), 2u);
  // The same type as the first three, yet reported again, because another type came in between:
  // only a repeat of the last reported type is held back. Of the five failures, numbers 1, 4 and 5
  // make an entry.
  publishFailingWith(platformError);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].operation, QStringLiteral("publish_frame"));
  EXPECT_EQ(seen[0].level, TesselAngleDiagnosticLevel::error);
  EXPECT_EQ(seen[0].message, QStringLiteral("原生 3D 帧发布通道异常"));
  EXPECT_EQ(seen[0].details.dump(), R"j({"error":"PlatformException(gone, no texture)"})j");
  EXPECT_EQ(seen[1].details.dump(), R"j({"error":"channel closed"})j");
  EXPECT_EQ(channel->calls[QStringLiteral("textureFrameAvailable")], 5);

  target.angle->dispose();
  // From here on the context is disposed, and publishing, activating and resizing must each return
  // without an exception, a plugin call or a diagnostic.
  runTask(target.angle->updateTexture(target.texture));  // does nothing
  target.angle->activateTexture(*target.texture);
  runTask(target.angle->resize(target.texture, {10, 10, 1.0, true}));
  EXPECT_EQ(channel->calls[QStringLiteral("textureFrameAvailable")], 5) << "nothing after dispose";
  EXPECT_EQ(channel->calls[QStringLiteral("resizeTexture")], 0);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(TesselAngleGpu, AFailedCreationIsReportedAndRethrown) {
  auto channel = std::make_shared<ScriptedChannel>();
  channel->failures[QStringLiteral("createTexture")] = [] {
    throw platform::PlatformException(QStringLiteral("no_gpu"), QStringLiteral("refused"));
  };
  TesselAngle angle(channel);
  std::vector<TesselAngleDiagnostic> seen;
  auto subscription = angle.diagnostics().listen([&](const TesselAngleDiagnostic& d) { seen.push_back(d); });
  runTask(angle.init());
  EXPECT_THROW(runTask(angle.createTexture({100, 50, 2.0, true})), platform::PlatformException);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].operation, QStringLiteral("create_texture"));
  EXPECT_EQ(seen[0].message, QStringLiteral("原生 3D 纹理创建失败"));
  // No texture came into being, so there is no id to report. The details still give the size asked
  // for in device pixels, 100 * 2 = 200 by 50 * 2 = 100, along with the error.
  EXPECT_FALSE(seen[0].textureId.has_value());
  EXPECT_EQ(seen[0].details.dump(), R"j({"width":200,"height":100,"error":"PlatformException(no_gpu, refused)"})j");
  angle.dispose();
}

TEST(TesselAngleGpu, AnIncompleteFramebufferIsOnlyWrittenToTheConsole) {
  // A plugin that names colour storage this context cannot see, and no texture mode.
  auto channel = std::make_shared<ScriptedChannel>();
  channel->replace = [](const QString& method) -> std::optional<QVariant> {
    if (method == QLatin1String("createTexture")) {
      return QVariantMap{{QStringLiteral("textureId"), 4242}, {QStringLiteral("rbo"), 31337}};
    }
    // An empty QVariant is still an answer and differs from nullopt, which leaves the method to
    // the channel's usual handling. The release is answered here because the made-up texture id
    // does not come from the bridge.
    if (method == QLatin1String("deleteTexture")) return QVariant();
    return std::nullopt;
  };
  QStringList console;
  // The sink writes into a local list, so the previous one is put back as soon as the creation is
  // over and before that list goes out of scope.
  auto previous = angleConsole().setSinkForTesting([&](const QString& line) { console << line; });
  TesselAngle angle(channel);
  std::vector<TesselAngleDiagnostic> seen;
  auto subscription = angle.diagnostics().listen([&](const TesselAngleDiagnostic& d) { seen.push_back(d); });
  runTask(angle.init());
  auto texture = runTask(angle.createTexture({16, 16, 1.0, false}));
  angleConsole().setSinkForTesting(previous);

  EXPECT_EQ(texture->rboId, 31337u);
  EXPECT_FALSE(texture->ownsColour);
  ASSERT_GE(console.size(), 1) << "nothing thrown, only written";
  // The status in decimal (which incompleteness the driver names varies).
  static const QRegularExpression colourLine(QStringLiteral("\\A⚠️ Framebuffer \\(color\\) check failed: 36[0-9]{3}\\z"));
  EXPECT_TRUE(colourLine.match(console[0]).hasMatch()) << console[0].toStdString();
  // A complaint about the depth attachment may follow or not, depending on the driver, so its text
  // is checked only when it is there.
  if (console.size() > 1) {
    EXPECT_TRUE(console[1].startsWith(QStringLiteral("⚠️ Framebuffer (depth) check failed: "))) << console[1].toStdString();
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].details.dump(), R"j({"width":16,"height":16})j") << "no texture mode, no key for it";
  runTask(angle.deleteTexture(texture));
  angle.dispose();
}

TEST(TesselAngleGpu, InitRefusesAPluginThatNamesNoContext) {
  struct Row {
    // An engaged optional holding an empty QVariant is the plugin answering with nothing, which is
    // what the first row needs; a bare nullopt would let the normal initOpenGL run.
    std::optional<QVariant> answer;
    std::string expected;
  };
  const Row rows[] = {
      {QVariant(), "Plugin.initOpenGL didn't return anything. Something is really wrong!"},
      {QVariantMap{{QStringLiteral("eglConfigId"), 1}}, "Plugin.initOpenGL didn't return a Context. Something is really wrong!"},
  };
  for (const auto& row : rows) {
    auto channel = std::make_shared<ScriptedChannel>();
    channel->replace = [&](const QString& method) -> std::optional<QVariant> {
      if (method == QLatin1String("initOpenGL")) return row.answer;
      return std::nullopt;
    };
    TesselAngle angle(channel);
    try {
      runTask(angle.init());
      // Reached only when init() did not throw. An exception of another type is not caught here
      // and fails the test through the test framework.
      ADD_FAILURE() << row.expected;
    } catch (const EglException& error) {
      EXPECT_EQ(error.toString().toStdString(), row.expected);
    }
    // Disposing has to work after a failed init() as well, and the check after the loop shows that
    // neither failure leaves the shared EGL binding loaded.
    angle.dispose();
  }
  EXPECT_FALSE(EGL::sharedBindingLoaded());
}

}  // namespace
}  // namespace tessel_angle
