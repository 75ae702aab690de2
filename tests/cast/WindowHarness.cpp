#include "WindowHarness.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include "Dialogs.h"
#include "Forms.h"

namespace {

// The link keeps its address to itself; the tests read it through the same member function that
// its send thread uses. An explicit instantiation may name a private member, and hands it out
// through the friend function it defines.
using TAddressReader = UnicodeString (TMainDm::*)();
TAddressReader AddressReader();
template <TAddressReader Reader>
struct TAddressReaderGrant {
    friend TAddressReader AddressReader() { return Reader; }
};
template struct TAddressReaderGrant<&TMainDm::ReceiverAddress>;

int QtKeyOf(char16_t C)
{
    if (C >= u'0' && C <= u'9')
        return Qt::Key_0 + (C - u'0');
    if (C >= u'a' && C <= u'z')
        return Qt::Key_A + (C - u'a');
    if (C >= u'A' && C <= u'Z')
        return Qt::Key_A + (C - u'A');
    return Qt::Key_unknown;
}

void SendKey(int Key, Qt::KeyboardModifiers Modifiers, const QString& Text)
{
    QKeyEvent press(QEvent::KeyPress, Key, Modifiers, Text);
    QApplication::sendEvent(ProMainForm->Widget(), &press);
    QKeyEvent release(QEvent::KeyRelease, Key, Modifiers, Text);
    QApplication::sendEvent(ProMainForm->Widget(), &release);
}

}  // namespace

namespace harness {

void Pump(int Ms)
{
    PumpUntil([] { return false; }, Ms);
}

bool PumpUntil(const std::function<bool()>& Pred, int TimeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        CheckSynchronize();
        if (Pred())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void TypeKeys(const std::u16string& Keys)
{
    for (char16_t c : Keys) {
        const bool upper = c >= u'A' && c <= u'Z';
        SendKey(QtKeyOf(c), upper ? Qt::ShiftModifier : Qt::NoModifier, QString(QChar(c)));
    }
}

void PressBackspace()
{
    SendKey(Qt::Key_Backspace, Qt::NoModifier, QStringLiteral("\b"));
}

TMainDm* NewStoppedLink()
{
    auto* link = new TMainDm(nullptr);
    // The destroy handler cancels the start of the workers (or ends them, should they already
    // run) and waits for them; the module itself stays usable for storing an address and the
    // closure. Nothing has been typed yet, so no address has been there to connect to.
    link->DataModuleDestroy(link);
    return link;
}

UnicodeString LinkAddress(TMainDm* Link)
{
    return (Link->*AddressReader())();
}

void NewWindow()
{
    ProMainForm = new TProMainForm(nullptr);
    ProMainForm->Show();
    PumpUntil([] { return ProMainForm->Widget()->isVisible() && FormToHWND(ProMainForm) != nullptr; }, 5000);
}

void FreeWindow()
{
    TProMainForm* window = ProMainForm;
    ProMainForm = nullptr;
    Free(window);
}

TControl* VisiblePanel()
{
    TControl* panels[] = {ProMainForm->KeyLayout, ProMainForm->LinkLayout, ProMainForm->SuccRect, ProMainForm->FailRect};
    TControl* shown = nullptr;
    for (TControl* p : panels) {
        if (p->Visible()) {
            if (shown)
                return nullptr;
            shown = p;
        }
    }
    return shown;
}

bool IsMinimized()
{
    return ProMainForm && ProMainForm->Widget()->isMinimized();
}

void ResetCodeState()
{
    for (UnicodeString& cell : CodeCells)
        cell.clear();
    CodeCount = 0;
    ReceiverIp.clear();
    Minimized = false;
}

}  // namespace harness

void TWindowTest::SetUpTestSuite()
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    Application->Initialize();
}

void TWindowTest::TearDownTestSuite()
{
    // Qt's application object must go before the statics it uses do.
    DoneApplication();
}

void TWindowTest::SetUp()
{
    InstallMainThreadWake();
    SetDialogService([this](const TDialogRequest& Request) {
        Dialogs.push_back(Request.Text);
        return mrOk;
    });
    harness::ResetCodeState();
    MainDm = harness::NewStoppedLink();
    harness::NewWindow();
}

void TWindowTest::TearDown()
{
    if (ProMainForm)
        harness::FreeWindow();
    TMainDm* link = MainDm;
    MainDm = nullptr;
    Free(link);
    SetDialogService(nullptr);
    RemoveMainThreadWake();
}
