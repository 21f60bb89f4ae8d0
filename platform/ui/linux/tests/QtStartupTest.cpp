// The platform a set-id application asks Qt for, from its session's variables.
#include <gtest/gtest.h>

#include "platform/ui/linux/QtStartup.h"

namespace {

using platform::ui::QtStartup;

// Of the requested values only the exact word "offscreen" is honoured; "xcb" or
// "offscreen:configfile=..." is passed over and the session decides. Empty variables count as
// unset, so two empty strings give "offscreen". With both displays set, Wayland comes first and
// X11 is the fallback.
TEST(QtStartupTest, ThePlatformComesFromTheSessionAndOffscreenOnlyExactly) {
  struct Case {
    const char* requested;
    const char* wayland;
    const char* display;
    const char* platform;
  };
  const Case cases[] = {
      {nullptr, "wayland-0", ":0", "wayland;xcb"},  // X11 where the Wayland plug-in is missing
      {nullptr, "wayland-0", nullptr, "wayland"},
      {nullptr, nullptr, ":0", "xcb"},
      {nullptr, "", "", "offscreen"},
      {nullptr, nullptr, nullptr, "offscreen"},
      {"offscreen", "wayland-0", ":0", "offscreen"},
      {"xcb", "wayland-0", nullptr, "wayland"},
      {"offscreen:configfile=/home/user/screens.json", nullptr, ":0", "xcb"},
      {"userplatform", nullptr, nullptr, "offscreen"},
  };
  for (const auto& test : cases)
    EXPECT_EQ(QtStartup::platformForSession(test.requested, test.wayland, test.display),
              test.platform)
        << (test.requested ? test.requested : "(none)");
}

}  // namespace
