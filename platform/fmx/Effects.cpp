#include "Effects.h"

#include <cmath>

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QTimer>
#include <QWidget>

#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

namespace {

// Qt's own drop shadow of Shape, without Shape itself: drawn far enough to the right, the blurred
// outline lands clear of the picture and is cut out on its own. The result is Margin larger than
// Shape on every side; Shape's origin sits at (Margin, Margin).
QImage GlowOf(const QImage& Shape, qreal BlurRadius, const QColor& Color, int Margin)
{
    const int w = Shape.width() + 2 * Margin;
    const int h = Shape.height() + 2 * Margin;
    QGraphicsScene scene;
    QGraphicsPixmapItem* item = scene.addPixmap(QPixmap::fromImage(Shape));
    auto* effect = new QGraphicsDropShadowEffect;
    effect->setOffset(w, 0);
    effect->setBlurRadius(BlurRadius);
    effect->setColor(Color);
    item->setGraphicsEffect(effect);
    QImage both(2 * w, h, QImage::Format_ARGB32_Premultiplied);
    both.fill(Qt::transparent);
    {
        QPainter painter(&both);
        scene.render(&painter, QRectF(both.rect()), QRectF(-Margin, -Margin, 2 * w, h));
    }
    return both.copy(w, 0, w, h);
}

// A sibling stacked right under the glowing widget. Repaints of what the widget holds (a turning
// picture, a label) then cost only their own rectangle; the glow is made again only after
// something in the widget was shown, hidden, moved or resized, which is what can change its
// outline.
class TGlowLayer : public QWidget {
public:
    TGlowLayer(QWidget* Source, qreal BlurRadius, const QColor& Color)
        : QWidget(Source->parentWidget()), FSource(Source), FBlurRadius(BlurRadius), FColor(Color),
          FMargin(static_cast<int>(std::ceil(2 * BlurRadius)) + 2)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        Watch(Source);
        for (QWidget* w : Source->findChildren<QWidget*>())
            Watch(w);
        Place();
        stackUnder(Source);
        setVisible(!Source->isHidden());
        Invalidate();
    }

protected:
    void paintEvent(QPaintEvent* Event) override
    {
        if (FGlow.isNull())
            return;
        QPainter painter(this);
        painter.setClipRegion(Event->region());
        painter.drawImage(0, 0, FGlow);
    }

    bool eventFilter(QObject* Watched, QEvent* Event) override
    {
        switch (Event->type()) {
        case QEvent::ChildAdded:
            if (auto* w = qobject_cast<QWidget*>(static_cast<QChildEvent*>(Event)->child()))
                Watch(w);
            break;
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Move:
        case QEvent::Resize:
            if (Watched == FSource) {
                Place();
                setVisible(!FSource->isHidden());
            }
            Invalidate();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void Watch(QWidget* W)
    {
        if (W != this)
            W->installEventFilter(this);
    }

    void Place()
    {
        setGeometry(FSource->geometry().adjusted(-FMargin, -FMargin, FMargin, FMargin));
        stackUnder(FSource);
    }

    // Coalesced: a panel change shows and hides several widgets at once.
    void Invalidate()
    {
        if (FPending)
            return;
        FPending = true;
        QTimer::singleShot(0, this, [this] { Rebuild(); });
    }

    void Rebuild()
    {
        FPending = false;
        if (!FSource || FSource->width() <= 0 || FSource->height() <= 0)
            return;
        QImage shape(FSource->size(), QImage::Format_ARGB32_Premultiplied);
        shape.fill(Qt::transparent);
        FSource->render(&shape, QPoint(), QRegion(), QWidget::DrawChildren);
        FGlow = GlowOf(shape, FBlurRadius, FColor, FMargin);
        update();
    }

    QPointer<QWidget> FSource;
    qreal FBlurRadius;
    QColor FColor;
    int FMargin;
    QImage FGlow;
    bool FPending = false;
};

}  // namespace

TGlowEffect::~TGlowEffect()
{
    delete FLayer.data();
}

void TGlowEffect::SetParent(TFmxObject* AParent)
{
    TFmxObject::SetParent(AParent);
    Apply();
}

bool TGlowEffect::SetDesignProperty(const std::string& Name, const ordered_json& Value)
{
    if (Name == "Softness")
        Softness = Value.get<float>();
    else if (Name == "GlowColor")
        GlowColor = ColorFromDesign(Value);
    else if (Name == "Opacity")
        Opacity = Value.get<float>();
    else
        return TFmxObject::SetDesignProperty(Name, Value);
    return true;
}

void TGlowEffect::Loaded()
{
    Apply();
}

void TGlowEffect::Apply()
{
    delete FLayer.data();
    auto* control = dynamic_cast<TControl*>(Parent());
    QWidget* widget = control ? control->Widget() : nullptr;
    if (!widget)
        return;
    // A glow is a shadow that is not offset.
    const qreal blur = 4 + Softness * 10;
    QColor color = QColor::fromRgba(GlowColor);
    color.setAlphaF(color.alphaF() * Opacity);
    if (widget->parentWidget()) {
        FLayer = new TGlowLayer(widget, blur, color);
        return;
    }
    // A window has nothing under it to paint on: the widget takes ownership of the effect.
    auto* effect = new QGraphicsDropShadowEffect;
    effect->setOffset(0, 0);
    effect->setBlurRadius(blur);
    effect->setColor(color);
    widget->setGraphicsEffect(effect);
}
