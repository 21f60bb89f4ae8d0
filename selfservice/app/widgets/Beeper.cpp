/*
 * Passes the beep on to Qt, which needs a running QApplication.
 */
#include "selfservice/app/widgets/Beeper.h"

#include <QApplication>

namespace wrenfield::shell {

void SystemBeeper::beep() { QApplication::beep(); }

}  // namespace wrenfield::shell
