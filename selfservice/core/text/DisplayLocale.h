#pragma once

#include <string>

namespace wrenfield {

// The locale and time zone the screens format for: the user's own, or fixed ones in tests.
struct DisplayLocale {
  std::string locale;    // an ICU locale name such as "en_US" or "de_DE"
  std::string timeZone;  // an Olson name such as "Europe/Berlin"

  // The process's default locale and time zone, as ICU found them.
  static DisplayLocale current();
};

}  // namespace wrenfield
