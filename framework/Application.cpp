/*
 * Passes event delivery through RunHandler and installs Qt's Czech texts once the QApplication
 * base, the translator's parent, exists.
 */
#include "Application.h"

#include "Handler.h"

#include <QLibraryInfo>
#include <QTranslator>

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    InstallCzechTranslation();
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    // Stays false when the delivery throws, so such an event is reported as not handled.
    bool handled = false;
    RunHandler([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

bool TApplication::InstallCzechTranslation()
{
    auto* translator = new QTranslator(qApp);
    if (translator->load(QStringLiteral("qtbase_cs"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(translator);
        return true;
    }
    delete translator;
    return false;
}
