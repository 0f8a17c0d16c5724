// The program gallery and the block page's upload: the templates, their search and cards, the
// open dialog that puts a template in a block page in the gallery's place, and the upload of the
// page's program to the loopback store of tools/app_store over TLS, driven by the widgets' keys.

#include "core/screens/blocks/app_store_screen.h"

#include "core/providers/application_support_folder_provider.h"
#include "core/screens/blocks/app_store_card.h"
#include "core/screens/blocks/app_store_templates.h"
#include "core/screens/blocks/block_presentation.h"
#include "core/screens/blocks/block_programming_screen.h"
#include "core/screens/function_panel/function_panel_screen.h"
#include "core/services/app/app_build_info.h"
#include "core/services/app/desktop_service_providers.h"
#include "core/services/programs/app_store_service.h"
#include "core/theme/lumaveril_theme.h"
#include "core/widgets/lumaveril/lumaveril_dialog.h"
#include "core/widgets/lumaveril/lumaveril_dialog_frame.h"
#include "core/widgets/lumaveril/lumaveril_label.h"
#include "core/widgets/lumaveril/lumaveril_motion_settings.h"
#include "core/widgets/shell/page_navigator.h"
#include "core/widgets/shell/shell_tappable.h"
#include "platform/desktop/open_file_dialog.h"
#include "platform/desktop/save_file_dialog.h"
#include "platform/providers/providers.h"
#include "platform/testing/test_support.h"
#include "platform/text/json_decode.h"
#include "tests/core/screens/dialog_test_support.h"
#include "tests/support/widget_keys.h"
#include "tools/app_store/app_store.h"
#include "tools/update_server/test_certificates.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;
using core::Block;
using core::BlockType;
using core::Program;
using testing_support::byKey;
using testing_support::click;
using testing_support::spinFor;
using testing_support::waitUntil;
using Json = platform::ordered_json;

// Reduces programs to their ids in list order, so a single comparison checks which programs are
// present, how many there are and how they are sorted.
QStringList idsOf(const std::vector<Program>& programs) {
  QStringList ids;
  for (const Program& program : programs) ids << program.id();
  return ids;
}

// ---- Templates -------------------------------------------------------------------------------------

TEST(ProgramGalleryTemplatesTest, TheThreeTemplatesAsTabled) {
  // Taken once and handed to the builder, so createdAt and updatedAt can be compared for equality;
  // a second call to now() could return a later time.
  const core::ProgramTime now = core::ProgramTime::now();
  const std::vector<Program> apps = core::_buildLocalApps(now);
  // Fatal on a mismatch, because the loop below uses the position of each app to index the names,
  // descriptions and expected blocks, which have three entries each.
  ASSERT_EQ(idsOf(apps), (QStringList{"local_pick_place", "local_cartesian_line", "local_reset"}));
  // Only x, z and the plan mode differ between the poses: y stays 0 and the quaternion is the
  // identity (qw 1, the rest 0).
  const auto pose = [](double x, double z, const char* mode) {
    return Json{{"x", x}, {"y", 0.0}, {"z", z}, {"qw", 1.0}, {"qx", 0.0}, {"qy", 0.0}, {"qz", 0.0}, {"planMode", mode}};
  };
  // One row per template, in the order of the ids asserted above. The parameters are compared as
  // whole objects, so a missing or additional key fails as well as a wrong value.
  const std::vector<std::vector<std::pair<BlockType, Json>>> expected = {
      {{BlockType::backToInitial, Json::object()},
       {BlockType::moveToPose, pose(0.18, 0.18, "joint")},
       {BlockType::moveToPose, pose(0.18, 0.11, "joint")},
       {BlockType::gripper, Json{{"position", 0.0}}},
       {BlockType::wait, Json{{"seconds", 0.8}}},
       {BlockType::moveToPose, pose(0.18, 0.22, "joint")}},
      {{BlockType::setSpeed, Json{{"mode", "safe"}}},
       {BlockType::moveToPose, pose(0.22, 0.18, "cartesian")},
       {BlockType::wait, Json{{"seconds", 1.0}}},
       {BlockType::moveToPose, pose(0.26, 0.18, "cartesian")},
       {BlockType::wait, Json{{"seconds", 1.0}}},
       {BlockType::moveToPose, pose(0.22, 0.18, "cartesian")}},
      {{BlockType::backToInitial, Json::object()}, {BlockType::wait, Json{{"seconds", 1.0}}}},
  };
  const QStringList names{"抓取演示", "直线探点", "快速归位"};
  const QStringList descriptions{"移至目标点闭合夹爪，抬起后返回等待位。", "以直线规划执行前进、停留与回退探点。", "回到初始位并短暂停留。"};
  for (std::size_t a = 0; a < apps.size(); ++a) {
    const Program& app = apps[a];
    SCOPED_TRACE(app.id().toStdString());
    EXPECT_EQ(app.name(), names[static_cast<qsizetype>(a)]);
    EXPECT_EQ(app.author(), QStringLiteral("本地精选"));
    EXPECT_EQ(app.description(), std::optional<QString>(descriptions[static_cast<qsizetype>(a)]));
    EXPECT_EQ(app.createdAt(), now);
    EXPECT_EQ(app.updatedAt(), now);
    // Has to stop the test on a difference, since the inner loop runs over the expected count and
    // indexes the app's blocks with it.
    ASSERT_EQ(app.blocks().size(), expected[a].size());
    for (std::size_t b = 0; b < expected[a].size(); ++b) {
      // Block ids are the position counted from one, as text: the block at index 0 has the id "1".
      EXPECT_EQ(app.blocks()[b].id(), QString::number(b + 1));
      EXPECT_EQ(app.blocks()[b].type(), expected[a][b].first) << b;
      EXPECT_EQ(app.blocks()[b].params(), expected[a][b].second) << b;
    }
    // Written and read back as a program file, unchanged.
    EXPECT_EQ(Program::deserialize(app.serialize()), app);
  }
}

TEST(ProgramGalleryTemplatesTest, StepPreviewsAndSearch) {
  const std::vector<Program> apps = core::_buildLocalApps(core::ProgramTime::now());
  // Neighbouring blocks of one type share a label, and the list ends after four. Here the six
  // blocks are initial, pose, pose, gripper, wait, pose; merging the two poses leaves five labels,
  // and the last pose is cut.
  EXPECT_EQ(core::_stepPreviewLabels(apps[0]), (QStringList{"返回初始", "位姿移动", "夹爪控制", "等待延时"}));
  // Only neighbours are merged: speed, pose, wait, pose, wait, pose keeps its second pose label,
  // because a wait stands between the two, and is then cut to four.
  EXPECT_EQ(core::_stepPreviewLabels(apps[1]), (QStringList{"速度模式", "位姿移动", "等待延时", "位姿移动"}));
  EXPECT_EQ(core::_stepPreviewLabels(apps[2]), (QStringList{"返回初始", "等待延时"}));
  // Five waits with different ids must still give one label, which shows that merging goes by the
  // type of block and also works for runs longer than two.
  std::vector<Block> waits;
  for (int i = 0; i < 5; ++i) waits.emplace_back(QString::number(i + 1), BlockType::wait);
  EXPECT_EQ(core::_stepPreviewLabels(Program("w", "w", "a", std::nullopt, waits)), QStringList{"等待延时"});
  EXPECT_TRUE(core::_stepPreviewLabels(Program("e", "e", "a")).isEmpty());

  // Two more: Latin letters, and one without a description.
  std::vector<Program> all = apps;
  // Mixed case on both sides lets the cases below show that case is ignored: "PICK dEMO" finds
  // "Pick Demo" and "parts" finds "moves PARTS".
  all.emplace_back(QStringLiteral("x1"), QStringLiteral("Pick Demo"), QStringLiteral("Lab"), QStringLiteral("moves PARTS"));
  // Has no description, so each query that reaches it also runs the filter over an absent value.
  all.emplace_back(QStringLiteral("x2"), QStringLiteral("无描述"), QStringLiteral("某人"));
  // Blanks around a query are dropped, and a query of blanks alone counts as empty, which returns
  // the whole list in its original order. "pick" finds x1 but not local_pick_place, whose id alone
  // contains the word.
  const struct {
    const char* query;
    QStringList ids;
  } cases[] = {
      {"", {"local_pick_place", "local_cartesian_line", "local_reset", "x1", "x2"}},
      {"  \t ", {"local_pick_place", "local_cartesian_line", "local_reset", "x1", "x2"}},
      {"直线", {"local_cartesian_line"}},
      {"  直线 ", {"local_cartesian_line"}},
      {"本地", {"local_pick_place", "local_cartesian_line", "local_reset"}},  // the author
      {"夹爪", {"local_pick_place"}},                                          // the description
      {"pick", {"x1"}},
      {"PICK dEMO", {"x1"}},
      {"parts", {"x1"}},
      {"lab", {"x1"}},
      {"某人", {"x2"}},
      {"描述", {"x2"}},  // through its name only
      {"x1", {}},        // ids are not searched
      {"没有这个", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(idsOf(core::filterLocalApps(all, QString::fromUtf8(c.query))), c.ids) << c.query;
  }
}

// ---- The page ----------------------------------------------------------------------------------------

class ProgramGalleryTest : public testing_support::TempDirTest {
 public:
  // The order matters: the certificates need their folder, the store needs the certificates to
  // listen, and its port must be known before the service's address is put together. The scope
  // comes last, when the list of overrides is complete.
  void SetUp() override {
    testing_support::TempDirTest::SetUp();
    QDir(tempDir.path()).mkpath(QStringLiteral("pki"));
    pki = tools::TestCertificates::create(path(QStringLiteral("pki")));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no page is opened without a
    // listening store. TearDown still runs.
    ASSERT_TRUE(store.listen(pki.certificate, pki.key));
    // Application support and documents both point into the test's temporary folder, which keeps
    // the user's own folders out of the test. The file dialogs are replaced by scripted ones, so
    // no platform dialog can open and hold up the run.
    std::vector<platform::Override> overrides{
        core::applicationSupportFolderProvider.overrideWithValue(tempDir.path()),
        core::documentsFolderProvider.overrideWithValue(tempDir.path()),
        core::openFileDialogProvider.overrideWithValue(std::shared_ptr<platform::OpenFileDialog>(
            std::make_shared<platform::ScriptedOpenFileDialog>())),
        core::saveFileDialogProvider.overrideWithValue(std::shared_ptr<platform::SaveFileDialog>(
            std::make_shared<platform::ScriptedSaveFileDialog>()))};
    // Virtual dispatch reaches the derived fixture here because SetUp runs after construction; the
    // same call in a constructor would not. The service is given the authority made above so that
    // it can verify the loopback store's certificate.
    if (loopbackStore()) {
      overrides.push_back(core::appStoreServiceProvider.overrideWithValue(std::make_shared<const core::AppStoreService>(
          QStringLiteral("https://127.0.0.1:") + QString::number(store.port()), QList<QSslCertificate>{pki.authority})));
    }
    scope = std::make_unique<platform::ProviderScope>(std::move(overrides));
  }
  // The window goes first, so that its pages are destroyed while the providers they were built
  // with still exist. Both steps also hold if SetUp or openGallery stopped early: deleting a null
  // window and resetting an empty scope do nothing.
  void TearDown() override {
    delete window;
    scope.reset();
  }
  virtual bool loopbackStore() const { return true; }

  // The apps page as the navigator's root and the gallery pushed over it by its button.
  void openGallery(QSize size = QSize(1280, 860)) {
    // The navigator has no layout around it and gets its geometry by hand, which is why resize()
    // below has to set both sizes as well.
    window = new QWidget;
    window->resize(size);
    navigator = new PageNavigator(window);
    navigator->setGeometry(QRect(QPoint(), size));
    navigator->setRoot(new FunctionPanelScreen());
    window->show();
    // Later checks use isVisible(), which is true only when the window and every parent in between
    // are shown.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    click(byKey(navigator->root(), QStringLiteral("app.store")));
    // The root page and the gallery make two. The depth is read straight after the click, so the
    // push has to happen within the click itself.
    ASSERT_EQ(navigator->depth(), 2);
    gallery = qobject_cast<AppStoreScreen*>(navigator->top());
    ASSERT_NE(gallery, nullptr);
    // Lets pending layout and paint events run before a test reads columns, heights or positions.
    QApplication::processEvents();
  }
  // A template opened in the block page through its card and "下载并使用".
  BlockProgrammingScreen* openTemplate(const QString& id) {
    // Returns null instead of asserting, because the fatal ASSERT macros work only in functions
    // returning void; callers check the result with ASSERT_NE. Afterwards the gallery has been
    // replaced, and the gallery member must no longer be used.
    click(byKey(window, QStringLiteral("store.task.") + id));
    if (!waitUntil([&] { return inDialog(QStringLiteral("store.open.use")) != nullptr; })) return nullptr;
    click(inDialog(QStringLiteral("store.open.use")));
    // The result of the wait can be ignored: if it times out, the cast in the return line finds
    // another page on top and gives null.
    waitUntil([&] { return qobject_cast<BlockProgrammingScreen*>(navigator->top()) != nullptr; });
    return qobject_cast<BlockProgrammingScreen*>(navigator->top());
  }
  void resize(QSize size) {
    window->resize(size);
    navigator->setGeometry(QRect(QPoint(), size));
    QApplication::processEvents();
  }
  // The default type is enough to click a widget or test for its presence. Fields whose text is to
  // be set need their concrete class, such as QLineEdit.
  template <typename W = QWidget>
  W* inDialog(const QString& k) {
    return screen_test::inOpenDialog<W>(window, k);
  }
  void tapBarrier() { screen_test::tapOpenDialogBarrier(window); }
  int openDialogs() { return screen_test::openDialogCount(window); }
  QStringList dialogTexts() { return screen_test::openDialogTexts(window); }
  // The messages in the order they were shown, so a test can compare the whole course of an upload
  // and notice a message too many.
  static QStringList noticesOf(BlockProgrammingScreen* page) {
    QStringList out;
    for (const auto& n : page->state().notices()) out << n.message;
    return out;
  }
  // Read from the cards and not from the gallery's state, so that the checks cover what is on
  // screen.
  QStringList cardIds() {
    QStringList ids;
    for (core::_AppCard* card : gallery->cards()) ids << card->program().id();
    return ids;
  }
  void search(const QString& text) {
    // Typed as a whole (the test's key events carry ASCII only).
    byKey<QLineEdit>(gallery, QStringLiteral("store.search"))->setText(text);
  }

  // As a member it is in force before SetUp builds anything and until after TearDown, so pages and
  // dialogs open and close under it throughout.
  LumaverilMotionOverride still{false};
  tools::TestCertificates pki;
  // Declared before the scope and therefore destroyed after it, so the store outlives the service
  // that connects to it.
  tools::AppStore store;
  std::unique_ptr<platform::ProviderScope> scope;
  // Owned by the fixture and deleted in TearDown; the navigator is its child and goes with it.
  QWidget* window = nullptr;
  PageNavigator* navigator = nullptr;
  // Not owned here. It points to a destroyed page once a template has taken the gallery's place.
  AppStoreScreen* gallery = nullptr;
};

// Uses the same setup except for the service override, so the service comes from the provider's
// own value. The loopback store still listens, which lets the test show that nothing connected to
// it.
class ProgramGalleryDeliveredStoreTest : public ProgramGalleryTest {
 protected:
  bool loopbackStore() const override { return false; }
};

TEST_F(ProgramGalleryTest, CardsSearchAndLayout) {
  openGallery();
  EXPECT_EQ(gallery->countText(), QStringLiteral("3 项本地任务"));
  ASSERT_EQ(cardIds(), (QStringList{"local_pick_place", "local_cartesian_line", "local_reset"}));
  EXPECT_EQ(gallery->columnCount(), 3);
  EXPECT_FALSE(byKey(gallery, QStringLiteral("store.remote"))->isEnabled());
  EXPECT_TRUE(gallery->searchRowSideBySide());

  // Each card: name, author, description, chips and footer.
  const struct {
    const char* id;
    core::AppCardGlyph glyph;
    QStringList chips;
    const char* footer;
  } cards[] = {
      {"local_pick_place", core::AppCardGlyph::cubeBox, {"返回初始", "位姿移动", "夹爪控制", "等待延时"}, "6 个积木"},
      {"local_cartesian_line", core::AppCardGlyph::arrowOutOfSquare, {"速度模式", "位姿移动", "等待延时", "位姿移动"}, "6 个积木"},
      {"local_reset", core::AppCardGlyph::uTurnLeft, {"返回初始", "等待延时"}, "2 个积木"},
  };
  // Indexing the gallery's cards is covered by the ASSERT on the three ids above, which also fixes
  // their order.
  for (std::size_t i = 0; i < std::size(cards); ++i) {
    const core::_AppCard* card = gallery->cards()[i];
    SCOPED_TRACE(cards[i].id);
    EXPECT_EQ(card->tapTarget()->objectName(), QStringLiteral("store.task.") + QString::fromLatin1(cards[i].id));
    EXPECT_EQ(card->nameText(), card->program().name());
    EXPECT_EQ(card->authorText(), QStringLiteral("本地精选"));
    EXPECT_EQ(card->descriptionText(), *card->program().description());
    EXPECT_EQ(card->glyph(), cards[i].glyph);
    EXPECT_EQ(card->chipTexts(), cards[i].chips);
    // The footer counts all blocks, unlike the chips: the first card shows four chips but reports
    // six blocks.
    EXPECT_EQ(card->footerText(), QString::fromUtf8(cards[i].footer));
    // The height does not follow the content: the reset card with two chips is as tall as the
    // others with four.
    EXPECT_EQ(card->height(), AppStoreScreen::cardHeightFor(1.0));
  }
  // A program of another id, without a description.
  const core::_AppCard plain(Program(QStringLiteral("mine"), QStringLiteral("自制"), QStringLiteral("me")), [] {});
  // Built without a parent and never shown, since only its texts and glyph are read. An id that is
  // not one of the templates falls back to the cube, the glyph local_pick_place also has.
  EXPECT_EQ(plain.descriptionText(), QStringLiteral("暂无描述"));
  EXPECT_EQ(plain.glyph(), core::AppCardGlyph::cubeBox);
  EXPECT_TRUE(plain.chipTexts().isEmpty());
  EXPECT_EQ(plain.footerText(), QStringLiteral("0 个积木"));

  // The search redraws the list and the pill.
  search(QStringLiteral(" 直线"));
  EXPECT_EQ(cardIds(), QStringList{"local_cartesian_line"});
  EXPECT_EQ(gallery->countText(), QStringLiteral("1 项本地任务"));
  search(QStringLiteral("没有这个"));
  EXPECT_TRUE(cardIds().isEmpty());
  EXPECT_EQ(gallery->countText(), QStringLiteral("0 项本地任务"));
  // The empty notice and the grid trade places; clearing the search below has to bring the grid's
  // cards back and hide the notice.
  EXPECT_TRUE(byKey(gallery, QStringLiteral("store.empty"))->isVisible());
  EXPECT_FALSE(byKey(gallery, QStringLiteral("store.grid"))->isVisible());
  search(QString());
  EXPECT_EQ(cardIds().size(), 3);
  EXPECT_FALSE(byKey(gallery, QStringLiteral("store.empty"))->isVisible());

  // Columns by window class; the remote button under the field on a narrow row.
  for (const auto& [width, columns] : {std::pair{1024, 3}, std::pair{1023, 2}, std::pair{600, 2}, std::pair{599, 1}}) {
    // The widths sit on both sides of each limit: 1024 is the first with three columns and 1023
    // has two; 600 still has two and 599 has one.
    resize(QSize(width, 860));
    EXPECT_EQ(gallery->columnCount(), columns) << width;
  }
  resize(QSize(420, 860));
  EXPECT_FALSE(gallery->searchRowSideBySide());
  const QWidget* field = byKey(gallery, QStringLiteral("store.search"));
  const QWidget* remote = byKey(gallery, QStringLiteral("store.remote"));
  // Both positions are mapped to the gallery first, because coordinates relative to different
  // parents could not be compared.
  EXPECT_GT(remote->mapTo(gallery, QPoint()).y(), field->mapTo(gallery, QPoint()).y());
  // Mapping the point at x = width gives the right edge, so the button under the field has to end
  // flush with it.
  EXPECT_EQ(remote->mapTo(gallery, QPoint(remote->width(), 0)).x(), field->mapTo(gallery, QPoint(field->width(), 0)).x());

  // The back button pops the gallery.
  click(byKey(gallery, QStringLiteral("store.back")));
  ASSERT_TRUE(waitUntil([&] { return navigator->depth() == 1; }));
}

TEST_F(ProgramGalleryTest, ATemplateOpensInTheBlockPageInTheGallerysPlace) {
  openGallery();
  // The dialog; "取消" and the barrier keep the gallery.
  click(byKey(window, QStringLiteral("store.task.local_reset")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("store.open.cancel")) != nullptr; }));
  const QStringList texts = dialogTexts();
  // Each text is looked up on its own, so neither the order in the dialog nor additional labels
  // matter.
  for (const char* text : {"使用“快速归位”", "来源：本地精选任务", "作者：本地精选", "回到初始位并短暂停留。", "积木数量：2"}) {
    EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
  }
  click(inDialog(QStringLiteral("store.open.cancel")));
  ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));
  EXPECT_EQ(navigator->top(), gallery);
  click(byKey(window, QStringLiteral("store.task.local_reset")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("store.open.cancel")) != nullptr; }));
  tapBarrier();
  ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));
  EXPECT_EQ(navigator->top(), gallery);

  // "下载并使用": the block page with the template unchanged, where the gallery was.
  const Program chosen = gallery->state().localApps()[2];
  // A QPointer turns null when its object is destroyed, so the end of the gallery can be observed
  // without touching the dead page.
  QPointer<AppStoreScreen> shownGallery(gallery);
  BlockProgrammingScreen* page = openTemplate(QStringLiteral("local_reset"));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->state().program(), chosen);
  // Still two and not three: the block page replaced the gallery instead of being pushed over it.
  EXPECT_EQ(navigator->depth(), 2);
  // The gallery need not be gone at once, so its destruction is waited for while events run.
  ASSERT_TRUE(waitUntil([&] { return shownGallery.isNull(); }));

  // Leaving the block page returns below the gallery.
  click(byKey(page, QStringLiteral("blocks.back")));
  // Leaving asks first, even though the template was not edited.
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.exit.direct")) != nullptr; }));
  click(inDialog(QStringLiteral("blocks.exit.direct")));
  ASSERT_TRUE(waitUntil([&] { return navigator->depth() == 1; }));
  EXPECT_NE(qobject_cast<FunctionPanelScreen*>(navigator->top()), nullptr);
}

// What the store receives is the page's copy with the three texts of the page; the page's own
// program stays as it was.
TEST_F(ProgramGalleryTest, TheUploadSendsTheEditedCopy) {
  openGallery();
  BlockProgrammingScreen* page = openTemplate(QStringLiteral("local_pick_place"));
  ASSERT_NE(page, nullptr);
  // Copied before the name is typed, so the comparison after the upload shows that neither typing
  // nor sending changed the page's program.
  const Program before = page->state().program();
  auto* name = byKey<QLineEdit>(page, QStringLiteral("blocks.name"));
  // The blanks around the name must be gone both in the dialog and in what is sent.
  name->setText(QStringLiteral("  我的抓取 "));

  // "取消" and the barrier send nothing.
  click(byKey(page, QStringLiteral("blocks.upload")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.upload.cancel")) != nullptr; }));
  const QStringList texts = dialogTexts();
  for (const char* text : {"上传到应用商城", "名称：我的抓取", "作者：本地精选", "积木数量：6", "描述：移至目标点闭合夹爪，抬起后返回等待位。",
                           "确认上传到应用商城？"}) {
    EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
  }
  click(inDialog(QStringLiteral("blocks.upload.cancel")));
  ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));
  click(byKey(page, QStringLiteral("blocks.upload")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.upload.cancel")) != nullptr; }));
  tapBarrier();
  ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));
  // Gives a connection started by mistake time to arrive; checked immediately, the count could be
  // zero merely because nothing had run yet.
  spinFor(50ms);
  // Counts connections and not uploads, so even an attempt that sent no program would show.
  EXPECT_EQ(store.acceptedConnections(), 0);
  EXPECT_TRUE(noticesOf(page).isEmpty());

  click(byKey(page, QStringLiteral("blocks.upload")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.upload.confirm")) != nullptr; }));
  click(inDialog(QStringLiteral("blocks.upload.confirm")));
  // The long limit leaves room for the TLS handshake and the reply on a slow machine; the wait
  // ends as soon as the message appears.
  ASSERT_TRUE(waitUntil([&] { return noticesOf(page).contains(QStringLiteral("上传成功")); }, 30s))
      << noticesOf(page).join('|').toStdString();
  EXPECT_EQ(noticesOf(page), (QStringList{"正在上传...", "上传成功"}));
  // Fatal, because the next line reads the first upload.
  ASSERT_EQ(store.uploads().size(), 1);
  const Program sent = Program::deserialize(QString::fromUtf8(store.uploads()[0]));
  EXPECT_EQ(sent.id(), before.id());
  EXPECT_EQ(sent.name(), QStringLiteral("我的抓取"));
  EXPECT_EQ(sent.author(), QStringLiteral("本地精选"));
  EXPECT_EQ(sent.description(), before.description());
  EXPECT_EQ(sent.blocks(), before.blocks());
  EXPECT_EQ(page->state().program(), before);

  // The description cleared in the information dialog goes as null; a refusal of the store is told.
  click(byKey(page, QStringLiteral("blocks.info")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.info.description")) != nullptr; }));
  // Blanks alone count as no description, and the author is trimmed like the name.
  inDialog<QPlainTextEdit>(QStringLiteral("blocks.info.description"))->setPlainText(QStringLiteral("  "));
  inDialog<QLineEdit>(QStringLiteral("blocks.info.author"))->setText(QStringLiteral(" 某人 "));
  click(inDialog(QStringLiteral("blocks.info.save")));
  ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));
  // The replies are used up in order, one per upload, so both must be queued before the loop: 200
  // answers its first round and 500 its second.
  store.queueReply(tools::AppStoreReply::withStatus(200));
  store.queueReply(tools::AppStoreReply::withStatus(500));
  for (const char* outcome : {"上传成功", "上传出错: 上传失败: HTTP 500"}) {
    // Messages accumulate and "上传成功" is already among them from the first upload, so waiting for
    // that text would end at once. Each round waits for two more than before instead: the start
    // and the outcome.
    const qsizetype shown = noticesOf(page).size();
    click(byKey(page, QStringLiteral("blocks.upload")));
    ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.upload.confirm")) != nullptr; }));
    // Without a description the dialog leaves out the whole line, label included.
    EXPECT_FALSE(dialogTexts().join('|').contains(QStringLiteral("描述：")));
    click(inDialog(QStringLiteral("blocks.upload.confirm")));
    ASSERT_TRUE(waitUntil([&] { return noticesOf(page).size() == shown + 2; }, 30s)) << noticesOf(page).join('|').toStdString();
    EXPECT_EQ(noticesOf(page).last(), QString::fromUtf8(outcome));
  }
  // One upload from before and two from the loop. The refused one counts too, since the store
  // keeps the body whatever status it replies with.
  ASSERT_EQ(store.uploads().size(), 3);
  // Index 0 is the first upload, which still had its description and old author.
  for (int i : {1, 2}) {
    // Looks at the JSON itself, because the point is the value written for the description, before
    // Program interprets it.
    const Json body = platform::decodeJson(QString::fromUtf8(store.uploads()[i]));
    EXPECT_TRUE(body["description"].is_null()) << i;
    EXPECT_EQ(body["author"], "某人") << i;
  }

  // An empty program: told so, no dialog, nothing sent.
  click(byKey(page, QStringLiteral("blocks.new")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.new.confirm")) != nullptr; }));
  click(inDialog(QStringLiteral("blocks.new.confirm")));
  ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));
  click(byKey(page, QStringLiteral("blocks.upload")));
  // Read without waiting, so the refusal has to be issued within the click.
  EXPECT_EQ(noticesOf(page).last(), QStringLiteral("请先添加积木块"));
  // Allows time for a dialog or an upload that should not come; both counts are checked only
  // afterwards.
  spinFor(50ms);
  EXPECT_EQ(openDialogs(), 0);
  EXPECT_EQ(store.uploads().size(), 3);
}

// The delivered build names no store: confirming ends with "应用商城尚未配置".
TEST_F(ProgramGalleryDeliveredStoreTest, TheDeliveredBuildHasNoStore) {
  // The test confirms a real upload, so it stops here if the build has an address; otherwise it
  // would send a program to that store.
  ASSERT_TRUE(core::appStoreBaseAddress().trimmed().isEmpty()) << "this build names a store";
  openGallery();
  BlockProgrammingScreen* page = openTemplate(QStringLiteral("local_reset"));
  ASSERT_NE(page, nullptr);
  click(byKey(page, QStringLiteral("blocks.upload")));
  ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.upload.confirm")) != nullptr; }));
  click(inDialog(QStringLiteral("blocks.upload.confirm")));
  // Waits for the start message and the error, so the comparison below sees the complete course.
  ASSERT_TRUE(waitUntil([&] { return noticesOf(page).size() == 2; })) << noticesOf(page).join('|').toStdString();
  EXPECT_EQ(noticesOf(page), (QStringList{"正在上传...", "上传出错: 应用商城尚未配置"}));
  EXPECT_EQ(store.acceptedConnections(), 0);
}

// Screenshots for review (artefact folder): the gallery at desktop, tablet and mobile widths,
// its open dialog and the block page's upload dialog, in both themes (run it under xvfb-run with
// QT_QPA_PLATFORM=xcb to see a real window).
TEST_F(ProgramGalleryTest, ScreenshotsOfTheGallery) {
  openGallery();
  // Waits briefly so that layout and painting settle, then names the picture after the view and
  // current theme, for example gallery_desktop_light.png. The theme in the name keeps the second
  // round from overwriting the first.
  const auto shot = [&](const QString& name) {
    spinFor(150ms);
    const QString theme = LumaverilThemeMode::instance().brightness() == LumaverilBrightness::light ? QStringLiteral("light")
                                                                                                   : QStringLiteral("dark");
    EXPECT_TRUE(window->grab().save(testing_support::artefactDir().filePath(QStringLiteral("gallery_%1_%2.png").arg(name, theme))));
  };
  for (const LumaverilBrightness brightness : {LumaverilBrightness::light, LumaverilBrightness::dark}) {
    LumaverilThemeMode::instance().setBrightness(brightness);
    for (const auto& [width, name] : {std::pair{1280, "desktop"}, std::pair{820, "tablet"}, std::pair{420, "mobile"}}) {
      resize(QSize(width, 900));
      shot(QString::fromLatin1(name));
    }
    // The widths end at 420, so the window is widened again before the dialog is taken; the upload
    // dialogs further down are taken at this size too.
    resize(QSize(1280, 900));
    click(byKey(window, QStringLiteral("store.task.local_pick_place")));
    ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("store.open.cancel")) != nullptr; }));
    shot(QStringLiteral("open_dialog"));
    click(inDialog(QStringLiteral("store.open.cancel")));
    ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));
  }
  // Comes after all gallery pictures, because opening the template destroys the gallery.
  BlockProgrammingScreen* page = openTemplate(QStringLiteral("local_pick_place"));
  ASSERT_NE(page, nullptr);
  // Light comes last here: the theme mode is a single shared instance, and this leaves it at light
  // for tests that follow in the same process.
  for (const LumaverilBrightness brightness : {LumaverilBrightness::dark, LumaverilBrightness::light}) {
    LumaverilThemeMode::instance().setBrightness(brightness);
    click(byKey(page, QStringLiteral("blocks.upload")));
    ASSERT_TRUE(waitUntil([&] { return inDialog(QStringLiteral("blocks.upload.cancel")) != nullptr; }));
    shot(QStringLiteral("upload_dialog"));
    click(inDialog(QStringLiteral("blocks.upload.cancel")));
    ASSERT_TRUE(waitUntil([&] { return openDialogs() == 0; }));
  }
}

}  // namespace
