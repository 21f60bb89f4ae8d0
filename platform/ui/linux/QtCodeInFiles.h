#pragma once

namespace platform::ui {

// The agent's daemons refuse a caller that runs code no file backs (memory made executable at
// run time), and Qt compiles regular expressions to such code by default: after the first one,
// every call of the application would be refused. This keeps Qt's regular expressions
// interpreted. Call it before the process uses its first regular expression (before the
// QApplication is made).
void keepQtCodeInFiles();

}  // namespace platform::ui
