// The one widget class behind every control and form. It has no signals or slots of its own:
// it only forwards what Qt tells it to the control's virtual methods.
#pragma once

#include <QImage>
#include <QWidget>

#include "Types.h"

class TControl;

class TControlWidget : public QWidget {
public:
    TControlWidget(TControl* AControl, QWidget* AParent, Qt::WindowFlags Flags = {});
    ~TControlWidget() override;
    // The control is going away: forward nothing more.
    void Detach() { FControl = nullptr; }
    TControl* Control() const { return FControl; }
    // For a window: it follows the pointer from now on, until the button whose press is being
    // handled is released. A drag under way goes on as it is.
    void StartDrag();

protected:
    void paintEvent(QPaintEvent* Event) override;
    void enterEvent(QEnterEvent* Event) override;
    void leaveEvent(QEvent* Event) override;
    void mousePressEvent(QMouseEvent* Event) override;
    void mouseReleaseEvent(QMouseEvent* Event) override;
    void mouseMoveEvent(QMouseEvent* Event) override;
    void mouseDoubleClickEvent(QMouseEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void showEvent(QShowEvent* Event) override;
    void moveEvent(QMoveEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    // A turned control (a picture that spins) repaints on every step of its animation. It paints
    // a picture of what lies beneath it, taken once, and so covers its rectangle itself: the
    // controls under it are not painted again on each step.
    void DropBackdrop();
    void TakeBackdrop();
    void EndDrag();

    TControl* FControl;
    bool FPressed = false;
    // The press whose handlers are running, and the drag it may have started: the button that
    // ends it and where the pointer holds the window.
    Qt::MouseButton FPressButton = Qt::NoButton;
    QPoint FPressAt;
    Qt::MouseButton FDragButton = Qt::NoButton;
    QPoint FDragOffset;
    QImage FBackdrop;
    bool FBackdropPending = false;
    bool FTakingBackdrop = false;
};

// Qt's key and mouse state in the program's terms.
WORD VirtualKeyOf(int QtKey, Qt::KeyboardModifiers Modifiers);
