#pragma once
// The application object: Qt's application with the Czech translation of Qt's own texts, and a last
// line of defence that shows an exception escaping an event handler instead of ending the program.

#include <QApplication>

class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // Loads Qt's Czech translation where it is installed; true when loaded.
    static bool InstallCzechTranslation();
};
