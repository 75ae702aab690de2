// Shapes, images, text and the paint box.
#pragma once

#include <memory>

#include "Controls.h"
#include "TextSettings.h"

// A brush of a shape: setting it repaints the shape.
class TShapeBrush : public TStrokeBrush {
public:
    TShapeBrush(TBrushKind AKind, TAlphaColor AColor, TControl* AShape) : TStrokeBrush(AKind, AColor), FShape(AShape) {}
    void SetColor(TAlphaColor Value)
    {
        Color = Value;
        FShape->Repaint();
    }
    void SetKind(TBrushKind Value)
    {
        Kind = Value;
        FShape->Repaint();
    }

private:
    TControl* FShape;
};

class TShape : public TControl {
public:
    explicit TShape(TComponent* AOwner) : TControl(AOwner) {}
    TShapeBrush* Fill() { return &FFill; }
    TShapeBrush* Stroke() { return &FStroke; }
    bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value) override;

protected:
    void PaintShape(TCanvas& Canvas, float XRadius, float YRadius, unsigned Corners = AllCorners);

private:
    TShapeBrush FFill{TBrushKind::Solid, TAlphaColors::White, this};
    TShapeBrush FStroke{TBrushKind::Solid, TAlphaColors::Black, this};
};

class TRectangle : public TShape {
public:
    using TShape::TShape;
    // Rounded corners: a panel at the bottom of a window with rounded corners follows them.
    float XRadius = 0;
    float YRadius = 0;
    unsigned Corners = AllCorners;
    void Paint(TCanvas& Canvas) override;
    bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value) override;
};

// Corners rounded with half the shorter side: a pill.
class TRoundRect : public TShape {
public:
    using TShape::TShape;
    void Paint(TCanvas& Canvas) override;
};

enum class TImageWrapMode { Original, Fit, Stretch, Center };

class TImage : public TControl {
public:
    explicit TImage(TComponent* AOwner);
    ~TImage() override;
    TBitmap* Bitmap() { return FBitmap.get(); }
    TImageWrapMode WrapMode = TImageWrapMode::Fit;
    void Paint(TCanvas& Canvas) override;
    bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value) override;
    bool SetAnimatedBitmap(const std::string& Name, const TBitmap* Value) override;

private:
    std::unique_ptr<TBitmap> FBitmap;
};

class TText : public TShape {
public:
    explicit TText(TComponent* AOwner);
    UnicodeString Text() const { return FText; }
    void SetText(const UnicodeString& Value);
    TTextSettings TextSettings;
    void Paint(TCanvas& Canvas) override;
    bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value) override;

private:
    UnicodeString FText;
};

// Draws nothing itself: its OnPaint handler draws on the canvas it is given.
class TPaintBox : public TControl {
public:
    using TControl::TControl;
};

// Fills a control with a picture in a given place: used by designs to say where a bitmap comes from.
void LoadDesignBitmap(TBitmap* Bitmap, const nlohmann::ordered_json& Value);
