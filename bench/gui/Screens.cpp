// Shows the real main window on the display given by $DISPLAY and saves a picture of the screen
// for each of its four panels into the directory named by the first argument.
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
    const QString dir = QString::fromLocal8Bit(argv[1]);
    Application->Initialize();
    ProMainForm = new TProMainForm(nullptr);
    ProMainForm->Show();
    Pump(500);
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
    Free(ProMainForm);
    DoneApplication();
    return 0;
}
