/*
 * Checks that the shell list is read from etc/shells under a temporary root, in file order and
 * with duplicates kept, and that a built-in list replaces it only when the file cannot be read.
 */
#include <gtest/gtest.h>

#include "enforcement/execution/QELSystemShells.h"
#include "testing/support/TestRoot.h"

using qel::validSystemShells;

TEST(QELSystemShellsTest, ShellLinesInFileOrderWithoutCommentsOrBlanks) {
  testing_support::TestRoot root;
  testing_support::LogCapture log;
  // validSystemShells takes no path, so the test root must stay alive for this file to be the one
  // it reads.
  const auto file = root / "etc/shells";
  std::filesystem::create_directories(file.parent_path());
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> shells;
  } cases[] = {
      {"comments, blanks and trailing comments",
       "# /etc/shells: valid login shells\n/bin/sh\n\n  /bin/bash\t# the usual\n\t\n/usr/bin/zsh",
       {"/bin/sh", "/bin/bash", "/usr/bin/zsh"}},
      {"duplicates stay, order is the file's",
       "/bin/zsh\n/bin/sh\n/bin/zsh\n",
       {"/bin/zsh", "/bin/sh", "/bin/zsh"}},
      {"no shell line", "# nothing here\n\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    testing_support::writeFile(file, c.text);
    EXPECT_EQ(validSystemShells(), c.shells) << c.what;
  }
  // The last two cases gave an empty list without this message: a file that names no shell is
  // still a valid answer.
  EXPECT_FALSE(log->contains("using default shell definitions"));

  std::filesystem::remove(file);
  EXPECT_EQ(validSystemShells(),
            (std::vector<std::string>{"/bin/bash", "/bin/csh", "/bin/dash", "/bin/ksh", "/bin/sh",
                                      "/bin/tcsh", "/bin/zsh"}));
  EXPECT_TRUE(log->contains("Unable to process /etc/shells; using default shell definitions"));
}
