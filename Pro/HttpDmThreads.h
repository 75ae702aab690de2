// The cloud client's worker: posts the queued requests one at a time, polling every 500 ms.
#pragma once

#include "HttpDm.h"

class THttpDm::THttpThread : public TThread {
public:
    explicit THttpThread(THttpDm* Owner) : TThread(true), FOwner(Owner) { Start(); }

protected:
    void Execute() override;

private:
    THttpDm* FOwner;
};
