// Desktop sharing: the answer to each connection attempt and the library's status reports.
#include "ProMainForm.h"

// To be filled by the cast work: restart sharing on success, show the failure panel otherwise.
void TProMainForm::ConnectResult(TObject*, bool) {}

// To be filled by the cast work: hand the status to a status thread.
void CallBack(int) {}
