// Entry of the connection code, its display and its decoding into the receiver's address.
#include <arpa/inet.h>

#include <cstdint>

#include "MainDm.h"
#include "ProMainForm.h"

namespace {

constexpr WORD BackspaceKey = 8;
constexpr int NormalLength = 6;
constexpr int AdvancedLength = 9;

constexpr TAlphaColor BoxColor = 0xFFFFFFFF;
constexpr TAlphaColor TextColor = 0xFF000000;
constexpr TAlphaColor SeparatorColor = 0xFFD3D3D3;
constexpr float SeparatorThickness = 0.5f;
// One pixel wider than the paint box, so that the right edge never shows a seam.
const TRectF BoxRect(0, 0, 343, 89);
constexpr float BoxRadius = 4;
constexpr float SeparatorTop = 18;
constexpr float SeparatorBottom = 71;

int CodeLength(bool Advanced)
{
    return Advanced ? AdvancedLength : NormalLength;
}

bool IsAccepted(System::WideChar C, bool Advanced)
{
    if (C >= u'0' && C <= u'9')
        return true;
    return Advanced && ((C >= u'a' && C <= u'f') || (C >= u'A' && C <= u'F'));
}

// A cell that was typed in the other mode may hold a letter; it counts as 10 to 15 in either base.
std::uint32_t CellValue(const UnicodeString& Cell)
{
    const std::uint32_t c = Cell.empty() ? 0 : Cell[0];
    return c < 58 ? c - 48 : c - 55;
}

// Cells 0 .. length - 1: a key digit, then the address XOR-ed with that digit in every 4-bit
// group. The normal code carries only the last two parts of a 192.168 address.
UnicodeString DecodeReceiverIp(bool Advanced)
{
    const int length = CodeLength(Advanced);
    // A letter in the first cell raises the conversion error here, before anything is changed.
    const std::uint32_t key = static_cast<std::uint32_t>(StrToInt(CodeCells[0]));
    const std::uint32_t base = Advanced ? 16 : 10;
    std::uint32_t h = 0;
    for (int i = 1; i < length; ++i)
        h = h * base + CellValue(CodeCells[i]);

    if (!Advanced) {
        const std::uint32_t a = h ^ (key * 0x1111u);
        // No range check: the receiver's code is trusted to name its own address.
        return u"192.168." + IntToStr(static_cast<std::int64_t>(a / 256)) + u"." +
               IntToStr(static_cast<std::int64_t>(a % 256));
    }
    const std::uint32_t a = h ^ (key * 0x11111111u);
    in_addr addr{};
    addr.s_addr = htonl(a);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof text);
    return UTF8ToString(text);
}

}  // namespace

void TProMainForm::FormKeyDown(TObject*, WORD& Key, System::WideChar& KeyChar, TShiftState)
{
    if (Key == BackspaceKey) {
        ++EntryKeys;
        if (CodeCount > 0)
            --CodeCount;
        NumPb->Repaint();
        return;
    }
    const bool advanced = NumCntSwith->IsChecked();
    if (!IsAccepted(KeyChar, advanced))
        return;
    ++EntryKeys;
    const int length = CodeLength(advanced);
    if (CodeCount >= length)
        CodeCount = length - 1;
    if (KeyChar >= u'a')
        KeyChar = static_cast<System::WideChar>(KeyChar - 32);
    CodeCells[CodeCount] = UnicodeString(1, KeyChar);
    ++CodeCount;
    NumPb->Repaint();
    if (CodeCount < length)
        return;

    ReceiverIp = DecodeReceiverIp(advanced);

    // A new code is a cast of its own: the screen goes nowhere until the link has connected to
    // the receiver it names, the one cast to so far included.
    StopSharing();
    // The closure carries its attempt: a result that the link delivers after this attempt has
    // ended belongs to nobody.
    const unsigned attempt = ++Attempt;
    MainDm->OnConnectResult = [this, attempt](TObject* Sender, bool Connected) {
        if (attempt == Attempt)
            ConnectResult(Sender, Connected);
    };
    MainDm->SetReceiverAddress(ReceiverIp);
    ShowPanel(LinkLayout);
    Minimized = false;
}

void TProMainForm::NumPbPaint(TObject*, TCanvas* Canvas)
{
    Canvas->Stroke()->Kind = TBrushKind::Solid;
    Canvas->Fill()->Color = BoxColor;
    Canvas->FillRect(BoxRect, BoxRadius, BoxRadius, AllCorners, 1);
    Canvas->Fill()->Color = TextColor;
    Canvas->Stroke()->Color = SeparatorColor;
    Canvas->Stroke()->Thickness = SeparatorThickness;

    const bool advanced = NumCntSwith->IsChecked();
    const int cells = CodeLength(advanced);
    const float cellWidth = advanced ? 38 : 57;
    Canvas->Font()->Size = advanced ? 36 : 48;
    for (int i = 0; i < cells; ++i) {
        const float x = static_cast<float>(i) * cellWidth;
        if (i < CodeCount)
            Canvas->FillText(TRectF(x, 0, x + cellWidth, BoxRect.Bottom), CodeCells[i], false, 1, 0,
                             TTextAlign::Center, TTextAlign::Center);
        if (i > 0)
            Canvas->DrawLine(TPointF{x, SeparatorTop}, TPointF{x, SeparatorBottom}, 1);
    }
}

// The mode is read afresh at every paint; switching it only redraws the code. The user is at the
// code entry, though, and the window must stay up for them.
void TProMainForm::NumCntSwithSwitch(TObject*)
{
    ++EntryKeys;
    NumPb->Repaint();
}
