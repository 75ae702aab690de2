// The application object. Only its terminating flag is needed by code that runs without a window.
#pragma once

#include <atomic>

#include "Classes.h"

class TApplication : public TComponent {
public:
    explicit TApplication(TComponent* AOwner) : TComponent(AOwner) {}

    // Set once the message loop has ended; worker threads leave their loops when they see it.
    bool Terminated() const { return FTerminated.load(); }
    void Terminate() { FTerminated = true; }

private:
    std::atomic<bool> FTerminated{false};
};

extern TApplication* Application;
