// A start-up baseline between the minimal dialog and dbdrop: Qt's application object and the
// connection-string editor alone, shown as dbdrop shows it (empty text), without the main window,
// the translation or the data-access layer.

#include "TConnEditForm.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    TConnEditForm editor;
    editor.Edit(QString());
    return 0;
}
