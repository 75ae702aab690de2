#include "Forms.h"

namespace {
TApplication TheApplication(nullptr);
}

TApplication* Application = &TheApplication;
