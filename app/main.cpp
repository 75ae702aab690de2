// The program's entry: one instance per user and login, the application object, its three
// registrations, and the guard that shows whatever escapes start-up.
#include "Forms.h"
#include "HttpDm.h"
#include "MainDm.h"
#include "ProMainForm.h"
#include "WinUser.h"

using HINSTANCE = void*;
using LPSTR = char*;

int WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, u"WM_NIMBRA_TESSARY");
    if (!mutex)
        return 0;
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        return 0;
    try {
        try {
            Application->Initialize();
            Application->Title = u"Lumora投屏";
            Application->CreateForm(&HttpDm);
            Application->CreateForm(&ProMainForm);
            Application->CreateForm(&MainDm);
            Application->Run();
        } catch (Exception&) {
            throw;
        } catch (...) {
            throw Exception(u"");
        }
    } catch (Exception& E) {
        Application->ShowException(&E);
    }
    return 0;
}

int main()
{
    const int result = WinMain(nullptr, nullptr, nullptr, 0);
    DoneApplication();
    return result;
}
