/*
 * Runs time-based animations on a Qt precise timer. Start restarts a clock and shows the first
 * value at once; each timer tick turns the elapsed time into a fraction of Duration and passes it
 * to the subclass's ProcessAnimation, which writes a float or one frame of a picture strip onto
 * the parent through SetAnimatedFloat or SetAnimatedBitmap. Enabled given as a design property is
 * only recorded until Loaded, which then starts the animation. A pass that does not loop ends by
 * showing its final value, stopping the timer and clearing Enabled.
 */
#include "Ani.h"

#include <cmath>

#include <QElapsedTimer>
#include <QImage>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "Objects.h"

using nlohmann::ordered_json;

TAnimation::TAnimation(TComponent* AOwner)
    : TFmxObject(AOwner), FTimer(std::make_unique<QTimer>()), FClock(std::make_unique<QElapsedTimer>())
{
    FTimer->setTimerType(Qt::PreciseTimer);
    // Each tick goes through CallGuarded, so an exception thrown while stepping is shown by
    // Application instead of leaving the Qt event loop.
    QObject::connect(FTimer.get(), &QTimer::timeout, [this] { CallGuarded([this] { Step(); }); });
}

TAnimation::~TAnimation()
{
    FTimer->stop();
}

void TAnimation::SetEnabled(bool Value)
{
    // Enabling a running animation again leaves it where it is; only a change starts or stops it.
    if (FLoaded && FEnabled == Value)
        return;
    FEnabled = Value;
    // Before Loaded only the flag is kept, even when it is unchanged; Loaded starts the animation
    // if it is set.
    if (!FLoaded)
        return;
    if (Value)
        Start();
    else
        Stop();
}

bool TAnimation::Running() const
{
    return FTimer->isActive();
}

void TAnimation::Start()
{
    FClock->start();
    // The start value is shown at once rather than one timer interval later.
    ProcessAnimation(0);
    FTimer->start(StepInterval());
}

void TAnimation::Stop()
{
    FTimer->stop();
}

void TAnimation::Step()
{
    // A zero or negative Duration counts as 1 ms, so the first tick already reaches the end and
    // nothing divides by zero.
    const float duration = Duration > 0 ? Duration : 0.001f;
    // Example: Duration 0.2 s and 50 ms elapsed give t = 0.25.
    float t = static_cast<float>(FClock->elapsed()) / 1000.0f / duration;
    if (t >= 1) {
        if (Loop) {
            // The clock is not restarted between passes, so the fraction of the total is kept: 1.3
            // passes give 0.3.
            t = std::fmod(t, 1.0f);
        } else {
            ProcessAnimation(1);
            Stop();
            // Cleared so that a later SetEnabled(true) counts as a change and starts the animation
            // again.
            FEnabled = false;
            return;
        }
    }
    ProcessAnimation(t);
}

bool TAnimation::SetDesignProperty(const std::string& Name, const ordered_json& Value)
{
    // Enabled is written directly here, without starting anything; Loaded does the starting.
    if (Name == "Enabled")
        FEnabled = Value.get<bool>();
    else if (Name == "Duration")
        Duration = Value.get<float>();
    else if (Name == "Loop")
        Loop = Value.get<bool>();
    else if (Name == "PropertyName")
        PropertyName = Value.get<std::string>();
    else if (Name == "Trigger")
        Trigger = Value.get<std::string>();
    else
        return TFmxObject::SetDesignProperty(Name, Value);
    return true;
}

void TAnimation::Loaded()
{
    FLoaded = true;
    if (FEnabled)
        Start();
}

// ---------------------------------------------------------------------------------------------
bool TFloatAnimation::SetDesignProperty(const std::string& Name, const ordered_json& Value)
{
    if (Name == "StartValue")
        StartValue = Value.get<float>();
    else if (Name == "StopValue")
        StopValue = Value.get<float>();
    else
        return TAnimation::SetDesignProperty(Name, Value);
    return true;
}

void TFloatAnimation::ProcessAnimation(float Time)
{
    // Linear interpolation: from 0 to 360 at Time 0.25 gives 90.
    if (Parent())
        Parent()->SetAnimatedFloat(PropertyName, StartValue + (StopValue - StartValue) * Time);
}

// ---------------------------------------------------------------------------------------------
TBitmapListAnimation::TBitmapListAnimation(TComponent* AOwner)
    : TAnimation(AOwner), FStrip(std::make_unique<TBitmap>()), FFrameBitmap(std::make_unique<TBitmap>())
{
}

TBitmapListAnimation::~TBitmapListAnimation() = default;

bool TBitmapListAnimation::SetDesignProperty(const std::string& Name, const ordered_json& Value)
{
    if (Name == "AnimationBitmap")
        LoadDesignBitmap(FStrip.get(), Value);
    else if (Name == "AnimationCount")
        AnimationCount = Value.get<int>();
    else if (Name == "AnimationRowCount")
        AnimationRowCount = Value.get<int>();
    else
        return TAnimation::SetDesignProperty(Name, Value);
    return true;
}

void TBitmapListAnimation::ProcessAnimation(float Time)
{
    if (AnimationCount <= 0 || FStrip->IsEmpty() || !Parent())
        return;
    // Clamped so that Time 1 still shows the last frame: 8 frames at Time 1 give 8, kept at 7.
    const int frame = std::min(AnimationCount - 1, static_cast<int>(Time * static_cast<float>(AnimationCount)));
    // An unchanged frame is neither copied again nor handed to the parent again.
    if (frame == FFrame)
        return;
    FFrame = frame;
    const int rows = std::max(1, AnimationRowCount);
    // Frames per row, rounded up: 10 frames in 3 rows give 4 per row, and each frame is a quarter
    // of the strip's width.
    const int perRow = (AnimationCount + rows - 1) / rows;
    const int w = FStrip->Width() / perRow;
    const int h = FStrip->Height() / rows;
    // Frame 5 with 4 per row lies in column 1 of row 1.
    FFrameBitmap->SetImage(FStrip->Image().copy((frame % perRow) * w, (frame / perRow) * h, w, h));
    Parent()->SetAnimatedBitmap(PropertyName, FFrameBitmap.get());
}
