/*
 * Checks the admin privileges texts and the request button against fixed inputs, mostly in tables
 * with one row per mode or time. The modes are written as plain numbers: 0, 1, 2 and 3 are the
 * known ones and 7 stands for an unknown one. The click test follows the button's flag through a
 * click and the status after it.
 */
#include <gtest/gtest.h>

#include "selfservice/core/screens/adminprivileges/AdminPrivileges.h"

namespace wrenfield {
namespace {

using namespace std::chrono;

// A fixed time, so the expected texts do not depend on when or where the tests run.
const system_clock::time_point kNow = sys_days{2026y / December / 15} + 10h;

TEST(AdminPrivilegesTest, TheTimeLeftShowsOnlyWhileGrantedWithAKnownEnd) {
  struct Case {
    std::int64_t mode;
    std::optional<system_clock::time_point> expiry;
    std::optional<std::string> text;
  };
  // The form changes at one full day: 23:59:59 is still a countdown, while 2 days and 5 hours
  // drops the hours. An end at or before kNow gives zeros, not a negative time. The last four rows
  // have a date, but a mode that hides it.
  const std::vector<Case> cases = {
      {2, kNow + 1h + 2min + 3s, "JIT Admin Privileges expire in 01:02:03"},
      {2, kNow + 23h + 59min + 59s, "JIT Admin Privileges expire in 23:59:59"},
      {2, kNow + days(1), "JIT Admin Privileges expire in 1 day"},
      {2, kNow + days(2) + 5h, "JIT Admin Privileges expire in 2 days"},
      {2, kNow, "JIT Admin Privileges expire in 00:00:00"},
      {2, kNow - 1h, "JIT Admin Privileges expire in 00:00:00"},  // already past
      {2, kNow - days(400), "JIT Admin Privileges expire in 00:00:00"},
      {2, std::nullopt, std::nullopt},
      {0, kNow + 1h, std::nullopt},
      {1, kNow + 1h, std::nullopt},
      {3, kNow + 1h, std::nullopt},
      {7, kNow + 1h, std::nullopt},
  };
  for (const auto& [mode, expiry, text] : cases)
    EXPECT_EQ(remainingAdminTime(mode, expiry, kNow), text) << mode;

  // The far ends of the clock give a text, not a crash.
  EXPECT_TRUE(remainingAdminTime(2, system_clock::time_point::max(), kNow));
  // The distance from kNow back to min() does not fit the clock's count, so a plain subtraction
  // would overflow here.
  EXPECT_TRUE(remainingAdminTime(2, system_clock::time_point::min(), kNow));
}

TEST(AdminPrivilegesTest, TheTooltipAndTheUserLineFollowTheMode) {
  const DisplayLocale us{"en_US", "UTC"};
  // The character before AM is the narrow no-break space U+202F; an ordinary space would not
  // compare equal.
  EXPECT_EQ(expiryDateTooltip(2, kNow, us), "Expire Dec 15, 2026, 10:00:00\u202FAM");
  EXPECT_EQ(expiryDateTooltip(2, std::nullopt, us), "");
  EXPECT_EQ(expiryDateTooltip(1, kNow, us), "");

  const auto admin = userPrivilegesLine("ada", 2);
  EXPECT_EQ(admin.text, "Admin - ada");
  EXPECT_EQ(admin.tooltip, "ada");
  EXPECT_TRUE(admin.isAdmin);
  // The prefix belongs to mode 2 alone, so a pending request (mode 1) still shows the bare name.
  for (const std::int64_t mode : {0, 1, 3, 7}) {
    const auto line = userPrivilegesLine("ada", mode);
    EXPECT_EQ(line.text, "ada");
    EXPECT_FALSE(line.isAdmin);
  }
}

TEST(AdminPrivilegesTest, TheRequestControlFollowsTheModeAndTheLink) {
  struct Case {
    std::int64_t mode;
    std::optional<std::string> ritm;
    bool linked;
    RequestAdminPrivilegesButton::Look look;
  };
  // The link matters only where there is a button: with the same mode 0 it turns enabled from true
  // to false, while the rows of mode 1 are disabled with the link up.
  const std::vector<Case> cases = {
      {0, std::nullopt, true, {true, "Request JIT Admin Privileges...", true}},
      {3, std::nullopt, true, {true, "Request JIT Admin Privileges...", true}},
      {2, std::nullopt, true, {true, "Remove JIT Admin Privileges", true}},
      {7, std::nullopt, true, {true, "<error>", true}},
      {0, std::nullopt, false, {true, "Request JIT Admin Privileges...", false}},
      {1, "RITM0012345", true, {false, "JIT Admin Privileges Request pending RITM0012345", false}},
      {1, std::nullopt, true, {false, "JIT Admin Privileges Request pending", false}},
      {1, "RITM\n1", true, {false, "JIT Admin Privileges Request pending RITM\uFFFD1", false}},
  };
  for (const auto& [mode, ritm, linked, expected] : cases) {
    // A new button for each row awaits no status, so enabled depends on the mode and the link
    // alone.
    const auto look = RequestAdminPrivilegesButton().look(mode, ritm, linked);
    EXPECT_EQ(look.isButton, expected.isButton) << mode;
    EXPECT_EQ(look.title, expected.title) << mode;
    EXPECT_EQ(look.enabled, expected.enabled) << mode;
  }
}

TEST(AdminPrivilegesTest, AClickWaitsForTheNextStatusWhetherOrNotItWasSent) {
  for (const bool linkOffersToggle : {true, false}) {
    RequestAdminPrivilegesButton button;
    int sent = 0;
    EXPECT_EQ(button.click([&] {
      if (linkOffersToggle) ++sent;
      return linkOffersToggle;
    }),
              linkOffersToggle);
    EXPECT_EQ(sent, linkOffersToggle ? 1 : 0);
    // Mode 0 with the link up would give an enabled button, so only the awaited status can disable
    // it here.
    EXPECT_FALSE(button.look(0, std::nullopt, true).enabled);
    button.statusPublished();  // also an equal status
    EXPECT_TRUE(button.look(0, std::nullopt, true).enabled);
  }
  RequestAdminPrivilegesButton button;
  // The braces make an empty std::function, which click has to recognize without calling it.
  EXPECT_FALSE(button.click({}));  // no link at all
  EXPECT_TRUE(button.awaitingStatus());
}

}  // namespace
}  // namespace wrenfield
