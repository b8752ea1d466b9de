// Linked into an otherwise unchanged program, ends its process at a chosen point of its start-up, so
// that a whole process can be timed (or its peak memory read) from exec to that point. A Qt start-up
// function installs an application-wide event filter as soon as the application object exists; the
// program's own code is not touched.
//
// Without settings: the process ends right after the first dialog has painted (for dbdrop, the
// connection-string editor; nothing else is shown before it).
// DBDROP_PROBE_CONNECT=<text>: the first dialog gets <text> in its focused line edit and is accepted
// with its default button; the process ends once the main window has painted, and prints the number
// of entries of its list on stderr. A message box that opens meanwhile ends the process with code 3.
// DBDROP_PROBE_RSS=1: the process's peak resident set is printed on stderr as it ends.

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLineEdit>
#include <QAbstractItemModel>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void EndProcess(int code)
{
    if (qEnvironmentVariableIntValue("DBDROP_PROBE_RSS") == 1) {
#ifdef _WIN32
        PROCESS_MEMORY_COUNTERS counters{};
        GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
        std::fprintf(stderr, "probe: maxrss_kib %ld\n", long(counters.PeakWorkingSetSize / 1024));
#else
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::fprintf(stderr, "probe: maxrss_kib %ld\n", usage.ru_maxrss);
#endif
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

class StartupProbe : public QObject {
public:
    explicit StartupProbe(QObject* parent) : QObject(parent), connect_(qgetenv("DBDROP_PROBE_CONNECT")) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint || !watched->isWidgetType())
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (!widget->isWindow())
            return false;
        // Whatever happens next, it happens after this paint has reached the window.
        if (auto* box = qobject_cast<QMessageBox*>(widget)) {
            std::fprintf(stderr, "probe: message box: %s\n", box->text().toLocal8Bit().constData());
            Later([] { EndProcess(3); });
        } else if (auto* dialog = qobject_cast<QDialog*>(widget)) {
            if (answered_)
                return false;
            answered_ = true;
            if (connect_.isNull())
                Later([] { EndProcess(0); });
            else
                Later([this, dialog] { Answer(dialog); });
        } else if (!connect_.isNull() && answered_) {
            const auto* list = widget->findChild<QListView*>(QStringLiteral("ListBox1"));
            const int count = list && list->model() ? list->model()->rowCount() : -1;
            Later([count] {
                std::fprintf(stderr, "probe: listed %d\n", count);
                EndProcess(0);
            });
        }
        return false;
    }

private:
    template <typename F>
    void Later(F f)
    {
        QTimer::singleShot(0, qApp, f);
    }

    void Answer(QDialog* dialog)
    {
        auto* edit = qobject_cast<QLineEdit*>(dialog->focusWidget());
        if (!edit)
            edit = dialog->findChild<QLineEdit*>();
        if (!edit) {
            std::fprintf(stderr, "probe: the dialog has no line edit\n");
            EndProcess(4);
        }
        edit->setText(QString::fromLocal8Bit(connect_));
        for (auto* button : dialog->findChildren<QPushButton*>())
            if (button->isDefault()) {
                button->click();
                return;
            }
        dialog->accept();
    }

    QByteArray connect_;
    bool answered_ = false;
};

void InstallStartupProbe()
{
    qApp->installEventFilter(new StartupProbe(qApp));
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallStartupProbe)
