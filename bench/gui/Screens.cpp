// Shows the real main window on the display given by $DISPLAY. With a directory as argument it
// saves a picture of the screen for each of its four panels there; with "--connecting SECONDS"
// it holds the connecting panel, its picture turning, for that long and then ends.
#include <cstdlib>
#include <cstring>

#include <QApplication>
#include <QEventLoop>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include "ProMainForm.h"

namespace {
void Pump(int Ms)
{
    QEventLoop loop;
    QTimer::singleShot(Ms, &loop, &QEventLoop::quit);
    loop.exec();
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const bool hold = std::strcmp(argv[1], "--connecting") == 0;
    if (hold && argc < 3)
        return 2;
    Application->Initialize();
    ProMainForm = new TProMainForm(nullptr);
    ProMainForm->Show();
    Pump(500);
    if (hold) {
        ProMainForm->ShowPanel(ProMainForm->LinkLayout);
        Pump(1000 * std::atoi(argv[2]));
    } else {
        const QString dir = QString::fromLocal8Bit(argv[1]);
        const std::pair<TControl*, const char*> panels[] = {
            {ProMainForm->KeyLayout, "1-code-entry"},
            {ProMainForm->LinkLayout, "2-connecting"},
            {ProMainForm->SuccRect, "3-success"},
            {ProMainForm->FailRect, "4-failure"},
        };
        for (const auto& [panel, name] : panels) {
            ProMainForm->ShowPanel(panel);
            Pump(700);
            const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
            shot.save(dir + "/" + name + ".png");
        }
    }
    Free(ProMainForm);
    DoneApplication();
    return 0;
}
