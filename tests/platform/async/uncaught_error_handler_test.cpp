#include "platform/async/uncaught_error.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <stdexcept>
#include <typeinfo>

namespace {

// A handler gets the error itself (its type survives) instead of the text sink; clearing it
// hands reports to the sink again; a handler that throws does not take the report down with it.
TEST(UncaughtErrorHandler, TakesReportsInsteadOfTheSinkWhileSet) {
  QStringList sink;
  auto previousSink = platform::setUncaughtErrorSink(
      [&](const QString& context, const QString& message) { sink << context + QStringLiteral(": ") + message; });
  QStringList handled;
  auto previousHandler = platform::setUncaughtErrorHandler([&](const QString& context, std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      handled << context + QStringLiteral(" ") + QString::fromLatin1(typeid(e).name()) + QStringLiteral(" ") +
                     QString::fromUtf8(e.what());
    }
  });
  platform::reportUncaughtError(QStringLiteral("a"), std::make_exception_ptr(std::out_of_range("far")));
  ASSERT_EQ(handled.size(), 1);
  EXPECT_TRUE(handled[0].startsWith(QStringLiteral("a ")));
  EXPECT_TRUE(handled[0].contains(QString::fromLatin1(typeid(std::out_of_range).name())));
  EXPECT_TRUE(sink.isEmpty());

  platform::setUncaughtErrorHandler([](const QString&, std::exception_ptr) { throw std::runtime_error("handler broke"); });
  platform::reportUncaughtError(QStringLiteral("b"), std::make_exception_ptr(std::runtime_error("x")));
  EXPECT_TRUE(sink.isEmpty());  // printed by the default sink instead

  platform::setUncaughtErrorHandler({});
  platform::reportUncaughtError(QStringLiteral("c"), std::make_exception_ptr(std::runtime_error("y")));
  EXPECT_EQ(sink, QStringList{QStringLiteral("c: y")});

  platform::setUncaughtErrorHandler(previousHandler);
  platform::setUncaughtErrorSink(previousSink);
}

}  // namespace
