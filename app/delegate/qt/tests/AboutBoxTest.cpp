// The About box, drawn offscreen and saved for people to see.
#include <QMessageBox>
#include <QPointer>

#include "app/delegate/qt/AboutBox.h"
#include "platform/ui/linux/tests/OffscreenApplication.h"

namespace trelvan {
namespace {

using platform::ui::testing::processEventsUntil;
using platform::ui::testing::saveScreenshot;

TEST(AboutBox, NamesTheProgramAndItsVersionAndGoesWhenClosed) {
  // QPointer turns null when its object is deleted, which is how the last check sees the box go.
  QPointer<QMessageBox> box = makeAboutBox();
  box->show();
  ASSERT_TRUE(processEventsUntil([&] { return box->isVisible(); }));
  EXPECT_EQ(box->windowTitle().toStdString(), "About Trelvan");
  // rfind with position 0 tests the prefix: it gives 0 when the text starts so, else npos.
  EXPECT_EQ(box->text().toStdString().rfind("Trelvan " ZV_PROJECT_VERSION "\n", 0), 0u)
      << box->text().toStdString();
  saveScreenshot(*box, "trelvan/about");
  box->close();
  // Events must run here, since the deletion need not happen within close().
  EXPECT_TRUE(processEventsUntil([&] { return box.isNull(); })) << "not deleted once closed";
}

}  // namespace
}  // namespace trelvan
