/*
 * Wraps QImage and QPainter behind the bitmap and canvas types that controls draw with. TBitmap
 * owns one QImage, which its loading methods keep in premultiplied form, and calls OnChange after
 * every change to it. TCanvas draws on a QPainter it is given. Each drawing call saves the
 * painter, multiplies the caller's opacity into the painter's own and restores the painter
 * afterwards, so no pen, brush, font or opacity carries over to the next call. Rounded rectangles
 * go through RoundedPath, which can round any subset of the four corners.
 */
#include "Graphics.h"

#include <QFile>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainter>
#include <QPainterPath>

#include "SysUtils.h"

namespace {

QColor ToQColor(TAlphaColor C)
{
    return QColor::fromRgba(C);  // both are 0xAARRGGBB
}

QString ToQString(const UnicodeString& S)
{
    return QString::fromUtf16(S.data(), static_cast<qsizetype>(S.size()));
}

QRectF ToQRect(const TRectF& R)
{
    return QRectF(R.Left, R.Top, R.Width(), R.Height());
}

// Radii of zero or less, or an empty corner mask, give a plain rectangle. Corners is a bit set of
// the cr flags.
QPainterPath RoundedPath(const TRectF& R, float XRadius, float YRadius, unsigned Corners)
{
    QPainterPath path;
    const QRectF r = ToQRect(R);
    if (XRadius <= 0 || YRadius <= 0 || Corners == 0) {
        path.addRect(r);
        return path;
    }
    if (Corners == AllCorners) {
        path.addRoundedRect(r, XRadius, YRadius);
        return path;
    }
    // Some corners only: round all, then square off the others.
    path.addRoundedRect(r, XRadius, YRadius);
    // Each corner left out gets an XRadius by YRadius square in the rectangle's corner, and the
    // union fills its rounded bite back in. For example, with r at (0,0,100,50), radius 8 and only
    // crTopLeft set, squares at (92,0), (0,42) and (92,42) leave only the top-left corner round.
    QPainterPath square;
    if (!(Corners & crTopLeft))
        square.addRect(QRectF(r.left(), r.top(), XRadius, YRadius));
    if (!(Corners & crTopRight))
        square.addRect(QRectF(r.right() - XRadius, r.top(), XRadius, YRadius));
    if (!(Corners & crBottomLeft))
        square.addRect(QRectF(r.left(), r.bottom() - YRadius, XRadius, YRadius));
    if (!(Corners & crBottomRight))
        square.addRect(QRectF(r.right() - XRadius, r.bottom() - YRadius, XRadius, YRadius));
    return path.united(square);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
namespace {
// Pictures are kept premultiplied, the form the painter blends: a picture drawn on every step of
// an animation is then not converted on each draw. Converted by painting, not with
// convertToFormat, which would hand a large picture to Qt's worker pool.
QImage Premultiplied(const QImage& Image)
{
    // A null or already premultiplied picture is returned as it is.
    if (Image.isNull() || Image.format() == QImage::Format_ARGB32_Premultiplied)
        return Image;
    QImage result(Image.size(), QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    QPainter painter(&result);
    // Source mode copies each pixel with its alpha instead of blending it over the transparent
    // fill.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(0, 0, Image);
    return result;
}
}  // namespace

// Every constructor creates the QImage, so the methods below dereference FImage without a check.
TBitmap::TBitmap() : FImage(std::make_unique<QImage>()) {}

TBitmap::TBitmap(int AWidth, int AHeight) : TBitmap()
{
    SetSize(AWidth, AHeight);
}

TBitmap::~TBitmap() = default;

void TBitmap::LoadFromStream(TStream* Stream)
{
    // Reads from the stream's current position to its end. When nothing is left, the data is
    // empty, loading fails and the method throws.
    const std::int64_t size = Stream->Size() - Stream->Position();
    QByteArray data(static_cast<qsizetype>(size > 0 ? size : 0), '\0');
    if (size > 0)
        Stream->ReadBuffer(data.data(), size);
    QImage image;
    // On failure the previous picture stays and Changed is not called.
    if (!image.loadFromData(data))
        throw EInvalidGraphic(u"Bitmap image is not valid");
    *FImage = Premultiplied(image);
    Changed();
}

void TBitmap::LoadFromFile(const UnicodeString& FileName)
{
    QImage image;
    if (!image.load(ToQString(FileName)))
        throw EInvalidGraphic(u"Bitmap image is not valid: " + FileName);
    *FImage = Premultiplied(image);
    Changed();
}

void TBitmap::Assign(const TBitmap* Source)
{
    // Assigning a bitmap to itself does nothing and fires no change. A null Source empties the
    // picture.
    if (Source == this)
        return;
    if (Source)
        *FImage = *Source->FImage;
    else
        *FImage = QImage();
    Changed();
}

void TBitmap::SetSize(int AWidth, int AHeight)
{
    // Resizing discards the contents: the new picture is fully transparent.
    QImage image(AWidth, AHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    *FImage = image;
    Changed();
}

void TBitmap::Clear()
{
    // Keeps the size and only clears the pixels.
    FImage->fill(Qt::transparent);
    Changed();
}

int TBitmap::Width() const
{
    return FImage->width();
}

int TBitmap::Height() const
{
    return FImage->height();
}

bool TBitmap::IsEmpty() const
{
    return FImage->isNull();
}

const QImage& TBitmap::Image() const
{
    return *FImage;
}

void TBitmap::SetImage(const QImage& AImage)
{
    *FImage = Premultiplied(AImage);
    Changed();
}

// Every method that alters the picture ends here.
void TBitmap::Changed()
{
    if (OnChange)
        OnChange(this);
}

void LoadBitmapFromEmbedded(TBitmap* Bitmap, const UnicodeString& Path)
{
    // Looks in Qt's resource system, so "img/a.png" is read from ":/img/a.png".
    QFile file(QStringLiteral(":/") + ToQString(Path));
    if (!file.open(QIODevice::ReadOnly))
        throw EResNotFound(u"Resource " + Path + u" not found");
    QImage image;
    if (!image.loadFromData(file.readAll()))
        throw EInvalidGraphic(u"Bitmap image is not valid: " + Path);
    Bitmap->SetImage(image);
}

// ---------------------------------------------------------------------------------------------
TCanvas::TCanvas(QPainter* APainter) : FPainter(APainter) {}

TCanvas::~TCanvas() = default;

void TCanvas::FillRect(const TRectF& ARect, float XRadius, float YRadius, unsigned ACorners, float AOpacity)
{
    // Any Kind other than None fills with the single colour FFill.Color.
    if (FFill.Kind == TBrushKind::None)
        return;
    FPainter->save();
    // Opacities multiply: a painter already at 0.5 with AOpacity 0.8 draws at 0.4.
    FPainter->setOpacity(FPainter->opacity() * AOpacity);
    FPainter->fillPath(RoundedPath(ARect, XRadius, YRadius, ACorners), ToQColor(FFill.Color));
    FPainter->restore();
}

void TCanvas::DrawRect(const TRectF& ARect, float XRadius, float YRadius, unsigned ACorners, float AOpacity)
{
    // A zero thickness is skipped because a QPen of width 0 would still draw a one-pixel line.
    if (FStroke.Kind == TBrushKind::None || FStroke.Thickness <= 0)
        return;
    FPainter->save();
    FPainter->setOpacity(FPainter->opacity() * AOpacity);
    FPainter->setPen(QPen(ToQColor(FStroke.Color), FStroke.Thickness));
    FPainter->setBrush(Qt::NoBrush);
    FPainter->drawPath(RoundedPath(ARect, XRadius, YRadius, ACorners));
    FPainter->restore();
}

void TCanvas::FillEllipse(const TRectF& ARect, float AOpacity)
{
    if (FFill.Kind == TBrushKind::None)
        return;
    FPainter->save();
    FPainter->setOpacity(FPainter->opacity() * AOpacity);
    // Without NoPen the painter's current pen would outline the ellipse.
    FPainter->setPen(Qt::NoPen);
    FPainter->setBrush(ToQColor(FFill.Color));
    FPainter->drawEllipse(ToQRect(ARect));
    FPainter->restore();
}

void TCanvas::DrawLine(const TPointF& APt1, const TPointF& APt2, float AOpacity)
{
    // Thickness is not checked here, so a zero thickness draws Qt's one-pixel line.
    if (FStroke.Kind == TBrushKind::None)
        return;
    FPainter->save();
    FPainter->setOpacity(FPainter->opacity() * AOpacity);
    FPainter->setPen(QPen(ToQColor(FStroke.Color), FStroke.Thickness));
    FPainter->drawLine(QPointF(APt1.X, APt1.Y), QPointF(APt2.X, APt2.Y));
    FPainter->restore();
}

static QFont ToQFont(const TFont& F)
{
    QFont font(ToQString(F.Family));
    // Size is used as a pixel size, rounded to the nearest pixel and at least 1: 10.4 gives 10,
    // 10.5 gives 11 and 0.2 gives 1.
    font.setPixelSize(std::max(1, static_cast<int>(F.Size + 0.5f)));
    return font;
}

void TCanvas::FillText(const TRectF& ARect, const UnicodeString& AText, bool WordWrap, float AOpacity,
                       TFillTextFlags, TTextAlign ATextAlign, TTextAlign AVTextAlign)
{
    // Leading maps to left or top, Center to the middle, and any other value to right or bottom.
    int flags = 0;
    flags |= ATextAlign == TTextAlign::Center ? Qt::AlignHCenter
             : ATextAlign == TTextAlign::Leading ? Qt::AlignLeft
                                                 : Qt::AlignRight;
    flags |= AVTextAlign == TTextAlign::Center ? Qt::AlignVCenter
             : AVTextAlign == TTextAlign::Leading ? Qt::AlignTop
                                                  : Qt::AlignBottom;
    if (WordWrap)
        flags |= Qt::TextWordWrap;
    FPainter->save();
    FPainter->setOpacity(FPainter->opacity() * AOpacity);
    FPainter->setFont(ToQFont(FFont));
    // Text takes its colour from the fill, not the stroke.
    FPainter->setPen(ToQColor(FFill.Color));
    FPainter->drawText(ToQRect(ARect), flags, ToQString(AText));
    FPainter->restore();
}

void TCanvas::DrawBitmap(const TBitmap* ABitmap, const TRectF& SrcRect, const TRectF& DstRect, float AOpacity)
{
    if (!ABitmap || ABitmap->IsEmpty())
        return;
    FPainter->save();
    FPainter->setOpacity(FPainter->opacity() * AOpacity);
    // SrcRect is in the bitmap's pixels and is scaled to fill DstRect.
    FPainter->drawImage(ToQRect(DstRect), ABitmap->Image(), ToQRect(SrcRect));
    FPainter->restore();
}

float TCanvas::TextWidth(const UnicodeString& AText)
{
    // Measured with the same font that FillText draws with.
    return static_cast<float>(QFontMetricsF(ToQFont(FFont)).horizontalAdvance(ToQString(AText)));
}

float TCanvas::TextHeight(const UnicodeString&)
{
    // The text is not looked at: the result is the height of one line in the current font.
    return static_cast<float>(QFontMetricsF(ToQFont(FFont)).height());
}
