/*
 * Turns off Qt's regular expression JIT through the environment, replacing any value already set.
 */
#include "platform/ui/linux/QtCodeInFiles.h"

#include <stdlib.h>

namespace platform::ui {

void keepQtCodeInFiles() { ::setenv("QT_ENABLE_REGEXP_JIT", "0", 1); }

}  // namespace platform::ui
