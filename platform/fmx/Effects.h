// A soft glow around the parent control.
#pragma once

#include "Controls.h"

class TGlowEffect : public TFmxObject {
public:
    using TFmxObject::TFmxObject;
    float Softness = 0.4f;
    TAlphaColor GlowColor = 0xFFFFD700;
    float Opacity = 0.9f;
    void SetParent(TFmxObject* AParent) override;
    bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value) override;
    void Loaded() override;

private:
    void Apply();
};
