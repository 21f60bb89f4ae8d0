// Coloured output: each run keeps its colour, and no text is ever read as markup.
#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <vector>

#include "platform/ui/linux/ColouredTextWriter.h"
#include "platform/ui/linux/tests/OffscreenApplication.h"

namespace platform::ui {
namespace {

// The colour of each character (invalid where the run has none), read back from the formats.
std::vector<QColor> coloursOf(const QTextDocument& document) {
  std::vector<QColor> colours;
  for (auto block = document.begin(); block != document.end(); block = block.next())
    for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
      const auto format = fragment.fragment().charFormat();
      const QColor colour =
          format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color() : QColor();
      for (int i = 0; i < fragment.fragment().length(); ++i) colours.push_back(colour);
    }
  return colours;
}

TEST(ColouredTextWriter, MarkupInTheTextShowsAsTypedAndEachRunKeepsItsColour) {
  QTextBrowser browser;
  QTextCursor cursor(browser.document());
  const std::vector<ColouredRun> runs = {
      {"Added 1 client item.\n", QColor(Qt::green)},
      {"<img src=x> (ab)\n", QColor(Qt::red)},
      {"&amp; <b>plain</b>", std::nullopt},
  };
  writeColouredRuns(cursor, runs);
  EXPECT_EQ(browser.toPlainText(), "Added 1 client item.\n<img src=x> (ab)\n&amp; <b>plain</b>");
  EXPECT_FALSE(browser.toHtml().contains("<img"));  // escaped, never an element
  const auto colours = coloursOf(*browser.document());
  const auto plain = browser.toPlainText().remove('\n');
  ASSERT_EQ(colours.size(), static_cast<std::size_t>(plain.size()));
  EXPECT_EQ(colours.front(), QColor(Qt::green));
  EXPECT_EQ(colours[20], QColor(Qt::red));  // the "<" of the second line
  EXPECT_FALSE(colours.back().isValid());
}

}  // namespace
}  // namespace platform::ui
