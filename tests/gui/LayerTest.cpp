// The GUI layer under the window: the design loader, key events, the UI thread's entrance,
// window messages, timers, exceptions in handlers and pictures.
#include <atomic>
#include <cstdlib>
#include <thread>

#include <QKeyEvent>
#include <QPainter>

#include "Ani.h"
#include "Design.h"
#include "GuiFixture.h"
#include "Layouts.h"
#include "MainDm.h"
#include "Objects.h"
#include "ProMainForm.h"
#include "StdCtrls.h"
#include "UtilsBitmap.h"
#include "WinUser.h"

namespace {

// A small form of its own for the loader's checks.
class TProbeForm : public TForm {
public:
    // The constructor loads the design at once through the class's table, so a mismatch raises
    // from the constructor and no form reaches the caller. DesignError relies on this.
    explicit TProbeForm(TComponent* Owner, const std::string& Design) : TForm(Owner)
    {
        LoadDesignText(this, Table(), Design);
    }
    // Panel and Button are set by the loader from the table entries of the same names. A design
    // that omits one raises rather than leaving it null, as the mismatch cases show.
    TLayout* Panel = nullptr;
    TRoundRect* Button = nullptr;
    // Log holds the handler calls in the order they ran, so a test can check both which handlers
    // fired and their order.
    std::vector<std::string> Log;
    void ButtonClick(TObject*) { Log.push_back("click"); }
    // This handler has the mouse-down signature. The mismatch cases use it to check that the
    // loader refuses to bind it to OnClick, and refuses ButtonClick for OnMouseDown.
    void ButtonMouseDown(TObject*, TMouseButton, TShiftState, float, float) { Log.push_back("down"); }
    // The table is a function-local static, built on first use and shared by every probe form. It
    // maps design names to member pointers and handlers.
    static const TDesignTable& Table()
    {
        static const TDesignTable table = TDesignTable("ProbeForm", "")
                                              .Component("Panel", &TProbeForm::Panel)
                                              .Component("Button", &TProbeForm::Button)
                                              .Handler("ButtonClick", &TProbeForm::ButtonClick)
                                              .Handler("ButtonMouseDown", &TProbeForm::ButtonMouseDown);
        return table;
    }

protected:
    // The destructor is protected and Free is a friend, so a probe form can only be heap-allocated
    // and ended through Free, which takes the pointer by reference.
    ~TProbeForm() override = default;
    template <class T>
    friend void ::Free(T*& Obj);
};

// Builds a form holding Panel (a 100 by 50 TLayout), which holds one TRoundRect at (1,2), sized 30
// by 20, with one event bound. Extra is spliced into Properties right after Size, so it must begin
// with a comma. For example, ("Button", "OnClick", "ButtonClick") yields Events
// {"OnClick":"ButtonClick"}.
std::string ProbeDesign(const std::string& ButtonName, const std::string& Event, const std::string& Handler,
                        const std::string& Extra = "")
{
    return R"({"Name":"ProbeForm","Children":[{"Name":"Panel","Class":"TLayout","Properties":{"Size":[100,50]},
      "Children":[{"Name":")" + ButtonName + R"(","Class":"TRoundRect","Properties":{"Position":[1,2],"Size":[30,20])" +
           Extra + R"(},"Events":{")" + Event + R"(":")" + Handler + R"("}}]}]})";
}

// Returns the EDesignError message as UTF-8, or "no error" after building and freeing a form that
// loaded. Exceptions of any other type pass through to the test.
std::string DesignError(const std::string& Design)
{
    try {
        TProbeForm* f = new TProbeForm(nullptr, Design);
        Free(f);
    } catch (EDesignError& e) {
        return UTF8Encode(e.Message);
    }
    return "no error";
}

// The expected values trace the probe design: Position [1,2] gives X 1, Size [30,20] gives Height
// 20, and the button's parent chain is Panel and then the form.
TEST(Design, BindsComponentsAndHandlersByName)
{
    TProbeForm* f = new TProbeForm(nullptr, ProbeDesign("Button", "OnClick", "ButtonClick"));
    ASSERT_NE(f->Button, nullptr);
    EXPECT_EQ(f->Button->Parent(), f->Panel);
    EXPECT_EQ(f->Panel->Parent(), f);
    EXPECT_EQ(f->Button->X(), 1);
    EXPECT_EQ(f->Button->Height(), 20);
    // Calling the bound event directly shows that the handler was bound to this form's instance,
    // since the click lands in this form's Log.
    f->Button->OnClick(f->Button);
    EXPECT_EQ(f->Log, (std::vector<std::string>{"click"}));
    Free(f);
}

// Each case breaks one rule of the loader. The expected message names the form and the component,
// and also the event or property where one is involved.
TEST(Design, NamesFormComponentAndEventOnEveryMismatch)
{
    struct TCase {
        std::string Design;
        std::string Message;
    };
    const TCase cases[] = {
        {ProbeDesign("Other", "OnClick", "ButtonClick"), "Design ProbeForm, component Other: it is not in the class's table"},
        {ProbeDesign("Button", "OnClick", "Missing"),
         "Design ProbeForm, component Button: event OnClick: handler Missing is not in the class's table"},
        {ProbeDesign("Button", "OnClick", "ButtonMouseDown"),
         "Design ProbeForm, component Button: event OnClick: handler ButtonMouseDown has the wrong type"},
        {ProbeDesign("Button", "OnMouseDown", "ButtonClick"),
         "Design ProbeForm, component Button: event OnMouseDown: handler ButtonClick has the wrong type"},
        {ProbeDesign("Button", "OnSwitch", "ButtonClick"), "Design ProbeForm, component Button: event OnSwitch does not exist"},
        {ProbeDesign("Button", "OnClick", "ButtonClick", R"(,"Colour":1)"),
         "Design ProbeForm, component Button: property Colour does not exist"},
        {ProbeDesign("Button", "OnClick", "ButtonClick", R"(,"Fill.Color":"purple")"),
         "Design ProbeForm, component Button: property Fill.Color: 'purple' is not a colour"},
        {R"({"Name":"ProbeForm","Children":[{"Name":"Panel","Class":"TLayout"}]})",
         "Design ProbeForm, component Button: it is in the class's table but not in the design"},
        {R"({"Name":"ProbeForm","Children":[{"Name":"Panel","Class":"TRoundRect"}]})",
         "Design ProbeForm, component Panel: its member has another class than TRoundRect"},
        {R"({"Name":"ProbeForm","Children":[{"Name":"Panel","Class":"TButton"}]})",
         "Design ProbeForm, component Panel: class TButton is not registered"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(DesignError(c.Design), c.Message);
    // The text "{" cannot be parsed. Only the message prefix is fixed, because the rest comes from
    // the parser; rfind with position 0 returns 0 only when the string starts with the prefix.
    EXPECT_EQ(DesignError("{").rfind("Design ProbeForm cannot be read: ", 0), 0u);
}

// ProMainForm and MainDm are the program's globals. They are assigned here and freed right after
// each check.
TEST(Design, EveryDesignFileLoads)
{
    // Each form and data module of the program, built the way the program builds it.
    ProMainForm = new TProMainForm(nullptr);
    EXPECT_EQ(ProMainForm->Name, u"ProMainForm");
    // 32 is the number of components the main form's design creates and the form owns.
    EXPECT_EQ(ProMainForm->ComponentCount(), 32);
    Free(ProMainForm);

    MainDm = new TMainDm(nullptr);
    ASSERT_NE(MainDm->CltTcp, nullptr);
    EXPECT_EQ(MainDm->CltTcp->Owner(), MainDm);
    EXPECT_EQ(MainDm->CltTcp->ConnectTimeout, 3000);
    EXPECT_EQ(MainDm->CltTcp->ReadTimeout, 10000);
    EXPECT_TRUE(MainDm->CltTcp->OnConnected);
    EXPECT_TRUE(MainDm->CltTcp->OnDisconnected);
    EXPECT_TRUE(MainDm->OnDestroy);
    Free(MainDm);
}

// After the first load the bitmap is 34 pixels wide. The failed load must raise EResNotFound
// naming the resource and leave the earlier image exactly as it was.
TEST(Design, MissingButtonResourceRaisesAndLeavesTheBitmap)
{
    TBitmap b;
    LoadBitmapFromResource(&b, u"CLOSE_OVER");
    EXPECT_EQ(b.Width(), 34);
    const QImage before = b.Image();
    try {
        LoadBitmapFromResource(&b, u"CLOSE_GONE");
        FAIL() << "no exception";
    } catch (EResNotFound& e) {
        EXPECT_NE(e.Message.find(u"CLOSE_GONE"), UnicodeString::npos);
    }
    EXPECT_EQ(b.Image(), before);
}

// ---------------------------------------------------------------------------------------------
class LayerTest : public ::testing::Test {
protected:
    // The recorded dialogs are cleared so each test sees only its own requests. Input and painting
    // wait until the offscreen window is exposed, hence the PumpUntil before any test runs.
    void SetUp() override
    {
        Dialogs().Requests.clear();
        Form = new TProbeForm(nullptr, ProbeDesign("Button", "OnClick", "ButtonClick"));
        Form->Show();
        ASSERT_TRUE(PumpUntil([this] { return Form->Widget()->windowHandle() && Form->Widget()->windowHandle()->isExposed(); }));
    }
    void TearDown() override { Free(Form); }
    TProbeForm* Form = nullptr;
};

// Only OnKeyDown is recorded. Digits and letters arrive as their virtual keys with the typed
// character: A without Shift gives 0x41 with 'a'. The Shift press that keyClick sends ahead of the
// key gives vkShift with no character, Backspace gives vkBack with none, and keypad 7 gives 0x67
// with '7'.
TEST_F(LayerTest, KeysArriveAsVirtualKeyAndCharacter)
{
    std::vector<std::pair<WORD, System::WideChar>> keys;
    Form->OnKeyDown = [&](TObject*, WORD& Key, System::WideChar& KeyChar, TShiftState) { keys.emplace_back(Key, KeyChar); };
    QWindow* w = Form->Widget()->windowHandle();
    QTest::keyClick(w, Qt::Key_5, {}, 0);
    QTest::keyClick(w, Qt::Key_A, {}, 0);
    QTest::keyClick(w, 'A', Qt::ShiftModifier, 0);
    QTest::keyClick(w, Qt::Key_Backspace, {}, 0);
    QTest::keyClick(w, Qt::Key_7, Qt::KeypadModifier, 0);
    // The key events are delivered through the loop, so it runs briefly before the comparison.
    Pump(20);
    const std::vector<std::pair<WORD, System::WideChar>> expected = {
        {0x35, u'5'}, {0x41, u'a'}, {vkShift, 0}, {0x41, u'A'}, {vkBack, 0}, {0x67, u'7'}};
    EXPECT_EQ(keys, expected);
}

// A handler that raises is caught by the layer and reported to the dialog service as dkException.
// The loop keeps dispatching, so the second click still reaches the handler.
TEST_F(LayerTest, HandlerThatRaisesIsShownAndTheLoopGoesOn)
{
    int clicks = 0;
    Form->Button->OnClick = [&](TObject*) {
        ++clicks;
        throw Exception(u"按钮坏了");
    };
    TPointer pointer(Form->Widget());
    // (15,12) lies inside the button's rectangle, 1 to 31 across and 2 to 22 down, with the panel
    // at the form's origin.
    const QPoint p(15, 12);
    pointer.Click(p);
    pointer.Click(p);
    // A timer that raises is shown the same way.
    const UINT_PTR id = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) { throw std::runtime_error("x"); });
    // Three requests means two clicks and at least one timer tick. The timer keeps firing until
    // KillTimer, so more may arrive, but only the first three are checked.
    ASSERT_TRUE(PumpUntil([] { return Dialogs().Requests.size() >= 3; }));
    KillTimer(nullptr, id);
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(Dialogs().Requests[0].Kind, TDialogRequest::dkException);
    EXPECT_EQ(Dialogs().Requests[0].Text, u"按钮坏了");
    EXPECT_EQ(Dialogs().Requests[1].Text, u"按钮坏了");
    // Anything that is no Exception shows as one with an empty message.
    EXPECT_EQ(Dialogs().Requests[2].Text, u"");
}

// Each Synchronize blocks its worker until the UI thread has run the procedure. Because ranOnUi is
// only changed on the UI thread, a plain int is enough, and it reaches 4 × 25 = 100 only if every
// call ran there.
TEST_F(LayerTest, WorkersReachTheUiThreadThroughOneQueuedCall)
{
    // No timer polls: the loop sleeps until a worker queues a procedure.
    constexpr int Workers = 4, Calls = 25;
    std::atomic<int> done{0};
    int ranOnUi = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < Workers; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < Calls; ++i)
                TThread::Synchronize(nullptr, [&] { ranOnUi += TThread::IsMainThread() ? 1 : 0; });
            ++done;
        });
    // The threads are joined before the ASSERT, so a failure cannot leave a joinable std::thread
    // behind; destroying one would call std::terminate.
    const bool finished = PumpUntil([&] { return done == Workers; }, 20000);
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(ranOnUi, Workers * Calls);
    // What a procedure raises goes back to its worker.
    std::string caught;
    std::atomic<bool> returned{false};
    // The procedure's exception is raised again in the worker that called Synchronize, not on the
    // UI thread.
    std::thread worker([&] {
        try {
            TThread::Synchronize(nullptr, [] { throw Exception(u"boom"); });
        } catch (Exception& e) {
            caught = UTF8Encode(e.Message);
        }
        returned = true;
    });
    // The UI thread must run its loop, or the worker's Synchronize would never return.
    PumpUntil([&] { return returned.load(); });
    worker.join();
    EXPECT_EQ(caught, "boom");
}

TEST_F(LayerTest, SystemCommandsArriveOnTheUiThread)
{
    const HWND h = FormToHWND(Form);
    ASSERT_NE(h, nullptr);
    // From another thread, while the UI thread runs its loop: handled within the time-out.
    LRESULT sent = -1;
    std::atomic<bool> back{false};
    std::thread minimiser([&] {
        // SendMessageTimeoutW returns nonzero once the UI thread has handled the message. The main
        // thread pumps in PumpUntil meanwhile and joins only afterwards.
        sent = SendMessageTimeoutW(h, WM_SYSCOMMAND, SC_MINIMIZE, 0, SMTO_NORMAL, 5000, nullptr);
        back = true;
    });
    PumpUntil([&] { return back.load(); });
    minimiser.join();
    EXPECT_EQ(sent, 1);
    EXPECT_TRUE(Form->Widget()->isMinimized());
    // While the UI thread is busy the caller gives up after its time-out.
    std::thread waiter([&] { sent = SendMessageTimeoutW(h, WM_SYSCOMMAND, SC_MINIMIZE, 0, SMTO_NORMAL, 100, nullptr); });
    waiter.join();
    EXPECT_EQ(sent, 0);
    // GetLastError is read on the UI thread, which made no failing call, so it stays 0 while the
    // time-out error belongs to the waiter's thread.
    EXPECT_EQ(GetLastError(), 0u) << "the error is the caller's own thread's";
    Pump(20);  // the late message is handled and harms nothing

    // PostMessageW only queues the close, so the window is still shown or minimised until the loop
    // runs. A null handle is refused with FALSE.
    EXPECT_EQ(PostMessageW(h, WM_SYSCOMMAND, SC_CLOSE, 0), TRUE);
    EXPECT_TRUE(Form->Widget()->isVisible() || Form->Widget()->isMinimized());
    EXPECT_TRUE(PumpUntil([this] { return !Form->Widget()->isVisible(); }));
    EXPECT_EQ(PostMessageW(nullptr, WM_SYSCOMMAND, SC_CLOSE, 0), FALSE);
}

// The close is posted to a form that is freed before the loop delivers it. The message must be
// dropped without touching the fixture's form.
TEST_F(LayerTest, MessageToAFormThatIsGoneIsDropped)
{
    TProbeForm* other = new TProbeForm(nullptr, ProbeDesign("Button", "OnClick", "ButtonClick"));
    other->Show();
    ASSERT_TRUE(PumpUntil([&] { return other->HasPlatformWindow(); }));
    const HWND h = FormToHWND(other);
    EXPECT_EQ(PostMessageW(h, WM_SYSCOMMAND, SC_CLOSE, 0), TRUE);
    Free(other);
    Pump(30);
    EXPECT_TRUE(Form->Widget()->isVisible());
}

// The callback is a captureless lambda converted to a plain function pointer, so its state lives
// in statics. ticks is cleared so repeated runs start empty.
TEST_F(LayerTest, WindowlessTimerTicksOnTheUiThreadUntilKilled)
{
    static std::vector<UINT_PTR> ticks;
    static bool onUi = true;
    ticks.clear();
    const UINT_PTR id = SetTimer(nullptr, 1, 20, [](HWND h, UINT msg, UINT_PTR event, DWORD) {
        // onUi latches to false on the first tick that comes off the UI thread, carries a handle,
        // or carries a message other than WM_TIMER.
        onUi = onUi && TThread::IsMainThread() && h == nullptr && msg == WM_TIMER;
        ticks.push_back(event);
    });
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(PumpUntil([] { return ticks.size() >= 3; }));
    EXPECT_TRUE(onUi);
    // The callback's event argument is the ID that SetTimer returned for the windowless timer.
    EXPECT_EQ(ticks[0], id);
    EXPECT_EQ(KillTimer(nullptr, id), TRUE);
    const size_t n = ticks.size();
    // After KillTimer, 100 ms pass without a single new tick.
    Pump(100);
    EXPECT_EQ(ticks.size(), n);
}

// Counts the paint events that reach one widget.
class TPaintCounter : public QObject {
public:
    int Paints = 0;
    bool eventFilter(QObject*, QEvent* Event) override
    {
        if (Event->type() == QEvent::Paint)
            ++Paints;
        // Returning false lets the paint event still reach the label.
        return false;
    }
};

// The first Pump lets the initial paints settle before the count is reset. Setting the same text
// three times must cause no paint, while a new text must cause at least one.
TEST_F(LayerTest, ALabelRepaintsOnlyWhenItsTextChanges)
{
    auto* label = new TLabel(Form);
    label->SetParent(Form->Panel);
    label->SetBounds(0, 30, 60, 20);
    label->SetText(u"网络未连接");
    TPaintCounter counter;
    label->Widget()->installEventFilter(&counter);
    Pump(50);
    counter.Paints = 0;
    for (int i = 0; i < 3; ++i)
        label->SetText(u"网络未连接");
    Pump(100);
    EXPECT_EQ(counter.Paints, 0);
    label->SetText(u"HomeWiFi");
    EXPECT_TRUE(PumpUntil([&] { return counter.Paints > 0; }));
    EXPECT_EQ(label->Text(), u"HomeWiFi");
    label->Widget()->removeEventFilter(&counter);
}

TEST_F(LayerTest, CanvasDrawsWhatTheCodeDisplayNeeds)
{
    QImage image(100, 60, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        TCanvas canvas(&painter);
        canvas.Fill()->Kind = TBrushKind::Solid;
        canvas.Fill()->Color = 0xFF2088FF;
        // Fills a 40 by 40 square with an 8 by 8 corner radius on all corners at full opacity, so
        // (0,0) falls outside the rounded corner.
        canvas.FillRect(TRectF(0, 0, 40, 40), 8, 8, AllCorners, 1);
        canvas.Stroke()->Kind = TBrushKind::Solid;
        canvas.Stroke()->Color = 0xFF000000;
        canvas.Stroke()->Thickness = 2;
        canvas.DrawLine(TPointF{50, 10}, TPointF{90, 10}, 1);
        canvas.Fill()->Color = 0xFF000000;
        canvas.Font()->Size = 30;
        canvas.FillText(TRectF(50, 20, 100, 60), u"8", false, 1, 0, TTextAlign::Center, TTextAlign::Center);
    }
    // The fill colour uses the same ARGB layout that QImage::pixel returns, and with alpha at FF
    // premultiplication leaves it unchanged.
    EXPECT_EQ(image.pixel(20, 20), 0xFF2088FFu);
    EXPECT_EQ(image.pixel(0, 0), 0xFFFFFFFFu) << "corner rounded off";
    // The line from (50,10) to (90,10) is 2 pixels thick, so (70,10) lies on it.
    EXPECT_EQ(image.pixel(70, 10), 0xFF000000u);
    int dark = 0;
    // The scan covers exactly the text rectangle, 50 to 100 across and 20 to 60 down. A digit at
    // size 30 darkens far more than 20 pixels below grey 128.
    for (int y = 20; y < 60; ++y)
        for (int x = 50; x < 100; ++x)
            dark += qGray(image.pixel(x, y)) < 128 ? 1 : 0;
    EXPECT_GT(dark, 20) << "the digit was drawn";
}

}  // namespace
