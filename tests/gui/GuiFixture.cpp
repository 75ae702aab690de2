/*
 * Test support for the Qt window. A global gtest environment runs Qt offscreen and records dialog
 * requests instead of showing them. Helpers pump the event loop, and TPointer drives the mouse
 * over a window, sending enter and leave events itself as the pointer crosses child widgets.
 */
#include "GuiFixture.h"

#include <cstdlib>

TRecordedDialogs& Dialogs()
{
    static TRecordedDialogs dialogs;
    return dialogs;
}

bool PumpUntil(const std::function<bool()>& Pred, int TimeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (!Pred()) {
        // Pred is checked once more at the deadline, so a condition that became true during the
        // last wait still passes.
        if (std::chrono::steady_clock::now() >= end)
            return Pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

void Pump(int Ms)
{
    QEventLoop loop;
    // Unlike PumpUntil, this always runs the full Ms, in a nested loop.
    QTimer::singleShot(Ms, &loop, &QEventLoop::quit);
    loop.exec();
}

QWidget* TPointer::Target(const QPoint& P) const
{
    QWidget* w = FWindow->childAt(P);
    return w ? w : FWindow;
}

void TPointer::MoveTo(const QPoint& P)
{
    QWidget* under = Target(P);
    // Enter and Leave are sent only when the widget under P changes, with Leave going to the old
    // widget first.
    if (under != FUnder) {
        if (FUnder) {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(FUnder, &leave);
        }
        const QPointF local = under->mapFrom(FWindow, P);
        QEnterEvent enter(local, local, FWindow->mapToGlobal(QPointF(P)));
        QApplication::sendEvent(under, &enter);
        FUnder = under;
    }
    QTest::mouseMove(under, under->mapFrom(FWindow, P));
    QCoreApplication::processEvents();
}

void TPointer::Press(const QPoint& P, Qt::MouseButton Button, Qt::KeyboardModifiers Modifiers)
{
    MoveTo(P);
    QTest::mousePress(FUnder, Button, Modifiers, FUnder->mapFrom(FWindow, P));
    QCoreApplication::processEvents();
}

void TPointer::Release(const QPoint& P, Qt::MouseButton Button)
{
    // The widget that took the press takes the release, wherever the pointer is.
    QWidget* w = FUnder ? FUnder : Target(P);
    QTest::mouseRelease(w, Button, {}, w->mapFrom(FWindow, P));
    QCoreApplication::processEvents();
}

void TPointer::Click(const QPoint& P, Qt::MouseButton Button)
{
    Press(P, Button);
    Release(P, Button);
}

namespace {

class TGuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Set before Initialize, because Qt reads it when the application object is created, and
        // offscreen needs no display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        Application->Initialize();
        // Each dialog is recorded and answered with whatever Dialogs().Answer holds at that
        // moment.
        SetDialogService([](const TDialogRequest& R) {
            Dialogs().Requests.push_back(R);
            return Dialogs().Answer;
        });
        InstallMainThreadWake();
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order.
        RemoveMainThreadWake();
        DoneApplication();
    }
};

// Registering during static initialization makes gtest run SetUp before any test. gtest takes
// ownership of the environment.
const auto* const Registered = ::testing::AddGlobalTestEnvironment(new TGuiEnvironment);

}  // namespace
