// The application object, forms and the screen.
//
// TApplication's terminating flag is all that code without a window needs; it lives in the
// window-free part of this layer. Initialize, Run and the forms need Qt and live in the rest.
#pragma once

#include <atomic>
#include <functional>
#include <type_traits>
#include <vector>

#include "Classes.h"
#include "Controls.h"

class TCommonCustomForm;

class TApplication : public TComponent {
public:
    explicit TApplication(TComponent* AOwner) : TComponent(AOwner) {}

    // Set once the message loop has ended; worker threads leave their loops when they see it.
    bool Terminated() const { return FTerminated.load(); }
    void Terminate() { FTerminated = true; }

    UnicodeString Title;

    // Prepares the window system and the message boxes. Safe to call again.
    void Initialize();
    // Only records the registration; Run constructs it, with the application as owner, and
    // stores it in *Reference.
    template <class T>
    void CreateForm(T** Reference)
    {
        TRegistration r;
        r.IsForm = !std::is_base_of<TDataModule, T>::value;
        r.Create = [Reference](TComponent* Owner) -> TComponent* {
            T* instance = new T(Owner);
            *Reference = instance;
            return instance;
        };
        r.Forget = [Reference] { *Reference = nullptr; };
        FRegistrations.push_back(std::move(r));
    }
    // Constructs what was registered, in order, shows the first form as the main form and runs
    // the message loop until the main form closes; then frees the objects, the last created
    // first. An exception from a constructor frees what was made and passes on.
    void Run();
    // The standard display of an exception: a message box with its text.
    void ShowException(Exception* E);
    // Runs what is waiting in the event queue (and the queued Synchronize calls), then returns.
    void ProcessMessages();

    TCommonCustomForm* MainForm() const { return FMainForm; }

private:
    struct TRegistration {
        bool IsForm = false;
        std::function<TComponent*(TComponent*)> Create;
        std::function<void()> Forget;
        TComponent* Instance = nullptr;
    };
    void FreeCreated();

    std::atomic<bool> FTerminated{false};
    std::vector<TRegistration> FRegistrations;
    TCommonCustomForm* FMainForm = nullptr;
};

extern TApplication* Application;

// Lets worker threads wake the UI thread: Synchronize then reaches Qt's loop as one queued call
// that runs CheckSynchronize. Run installs it before anything is constructed and removes it once
// everything is freed; tests that drive a window without Run do the same.
void InstallMainThreadWake();
void RemoveMainThreadWake();

// Ends the window system at the end of the program, after WinMain.
void DoneApplication();

// Queues Proc to run on the UI thread inside Qt's loop; callable from any thread. False when the
// window system is not (or no longer) there, and then Proc does not run.
bool PostToMainThread(std::function<void()> Proc);

// From this call on, SIGTERM, SIGINT and SIGHUP no longer end the process where it stands: the
// first of them runs Proc on the UI thread, inside Qt's loop, and then ends the loop as closing
// the main form does. The handler itself only writes a byte to a pipe. Later signals change
// nothing, since the ending is under way; a signal the process was started with ignored (nohup)
// stays ignored. Callable before Initialize: a signal that comes before the loop runs waits for it.
void HandleTerminationSignals(std::function<void()> Proc);

enum class TFormBorderStyle { None, Single, Sizeable };
enum class TFormPosition { Designed, ScreenCenter };

// A top-level window. Its controls come from its design; it is frameless and translucent when
// the design says so (only what the controls draw is seen).
class TCommonCustomForm : public TControl {
public:
    explicit TCommonCustomForm(TComponent* AOwner);

    void Show();
    void Hide();
    // Closes the window; closing the main form ends the message loop.
    void Close();
    void Minimize();

    int Width() const;
    int Height() const;
    void SetWidth(int Value);
    void SetHeight(int Value);
    int Left() const;
    int Top() const;
    void SetLeft(int Value);
    void SetTop(int Value);

    UnicodeString Caption() const { return FCaption; }
    void SetCaption(const UnicodeString& Value);
    TFormBorderStyle BorderStyle = TFormBorderStyle::Sizeable;
    TFormPosition Position = TFormPosition::Designed;

    // Moves the window with the pointer while the pressed button is held.
    void StartWindowDrag();
    // Whether the platform window exists (it does once the form has been shown).
    bool HasPlatformWindow() const;
    // The form a handle from FormToHWND names, or null when no such form lives.
    static TCommonCustomForm* FromHandleId(const void* Id);

    TKeyEvent OnKeyDown;
    TNotifyEvent OnShow;
    TNotifyEvent OnClose;

    bool SetDesignProperty(const std::string& Name, const nlohmann::ordered_json& Value) override;
    bool FindEvent(const std::string& Name, TEventSlot& Slot) override;
    void KeyDown(WORD& Key, System::WideChar& KeyChar, TShiftState Shift) override;
    void Shown() override;
    void WidgetClosed() override;

protected:
    // Freed through Free() or by its owner, never deleted directly.
    ~TCommonCustomForm() override;
    template <class T>
    friend void ::Free(T*& Obj);

private:
    void ApplyWindowStyle();
    UnicodeString FCaption;
    bool FTransparency = false;
    bool FClosing = false;
};

class TForm : public TCommonCustomForm {
public:
    using TCommonCustomForm::TCommonCustomForm;

protected:
    ~TForm() override = default;
    template <class T>
    friend void ::Free(T*& Obj);
};

class TScreen {
public:
    int Width() const;
    int Height() const;
};

extern TScreen* Screen;
