// The base of every component that the design loader creates, and of every visual control.
// Each control is backed by one widget of its own (see ControlWidget.h) that paints through
// Paint() and hands mouse events to the virtual methods below.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Classes.h"
#include "Design.h"
#include "Graphics.h"
#include "Types.h"

class QWidget;
class TControlWidget;
class TControl;

using TMouseEvent = std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y)>;
using TKeyEvent = std::function<void(TObject* Sender, WORD& Key, System::WideChar& KeyChar, TShiftState Shift)>;
using TPaintEvent = std::function<void(TObject* Sender, TCanvas* Canvas)>;

// Runs code that Qt called into (a paint, a click, a timer): an exception goes to the
// application's exception display and Qt's loop carries on.
void CallGuarded(const std::function<void()>& Proc);

class TFmxObject : public TComponent, public IDesignable {
public:
    explicit TFmxObject(TComponent* AOwner) : TComponent(AOwner) {}
    ~TFmxObject() override;

    int Tag = 0;

    TFmxObject* Parent() const { return FParent; }
    virtual void SetParent(TFmxObject* AParent);
    const std::vector<TFmxObject*>& Children() const { return FChildren; }

    // The widget that children's widgets live in; null for non-visual objects.
    virtual QWidget* ChildHost() const { return nullptr; }

    bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value) override;
    bool FindEvent(const std::string& Name, TEventSlot& Slot) override;
    void SetDesignParent(TComponent* AParent) override { SetParent(dynamic_cast<TFmxObject*>(AParent)); }
    void Loaded() override {}

    // Animations drive their parent through these, by property name.
    virtual bool SetAnimatedFloat(const std::string& Name, float Value);
    virtual bool SetAnimatedBitmap(const std::string& Name, const TBitmap* Value);

private:
    TFmxObject* FParent = nullptr;
    std::vector<TFmxObject*> FChildren;
};

class TControl : public TFmxObject {
public:
    explicit TControl(TComponent* AOwner);
    ~TControl() override;

    void SetParent(TFmxObject* AParent) override;
    QWidget* ChildHost() const override;
    QWidget* Widget() const;

    // Position and size relative to the parent.
    float X() const { return FX; }
    float Y() const { return FY; }
    float Width() const { return FWidth; }
    float Height() const { return FHeight; }
    void SetBounds(float AX, float AY, float AWidth, float AHeight);
    void SetSize(float AWidth, float AHeight) { SetBounds(FX, FY, AWidth, AHeight); }

    TAlignLayout Align = TAlignLayout::None;
    TRectF Margins;  // used when aligned to the client area: Left, Top, Right, Bottom
    void Realign();

    bool Visible() const { return FVisible; }
    void SetVisible(bool Value);
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    bool HitTest() const { return FHitTest; }
    void SetHitTest(bool Value);
    float Opacity() const { return FOpacity; }
    void SetOpacity(float Value);
    float RotationAngle() const { return FRotationAngle; }
    void SetRotationAngle(float Value);
    // Whether the control and all its parents are visible.
    bool IsVisible() const;

    void Repaint();

    TNotifyEvent OnClick;
    TNotifyEvent OnMouseEnter;
    TNotifyEvent OnMouseLeave;
    TMouseEvent OnMouseDown;
    TMouseEvent OnMouseUp;
    TPaintEvent OnPaint;

    bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value) override;
    bool FindEvent(const std::string& Name, TEventSlot& Slot) override;
    bool SetAnimatedFloat(const std::string& Name, float Value) override;

    // What the widget forwards; each fires the matching event.
    virtual void Paint(TCanvas& Canvas);
    virtual void MouseEnter();
    virtual void MouseLeave();
    virtual void MouseDown(TMouseButton Button, TShiftState Shift, float X, float Y);
    virtual void MouseUp(TMouseButton Button, TShiftState Shift, float X, float Y);
    virtual void Click();
    virtual void Resized();
    virtual void KeyDown(WORD& Key, System::WideChar& KeyChar, TShiftState Shift);
    virtual void Shown() {}
    virtual void WidgetClosed() {}

protected:
    // The widget is made by the constructor; forms make their own top-level one.
    struct TTopLevel {};
    TControl(TComponent* AOwner, TTopLevel);
    TControlWidget* FWidget = nullptr;

private:
    friend class TControlWidget;
    void ApplyGeometry();

    float FX = 0, FY = 0, FWidth = 0, FHeight = 0;
    bool FVisible = true;
    bool FEnabled = true;
    bool FHitTest = true;
    float FOpacity = 1;
    float FRotationAngle = 0;
};

// Holds the look of a form. The controls here draw their own look, so it only carries a name.
class TStyleBook : public TFmxObject {
public:
    using TFmxObject::TFmxObject;
};

// Colour values in designs are written as "xAARRGGBB" or "claWhite"-style names.
TAlphaColor ColorFromDesign(const nlohmann::ordered_json& Value);

// Makes the GUI layer's classes known to the design loader; forms call it before loading.
void RegisterFmxClasses();
