// A soft glow around the parent control.
#pragma once

#include <QPointer>

#include "Controls.h"

class QWidget;

class TGlowEffect : public TFmxObject {
public:
    using TFmxObject::TFmxObject;
    ~TGlowEffect() override;
    float Softness = 0.4f;
    TAlphaColor GlowColor = 0xFFFFD700;
    float Opacity = 0.9f;
    void SetParent(TFmxObject* AParent) override;
    bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value) override;
    void Loaded() override;

private:
    void Apply();
    // Paints the glow under the parent's widget, from a picture made when the parent's shape may
    // have changed, not on every repaint of what the parent holds.
    QPointer<QWidget> FLayer;
};
