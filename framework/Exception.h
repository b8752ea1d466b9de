#pragma once
// The program's error type. Every failure is raised as an Exception (or a subclass) and shown by the
// application's error box; the message is what the user reads.

#include <QString>
#include <exception>
#include <string>

class Exception : public std::exception {
public:
    explicit Exception(QString message) : message_(std::move(message)), utf8_(message_.toStdString()) {}
    const QString& Message() const noexcept { return message_; }
    const char* what() const noexcept override { return utf8_.c_str(); }

private:
    QString message_;
    std::string utf8_;
};

// A list was asked for an entry it does not have.
class EListError : public Exception {
public:
    explicit EListError(int index)
        : Exception(QStringLiteral("Index seznamu je mimo rozsah (%1)").arg(index))
    {
    }
};
