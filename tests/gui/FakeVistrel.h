// The calls that the window made to the desktop-sharing library, in order.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> VistrelCalls();
void ClearVistrelCalls();
