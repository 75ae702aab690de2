// The receiver link module's design: its socket component and the handlers bound by name.
#pragma once

#include "Design.h"

const TDesignTable& MainDmDesignTable();
