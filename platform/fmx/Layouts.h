// A container without a look of its own.
#pragma once

#include "Controls.h"

class TLayout : public TControl {
public:
    explicit TLayout(TComponent* AOwner) : TControl(AOwner) { SetHitTest(false); }
};
