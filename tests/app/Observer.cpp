// Linked into test builds of the program only: reports on stdout every top-level window shown
// and the text of every message box, and answers each box as a person would, with its default
// button.
#include <cstdio>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

namespace {

class TObserver : public QObject {
public:
    bool eventFilter(QObject* Object, QEvent* Event) override
    {
        if (Event->type() != QEvent::Show || !Object->isWidgetType())
            return false;
        if (auto* box = qobject_cast<QMessageBox*>(Object)) {
            std::printf("DIALOG %s\n", box->text().toUtf8().constData());
            std::fflush(stdout);
            QTimer::singleShot(0, box, [box] { box->defaultButton() ? box->defaultButton()->click() : box->accept(); });
        } else if (auto* w = static_cast<QWidget*>(Object); w->isWindow()) {
            std::printf("SHOWN %dx%d\n", w->width(), w->height());
            std::fflush(stdout);
        }
        return false;
    }
};

void InstallObserver()
{
    QCoreApplication* app = QCoreApplication::instance();
    auto* observer = new TObserver;
    observer->setParent(app);
    app->installEventFilter(observer);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallObserver)
