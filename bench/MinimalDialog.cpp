// The start-up baseline: the least a Qt Widgets program does to show a dialog. Without arguments the
// dialog is empty; with --text it shows a line of text and an OK button, so that Qt's font machinery
// (fontconfig, FreeType, HarfBuzz) starts as it must in any program that draws a character.

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

#include <cstring>

int main(int argc, char* argv[])
{
    const bool text = argc > 1 && std::strcmp(argv[1], "--text") == 0;
    QApplication application(argc, argv);
    QDialog dialog;
    if (text) {
        auto* layout = new QVBoxLayout(&dialog);
        layout->addWidget(new QLabel(QStringLiteral("Connection string:"), &dialog));
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &dialog);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        layout->addWidget(buttons);
    }
    return dialog.exec();
}
