// A status report that the sharing library makes while the program is ending. A window closed
// other than by its close button leaves sharing on, so the library's threads may still report
// while the process runs its exit handlers; the report must find nothing freed.
//
// Its own program, not a gtest case: the report has to come after the window's unit has torn
// down its statics. This file is linked before the window's library, so its statics are set up
// first and torn down last: LateReport's destructor runs after those of the window's unit.
#include <cstdlib>

#include "FakeVistrel.h"
#include "Forms.h"
#include "ProMainForm.h"

namespace {

struct TLateReport {
    bool Armed = false;
    ~TLateReport()
    {
        if (Armed)
            CallBack(1);
    }
};

TLateReport LateReport;

}  // namespace

int main()
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Application->Initialize();
    InstallMainThreadWake();
    ProMainForm = new TProMainForm(nullptr);
    ReceiverIp = u"127.0.1.9";
    // Sharing starts for this window; the window then goes, as at the end of the program.
    ProMainForm->ConnectResult(nullptr, true);
    TProMainForm* window = ProMainForm;
    ProMainForm = nullptr;
    Free(window);
    RemoveMainThreadWake();
    DoneApplication();
    LateReport.Armed = true;
    return VistrelCalls().size() == 4 ? 0 : 1;
}
