/*
 * Inserts each run with a fresh character format, so a run without a colour does not take on the
 * colour of the run before it.
 */
#include "platform/ui/linux/ColouredTextWriter.h"

#include <QTextCharFormat>
#include <QTextCursor>

namespace platform::ui {

void writeColouredRuns(QTextCursor& cursor, std::span<const ColouredRun> runs) {
  for (const auto& run : runs) {
    QTextCharFormat format;
    if (run.colour) format.setForeground(*run.colour);
    cursor.insertText(QString::fromUtf8(run.text.data(), static_cast<qsizetype>(run.text.size())),
                      format);
  }
}

}  // namespace platform::ui
