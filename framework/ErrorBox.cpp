/*
 * Turns a caught exception, or the bare fact that something unknown was thrown, into one modal
 * critical box. Both entry points reduce their case to a message and pass it to a shared helper,
 * which adds the title and the full stop. exec() blocks, so callers go on after the user has
 * closed the box.
 */
#include "ErrorBox.h"

#include "Exception.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

QString ApplicationTitleFromPath(const QString& executablePath)
{
    QString name = QFileInfo(executablePath).fileName();
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

QString ApplicationTitle()
{
    return ApplicationTitleFromPath(QCoreApplication::applicationFilePath());
}

QString ErrorBoxText(const QString& message)
{
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

QString ExceptionMessage(const std::exception& e)
{
    // Tried first because Message() is the original QString, while what() holds UTF-8, which the
    // local 8-bit decoding below would garble under another encoding.
    if (const auto* own = dynamic_cast<const Exception*>(&e))
        return own->Message();
    return QString::fromLocal8Bit(e.what());
}

static void ShowErrorText(const QString& message)
{
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(), ErrorBoxText(message), QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setObjectName(QStringLiteral("ErrorBox"));
    // Server messages quote names, which may look like markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void ShowException(const std::exception& e)
{
    ShowErrorText(ExceptionMessage(e));
}

void ShowUnknownException()
{
    ShowErrorText(QStringLiteral("Neznámá chyba"));
}
