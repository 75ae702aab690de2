// The dialog service that opens real message boxes; TApplication::Initialize installs it.
#pragma once

#include "Dialogs.h"

TDialogService MessageBoxDialogService();
