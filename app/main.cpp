// The program's entry: one instance per user and login, the application object, its three
// registrations, and the guard that shows whatever escapes start-up.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

namespace {

// Qt's X platform aborts when it cannot reach the display, and says why only through the
// messages that the program silences. So the program looks first and says it in one line.
// Other platforms (the offscreen one, say) need no display.
bool UsesXDisplay()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    return !platform || !*platform || std::strncmp(platform, "xcb", 3) == 0;
}

bool DisplayOpens()
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool opened = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return opened;
}

// A desktop session ends its programs with SIGTERM, a terminal with SIGINT or SIGHUP. The program
// then goes as its close button makes it go: the receiver is told that the stream ends, the link
// closes and the run leaves nothing behind. Without the window (not made yet, or a start that
// failed) there is nothing to stop, and the loop just ends.
void EndAsTheCloseButtonDoes()
{
    if (ProMainForm)
        ProMainForm->CloseImgClick(nullptr);
}

}  // namespace

int main()
{
    HandleTerminationSignals(EndAsTheCloseButtonDoes);
    if (UsesXDisplay() && !DisplayOpens()) {
        const char* display = std::getenv("DISPLAY");
        if (display)
            std::fprintf(stderr, "lumora: no display could be opened (DISPLAY=%s)\n", display);
        else
            std::fprintf(stderr, "lumora: no display could be opened (DISPLAY is unset)\n");
        return 1;
    }
    const int result = WinMain(nullptr, nullptr, nullptr, 0);
    DoneApplication();
    return result;
}
