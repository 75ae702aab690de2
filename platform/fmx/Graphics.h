// Pictures, brushes, fonts and the canvas that controls and paint handlers draw on.
#pragma once

#include <memory>

#include "Classes.h"
#include "Types.h"
#include "UString.h"

class QImage;
class QPainter;

// A picture held in memory (32-bit with alpha). PNG is what the program loads.
class TBitmap : public TObject {
public:
    TBitmap();
    TBitmap(int AWidth, int AHeight);
    ~TBitmap() override;
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;

    // Decodes the stream from its current position to its end; raises EInvalidGraphic when the
    // data is no picture, leaving the bitmap as it was.
    void LoadFromStream(TStream* Stream);
    void LoadFromFile(const UnicodeString& FileName);
    void Assign(const TBitmap* Source);
    void SetSize(int AWidth, int AHeight);
    void Clear();

    int Width() const;
    int Height() const;
    bool IsEmpty() const;

    const QImage& Image() const;
    void SetImage(const QImage& AImage);

    // Called after every change of the picture.
    TNotifyEvent OnChange;

private:
    void Changed();
    std::unique_ptr<QImage> FImage;
};

LUMORA_EXCEPTION_CLASS(EInvalidGraphic, Exception);

enum class TBrushKind { None, Solid };

class TBrush {
public:
    TBrush(TBrushKind AKind, TAlphaColor AColor) : Kind(AKind), Color(AColor) {}
    TBrushKind Kind;
    TAlphaColor Color;
};

class TStrokeBrush : public TBrush {
public:
    TStrokeBrush(TBrushKind AKind, TAlphaColor AColor) : TBrush(AKind, AColor) {}
    float Thickness = 1;
};

class TFont {
public:
    UnicodeString Family = u"Microsoft YaHei";
    float Size = 12;  // logical pixels
};

// Which corners FillRect rounds.
enum TCorner : unsigned { crTopLeft = 1, crTopRight = 2, crBottomLeft = 4, crBottomRight = 8 };
constexpr unsigned AllCorners = crTopLeft | crTopRight | crBottomLeft | crBottomRight;

enum class TFillTextFlag { ftRightToLeft };
using TFillTextFlags = unsigned;

// Drawing on a control during its paint. Coordinates are the control's own.
class TCanvas {
public:
    explicit TCanvas(QPainter* APainter);
    ~TCanvas();
    TCanvas(const TCanvas&) = delete;
    TCanvas& operator=(const TCanvas&) = delete;

    TStrokeBrush* Stroke() { return &FStroke; }
    TBrush* Fill() { return &FFill; }
    TFont* Font() { return &FFont; }

    bool BeginScene() { return true; }
    void EndScene() {}

    void FillRect(const TRectF& ARect, float XRadius, float YRadius, unsigned ACorners, float AOpacity);
    void DrawRect(const TRectF& ARect, float XRadius, float YRadius, unsigned ACorners, float AOpacity);
    void FillEllipse(const TRectF& ARect, float AOpacity);
    void DrawLine(const TPointF& APt1, const TPointF& APt2, float AOpacity);
    void FillText(const TRectF& ARect, const UnicodeString& AText, bool WordWrap, float AOpacity,
                  TFillTextFlags Flags, TTextAlign ATextAlign, TTextAlign AVTextAlign = TTextAlign::Center);
    // Draws the source rectangle of the bitmap into the destination rectangle, scaled.
    void DrawBitmap(const TBitmap* ABitmap, const TRectF& SrcRect, const TRectF& DstRect, float AOpacity);
    float TextWidth(const UnicodeString& AText);
    float TextHeight(const UnicodeString& AText);

    QPainter* Painter() const { return FPainter; }

private:
    QPainter* FPainter;
    TStrokeBrush FStroke{TBrushKind::Solid, TAlphaColors::Black};
    TBrush FFill{TBrushKind::Solid, TAlphaColors::White};
    TFont FFont;
};

// Where the program's embedded pictures are found by design files: a path below the
// resource root, e.g. "images/background.png".
void LoadBitmapFromEmbedded(TBitmap* Bitmap, const UnicodeString& Path);
