#pragma once

#include <chrono>
#include <string>

namespace zv {

// The date and time that the control tool and the self-service application put into the file
// name they propose for a log archive: the locale's numeric date and standard time, with ", "
// turned into " at ", "/" into "-" and ":" into "." ("12-12-2026 at 10.45.31 AM" in the US).
std::string formattedDateForLogArchiveFileName();

// The same for a given moment and locale (an ICU locale name such as "de_DE"), in the
// process's time zone.
std::string formattedDateForLogArchiveFileName(std::chrono::system_clock::time_point moment,
                                               const std::string& locale);

}  // namespace zv
