// The simulated process's windows behind the user32 functions the swap-chain mod calls.
#include <gtest/gtest.h>

#include "sim/process/simulation.h"

namespace talvex::sim {
namespace {

TEST(SimWindowsTest, StylesChangeThroughTheirIndexAndUnknownWindowsFail) {
  StartProcess();
  const HWND w = reinterpret_cast<HWND>(0x1000);
  WindowInfo info;
  info.rect = {-20, 10, 620, 490};
  Process::Get().AddWindow(w, info);

  EXPECT_EQ(GetWindowLongPtrA(w, GWL_STYLE), 0xcf0000);
  EXPECT_EQ(SetWindowLongPtrA(w, GWL_EXSTYLE, WS_EX_TOOLWINDOW), 0);
  EXPECT_EQ(SetWindowLongPtrA(w, GWL_STYLE, 0x10000000), 0xcf0000);
  EXPECT_EQ(GetWindowLongPtrA(w, GWL_STYLE), 0x10000000);
  EXPECT_EQ(GetWindowLongPtrA(w, GWL_EXSTYLE), WS_EX_TOOLWINDOW);
  RECT r{};
  ASSERT_TRUE(GetWindowRect(w, &r));
  EXPECT_EQ(r.left, -20);
  EXPECT_EQ(r.bottom, 490);

  // Another index, or a window the process does not have: 0 with the reason.
  SetLastError(0);
  EXPECT_EQ(SetWindowLongPtrA(w, -21, 5), 0);
  EXPECT_EQ(GetLastError(), 1413u);
  EXPECT_EQ(GetWindowLongPtrA(w, GWL_STYLE), 0x10000000);
  const HWND none = reinterpret_cast<HWND>(0x2000);
  EXPECT_EQ(GetWindowLongPtrA(none, GWL_EXSTYLE), 0);
  EXPECT_EQ(GetLastError(), 1400u);
  EXPECT_EQ(SetWindowLongPtrA(none, GWL_STYLE, 1), 0);
  EXPECT_FALSE(GetWindowRect(none, &r));
  char name[8];
  EXPECT_EQ(GetClassNameA(none, name, sizeof(name)), 0);

  // A short buffer gets the name cut and terminated.
  EXPECT_EQ(GetClassNameA(w, name, 5), 4);
  EXPECT_STREQ(name, "Game");

  // A new process has no windows.
  StartProcess();
  EXPECT_EQ(GetWindowLongPtrA(w, GWL_STYLE), 0);
}

}  // namespace
}  // namespace talvex::sim
