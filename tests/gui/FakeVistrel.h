// The calls that the window made to the desktop-sharing library, in order.
#pragma once

#include <string>
#include <vector>

#include "Vistrel.h"

std::vector<std::string> VistrelCalls();
void ClearVistrelCalls();
// The status callback of the last VistrelStart (null before any), so that a test can report a
// status as the library would, from a thread of its own.
VistrelStatusCallback VistrelCallback();
