/*
 * Builds the main window from its design, fixes its size and starts the Wi-Fi status timer, then
 * switches between the four panels as attempts begin and end. It also draws the hover states of
 * the close and minimise buttons and moves the borderless window by dragging. EndAttempt ties the
 * window to the link: it numbers attempts, stops sharing, clears the receiver address and returns
 * to code entry. The code-entry globals defined here are shared with handlers in other files, on
 * the UI thread.
 */
#include "ProMainForm.h"

#include "MainDm.h"
#include "UtilsBitmap.h"

TProMainForm* ProMainForm = nullptr;

UnicodeString CodeCells[9];
// EndAttempt resets this to 0 but leaves the text in CodeCells as it was.
int CodeCount = 0;
UnicodeString ReceiverIp;
std::atomic<bool> Minimized{false};

namespace {

// The button resources are named from these two, followed by "_NORMAL" or "_OVER".
const UnicodeString CloseResName = u"CLOSE";
const UnicodeString MinResName = u"MIN";

// Applied after LoadDesign, so these win over any size the design file sets.
constexpr int DesignedWidth = 370;
constexpr int DesignedHeight = 610;
// With a null window, SetTimer ignores this id and returns one of its own, which is why the
// constructor keeps the returned value for KillTimer.
constexpr UINT_PTR WlanTimerId = 1;
constexpr UINT WlanTimerIntervalMs = 3000;

// ARGB fills of the shape under the pointer, while pressed, and at rest; after a release the
// pointer is still over the shape, so MouseUp returns to the hover fill.
constexpr TAlphaColor ButtonHoverColor = 0xFFEDF5FF;
constexpr TAlphaColor ButtonPressedColor = 0xFFDEEDFF;
constexpr TAlphaColor ButtonColor = 0xFFFFFFFF;

// Set once into FailText by the constructor; the failure panel shows it unchanged.
const char16_t* const FailureExplanation =
    u"连接失败的原因：\n"
    u"1. 可能您输入的投屏码有误，请确认输入与接收端显示一致；\n"
    u"2. 可能您的电脑与接收端电脑不在同一局域网，请确认您的电脑联网状态；\n"
    u"3. 可能接收端电脑防火墙屏蔽了网络连接，请与系统管理员联系。\n";

}  // namespace

const TDesignTable& TProMainForm::DesignTable()
{
    using F = TProMainForm;
    // A function-local static, built on the first call; every later call returns the same table.
    static const TDesignTable table = TDesignTable("ProMainForm", "designs/ProMainForm.json")
        .Component("BkgLayout", &F::BkgLayout)
        .Component("Image1", &F::Image1)
        .Component("Image2", &F::Image2)
        .Component("WlanLabel", &F::WlanLabel)
        .Component("AccountImg", &F::AccountImg)
        .Component("Label1", &F::Label1)
        .Component("MinImg", &F::MinImg)
        .Component("CloseImg", &F::CloseImg)
        .Component("GlowEffect1", &F::GlowEffect1)
        .Component("MainStyle", &F::MainStyle)
        .Component("KeyLayout", &F::KeyLayout)
        .Component("Label2", &F::Label2)
        .Component("NumPb", &F::NumPb)
        .Component("NumCntSwith", &F::NumCntSwith)
        .Component("Label3", &F::Label3)
        .Component("LinkLayout", &F::LinkLayout)
        .Component("LinkImg", &F::LinkImg)
        .Component("LinkAnimation", &F::LinkAnimation)
        .Component("RoundRect1", &F::RoundRect1)
        .Component("Label4", &F::Label4)
        .Component("SuccRect", &F::SuccRect)
        .Component("ImageControl1", &F::ImageControl1)
        .Component("BitmapListAnimation1", &F::BitmapListAnimation1)
        .Component("Label7", &F::Label7)
        .Component("ReturnRect", &F::ReturnRect)
        .Component("Label5", &F::Label5)
        .Component("FailRect", &F::FailRect)
        .Component("Image3", &F::Image3)
        .Component("FailLabel", &F::FailLabel)
        .Component("FailText", &F::FailText)
        .Component("RoundRect2", &F::RoundRect2)
        .Component("Label6", &F::Label6)
        .Handler("FormKeyDown", &F::FormKeyDown)
        .Handler("FormMouseDown", &F::FormMouseDown)
        .Handler("FromShow", &F::FromShow)
        .Handler("CloseImgMouseEnter", &F::CloseImgMouseEnter)
        .Handler("CloseImgMouseLeave", &F::CloseImgMouseLeave)
        .Handler("CloseImgClick", &F::CloseImgClick)
        .Handler("MinImgClick", &F::MinImgClick)
        .Handler("ReturnRectClick", &F::ReturnRectClick)
        .Handler("RoundRect1Click", &F::RoundRect1Click)
        .Handler("ReturnRectMouseEnter", &F::ReturnRectMouseEnter)
        .Handler("ReturnRectMouseLeave", &F::ReturnRectMouseLeave)
        .Handler("ReturnRectMouseDown", &F::ReturnRectMouseDown)
        .Handler("ReturnRectMouseUp", &F::ReturnRectMouseUp)
        .Handler("NumPbPaint", &F::NumPbPaint)
        .Handler("NumCntSwithSwitch", &F::NumCntSwithSwitch);
    return table;
}

TProMainForm::TProMainForm(TComponent* Owner) : TForm(Owner)
{
    // Every component field stays null until the design is loaded, so this must come before any of
    // them is used below.
    LoadDesign(this, DesignTable());

    SetWidth(DesignedWidth);
    SetHeight(DesignedHeight);

    // Index order follows the Tag * 2 rule, so the close image needs Tag 0 and the minimise image
    // Tag 1.
    ButtonBitmaps[0] = std::make_unique<TBitmap>();
    ButtonBitmaps[1] = std::make_unique<TBitmap>();
    LoadBitmapFromResource(ButtonBitmaps[0].get(), CloseResName + u"_NORMAL");
    LoadBitmapFromResource(ButtonBitmaps[1].get(), CloseResName + u"_OVER");
    ButtonBitmaps[2] = std::make_unique<TBitmap>();
    ButtonBitmaps[3] = std::make_unique<TBitmap>();
    LoadBitmapFromResource(ButtonBitmaps[2].get(), MinResName + u"_NORMAL");
    LoadBitmapFromResource(ButtonBitmaps[3].get(), MinResName + u"_OVER");

    FailText->SetText(FailureExplanation);

    // Starts at code entry; this also hides the other three panels and turns both animations off.
    ShowPanel(KeyLayout);

    // The returned id is the only handle the destructor has to stop this timer.
    WlanTimer = SetTimer(nullptr, WlanTimerId, WlanTimerIntervalMs, WlanTimerProc);
}

// The status line's timer serves this window alone: left running, it would tick into a window
// made after this one, off that window's own three-second beat.
TProMainForm::~TProMainForm()
{
    KillTimer(nullptr, WlanTimer);
}

void TProMainForm::ShowPanel(TControl* Panel)
{
    // A second success report while the panel is up changes nothing. Otherwise SuccRect is
    // re-enabled, since ReturnRectClick disables it.
    if (Panel == SuccRect) {
        if (SuccRect->Visible())
            return;
        SuccRect->SetEnabled(true);
    }
    KeyLayout->SetVisible(KeyLayout == Panel);
    LinkLayout->SetVisible(LinkLayout == Panel);
    SuccRect->SetVisible(SuccRect == Panel);
    FailRect->SetVisible(FailRect == Panel);
    // Each animation runs only while its own panel is visible.
    LinkAnimation->SetEnabled(LinkLayout->Visible());
    BitmapListAnimation1->SetEnabled(SuccRect->Visible());
}

void TProMainForm::FormMouseDown(TObject*, TMouseButton, TShiftState, float, float)
{
    // The capture that the mouse-down took is released before the drag starts.
    ReleaseCapture();
    StartWindowDrag();
}

void TProMainForm::FromShow(TObject*)
{
    // Centres the window: for example, on a 1920-pixel-wide screen, (1920 - 370) / 2 puts the left
    // edge at 775.
    SetLeft((Screen->Width() - Width()) / 2);
    SetTop((Screen->Height() - Height()) / 2);
}

void TProMainForm::CloseImgMouseEnter(TObject* Sender)
{
    auto* image = static_cast<TImage*>(Sender);
    // For example, MinImg with Tag 1 under the pointer takes ButtonBitmaps[3], MIN_OVER; on leave
    // it takes [2].
    image->Bitmap()->Assign(ButtonBitmaps[image->Tag * 2 + 1].get());
}

void TProMainForm::CloseImgMouseLeave(TObject* Sender)
{
    auto* image = static_cast<TImage*>(Sender);
    image->Bitmap()->Assign(ButtonBitmaps[image->Tag * 2].get());
}

void TProMainForm::CloseImgClick(TObject*)
{
    // Sharing is stopped before either close request, so no frame is sent after the window starts
    // closing.
    StopSharing();
    PostMessageW(FormToHWND(this), WM_SYSCOMMAND, SC_CLOSE, 0);
    Close();
}

void TProMainForm::MinImgClick(TObject*)
{
    // Waits at most 300 ms for the window procedure instead of blocking the click handler.
    SendMessageTimeoutW(FormToHWND(this), WM_SYSCOMMAND, SC_MINIMIZE, 0, SMTO_NORMAL, 300, nullptr);
}

void TProMainForm::ReturnRectMouseEnter(TObject* Sender)
{
    static_cast<TShape*>(Sender)->Fill()->SetColor(ButtonHoverColor);
}

void TProMainForm::ReturnRectMouseLeave(TObject* Sender)
{
    static_cast<TShape*>(Sender)->Fill()->SetColor(ButtonColor);
}

void TProMainForm::ReturnRectMouseDown(TObject* Sender, TMouseButton, TShiftState, float, float)
{
    static_cast<TShape*>(Sender)->Fill()->SetColor(ButtonPressedColor);
}

void TProMainForm::ReturnRectMouseUp(TObject* Sender, TMouseButton, TShiftState, float, float)
{
    static_cast<TShape*>(Sender)->Fill()->SetColor(ButtonHoverColor);
}

void TProMainForm::ReturnRectClick(TObject*)
{
    // ShowPanel re-enables SuccRect the next time success is shown.
    SuccRect->SetEnabled(false);
    EndAttempt();
}

// Cancel and OK: the user is back at code entry, and the window never shows code entry while
// the screen is still being sent.
void TProMainForm::RoundRect1Click(TObject*)
{
    EndAttempt();
}

void TProMainForm::EndAttempt()
{
    // The number moves on first, so any report that arrives while sharing stops already carries an
    // old number.
    ++Attempt;
    StopSharing();
    // With the address empty, the send thread closes the connection on its next cycle.
    MainDm->ClearReceiverAddress();
    // Code entry starts again from its first cell.
    CodeCount = 0;
    ShowPanel(KeyLayout);
}
