#pragma once
// The application's error box: a modal box with the error icon, the application's title and the
// error's message.

#include <QString>
#include <exception>

class QWidget;

// The title the application shows: the executable's file name without its directory, cut at its
// first dot, every character after the first in lower case ("DbDrop.exe" -> "Dbdrop").
QString ApplicationTitleFromPath(const QString& executablePath);
QString ApplicationTitle();

// The text of the box: the message with a full stop appended when its last character sorts after
// "." (so a message ending in "." or ")" is shown as it is).
QString ErrorBoxText(const QString& message);

// The message of any exception: Exception's own text, else what().
QString ExceptionMessage(const std::exception& e);

// Shows the modal error box for the exception.
void ShowException(const std::exception& e);
void ShowUnknownException();
