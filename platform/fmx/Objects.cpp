/*
 * Maps named design properties onto the shape, image and text controls and paints them on a
 * TCanvas. Each SetDesignProperty handles its own names, hands any other name to its base class,
 * and returns false only when no class along the chain knows it. An enum string with no match
 * raises EConvertError. TRectangle and TRoundRect both paint through TShape::PaintShape. TImage
 * repaints itself through its bitmap's OnChange. TText draws through the TTextSettings it shares
 * with TLabel.
 */
#include "Objects.h"

#include <algorithm>

#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

namespace {

// Matching is exact and case-sensitive, so "center" or "Left" raises EConvertError; a JSON value
// that is not a string makes the get call throw before any comparison.
TTextAlign AlignFromDesign(const ordered_json& Value)
{
    const std::string a = Value.get<std::string>();
    if (a == "Center")
        return TTextAlign::Center;
    if (a == "Leading")
        return TTextAlign::Leading;
    if (a == "Trailing")
        return TTextAlign::Trailing;
    throw EConvertError(UTF8ToString("unknown text alignment " + a));
}

// Only "None" and "Solid" are known brush kinds; any other string raises EConvertError.
TBrushKind BrushKindFromDesign(const ordered_json& Value)
{
    const std::string k = Value.get<std::string>();
    if (k == "None")
        return TBrushKind::None;
    if (k == "Solid")
        return TBrushKind::Solid;
    throw EConvertError(UTF8ToString("unknown brush kind " + k));
}

}  // namespace

// The design value is a string path below the resource root, converted from UTF-8 and passed on to
// LoadBitmapFromEmbedded.
void LoadDesignBitmap(TBitmap* Bitmap, const ordered_json& Value)
{
    LoadBitmapFromEmbedded(Bitmap, UTF8ToString(Value.get<std::string>()));
}

// ---------------------------------------------------------------------------------------------
bool TTextSettings::SetDesignProperty(const std::string& Name, const ordered_json& Value)
{
    // Returns false for a name it does not know, so the control can offer the name to its own base
    // next.
    if (Name == "Font.Family")
        Font.Family = UTF8ToString(Value.get<std::string>());
    else if (Name == "Font.Size")
        Font.Size = Value.get<float>();
    else if (Name == "FontColor")
        FontColor = ColorFromDesign(Value);
    else if (Name == "HorzAlign")
        HorzAlign = AlignFromDesign(Value);
    else if (Name == "VertAlign")
        VertAlign = AlignFromDesign(Value);
    else if (Name == "WordWrap")
        WordWrap = Value.get<bool>();
    else if (Name == "Trimming")
        (void)Value.get<std::string>();  // text is never cut short with an ellipsis here
    else
        return false;
    return true;
}

// Font and fill are set on every call because the canvas is shared by everything painted and keeps
// whatever the previous drawer left on it. Flags are 0, so the text is never drawn right to left.
void TTextSettings::Draw(TCanvas& Canvas, const TRectF& Rect, const UnicodeString& Text, float Opacity) const
{
    *Canvas.Font() = Font;
    Canvas.Fill()->Kind = TBrushKind::Solid;
    Canvas.Fill()->Color = FontColor;
    Canvas.FillText(Rect, Text, WordWrap, Opacity, 0, HorzAlign, VertAlign);
}

// ---------------------------------------------------------------------------------------------
bool TShape::SetDesignProperty(const std::string& Name, const ordered_json& Value)
{
    // The kind and colour go through the TShapeBrush setters, which repaint the shape; Thickness
    // is a plain field and is assigned without one.
    if (Name == "Fill.Kind")
        FFill.SetKind(BrushKindFromDesign(Value));
    else if (Name == "Fill.Color")
        FFill.SetColor(ColorFromDesign(Value));
    else if (Name == "Stroke.Kind")
        FStroke.SetKind(BrushKindFromDesign(Value));
    else if (Name == "Stroke.Color")
        FStroke.SetColor(ColorFromDesign(Value));
    else if (Name == "Stroke.Thickness")
        FStroke.Thickness = Value.get<float>();
    else
        return TControl::SetDesignProperty(Name, Value);
    return true;
}

// With the control 100 by 40, a stroke of thickness 2 and a radius of 10, the inset is 1, so r is
// (1, 1, 99, 39) and rx is 9. With the stroke kind None, the inset is 0 and the fill covers the
// whole bounds. A radius smaller than the inset clamps to 0. The fill is drawn before the stroke,
// so the outline lies on top of it. The base Paint runs last.
void TShape::PaintShape(TCanvas& Canvas, float XRadius, float YRadius, unsigned Corners)
{
    // The stroke sits inside the bounds, half its width in from the edge.
    const float inset = FStroke.Kind == TBrushKind::None ? 0 : FStroke.Thickness / 2;
    const TRectF r(inset, inset, Width() - inset, Height() - inset);
    const float rx = std::max(0.0f, XRadius - inset);
    const float ry = std::max(0.0f, YRadius - inset);
    Canvas.Fill()->Kind = FFill.Kind;
    Canvas.Fill()->Color = FFill.Color;
    Canvas.FillRect(r, rx, ry, Corners, 1);
    Canvas.Stroke()->Kind = FStroke.Kind;
    Canvas.Stroke()->Color = FStroke.Color;
    Canvas.Stroke()->Thickness = FStroke.Thickness;
    Canvas.DrawRect(r, rx, ry, Corners, 1);
    TControl::Paint(Canvas);
}

void TRectangle::Paint(TCanvas& Canvas)
{
    PaintShape(Canvas, XRadius, YRadius, Corners);
}

bool TRectangle::SetDesignProperty(const std::string& Name, const ordered_json& Value)
{
    // Maps each design corner name to its TCorner bit.
    static const std::pair<const char*, TCorner> names[] = {
        {"TopLeft", crTopLeft}, {"TopRight", crTopRight}, {"BottomLeft", crBottomLeft}, {"BottomRight", crBottomRight}};
    if (Name == "XRadius") {
        XRadius = Value.get<float>();
    } else if (Name == "YRadius") {
        YRadius = Value.get<float>();
    } else if (Name == "Corners") {
        // The design gives an array of names that replaces the set rather than adding to it.
        // ["TopLeft", "BottomRight"] gives 1 | 8 = 9, and an empty array gives 0, so no corner is
        // rounded. On an unknown name the bits read so far are kept, and the throw follows.
        Corners = 0;
        for (const auto& corner : Value) {
            const std::string c = corner.get<std::string>();
            const auto* it = std::find_if(std::begin(names), std::end(names),
                                          [&](const auto& n) { return c == n.first; });
            if (it == std::end(names))
                throw EConvertError(UTF8ToString("unknown corner " + c));
            Corners |= it->second;
        }
    } else {
        return TShape::SetDesignProperty(Name, Value);
    }
    // Only this class's own properties reach this repaint; names passed to TShape return above it.
    Repaint();
    return true;
}

void TRoundRect::Paint(TCanvas& Canvas)
{
    // Half the shorter side: a control 120 by 40 gets a radius of 20 on both axes, so both ends
    // are half circles. PaintShape then takes the stroke inset off that radius.
    const float radius = std::min(Width(), Height()) / 2;
    PaintShape(Canvas, radius, radius);
}

// ---------------------------------------------------------------------------------------------
TImage::TImage(TComponent* AOwner) : TControl(AOwner), FBitmap(std::make_unique<TBitmap>())
{
    // Loading or assigning a picture fires OnChange, so the design and animation paths repaint
    // without calling Repaint themselves.
    FBitmap->OnChange = [this](TObject*) { Repaint(); };
}

TImage::~TImage() = default;

void TImage::Paint(TCanvas& Canvas)
{
    // An empty bitmap draws nothing, which also keeps the zero width and height out of the Fit
    // division.
    if (!FBitmap->IsEmpty()) {
        const float bw = static_cast<float>(FBitmap->Width());
        const float bh = static_cast<float>(FBitmap->Height());
        TRectF dst(0, 0, Width(), Height());
        // Stretch keeps dst as the whole control. Fit scales by the smaller ratio and centres: a
        // 200 by 100 picture in a 100 by 100 control gives a scale of 0.5 and a 100 by 50
        // rectangle at y 25. Center keeps the natural size and centres it, with negative offsets
        // when the picture is larger than the control. Original puts the natural size at the
        // top-left corner.
        if (WrapMode == TImageWrapMode::Fit || WrapMode == TImageWrapMode::Center || WrapMode == TImageWrapMode::Original) {
            float scale = WrapMode == TImageWrapMode::Fit ? std::min(Width() / bw, Height() / bh) : 1.0f;
            const float w = bw * scale, h = bh * scale;
            const float x = WrapMode == TImageWrapMode::Original ? 0 : (Width() - w) / 2;
            const float y = WrapMode == TImageWrapMode::Original ? 0 : (Height() - h) / 2;
            dst = TRectF(x, y, x + w, y + h);
        }
        Canvas.DrawBitmap(FBitmap.get(), TRectF(0, 0, bw, bh), dst, 1);
    }
    TControl::Paint(Canvas);
}

bool TImage::SetDesignProperty(const std::string& Name, const ordered_json& Value)
{
    if (Name == "Bitmap") {
        LoadDesignBitmap(FBitmap.get(), Value);
    } else if (Name == "WrapMode") {
        const std::string m = Value.get<std::string>();
        if (m == "Stretch")
            WrapMode = TImageWrapMode::Stretch;
        else if (m == "Fit")
            WrapMode = TImageWrapMode::Fit;
        else if (m == "Center")
            WrapMode = TImageWrapMode::Center;
        else if (m == "Original")
            WrapMode = TImageWrapMode::Original;
        else
            throw EConvertError(UTF8ToString("unknown WrapMode " + m));
    } else {
        return TControl::SetDesignProperty(Name, Value);
    }
    return true;
}

bool TImage::SetAnimatedBitmap(const std::string& Name, const TBitmap* Value)
{
    if (Name != "Bitmap")
        return false;
    // Only the "Bitmap" name is animated; the picture is taken over through Assign, whose change
    // repaints.
    FBitmap->Assign(Value);
    return true;
}

// ---------------------------------------------------------------------------------------------
TText::TText(TComponent* AOwner) : TShape(AOwner)
{
    // The text ignores hits. It centres horizontally, unlike the Leading default of TTextSettings.
    SetHitTest(false);
    TextSettings.HorzAlign = TTextAlign::Center;
}

void TText::SetText(const UnicodeString& Value)
{
    // Repaints on every call, even when the text is unchanged.
    FText = Value;
    Repaint();
}

void TText::Paint(TCanvas& Canvas)
{
    // Only the text is drawn; the fill and stroke inherited from TShape are stored but not painted
    // here.
    TextSettings.Draw(Canvas, TRectF(0, 0, Width(), Height()), FText, 1);
    TControl::Paint(Canvas);
}

bool TText::SetDesignProperty(const std::string& Name, const ordered_json& Value)
{
    if (Name == "Text") {
        SetText(UTF8ToString(Value.get<std::string>()));
        return true;
    }
    // Text is checked first, then the TTextSettings names, then the TShape brushes and TControl.
    if (TextSettings.SetDesignProperty(Name, Value)) {
        Repaint();
        return true;
    }
    return TShape::SetDesignProperty(Name, Value);
}
