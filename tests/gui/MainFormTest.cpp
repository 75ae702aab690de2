// The main window on the offscreen platform: panels, buttons, feedback and the actions that
// reach the receiver link and the desktop-sharing library.
#include <QImage>

#include "FakeReceiver.h"
#include "FakeVistrel.h"
#include "GuiFixture.h"
#include "MainDm.h"
#include "ProMainForm.h"
#include "UtilsBitmap.h"

namespace {

// Both helpers return only the image. A missing resource raises EResNotFound, as the design test
// shows.
QImage ResourceImage(const char16_t* Name)
{
    TBitmap b;
    LoadBitmapFromResource(&b, Name);
    return b.Image();
}

QImage DesignImage(const char16_t* Path)
{
    TBitmap b;
    LoadBitmapFromEmbedded(&b, Path);
    return b.Image();
}

class MainFormTest : public ::testing::Test {
protected:
    // The sharing calls, the dialogs and the global CodeCount are reset so each test starts clean.
    // The data module and the form are created into the program's globals, as in
    // Design.EveryDesignFileLoads.
    void SetUp() override
    {
        ClearVistrelCalls();
        Dialogs().Requests.clear();
        CodeCount = 0;
        MainDm = new TMainDm(nullptr);
        ProMainForm = new TProMainForm(nullptr);
        Form = ProMainForm;
        Form->Show();
        ASSERT_TRUE(PumpUntil([this] { return Window() && Window()->isExposed(); }));
        // The pointer is made only after the window is exposed and sends its points in the form
        // widget's coordinates.
        Pointer = std::make_unique<TPointer>(Form->Widget());
    }

    // The form is freed before the data module. Any dialog requested during a test fails it here.
    void TearDown() override
    {
        Free(ProMainForm);
        Free(MainDm);
        EXPECT_TRUE(Dialogs().Requests.empty());
    }

    QWindow* Window() const { return Form->Widget()->windowHandle(); }

    // Maps the control's centre into the form widget's coordinates, which is what TPointer
    // expects.
    QPoint CentreOf(TControl* C) const
    {
        return C->Widget()->mapTo(Form->Widget(), C->Widget()->rect().center());
    }

    // Each move or click is followed by 20 ms of loop, so hover and click effects are applied
    // before the checks.
    void MoveTo(const QPoint& P)
    {
        Pointer->MoveTo(P);
        Pump(20);
    }

    void Click(TControl* C)
    {
        Pointer->Click(CentreOf(C));
        Pump(20);
    }

    // Which of the four panels are visible, in the order KeyLayout, LinkLayout, SuccRect, FailRect.
    std::vector<bool> Panels() const
    {
        return {Form->KeyLayout->Visible(), Form->LinkLayout->Visible(), Form->SuccRect->Visible(),
                Form->FailRect->Visible()};
    }

    TProMainForm* Form = nullptr;
    std::unique_ptr<TPointer> Pointer;
};

TEST_F(MainFormTest, AfterConstructionOnlyCodeEntryShowsAndNoAnimationRuns)
{
    EXPECT_EQ(Panels(), (std::vector<bool>{true, false, false, false}));
    EXPECT_FALSE(Form->LinkAnimation->Enabled());
    EXPECT_FALSE(Form->LinkAnimation->Running());
    EXPECT_FALSE(Form->BitmapListAnimation1->Enabled());
    EXPECT_FALSE(Form->BitmapListAnimation1->Running());
    EXPECT_EQ(Form->Width(), 370);
    EXPECT_EQ(Form->Height(), 610);
    EXPECT_EQ(Form->Caption(), u"Lumora投屏");
    const UnicodeString text = Form->FailText->Text();
    EXPECT_EQ(text.substr(0, 8), u"连接失败的原因：");
    // The failure text has four line breaks and ends with one.
    EXPECT_EQ(std::count(text.begin(), text.end(), u'\n'), 4);
    EXPECT_EQ(text.back(), u'\n');
    // The design's pictures are in place at their sizes.
    EXPECT_EQ(Form->Image1->Bitmap()->Width(), 360);
    EXPECT_EQ(Form->Image2->Bitmap()->Width(), 14);
    EXPECT_EQ(Form->LinkImg->Bitmap()->Height(), 200);
    EXPECT_EQ(Form->Image3->Bitmap()->Width(), 194);
}

// Repeats and every change between panels are covered. LinkLayout runs only the rotation, SuccRect
// only the frame animation, and KeyLayout and FailRect neither.
TEST_F(MainFormTest, ShowPanelShowsExactlyOneAndRunsItsAnimation)
{
    struct TCase {
        TControl* Panel;
        std::vector<bool> Visible;
        bool Rotating;
        bool Frames;
    };
    const TCase cases[] = {
        {Form->LinkLayout, {false, true, false, false}, true, false},
        {Form->SuccRect, {false, false, true, false}, false, true},
        {Form->FailRect, {false, false, false, true}, false, false},
        {Form->LinkLayout, {false, true, false, false}, true, false},
        {Form->LinkLayout, {false, true, false, false}, true, false},
        {Form->KeyLayout, {true, false, false, false}, false, false},
        {Form->SuccRect, {false, false, true, false}, false, true},
        {Form->KeyLayout, {true, false, false, false}, false, false},
        {Form->FailRect, {false, false, false, true}, false, false},
        {Form->FailRect, {false, false, false, true}, false, false},
        {Form->SuccRect, {false, false, true, false}, false, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(UTF8Encode(c.Panel->Name));
        Form->ShowPanel(c.Panel);
        EXPECT_EQ(Panels(), c.Visible);
        EXPECT_EQ(Form->LinkAnimation->Running(), c.Rotating);
        EXPECT_EQ(Form->BitmapListAnimation1->Running(), c.Frames);
    }
    // The connecting picture turns while its panel shows.
    Form->ShowPanel(Form->LinkLayout);
    EXPECT_TRUE(PumpUntil([this] { return Form->LinkImg->RotationAngle() > 10; }));
    // Asked for again (a code completed anew while connecting), it turns on from where it is.
    const float angle = Form->LinkImg->RotationAngle();
    // This is checked without pumping, so no tick can have moved the angle; the repeat call must
    // not reset it.
    Form->ShowPanel(Form->LinkLayout);
    EXPECT_EQ(Form->LinkImg->RotationAngle(), angle);
    EXPECT_TRUE(Form->LinkAnimation->Running());
}

// Unlike the case after a disconnect, showing the success panel again neither enables it nor
// restarts its frames.
TEST_F(MainFormTest, SuccessPanelShownAgainChangesNothing)
{
    Form->ShowPanel(Form->SuccRect);
    ASSERT_TRUE(PumpUntil([this] { return Form->BitmapListAnimation1->CurrentFrame() >= 1; }));
    Form->SuccRect->SetEnabled(false);
    const int frame = Form->BitmapListAnimation1->CurrentFrame();
    Form->ShowPanel(Form->SuccRect);
    EXPECT_FALSE(Form->SuccRect->Enabled());
    EXPECT_EQ(Form->BitmapListAnimation1->CurrentFrame(), frame);
    EXPECT_TRUE(Form->BitmapListAnimation1->Running());
    // The frames go on: all three come round.
    std::vector<bool> seen(3, false);
    PumpUntil([&] {
        // at() throws for a frame outside 0 to 2, which fails the test instead of writing out of
        // range.
        seen.at(static_cast<size_t>(Form->BitmapListAnimation1->CurrentFrame())) = true;
        return seen[0] && seen[1] && seen[2];
    });
    EXPECT_EQ(seen, (std::vector<bool>{true, true, true}));
}

// Before the pointer arrives, the buttons show the design's pictures. Once hovered and then left,
// they show the NORMAL resource picture, not the design picture.
TEST_F(MainFormTest, ButtonsShowTheirResourcePicturesOnceThePointerCame)
{
    EXPECT_EQ(Form->CloseImg->Bitmap()->Image(), DesignImage(u"images/close.png"));
    EXPECT_EQ(Form->MinImg->Bitmap()->Image(), DesignImage(u"images/min.png"));
    MoveTo(CentreOf(Form->CloseImg));
    EXPECT_EQ(Form->CloseImg->Bitmap()->Image(), ResourceImage(u"CLOSE_OVER"));
    MoveTo(CentreOf(Form->MinImg));
    EXPECT_EQ(Form->CloseImg->Bitmap()->Image(), ResourceImage(u"CLOSE_NORMAL"));
    EXPECT_EQ(Form->MinImg->Bitmap()->Image(), ResourceImage(u"MIN_OVER"));
    MoveTo(CentreOf(Form->Label2));
    EXPECT_EQ(Form->MinImg->Bitmap()->Image(), ResourceImage(u"MIN_NORMAL"));
    EXPECT_EQ(Form->CloseImg->Bitmap()->Image(), ResourceImage(u"CLOSE_NORMAL"));
}

// Hover gives 0xFFEDF5FF, a press with any button gives 0xFFDEEDFF, a release returns to the hover
// colour, and leaving gives white. A right press does not click, so FailRect stays.
TEST_F(MainFormTest, OkButtonColoursOnlyItself)
{
    Form->ShowPanel(Form->FailRect);
    Pump(20);
    const QPoint ok = CentreOf(Form->RoundRect2);
    MoveTo(ok);
    EXPECT_EQ(Form->RoundRect2->Fill()->Color, 0xFFEDF5FFu);
    // Any button colours; only the left one clicks, so the panel stays for the rest.
    Pointer->Press(ok, Qt::RightButton);
    Pump(20);
    EXPECT_EQ(Form->RoundRect2->Fill()->Color, 0xFFDEEDFFu);
    Pointer->Release(ok, Qt::RightButton);
    Pump(20);
    EXPECT_EQ(Form->RoundRect2->Fill()->Color, 0xFFEDF5FFu);
    EXPECT_TRUE(Form->FailRect->Visible());
    MoveTo(CentreOf(Form->Image3));
    EXPECT_EQ(Form->RoundRect2->Fill()->Color, 0xFFFFFFFFu);
    EXPECT_EQ(Form->ReturnRect->Fill()->Color, 0xFFFFFFFFu);
    // The Cancel button has no feedback.
    Form->ShowPanel(Form->LinkLayout);
    Pump(20);
    MoveTo(CentreOf(Form->RoundRect1));
    EXPECT_EQ(Form->RoundRect1->Fill()->Kind, TBrushKind::None);
}

// The designed handler is wrapped to record each button. Presses on the background and on Label1
// reach the form's OnMouseDown, while the press on the switch toggles the switch and does not.
TEST_F(MainFormTest, AnyPressOnTheBackgroundDragsTheWindow)
{
    std::vector<TMouseButton> presses;
    const TMouseEvent designed = Form->OnMouseDown;
    Form->OnMouseDown = [&](TObject* Sender, TMouseButton B, TShiftState S, float X, float Y) {
        presses.push_back(B);
        designed(Sender, B, S, X, Y);
    };
    // (180,480) lies on Image1, below the code-entry panel.
    const QPoint background(180, 480);  // on Image1, below the code-entry panel
    Pointer->Click(background, Qt::RightButton);
    Pointer->Press(CentreOf(Form->Label1), Qt::LeftButton, Qt::ShiftModifier);
    Pointer->Release(CentreOf(Form->Label1), Qt::LeftButton);
    // A press on a button is the button's own.
    Pointer->Click(CentreOf(Form->NumCntSwith));
    Pump(20);
    EXPECT_EQ(presses, (std::vector<TMouseButton>{TMouseButton::mbRight, TMouseButton::mbLeft}));
    EXPECT_TRUE(Form->NumCntSwith->IsChecked());
}

// With a window 5 pixels wider and taller than the screen, (−5)/2 truncates toward zero to −2 in
// C++ integer division.
TEST_F(MainFormTest, CentringRoundsTowardZero)
{
    Form->FromShow(Form);
    EXPECT_EQ(Form->Left(), (Screen->Width() - 370) / 2);
    EXPECT_EQ(Form->Top(), (Screen->Height() - 610) / 2);
    // A screen 5 pixels narrower and lower than the window.
    Form->SetWidth(Screen->Width() + 5);
    Form->SetHeight(Screen->Height() + 5);
    Form->FromShow(Form);
    EXPECT_EQ(Form->Left(), -2);
    EXPECT_EQ(Form->Top(), -2);
}

// Each case uses its own loopback address and waits for the data module to connect. A code is then
// entered and the panel shown, and the button must stop and exit sharing, reset CodeCount while
// leaving the cell's text, and return to code entry.
TEST_F(MainFormTest, DisconnectCancelAndOkDropTheLinkAndReturnToCodeEntry)
{
    struct TCase {
        const char* Address;
        TControl* Panel;
        TControl* Button;
        std::vector<std::string> Sharing;
    };
    const TCase cases[] = {
        {"127.0.1.1", Form->SuccRect, Form->ReturnRect, {"Stop", "Exit"}},
        {"127.0.1.2", Form->LinkLayout, Form->RoundRect1, {"Stop", "Exit"}},
        {"127.0.1.3", Form->FailRect, Form->RoundRect2, {"Stop", "Exit"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(UTF8Encode(c.Button->Name));
        // The receiver lives for one iteration only, so the next case starts with a fresh
        // listener.
        TFakeReceiver receiver(c.Address);
        MainDm->SetReceiverAddress(UTF8ToString(c.Address));
        ASSERT_TRUE(PumpUntil([&] { return MainDm->Connected(); }, 10000));
        CodeCells[0] = u"7";
        CodeCount = 5;
        Form->ShowPanel(c.Panel);
        Pump(20);
        ClearVistrelCalls();
        Click(c.Button);
        EXPECT_EQ(VistrelCalls(), c.Sharing);
        EXPECT_EQ(CodeCount, 0);
        EXPECT_EQ(CodeCells[0], u"7");
        EXPECT_EQ(Panels(), (std::vector<bool>{true, false, false, false}));
        EXPECT_TRUE(PumpUntil([&] { return receiver.PeerClosed(); }));
        // The address is gone: the link stays down.
        Pump(300);
        EXPECT_FALSE(MainDm->Connected());
        EXPECT_EQ(receiver.Accepted(), 1);
    }
}

// Leaving the success panel disables it. Showing it again enables it and runs its frames, unlike a
// repeat while it is already shown.
TEST_F(MainFormTest, SuccessPanelIsEnabledAgainAfterDisconnect)
{
    Form->ShowPanel(Form->SuccRect);
    Pump(20);
    Click(Form->ReturnRect);
    EXPECT_FALSE(Form->SuccRect->Enabled());
    EXPECT_TRUE(Form->KeyLayout->Visible());
    Form->ShowPanel(Form->SuccRect);
    EXPECT_TRUE(Form->SuccRect->Enabled());
    EXPECT_TRUE(Form->SuccRect->Visible());
    EXPECT_TRUE(Form->BitmapListAnimation1->Running());
}

// The click stops and exits sharing and hides the window at once. The close command it posts
// arrives later and changes nothing.
TEST_F(MainFormTest, CloseButtonStopsSharingAndClosesTheWindow)
{
    Click(Form->CloseImg);
    EXPECT_EQ(VistrelCalls(), (std::vector<std::string>{"Stop", "Exit"}));
    EXPECT_FALSE(Form->Widget()->isVisible());
    // The close command posted to the window arrives later and finds it closed already.
    Pump(50);
    EXPECT_FALSE(Form->Widget()->isVisible());
}

TEST_F(MainFormTest, MinimiseButtonMinimisesTheWindow)
{
    Click(Form->MinImg);
    EXPECT_TRUE(PumpUntil([this] { return Form->Widget()->isMinimized(); }));
    EXPECT_TRUE(VistrelCalls().empty());
}

}  // namespace
