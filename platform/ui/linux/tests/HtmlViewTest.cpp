// The HTML view: local style sheets by name, links to the handler, no fetches.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QTextBlock>
#include <QTextDocument>
#include <atomic>
#include <thread>

#include "platform/ui/linux/HtmlView.h"
#include "platform/ui/linux/tests/OffscreenApplication.h"

namespace platform::ui {
namespace {

using testing::processEventsUntil;

TEST(HtmlView, StylesComeFromItsResourcesAndLinksGoToTheHandler) {
  HtmlView view;
  view.resize(400, 300);
  view.setResource("webview.css", "p { color: #ff0000; }");
  std::vector<QUrl> clicked;
  view.setLinkHandler([&](const QUrl& url) { clicked.push_back(url); });
  view.setHtml(R"(<html><head><link rel="stylesheet" type="text/css" href="webview.css"></head>)"
               R"(<body><p>red</p><a href="https://example.test/help">help</a></body></html>)");
  view.show();
  QTextCursor cursor(view.document()->findBlockByNumber(0));
  cursor.movePosition(QTextCursor::NextCharacter);  // the format of the first character
  EXPECT_EQ(cursor.charFormat().foreground().color(), QColor("#ff0000"));
  EXPECT_GT(view.contentHeight(), 0);

  // A click on the link: the handler hears it, the view stays on its document.
  const auto before = view.toHtml();
  const auto anchor = view.document()->find("help");
  ASSERT_FALSE(anchor.isNull());
  const auto rectangle = view.cursorRect(anchor);
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, rectangle.center() - QPoint(4, 0));
  ASSERT_TRUE(processEventsUntil([&] { return !clicked.empty(); }));
  EXPECT_EQ(clicked.front(), QUrl("https://example.test/help"));
  EXPECT_EQ(view.toHtml(), before);
}

TEST(HtmlView, NothingRemoteIsFetched) {
  httplib::Server server;
  std::atomic<int> requests = 0;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    response.set_content("p { color: red; }", "text/css");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  ASSERT_TRUE(processEventsUntil([&] { return server.is_running(); }));

  HtmlView view;
  const auto base = QString("http://127.0.0.1:%1/").arg(port);
  view.setHtml("<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"" + base +
               "style.css\"></head><body><img src=\"" + base +
               "image.png\">"
               "<img src=\"image.png\"><p>text</p></body></html>");
  view.show();
  // Qt's document loads its resources while it is laid out, on this thread.
  view.contentHeight();
  QCoreApplication::processEvents();
  server.stop();
  serving.join();
  EXPECT_EQ(requests, 0);
}

}  // namespace
}  // namespace platform::ui
