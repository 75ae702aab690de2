// Typing, showing and decoding the connection code on the real window. The link never runs:
// six-digit codes name 192.168 addresses, which no test may connect to.
#include <QColor>
#include <QImage>
#include <QWidget>

#include "FakeReceiver.h"
#include "FakeVistrel.h"
#include "WindowHarness.h"

using namespace harness;

namespace {

struct TDecodeCase {
    const char* Name;
    bool Advanced;
    std::u16string Keys;
    const char16_t* Address;
};

void SetAdvanced(bool Advanced)
{
    ProMainForm->NumCntSwith->SetIsChecked(Advanced);
}

std::u16string TypedCode()
{
    std::u16string code;
    for (int i = 0; i < CodeCount; ++i)
        code += CodeCells[i];
    return code;
}

}  // namespace

class CodeEntry : public TWindowTest {};

TEST_F(CodeEntry, DecodesEachCodeAndHandsTheAddressToTheLink)
{
    const TDecodeCase cases[] = {
        {"worked example, normal", false, u"521570", u"192.168.1.23"},
        {"worked example, advanced", true, u"595FD5442", u"192.168.1.23"},
        {"key digit 0", false, u"000279", u"192.168.1.23"},
        {"third part above 255", false, u"099999", u"192.168.390.159"},
        {"other last digit", false, u"521571", u"192.168.1.22"},
        {"loopback", true, u"16E111110", u"127.0.0.1"},
        {"advanced, lower case", true, u"16e111f11", u"127.0.14.0"},
    };
    for (const TDecodeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each code starts from an empty entry and a window that minimised for the last one.
        CodeCount = 0;
        Minimized = true;
        ProMainForm->ShowPanel(ProMainForm->FailRect);
        MainDm->OnConnectResult = nullptr;
        SetAdvanced(c.Advanced);

        TypeKeys(c.Keys.substr(0, c.Keys.size() - 1));
        EXPECT_EQ(LinkAddress(MainDm), u"") << "nothing starts before the last character";
        EXPECT_EQ(VisiblePanel(), ProMainForm->FailRect);
        TypeKeys(c.Keys.substr(c.Keys.size() - 1));

        EXPECT_EQ(ReceiverIp, c.Address);
        EXPECT_EQ(LinkAddress(MainDm), c.Address);
        EXPECT_TRUE(static_cast<bool>(MainDm->OnConnectResult));
        EXPECT_EQ(VisiblePanel(), ProMainForm->LinkLayout);
        EXPECT_FALSE(Minimized.load());
        EXPECT_EQ(CodeCount, static_cast<int>(c.Keys.size()));
        MainDm->ClearReceiverAddress();
    }
    EXPECT_TRUE(Dialogs.empty());
}

// What keeps the codes above from ever reaching the network: the window's link here never starts
// its workers. Shown with a loopback receiver that a running link would connect to at once.
TEST_F(CodeEntry, TheLinkOfTheseTestsNeverConnects)
{
    TFakeReceiver receiver("127.0.1.20");
    SetAdvanced(true);
    TypeKeys(u"16E111005");
    ASSERT_EQ(LinkAddress(MainDm), u"127.0.1.20");
    // Past the second after which a running link starts its workers.
    Pump(1800);
    EXPECT_EQ(receiver.Accepted(), 0);
    EXPECT_FALSE(MainDm->Connected());
}

TEST_F(CodeEntry, TheClosureIsThisWindowsConnectResult)
{
    TypeKeys(u"521570");
    ClearVistrelCalls();
    MainDm->OnConnectResult(MainDm, false);
    EXPECT_EQ(VisiblePanel(), ProMainForm->FailRect);
    EXPECT_EQ(VistrelCalls(), (std::vector<std::string>{"Stop", "Exit"}));
}

TEST_F(CodeEntry, LettersTypedInAdvancedModeCountAsTenToFifteenInBaseTen)
{
    SetAdvanced(true);
    TypeKeys(u"1abcde12");
    ASSERT_EQ(CodeCount, 8);
    SetAdvanced(false);
    EXPECT_EQ(CodeCount, 8) << "switching the mode keeps the count";
    EXPECT_EQ(LinkAddress(MainDm), u"");

    // Cells 0 to 4 stay; the digit replaces cell 5 and completes the six-character code.
    TypeKeys(u"7");
    EXPECT_EQ(CodeCount, 6);
    EXPECT_EQ(TypedCode(), u"1ABCD7");
    // 1 | A B C D 7 -> ((((10*10+11)*10+12)*10+13)*10+7) = 112337, XOR 0x1111 = 108480 = 423 * 256 + 192
    EXPECT_EQ(ReceiverIp, u"192.168.423.192");
    EXPECT_EQ(LinkAddress(MainDm), u"192.168.423.192");
}

TEST_F(CodeEntry, TypingBackspaceAndReplacingTheLastCell)
{
    TypeKeys(u"52");
    EXPECT_EQ(CodeCount, 2);
    PressBackspace();
    EXPECT_EQ(CodeCount, 1);
    EXPECT_EQ(CodeCells[1], u"2") << "Backspace keeps the cell's text";
    PressBackspace();
    PressBackspace();
    EXPECT_EQ(CodeCount, 0) << "Backspace on an empty code stays at 0";

    TypeKeys(u"521570");
    EXPECT_EQ(LinkAddress(MainDm), u"192.168.1.23");
    PressBackspace();
    EXPECT_EQ(CodeCount, 5);
    EXPECT_EQ(VisiblePanel(), ProMainForm->LinkLayout) << "Backspace leaves the panel";
    EXPECT_EQ(LinkAddress(MainDm), u"192.168.1.23") << "and the link";

    // From the success panel, one more digit after a complete code replaces only the last cell.
    TypeKeys(u"0");
    ProMainForm->ShowPanel(ProMainForm->SuccRect);
    Minimized = true;
    MainDm->OnConnectResult = nullptr;
    TypeKeys(u"1");
    EXPECT_EQ(CodeCount, 6);
    EXPECT_EQ(TypedCode(), u"521571");
    EXPECT_EQ(ReceiverIp, u"192.168.1.22");
    EXPECT_EQ(LinkAddress(MainDm), u"192.168.1.22");
    EXPECT_TRUE(static_cast<bool>(MainDm->OnConnectResult));
    EXPECT_EQ(VisiblePanel(), ProMainForm->LinkLayout);
    EXPECT_FALSE(Minimized.load());
}

TEST_F(CodeEntry, LettersAreIgnoredInNormalModeAndStoredUpperCaseInAdvancedMode)
{
    TypeKeys(u"1aFz-");
    EXPECT_EQ(CodeCount, 1);
    TypeKeys(u" \u4e00");
    EXPECT_EQ(CodeCount, 1);

    SetAdvanced(true);
    TypeKeys(u"aFgz");
    EXPECT_EQ(CodeCount, 3);
    EXPECT_EQ(TypedCode(), u"1AF");
}

TEST_F(CodeEntry, LetterInTheFirstCellOfAnAdvancedCodeShowsTheConversionErrorAndStartsNothing)
{
    SetAdvanced(true);
    MainDm->OnConnectResult = nullptr;
    Minimized = true;
    TypeKeys(u"A12345678");
    EXPECT_EQ(CodeCount, 9);
    ASSERT_EQ(Dialogs.size(), 1u);
    EXPECT_NE(Dialogs[0].find(u"'A'"), std::u16string::npos) << UTF8Encode(Dialogs[0]);
    EXPECT_EQ(LinkAddress(MainDm), u"");
    EXPECT_FALSE(static_cast<bool>(MainDm->OnConnectResult));
    EXPECT_EQ(VisiblePanel(), ProMainForm->KeyLayout);
    EXPECT_TRUE(Minimized.load());

    // Every later character replaces cell 8 and fails the same way ...
    TypeKeys(u"9");
    EXPECT_EQ(Dialogs.size(), 2u);
    // ... until the first cell holds a digit.
    for (int i = 0; i < 9; ++i)
        PressBackspace();
    TypeKeys(u"16E111110");
    EXPECT_EQ(Dialogs.size(), 2u);
    EXPECT_EQ(LinkAddress(MainDm), u"127.0.0.1");
}

// ---------------------------------------------------------------------------------------------
namespace {

// The paint box drawn by itself onto blue, so that whatever it leaves unpainted stays blue.
QImage RenderCodeBox()
{
    QWidget* box = ProMainForm->NumPb->Widget();
    QImage image(box->size(), QImage::Format_ARGB32);
    image.fill(QColor(0, 0, 255));
    box->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

bool IsWhite(QRgb P)
{
    return qRed(P) >= 250 && qGreen(P) >= 250 && qBlue(P) >= 250;
}

int DarkPixels(const QImage& Image, int Left, int Right)
{
    int n = 0;
    for (int y = 0; y < Image.height(); ++y)
        for (int x = Left; x < Right; ++x) {
            const QRgb p = Image.pixel(x, y);
            if (qRed(p) < 100 && qGreen(p) < 100 && qBlue(p) < 100)
                ++n;
        }
    return n;
}

// A separator is a thin light-grey line from y 18 to 71 at the cell's left edge.
bool HasSeparatorAt(const QImage& Image, int X)
{
    auto greyish = [&](int y) {
        for (int x = X - 1; x <= X; ++x) {
            const QRgb p = Image.pixel(x, y);
            if (!IsWhite(p) && qRed(p) >= 0xC0 && qRed(p) == qGreen(p) && qGreen(p) == qBlue(p))
                return true;
        }
        return false;
    };
    return greyish(20) && greyish(44) && greyish(69) && !greyish(10) && !greyish(80);
}

// A separator in front of every cell but the first; characters in the first Typed cells only.
void ExpectLayout(const QImage& Image, int Cells, int CellWidth, int Typed)
{
    for (int i = 0; i < Cells; ++i) {
        const int left = i * CellWidth;
        if (i > 0) {
            EXPECT_TRUE(HasSeparatorAt(Image, left)) << "separator " << i;
        }
        const int dark = DarkPixels(Image, left + 2, left + CellWidth - 2);
        if (i < Typed)
            EXPECT_GT(dark, 20) << "cell " << i;
        else
            EXPECT_EQ(dark, 0) << "cell " << i;
    }
}

}  // namespace

TEST_F(CodeEntry, TheCodeBoxShowsTheTypedCellsOnWhiteWithSeparators)
{
    TypeKeys(u"521");
    QImage image = RenderCodeBox();
    ASSERT_EQ(image.width(), 342);
    ASSERT_EQ(image.height(), 89);

    // A white box with rounded corners: the very corner stays unpainted.
    EXPECT_TRUE(IsWhite(image.pixel(6, 6)));
    EXPECT_TRUE(IsWhite(image.pixel(340, 45)));
    EXPECT_TRUE(IsWhite(image.pixel(170, 86)));
    EXPECT_FALSE(IsWhite(image.pixel(0, 0)));
    EXPECT_GT(qBlue(image.pixel(0, 0)), qRed(image.pixel(0, 0)));
    EXPECT_FALSE(IsWhite(image.pixel(0, 88)));

    // Six cells of 57: separators in front of cells 1 to 5, characters in cells 0 to 2 only.
    ExpectLayout(image, 6, 57, 3);
    EXPECT_FALSE(HasSeparatorAt(image, 28));

    // The same three characters in the advanced layout: nine cells of 38, smaller characters.
    SetAdvanced(true);
    image = RenderCodeBox();
    ExpectLayout(image, 9, 38, 3);
    EXPECT_FALSE(HasSeparatorAt(image, 57));

    // Backspace hides a character though its cell keeps the text; an emptied code shows none.
    PressBackspace();
    image = RenderCodeBox();
    EXPECT_EQ(DarkPixels(image, 2 * 38 + 2, 2 * 38 + 36), 0);
    CodeCount = 0;
    image = RenderCodeBox();
    EXPECT_EQ(DarkPixels(image, 0, 342), 0);
    EXPECT_TRUE(IsWhite(image.pixel(20, 45)));
}

TEST_F(CodeEntry, AfterSwitchingToTheShorterCodeAllItsCellsAreDrawn)
{
    SetAdvanced(true);
    TypeKeys(u"1ABCDE12");
    SetAdvanced(false);
    const QImage image = RenderCodeBox();
    for (int i = 0; i < 6; ++i)
        EXPECT_GT(DarkPixels(image, i * 57 + 2, i * 57 + 55), 40) << "cell " << i;
}
