/*
 * Reads the locale and time zone from ICU's process-wide defaults; if ICU gives no zone, the name
 * stays empty and DateFormatter sets none.
 */
#include "selfservice/core/text/DisplayLocale.h"

#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace wrenfield {

DisplayLocale DisplayLocale::current() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString id;
  std::string zoneName;
  if (zone) zone->getID(id).toUTF8String(zoneName);
  return {icu::Locale::getDefault().getName(), zoneName};
}

}  // namespace wrenfield
