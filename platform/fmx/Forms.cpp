/*
 * Keeps the one application object that Application points to, and shows exceptions as messages.
 */
#include "Forms.h"

#include "Dialogs.h"

namespace {
TApplication TheApplication(nullptr);
}

TApplication* Application = &TheApplication;

void TApplication::ShowException(Exception* E)
{
    ShowExceptionMessage(E ? E->Message : UnicodeString());
}
