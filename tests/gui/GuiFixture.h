// The GUI tests run on Qt's offscreen platform with a dialog service that records instead of
// opening boxes.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include "Dialogs.h"
#include "Forms.h"

struct TRecordedDialogs {
    std::vector<TDialogRequest> Requests;
    TModalResult Answer = mrOk;
};

TRecordedDialogs& Dialogs();

// Runs Qt's loop until Pred holds or TimeoutMs pass; returns Pred().
bool PumpUntil(const std::function<bool()>& Pred, int TimeoutMs = 5000);
// Runs Qt's loop for Ms.
void Pump(int Ms);

// Mouse input as the window system delivers it: to the widget under the point that takes the
// mouse, with enter and leave as the pointer moves between widgets.
class TPointer {
public:
    explicit TPointer(QWidget* Window) : FWindow(Window) {}
    void MoveTo(const QPoint& P);
    void Press(const QPoint& P, Qt::MouseButton Button, Qt::KeyboardModifiers Modifiers = {});
    void Release(const QPoint& P, Qt::MouseButton Button);
    void Click(const QPoint& P, Qt::MouseButton Button = Qt::LeftButton);

private:
    QWidget* Target(const QPoint& P) const;
    QWidget* FWindow;
    QWidget* FUnder = nullptr;
};
