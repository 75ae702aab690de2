// A desktop-sharing library that shares nothing: it records the calls the window makes and keeps
// the status callback, so that a test can report statuses as the library would, from any thread.
#pragma once

#include <string>
#include <vector>

#include "Vistrel.h"

namespace fake_vistrel {

// "Stop", "Exit", "Init" and "Start <address>", in the order they came.
std::vector<std::string> Calls();
void Reset();
// The callback of the last VistrelStart, or null.
VistrelStatusCallback Callback();

}  // namespace fake_vistrel
