// Labels, the switch and the image control.
#pragma once

#include <memory>

#include "Controls.h"
#include "TextSettings.h"

class TLabel : public TControl {
public:
    explicit TLabel(TComponent* AOwner);
    UnicodeString Text() const { return FText; }
    void SetText(const UnicodeString& Value);
    TTextSettings TextSettings;
    // Grows or shrinks the label to its text when word wrap is off.
    bool AutoSize = false;
    void Paint(TCanvas& Canvas) override;
    bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value) override;
    void Loaded() override;

private:
    void FitToText();
    UnicodeString FText;
};

class TSwitch : public TControl {
public:
    explicit TSwitch(TComponent* AOwner) : TControl(AOwner) {}
    bool IsChecked() const { return FIsChecked; }
    // Fires OnSwitch when the state changes.
    void SetIsChecked(bool Value);
    TNotifyEvent OnSwitch;
    void Paint(TCanvas& Canvas) override;
    void Click() override;
    bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value) override;
    bool FindEvent(const std::string& Name, TEventSlot& Slot) override;

private:
    bool FIsChecked = false;
};

// Shows a picture centred and scaled to fit.
class TImageControl : public TControl {
public:
    explicit TImageControl(TComponent* AOwner);
    ~TImageControl() override;
    TBitmap* Bitmap() { return FBitmap.get(); }
    void Paint(TCanvas& Canvas) override;
    bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value) override;
    bool SetAnimatedBitmap(const std::string& Name, const TBitmap* Value) override;

private:
    std::unique_ptr<TBitmap> FBitmap;
};
