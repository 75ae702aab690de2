/*
 * Maps the tree of controls onto Qt widgets. TFmxObject keeps parent and child links in both
 * directions; TControl owns a TControlWidget, keeps its own position, size, visibility, opacity
 * and rotation, pushes them to the widget, and sizes Client and Contents children from the parent
 * widget. TControlWidget turns Qt's paint, mouse, key and window events into calls on the
 * control's virtual methods, each through CallGuarded so that exceptions reach
 * Application->ShowException. Design properties from JSON are applied by name, each class handling
 * its own and passing the rest up; widget and control clear each other's pointers when either is
 * destroyed.
 */
#include "Controls.h"

#include <algorithm>
#include <cmath>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "ControlWidget.h"
#include "Forms.h"

using nlohmann::ordered_json;

// Nothing escapes to the caller: an Exception is shown as it is, and anything else is shown as an
// Exception with an empty message.
void CallGuarded(const std::function<void()>& Proc)
{
    try {
        Proc();
    } catch (Exception& E) {
        Application->ShowException(&E);
    } catch (...) {
        Exception E(u"");
        Application->ShowException(&E);
    }
}

// A colour is either a plain unsigned number, one of the names in the table, or 'x' followed by
// eight hex digits; anything else throws EConvertError.
TAlphaColor ColorFromDesign(const ordered_json& Value)
{
    if (Value.is_number_unsigned())
        return Value.get<TAlphaColor>();
    const std::string text = Value.get<std::string>();
    static const std::pair<const char*, TAlphaColor> Named[] = {
        {"claWhite", TAlphaColors::White},       {"claBlack", TAlphaColors::Black},
        {"claSlategray", TAlphaColors::Slategray}, {"claDarkgray", TAlphaColors::Darkgray},
        {"claNull", TAlphaColors::Null},
    };
    for (const auto& [name, color] : Named)
        if (text == name)
            return color;
    if (text.size() == 9 && text[0] == 'x')
        return static_cast<TAlphaColor>(std::stoul(text.substr(1), nullptr, 16));
    throw EConvertError(UTF8ToString("'" + text + "' is not a colour"));
}

// ---------------------------------------------------------------------------------------------
TFmxObject::~TFmxObject()
{
    // Children are not deleted here, only unlinked, and this object leaves its parent's list so
    // that the parent never keeps a dangling pointer to it.
    for (TFmxObject* child : FChildren)
        child->FParent = nullptr;
    if (FParent) {
        auto& siblings = FParent->FChildren;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
}

void TFmxObject::SetParent(TFmxObject* AParent)
{
    // Setting the same parent again does nothing, so a child is never listed twice.
    if (FParent == AParent)
        return;
    if (FParent) {
        auto& siblings = FParent->FChildren;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    FParent = AParent;
    if (FParent)
        FParent->FChildren.push_back(this);
}

bool TFmxObject::SetDesignProperty(const std::string& Name, const ordered_json& Value)
{
    if (Name == "Tag") {
        Tag = Value.get<int>();
        return true;
    }
    return false;
}

// The base class knows no events: false means the name was not found.
bool TFmxObject::FindEvent(const std::string&, TEventSlot&)
{
    return false;
}

// Base objects take no animated values; false means the name was not handled.
bool TFmxObject::SetAnimatedFloat(const std::string&, float)
{
    return false;
}

bool TFmxObject::SetAnimatedBitmap(const std::string&, const TBitmap*)
{
    return false;
}

// ---------------------------------------------------------------------------------------------
TControl::TControl(TComponent* AOwner) : TFmxObject(AOwner)
{
    // The widget starts without a Qt parent and gets one in SetParent once the parent offers a
    // host.
    FWidget = new TControlWidget(this, nullptr);
}

// Top-level controls create no widget in this constructor.
TControl::TControl(TComponent* AOwner, TTopLevel) : TFmxObject(AOwner) {}

TControl::~TControl()
{
    if (FWidget) {
        // Detached first so that the widget's destructor does not write back into this control
        // while it is being destroyed. Deleting the widget also deletes its Qt children, whose
        // destructors clear their own controls' widget pointers.
        FWidget->Detach();
        delete FWidget;
    }
}

QWidget* TControl::Widget() const
{
    return FWidget;
}

QWidget* TControl::ChildHost() const
{
    return FWidget;
}

void TControl::SetParent(TFmxObject* AParent)
{
    TFmxObject::SetParent(AParent);
    if (!FWidget)
        return;
    // Qt hides a widget whose parent changes, so visibility is applied again from FVisible, and
    // the geometry now that there is a parent to size against.
    QWidget* host = AParent ? AParent->ChildHost() : nullptr;
    if (host) {
        FWidget->setParent(host);
        FWidget->setVisible(FVisible);
        ApplyGeometry();
    }
}

void TControl::SetBounds(float AX, float AY, float AWidth, float AHeight)
{
    FX = AX;
    FY = AY;
    FWidth = AWidth;
    FHeight = AHeight;
    ApplyGeometry();
}

void TControl::ApplyGeometry()
{
    // Windows are left alone; Client and Contents ignore the stored bounds and fill the parent
    // instead.
    if (!FWidget || FWidget->isWindow())
        return;
    if (Align == TAlignLayout::Client || Align == TAlignLayout::Contents) {
        Realign();
        return;
    }
    // Rounded to the nearest pixel: 10.6 becomes 11.
    FWidget->setGeometry(static_cast<int>(std::lround(FX)), static_cast<int>(std::lround(FY)),
                         static_cast<int>(std::lround(FWidth)), static_cast<int>(std::lround(FHeight)));
}

void TControl::Realign()
{
    // Without a parent widget there is no area to fill yet; SetParent applies the geometry later.
    if (!FWidget || !FWidget->parentWidget())
        return;
    if (Align == TAlignLayout::None) {
        ApplyGeometry();
        return;
    }
    const QSize area = FWidget->parentWidget()->size();
    // Client keeps the margins, Contents fills the whole area. Example: a 200 by 100 parent with
    // margins of 10 on each side gives x 10, y 10, width 180, height 80; sizes below zero are
    // clamped to 0.
    const bool margins = Align == TAlignLayout::Client;
    FX = margins ? Margins.Left : 0;
    FY = margins ? Margins.Top : 0;
    FWidth = static_cast<float>(area.width()) - FX - (margins ? Margins.Right : 0);
    FHeight = static_cast<float>(area.height()) - FY - (margins ? Margins.Bottom : 0);
    FWidget->setGeometry(static_cast<int>(FX), static_cast<int>(FY), std::max(0, static_cast<int>(FWidth)),
                         std::max(0, static_cast<int>(FHeight)));
}

void TControl::SetVisible(bool Value)
{
    FVisible = Value;
    // A widget with neither a Qt parent nor a window role is not shown, since Qt would open it as
    // a window of its own; the flag is applied later by SetParent.
    if (FWidget && (FWidget->parentWidget() || FWidget->isWindow()))
        FWidget->setVisible(Value);
}

void TControl::SetEnabled(bool Value)
{
    FEnabled = Value;
    if (FWidget)
        FWidget->setEnabled(Value);
}

void TControl::SetHitTest(bool Value)
{
    // Not WA_TransparentForMouseEvents: Qt would hide the children from the mouse as well,
    // while a control that does not take the mouse still holds controls that do. Its widget
    // lets presses pass to the parent instead.
    FHitTest = Value;
}

void TControl::SetOpacity(float Value)
{
    FOpacity = Value;
    Repaint();
}

void TControl::SetRotationAngle(float Value)
{
    FRotationAngle = Value;
    Repaint();
}

bool TControl::IsVisible() const
{
    // Walks up through every parent; objects that are not controls are passed over, and any hidden
    // control on the way makes this one invisible.
    for (const TFmxObject* o = this; o; o = o->Parent()) {
        const auto* c = dynamic_cast<const TControl*>(o);
        if (c && !c->FVisible)
            return false;
    }
    return true;
}

void TControl::Repaint()
{
    if (FWidget)
        FWidget->update();
}

bool TControl::SetDesignProperty(const std::string& Name, const ordered_json& Value)
{
    if (Name == "Position") {
        // Position keeps the current size and Size keeps the current position.
        SetBounds(Value.at(0).get<float>(), Value.at(1).get<float>(), FWidth, FHeight);
    } else if (Name == "Size") {
        SetBounds(FX, FY, Value.at(0).get<float>(), Value.at(1).get<float>());
    } else if (Name == "Align") {
        const std::string a = Value.get<std::string>();
        // An unknown alignment name throws EConvertError and leaves Align as it was.
        if (a == "Client")
            Align = TAlignLayout::Client;
        else if (a == "Contents")
            Align = TAlignLayout::Contents;
        else if (a == "None")
            Align = TAlignLayout::None;
        else
            throw EConvertError(UTF8ToString("unknown Align " + a));
        ApplyGeometry();
    } else if (Name == "Margins") {
        Margins = TRectF(Value.at(0).get<float>(), Value.at(1).get<float>(), Value.at(2).get<float>(),
                         Value.at(3).get<float>());
        ApplyGeometry();
    } else if (Name == "Visible") {
        SetVisible(Value.get<bool>());
    } else if (Name == "Enabled") {
        SetEnabled(Value.get<bool>());
    } else if (Name == "HitTest") {
        SetHitTest(Value.get<bool>());
    } else if (Name == "Opacity") {
        SetOpacity(Value.get<float>());
    } else if (Name == "RotationAngle") {
        SetRotationAngle(Value.get<float>());
    } else {
        return TFmxObject::SetDesignProperty(Name, Value);
    }
    return true;
}

bool TControl::FindEvent(const std::string& Name, TEventSlot& Slot)
{
    // Event names map to the control's handler slots; names not listed go to the base class, which
    // finds none.
    if (Name == "OnClick")
        Slot = TEventSlot::Of(OnClick);
    else if (Name == "OnMouseEnter")
        Slot = TEventSlot::Of(OnMouseEnter);
    else if (Name == "OnMouseLeave")
        Slot = TEventSlot::Of(OnMouseLeave);
    else if (Name == "OnMouseDown")
        Slot = TEventSlot::Of(OnMouseDown);
    else if (Name == "OnMouseUp")
        Slot = TEventSlot::Of(OnMouseUp);
    else if (Name == "OnPaint")
        Slot = TEventSlot::Of(OnPaint);
    else
        return TFmxObject::FindEvent(Name, Slot);
    return true;
}

bool TControl::SetAnimatedFloat(const std::string& Name, float Value)
{
    // Only rotation and opacity can be animated; any other name returns false and changes nothing.
    if (Name == "RotationAngle") {
        SetRotationAngle(Value);
        return true;
    }
    if (Name == "Opacity") {
        SetOpacity(Value);
        return true;
    }
    return false;
}

void TControl::Paint(TCanvas& Canvas)
{
    if (OnPaint)
        OnPaint(this, &Canvas);
}

void TControl::MouseEnter()
{
    if (OnMouseEnter)
        OnMouseEnter(this);
}

void TControl::MouseLeave()
{
    if (OnMouseLeave)
        OnMouseLeave(this);
}

void TControl::MouseDown(TMouseButton Button, TShiftState Shift, float AX, float AY)
{
    if (OnMouseDown)
        OnMouseDown(this, Button, Shift, AX, AY);
}

void TControl::MouseUp(TMouseButton Button, TShiftState Shift, float AX, float AY)
{
    if (OnMouseUp)
        OnMouseUp(this, Button, Shift, AX, AY);
}

void TControl::Click()
{
    if (OnClick)
        OnClick(this);
}

void TControl::Resized()
{
    // Aligned children fill the new size again; children aligned None keep their bounds.
    for (TFmxObject* child : Children())
        if (auto* c = dynamic_cast<TControl*>(child); c && c->Align != TAlignLayout::None)
            c->Realign();
}

void TControl::KeyDown(WORD&, System::WideChar&, TShiftState) {}

// ---------------------------------------------------------------------------------------------
namespace {

TMouseButton ButtonOf(Qt::MouseButton B)
{
    switch (B) {
    // Buttons other than right and middle are reported as the left button.
    case Qt::RightButton: return TMouseButton::mbRight;
    case Qt::MiddleButton: return TMouseButton::mbMiddle;
    default: return TMouseButton::mbLeft;
    }
}

// Key events pass no buttons, so only the modifiers end up in the state.
TShiftState ShiftOf(Qt::KeyboardModifiers Modifiers, Qt::MouseButtons Buttons = {})
{
    TShiftState s;
    if (Modifiers & Qt::ShiftModifier)
        s << ssShift;
    if (Modifiers & Qt::AltModifier)
        s << ssAlt;
    if (Modifiers & Qt::ControlModifier)
        s << ssCtrl;
    if (Buttons & Qt::LeftButton)
        s << ssLeft;
    if (Buttons & Qt::RightButton)
        s << ssRight;
    if (Buttons & Qt::MiddleButton)
        s << ssMiddle;
    return s;
}

}  // namespace

WORD VirtualKeyOf(int QtKey, Qt::KeyboardModifiers Modifiers)
{
    // The keypad modifier selects the numpad codes: the digit 5 from the keypad gives vkNumpad0 +
    // 5. Keys not mapped give 0.
    if (QtKey >= Qt::Key_0 && QtKey <= Qt::Key_9)
        return static_cast<WORD>(((Modifiers & Qt::KeypadModifier) ? vkNumpad0 : vk0) + (QtKey - Qt::Key_0));
    if (QtKey >= Qt::Key_A && QtKey <= Qt::Key_Z)
        return static_cast<WORD>(vkA + (QtKey - Qt::Key_A));
    switch (QtKey) {
    case Qt::Key_Backspace: return vkBack;
    case Qt::Key_Tab: return vkTab;
    case Qt::Key_Return:
    case Qt::Key_Enter: return vkReturn;
    case Qt::Key_Escape: return vkEscape;
    case Qt::Key_Shift: return vkShift;
    case Qt::Key_Control: return vkControl;
    case Qt::Key_Alt: return vkMenu;
    case Qt::Key_Space: return vkSpace;
    case Qt::Key_Left: return vkLeft;
    case Qt::Key_Up: return vkUp;
    case Qt::Key_Right: return vkRight;
    case Qt::Key_Down: return vkDown;
    case Qt::Key_Delete: return vkDelete;
    default: return 0;
    }
}

TControlWidget::TControlWidget(TControl* AControl, QWidget* AParent, Qt::WindowFlags Flags)
    : QWidget(AParent, Flags), FControl(AControl)
{
}

TControlWidget::~TControlWidget()
{
    // When the widget is deleted first, the control forgets it, so the control's destructor does
    // not delete it a second time.
    if (FControl)
        FControl->FWidget = nullptr;
}

void TControlWidget::DropBackdrop()
{
    // The picture is dropped on show, move and resize; the next paint of a turned control
    // schedules a new one, and clearing the opaque flag lets Qt paint what lies beneath until
    // then.
    FBackdrop = QImage();
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void TControlWidget::TakeBackdrop()
{
    FBackdropPending = false;
    QWidget* top = window();
    // Only a turned, visible control inside a window takes a picture of its backdrop.
    if (!FControl || FControl->RotationAngle() == 0 || top == this || !isVisible())
        return;
    // What lies beneath is taken to stay still while the control turns: the picture is taken
    // again whenever the control is shown, moved or resized.
    QImage backdrop(size(), QImage::Format_ARGB32_Premultiplied);
    backdrop.fill(Qt::transparent);
    FTakingBackdrop = true;
    // The window's area under this widget is rendered with its children; FTakingBackdrop makes
    // this widget's own paint return at once, so the picture holds only what lies beneath it.
    top->render(&backdrop, QPoint(), QRegion(QRect(mapTo(top, QPoint(0, 0)), size())), QWidget::DrawChildren);
    FTakingBackdrop = false;
    FBackdrop = backdrop;
    // With the picture covering the whole rectangle, Qt need not paint the parent's background
    // under this widget.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    update();
}

void TControlWidget::paintEvent(QPaintEvent*)
{
    if (!FControl || FTakingBackdrop)
        return;
    if (FControl->RotationAngle() != 0 && FBackdrop.isNull() && !FBackdropPending) {
        FBackdropPending = true;
        // The picture is taken from a zero-delay timer, after this paint has returned;
        // FBackdropPending stops further paints from scheduling it again.
        QTimer::singleShot(0, this, [this] { TakeBackdrop(); });
    }
    QPainter painter(this);
    if (!FBackdrop.isNull()) {
        // Source mode copies the backdrop's pixels as they are, transparency included, replacing
        // what was there; ordinary blending is restored for the control.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(0, 0, FBackdrop);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Opacity and the turn about the centre are set on the painter, so the control's Paint draws
    // in unturned coordinates.
    painter.setOpacity(FControl->Opacity());
    if (FControl->RotationAngle() != 0) {
        const QPointF centre(width() / 2.0, height() / 2.0);
        painter.translate(centre);
        painter.rotate(FControl->RotationAngle());
        painter.translate(-centre);
    }
    TCanvas canvas(&painter);
    TControl* control = FControl;
    CallGuarded([&] { control->Paint(canvas); });
}

void TControlWidget::enterEvent(QEnterEvent*)
{
    if (TControl* control = FControl; control && control->HitTest())
        CallGuarded([control] { control->MouseEnter(); });
}

void TControlWidget::leaveEvent(QEvent*)
{
    if (TControl* control = FControl; control && control->HitTest())
        CallGuarded([control] { control->MouseLeave(); });
}

void TControlWidget::mousePressEvent(QMouseEvent* Event)
{
    // A control that takes the mouse keeps the press; one that does not passes it to its parent.
    if (!FControl || !FControl->HitTest()) {
        Event->ignore();
        return;
    }
    Event->accept();
    FPressed = true;
    if (TControl* control = FControl) {
        const TMouseButton button = ButtonOf(Event->button());
        const TShiftState shift = ShiftOf(Event->modifiers(), Event->buttons());
        const QPointF p = Event->position();
        // Held only while MouseDown runs, so StartDrag can read them; they are cleared afterwards,
        // and a StartDrag outside a press does nothing.
        FPressButton = Event->button();
        FPressAt = Event->globalPosition().toPoint();
        CallGuarded([=] { control->MouseDown(button, shift, static_cast<float>(p.x()), static_cast<float>(p.y())); });
        FPressButton = Qt::NoButton;
    }
}

void TControlWidget::StartDrag()
{
    if (!isWindow())
        return;
    if (FDragButton != Qt::NoButton) {
        // Another button pressed during the drag starts no second one. The press's handler may
        // have let the pointer go: the window keeps it until the drag's own button is released.
        grabMouse();
        return;
    }
    if (FPressButton == Qt::NoButton)
        return;
    FDragButton = FPressButton;
    // The pointer's place relative to the window's corner: a press at (500, 300) on a window at
    // (400, 250) gives (100, 50), so moving the pointer to (600, 400) puts the window at (500,
    // 350).
    FDragOffset = FPressAt - pos();
    grabMouse();
}

void TControlWidget::EndDrag()
{
    FDragButton = Qt::NoButton;
    // Only a grab that this widget holds is released.
    if (QWidget::mouseGrabber() == this)
        releaseMouse();
}

void TControlWidget::mouseMoveEvent(QMouseEvent* Event)
{
    // Outside a drag, moves are left to the parent.
    if (FDragButton == Qt::NoButton) {
        Event->ignore();
        return;
    }
    Event->accept();
    // A release that never reached the window (another program took the pointer) ends it too.
    if (!(Event->buttons() & FDragButton)) {
        EndDrag();
        return;
    }
    move(Event->globalPosition().toPoint() - FDragOffset);
}

void TControlWidget::mouseDoubleClickEvent(QMouseEvent* Event)
{
    // A double click counts as a press, so the fast second click still gets MouseDown and, on
    // release, Click.
    mousePressEvent(Event);
}

void TControlWidget::mouseReleaseEvent(QMouseEvent* Event)
{
    // The drag ends on its own button's release even when the control does not take the mouse.
    if (FDragButton != Qt::NoButton && Event->button() == FDragButton)
        EndDrag();
    if (!FControl || !FControl->HitTest()) {
        Event->ignore();
        return;
    }
    Event->accept();
    // FPressed makes sure a click needs a press on this same widget first.
    const bool wasPressed = FPressed;
    FPressed = false;
    if (TControl* control = FControl) {
        const TMouseButton button = ButtonOf(Event->button());
        const TShiftState shift = ShiftOf(Event->modifiers(), Event->buttons());
        const QPointF p = Event->position();
        // Only the left button clicks.
        const bool inside = rect().contains(p.toPoint()) && Event->button() == Qt::LeftButton;
        CallGuarded([=] { control->MouseUp(button, shift, static_cast<float>(p.x()), static_cast<float>(p.y())); });
        // The handler may have hidden or disabled the control: a click needs it still there.
        if (wasPressed && inside && FControl && isVisible() && isEnabled())
            CallGuarded([control] { control->Click(); });
    }
}

void TControlWidget::moveEvent(QMoveEvent*)
{
    // Moving invalidates the picture of what lies beneath.
    DropBackdrop();
}

void TControlWidget::resizeEvent(QResizeEvent*)
{
    DropBackdrop();
    // A resize also makes aligned children fill the new size.
    if (TControl* control = FControl)
        CallGuarded([control] { control->Resized(); });
}

void TControlWidget::keyPressEvent(QKeyEvent* Event)
{
    TControl* control = FControl;
    if (!control)
        return;
    WORD key = VirtualKeyOf(Event->key(), Event->modifiers());
    const QString text = Event->text();
    System::WideChar keyChar = 0;
    // Only printable characters are passed: control characters below 0x20 and 0x7F give 0, so
    // Enter arrives as vkReturn with no character.
    if (!text.isEmpty() && text.at(0).unicode() >= 0x20 && text.at(0).unicode() != 0x7F)
        keyChar = static_cast<System::WideChar>(text.at(0).unicode());
    const TShiftState shift = ShiftOf(Event->modifiers());
    // KeyDown may change key and keyChar, but the values it writes back are not used any further
    // here.
    CallGuarded([&] { control->KeyDown(key, keyChar, shift); });
}

void TControlWidget::showEvent(QShowEvent* Event)
{
    DropBackdrop();
    // Shows that come from the window system do not call Shown; only shows made by the program
    // itself do.
    if (Event->spontaneous())
        return;
    if (TControl* control = FControl)
        CallGuarded([control] { control->Shown(); });
}

void TControlWidget::closeEvent(QCloseEvent*)
{
    if (TControl* control = FControl)
        CallGuarded([control] { control->WidgetClosed(); });
}

// ---------------------------------------------------------------------------------------------
#include "Ani.h"
#include "Effects.h"
#include "Layouts.h"
#include "Objects.h"
#include "StdCtrls.h"

void RegisterFmxClasses()
{
    // The static initialiser runs once, even when several threads call at the same time, so each
    // class is registered only once however often this is called.
    static const bool done = [] {
        RegisterComponentClass<TLayout>("TLayout");
        RegisterComponentClass<TImage>("TImage");
        RegisterComponentClass<TLabel>("TLabel");
        RegisterComponentClass<TText>("TText");
        RegisterComponentClass<TRectangle>("TRectangle");
        RegisterComponentClass<TRoundRect>("TRoundRect");
        RegisterComponentClass<TPaintBox>("TPaintBox");
        RegisterComponentClass<TSwitch>("TSwitch");
        RegisterComponentClass<TImageControl>("TImageControl");
        RegisterComponentClass<TGlowEffect>("TGlowEffect");
        RegisterComponentClass<TStyleBook>("TStyleBook");
        RegisterComponentClass<TFloatAnimation>("TFloatAnimation");
        RegisterComponentClass<TBitmapListAnimation>("TBitmapListAnimation");
        return true;
    }();
    (void)done;
}
