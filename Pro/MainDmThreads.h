// The link's two workers. Both are started by the module's start-up thread and joined by its
// destroy handler.
#pragma once

#include "MainDm.h"

class TMainDm::TSendThread : public TThread {
public:
    explicit TSendThread(TMainDm* Owner) : TThread(true), FOwner(Owner) { Start(); }

protected:
    void Execute() override;

private:
    TMainDm* FOwner;
};

class TMainDm::TRecvThread : public TThread {
public:
    explicit TRecvThread(TMainDm* Owner) : TThread(true), FOwner(Owner) { Start(); }

protected:
    void Execute() override;

private:
    TMainDm* FOwner;
};
