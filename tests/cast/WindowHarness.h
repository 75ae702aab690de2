// Drives the real main window inside the test process: the application object, a receiver link,
// real key events, and a loop that pumps Qt's events and the queued Synchronize calls.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MainDm.h"
#include "ProMainForm.h"

namespace harness {

// Runs Qt's events and the queued Synchronize calls for Ms milliseconds.
void Pump(int Ms);
// Pumps until Pred holds; false after TimeoutMs.
bool PumpUntil(const std::function<bool()>& Pred, int TimeoutMs);

// Key presses as the keyboard would give them to the window: Qt key and text.
void TypeKeys(const std::u16string& Keys);
void PressBackspace();

// A link whose workers are stopped for good before it is handed out, so that no address it is
// given can ever be connected to.
TMainDm* NewStoppedLink();
// The address the window handed to the link.
UnicodeString LinkAddress(TMainDm* Link);

// Builds the window into ProMainForm and shows it; FreeWindow takes it down.
void NewWindow();
void FreeWindow();
// Whichever of the four panels is visible (null when not exactly one is).
TControl* VisiblePanel();
bool IsMinimized();

// Empties the code entry's unit state, as at program start.
void ResetCodeState();

}  // namespace harness

// The window on the offscreen platform with a stopped link; the dialogs are recorded, not shown.
class TWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    std::vector<UnicodeString> Dialogs;
};
