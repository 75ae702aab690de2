/*
 * Implements the label, the switch and the image control. Each control reads its own design
 * properties and passes any other name to TControl. TLabel sizes itself to its text when AutoSize
 * is on and word wrap is off, both when its text changes and in Loaded. TSwitch flips on a click
 * and reports each real change through OnSwitch. TImageControl centres its bitmap, shrinking it to
 * fit but never enlarging it.
 */
#include "StdCtrls.h"

#include <algorithm>
#include <cmath>

#include <QFont>
#include <QFontMetricsF>

#include <nlohmann/json.hpp>

#include "Objects.h"

using nlohmann::ordered_json;

TLabel::TLabel(TComponent* AOwner) : TControl(AOwner)
{
    SetHitTest(false);
}

void TLabel::SetText(const UnicodeString& Value)
{
    // The status line sets its text every few seconds, mostly to what it already shows; a repaint
    // redraws the whole glowing background, so an unchanged text costs nothing.
    if (Value == FText)
        return;
    FText = Value;
    FitToText();
    Repaint();
}

// The font size is rounded to the nearest whole pixel with a minimum of 1, so 12.4 becomes 12 and
// 12.5 becomes 13. The width is the measured advance rounded up plus 2. The height never drops
// below the current Height, so a taller label keeps its height.
void TLabel::FitToText()
{
    if (!AutoSize || TextSettings.WordWrap)
        return;
    QFont font(QString::fromUtf16(TextSettings.Font.Family.data(), static_cast<qsizetype>(TextSettings.Font.Family.size())));
    font.setPixelSize(std::max(1, static_cast<int>(TextSettings.Font.Size + 0.5f)));
    const QFontMetricsF metrics(font);
    const QString text = QString::fromUtf16(FText.data(), static_cast<qsizetype>(FText.size()));
    const float w = static_cast<float>(std::ceil(metrics.horizontalAdvance(text))) + 2;
    const float h = static_cast<float>(std::ceil(metrics.height()));
    SetSize(w, std::max(h, Height()));
}

void TLabel::Paint(TCanvas& Canvas)
{
    TextSettings.Draw(Canvas, TRectF(0, 0, Width(), Height()), FText, 1);
    TControl::Paint(Canvas);
}

bool TLabel::SetDesignProperty(const std::string& Name, const ordered_json& Value)
{
    if (Name == "Text") {
        SetText(UTF8ToString(Value.get<std::string>()));
    } else if (Name == "AutoSize") {
        // Setting AutoSize does not resize the label by itself; the fit happens at the next
        // SetText or in Loaded.
        AutoSize = Value.get<bool>();
    } else if (TextSettings.SetDesignProperty(Name, Value)) {
        Repaint();
    } else {
        return TControl::SetDesignProperty(Name, Value);
    }
    return true;
}

void TLabel::Loaded()
{
    FitToText();
}

// ---------------------------------------------------------------------------------------------
void TSwitch::SetIsChecked(bool Value)
{
    // The early return makes OnSwitch fire only on a real change of state.
    if (FIsChecked == Value)
        return;
    FIsChecked = Value;
    Repaint();
    if (OnSwitch)
        OnSwitch(this);
}

void TSwitch::Click()
{
    // The state flips before TControl::Click runs, so anything that call triggers reads the new
    // IsChecked.
    SetIsChecked(!FIsChecked);
    TControl::Click();
}

void TSwitch::Paint(TCanvas& Canvas)
{
    // The track is a rounded rectangle with a radius of half the height. The knob has a diameter
    // of h - 4 and a 2 pixel margin. For 48 by 24, d is 20, and the knob sits at x 2 when off and
    // at 48 - 2 - 20 = 26 when on.
    const float h = Height(), w = Width();
    Canvas.Fill()->Kind = TBrushKind::Solid;
    Canvas.Fill()->Color = FIsChecked ? 0xFF2088FF : 0xFFC8CDD3;
    Canvas.FillRect(TRectF(0, 0, w, h), h / 2, h / 2, AllCorners, 1);
    const float d = h - 4;
    const float x = FIsChecked ? w - 2 - d : 2;
    Canvas.Fill()->Color = TAlphaColors::White;
    Canvas.FillEllipse(TRectF(x, 2, x + d, 2 + d), 1);
    TControl::Paint(Canvas);
}

bool TSwitch::SetDesignProperty(const std::string& Name, const ordered_json& Value)
{
    if (Name == "IsChecked") {
        // The design sets the field directly, so loading a design never fires OnSwitch.
        FIsChecked = Value.get<bool>();
        Repaint();
        return true;
    }
    return TControl::SetDesignProperty(Name, Value);
}

bool TSwitch::FindEvent(const std::string& Name, TEventSlot& Slot)
{
    if (Name == "OnSwitch") {
        // Lets a design bind a handler to OnSwitch by name; other event names go to TControl.
        Slot = TEventSlot::Of(OnSwitch);
        return true;
    }
    return TControl::FindEvent(Name, Slot);
}

// ---------------------------------------------------------------------------------------------
TImageControl::TImageControl(TComponent* AOwner) : TControl(AOwner), FBitmap(std::make_unique<TBitmap>())
{
    FBitmap->OnChange = [this](TObject*) { Repaint(); };
}

TImageControl::~TImageControl() = default;

void TImageControl::Paint(TCanvas& Canvas)
{
    if (!FBitmap->IsEmpty()) {
        const float bw = static_cast<float>(FBitmap->Width());
        const float bh = static_cast<float>(FBitmap->Height());
        // The scale is capped at 1. A 400 by 200 picture in a 100 by 100 control gets 0.25 and is
        // drawn 100 by 50 at y 25, while a 50 by 50 picture stays 50 by 50 at (25, 25).
        const float scale = std::min(1.0f, std::min(Width() / bw, Height() / bh));
        const float w = bw * scale, h = bh * scale;
        const float x = (Width() - w) / 2, y = (Height() - h) / 2;
        Canvas.DrawBitmap(FBitmap.get(), TRectF(0, 0, bw, bh), TRectF(x, y, x + w, y + h), 1);
    }
    TControl::Paint(Canvas);
}

bool TImageControl::SetDesignProperty(const std::string& Name, const ordered_json& Value)
{
    if (Name == "Bitmap") {
        LoadDesignBitmap(FBitmap.get(), Value);
        return true;
    }
    // These four names are accepted once their values prove to be booleans; the values are then
    // discarded.
    if (Name == "CanFocus" || Name == "DisableFocusEffect" || Name == "EnableDragHighlight" || Name == "EnableOpenDialog") {
        // This control never takes the focus, never highlights a drag and never opens a file
        // dialog; the design states as much.
        (void)Value.get<bool>();
        return true;
    }
    return TControl::SetDesignProperty(Name, Value);
}

bool TImageControl::SetAnimatedBitmap(const std::string& Name, const TBitmap* Value)
{
    if (Name != "Bitmap")
        return false;
    FBitmap->Assign(Value);
    return true;
}
