/*
 * Turns runs of text with colour roles into coloured runs and has the platform writer put them at
 * the cursor. An empty colour stands for the default text colour.
 */
#include "selfservice/app/widgets/StyledTextWriter.h"

#include <vector>

#include "platform/ui/linux/ColouredTextWriter.h"

namespace wrenfield::shell {

std::optional<QColor> colourFor(ColorRole role) {
  switch (role) {
    case ColorRole::primary:
      return std::nullopt;
    case ColorRole::red:
      return QColor(0xc6, 0x28, 0x28);
    case ColorRole::green:
      return QColor(0x2e, 0x7d, 0x32);
    case ColorRole::gray:
      return QColor(0x80, 0x80, 0x80);
    case ColorRole::blue:
      return QColor(0x15, 0x65, 0xc0);
  }
  // Reached only by a value outside the enumerators above, which is then drawn like primary.
  return std::nullopt;
}

void writeStyledText(QTextCursor& cursor, const StyledText& text) {
  std::vector<platform::ui::ColouredRun> runs;
  runs.reserve(text.runs().size());
  for (const auto& run : text.runs()) runs.push_back({run.text, colourFor(run.role)});
  platform::ui::writeColouredRuns(cursor, runs);
}

}  // namespace wrenfield::shell
