#pragma once

#include <QColor>
#include <optional>

#include "selfservice/core/text/StyledText.h"

class QTextCursor;

namespace wrenfield::shell {

// The colour a role is drawn in; the primary role has none, so it follows the palette's text.
std::optional<QColor> colourFor(ColorRole role);

// Writes command output at the cursor as plain text, one character format per colour run.
void writeStyledText(QTextCursor& cursor, const StyledText& text);

}  // namespace wrenfield::shell
