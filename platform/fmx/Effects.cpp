#include "Effects.h"

#include <QGraphicsDropShadowEffect>
#include <QWidget>

#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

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
    auto* control = dynamic_cast<TControl*>(Parent());
    QWidget* widget = control ? control->Widget() : nullptr;
    if (!widget)
        return;
    // A glow is a shadow that is not offset; the widget takes ownership of the effect.
    auto* effect = new QGraphicsDropShadowEffect;
    effect->setOffset(0, 0);
    effect->setBlurRadius(4 + Softness * 10);
    QColor color = QColor::fromRgba(GlowColor);
    color.setAlphaF(color.alphaF() * Opacity);
    effect->setColor(color);
    widget->setGraphicsEffect(effect);
}
