// How a text control draws its text; shared by TLabel and TText.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "Graphics.h"

struct TTextSettings {
    TFont Font;
    TAlphaColor FontColor = TAlphaColors::Black;
    TTextAlign HorzAlign = TTextAlign::Leading;
    TTextAlign VertAlign = TTextAlign::Center;
    bool WordWrap = true;

    // Reads Font.Family, Font.Size, FontColor, HorzAlign, VertAlign, WordWrap, Trimming.
    bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value);
    void Draw(TCanvas& Canvas, const TRectF& Rect, const UnicodeString& Text, float Opacity) const;
};
