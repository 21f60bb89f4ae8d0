#pragma once

#include <QColor>
#include <optional>
#include <span>
#include <string_view>

class QTextCursor;

namespace platform::ui {

// One run of program output: UTF-8 text and its foreground colour (none: the palette's text
// colour).
struct ColouredRun {
  std::string_view text;
  std::optional<QColor> colour;
};

// Writes the runs at the cursor as plain text, one character format per run. Nothing in the
// text is read as markup: a name like "<img src=x>" shows as typed and loads nothing. Line feeds
// become paragraph breaks.
void writeColouredRuns(QTextCursor& cursor, std::span<const ColouredRun> runs);

}  // namespace platform::ui
