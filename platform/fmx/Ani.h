// Animations: each drives one property of its parent while it is enabled.
#pragma once

#include <memory>

#include "Controls.h"

class QTimer;
class QElapsedTimer;

class TAnimation : public TFmxObject {
public:
    explicit TAnimation(TComponent* AOwner);
    ~TAnimation() override;

    bool Enabled() const { return FEnabled; }
    // Starts the animation from its beginning, or stops it; setting the value it has does nothing.
    void SetEnabled(bool Value);
    bool Running() const;

    float Duration = 0.2f;  // seconds
    bool Loop = false;
    std::string PropertyName;
    std::string Trigger;

    bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value) override;
    void Loaded() override;

protected:
    // Normalised time 0..1 of the current pass.
    virtual void ProcessAnimation(float Time) = 0;
    // Milliseconds between two steps.
    virtual int StepInterval() const { return 16; }

private:
    void Start();
    void Stop();
    void Step();

    bool FEnabled = false;
    bool FLoaded = false;
    std::unique_ptr<QTimer> FTimer;
    std::unique_ptr<QElapsedTimer> FClock;
};

class TFloatAnimation : public TAnimation {
public:
    using TAnimation::TAnimation;
    float StartValue = 0;
    float StopValue = 0;
    bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value) override;

protected:
    void ProcessAnimation(float Time) override;
    // Forty steps a second: a turning picture still looks smooth, and every step repaints it.
    int StepInterval() const override { return 25; }
};

// Shows the frames of a strip of pictures (side by side) one after the other.
class TBitmapListAnimation : public TAnimation {
public:
    explicit TBitmapListAnimation(TComponent* AOwner);
    ~TBitmapListAnimation() override;
    TBitmap* AnimationBitmap() { return FStrip.get(); }
    int AnimationCount = 1;
    int AnimationRowCount = 1;
    // The frame shown last, -1 before the first.
    int CurrentFrame() const { return FFrame; }
    bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value) override;

protected:
    void ProcessAnimation(float Time) override;
    int StepInterval() const override { return 40; }

private:
    std::unique_ptr<TBitmap> FStrip;
    std::unique_ptr<TBitmap> FFrameBitmap;
    int FFrame = -1;
};
