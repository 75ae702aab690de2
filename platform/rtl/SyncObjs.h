// The runtime's critical section: re-entrant, so the holder may enter it again. It has lock()
// and unlock() as well, so that std::lock_guard holds it for a scope.
#pragma once

#include <mutex>

class TCriticalSection {
public:
    void Enter() { FMutex.lock(); }
    void Leave() { FMutex.unlock(); }
    void Acquire() { Enter(); }
    void Release() { Leave(); }
    bool TryEnter() { return FMutex.try_lock(); }

    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    std::recursive_mutex FMutex;
};

// The scope guard of older code; new code writes std::lock_guard<TCriticalSection>.
using TCriticalSectionGuard = std::lock_guard<TCriticalSection>;
