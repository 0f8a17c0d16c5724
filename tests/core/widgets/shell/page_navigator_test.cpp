// The route stack over the shell's page area: what push, pop, replacement and removal do to the
// routes, their visibility and their lives, the pop guard, and the questions pages ask.

#include "core/widgets/shell/page_navigator.h"

#include "core/widgets/shell/shell_page.h"
#include "platform/testing/test_support.h"

#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using testing_support::waitUntil;

ShellPage* page(const char* name) {
  auto* p = new ShellPage();
  p->setObjectName(QString::fromLatin1(name));
  return p;
}

class PageNavigatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.resize(800, 600);
    bar = new QWidget(&host);  // a bar of the host, above the routes
    navigator = new PageNavigator(&host);
    navigator->setGeometry(QRect(0, 40, 800, 560));
    navigator->setSafeAreaInsets(QMargins(0, 10, 0, 90));
    root = page("root");
    navigator->setRoot(root);
    host.show();
  }

  QWidget host;
  QWidget* bar = nullptr;
  PageNavigator* navigator = nullptr;
  QPointer<ShellPage> root;
};

TEST_F(PageNavigatorTest, PushKeepsTheCoveredPageAndPopShowsItAgain) {
  QPointer<ShellPage> pushed = page("pushed");
  auto* inner = new QWidget(pushed);
  navigator->push(pushed);
  EXPECT_EQ(navigator->depth(), 2);
  EXPECT_EQ(navigator->top(), pushed);
  EXPECT_TRUE(pushed->isVisible());
  EXPECT_FALSE(root->isVisible());
  ASSERT_TRUE(root);  // covered, alive
  // Routes take the navigator's place and insets and stay below the host's bars.
  EXPECT_EQ(pushed->geometry(), QRect(0, 40, 800, 560));
  EXPECT_EQ(pushed->safeAreaInsets(), QMargins(0, 10, 0, 90));
  EXPECT_LT(host.children().indexOf(pushed), host.children().indexOf(bar));

  EXPECT_EQ(PageNavigator::of(inner), navigator);
  EXPECT_EQ(PageNavigator::routeOf(inner), pushed);
  EXPECT_TRUE(PageNavigator::canPopRoute(inner));
  EXPECT_FALSE(PageNavigator::canPopRoute(root));
  EXPECT_TRUE(PageNavigator::isRouteCurrent(inner));
  EXPECT_FALSE(PageNavigator::isRouteCurrent(root));
  EXPECT_TRUE(navigator->isActive(root));

  EXPECT_TRUE(PageNavigator::maybePopRoute(inner));
  EXPECT_EQ(navigator->depth(), 1);
  EXPECT_FALSE(navigator->isActive(pushed));
  EXPECT_FALSE(PageNavigator::isRouteCurrent(pushed));
  EXPECT_TRUE(root->isVisible());
  EXPECT_TRUE(PageNavigator::isRouteCurrent(root));
  // The popped page goes on a later turn (it may have popped itself from its own handler).
  EXPECT_TRUE(waitUntil([&] { return pushed.isNull(); }));
  // The root is never popped.
  EXPECT_FALSE(navigator->pop());
  EXPECT_FALSE(navigator->maybePop());
  EXPECT_EQ(navigator->root(), root);
}

TEST_F(PageNavigatorTest, ReplaceTopAndRemoveBelowTheTop) {
  QPointer<ShellPage> a = page("a");
  QPointer<ShellPage> b = page("b");
  QPointer<ShellPage> c = page("c");
  navigator->push(a);
  navigator->push(b);
  QSignalSpy changes(navigator, &PageNavigator::routesChanged);
  navigator->replaceTop(c);
  EXPECT_EQ(navigator->routes(), (QList<QWidget*>{root, a, c}));
  EXPECT_TRUE(c->isVisible());
  EXPECT_FALSE(a->isVisible());
  EXPECT_TRUE(navigator->canPop(c));

  navigator->removeRoute(a);
  EXPECT_EQ(navigator->routes(), (QList<QWidget*>{root, c}));
  EXPECT_TRUE(c->isVisible());
  EXPECT_TRUE(navigator->isCurrent(c));
  EXPECT_EQ(changes.count(), 2);
  EXPECT_TRUE(waitUntil([&] { return a.isNull() && b.isNull(); }));

  // Removing the top shows the route below; a page that is no route changes nothing.
  navigator->removeRoute(c);
  EXPECT_EQ(navigator->top(), root);
  EXPECT_TRUE(root->isVisible());
  ShellPage stranger;
  navigator->removeRoute(&stranger);
  EXPECT_EQ(navigator->depth(), 1);
}

TEST_F(PageNavigatorTest, APopGuardRefusesAndRunsThePagesOwnExit) {
  QPointer<ShellPage> block = page("block");
  navigator->push(block);
  int asked = 0;
  navigator->setPopGuard(block, [&] {
    ++asked;
    return false;
  });
  EXPECT_FALSE(navigator->maybePop());
  EXPECT_FALSE(PageNavigator::maybePopRoute(block));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(navigator->top(), block);
  // The page's own exit pops without the guard once it is done.
  EXPECT_TRUE(navigator->pop());
  EXPECT_EQ(navigator->top(), root);

  // A guard that lets go pops; a guard that removed its route itself pops nothing more.
  QPointer<ShellPage> a = page("a");
  QPointer<ShellPage> b = page("b");
  navigator->push(a);
  navigator->push(b);
  navigator->setPopGuard(b, [&] {
    navigator->removeRoute(b);
    return true;
  });
  EXPECT_FALSE(navigator->maybePop());
  EXPECT_EQ(navigator->routes(), (QList<QWidget*>{root, a}));
}

TEST_F(PageNavigatorTest, SetRootDeletesEveryRouteAtOnceAndADeletedRouteLeavesTheStack) {
  QPointer<ShellPage> a = page("a");
  QPointer<ShellPage> b = page("b");
  navigator->push(a);
  navigator->push(b);
  delete b.data();
  EXPECT_EQ(navigator->top(), a);
  EXPECT_TRUE(a->isVisible());

  QPointer<ShellPage> next = page("next");
  navigator->setRoot(next);
  EXPECT_TRUE(root.isNull());
  EXPECT_TRUE(a.isNull());
  EXPECT_EQ(navigator->routes(), (QList<QWidget*>{next}));
  EXPECT_TRUE(next->isVisible());
  EXPECT_EQ(next->geometry(), QRect(0, 40, 800, 560));
}

TEST(PageNavigatorOutsideTest, APageOnItsOwnHasNoRouteAndCountsAsCurrent) {
  ShellPage alone;
  EXPECT_EQ(PageNavigator::of(&alone), nullptr);
  EXPECT_FALSE(PageNavigator::canPopRoute(&alone));
  EXPECT_TRUE(PageNavigator::isRouteCurrent(&alone));
  EXPECT_FALSE(PageNavigator::maybePopRoute(&alone));
}

}  // namespace
