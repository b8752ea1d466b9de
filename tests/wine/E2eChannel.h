#pragma once
// What the host-side test and the program's window under Wine tell each other. The host starts the
// Windows test program with the case's values in environment variables (DBDROP_E2E_<KEY>); the
// program writes what it saw to standard output, one "@e2e <key> <value>" line each, and stops at a
// "@e2e wait <step>" line until the host has done that step and written a line to its standard
// input. Values travel percent-encoded (UTF-8), so that neither Wine's conversion of the
// environment nor the console's code page can change a name; lists are encoded items joined by ",".
// Qt Core only; both sides compile it.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <iostream>
#include <string>

namespace e2e {

inline QByteArray Encode(const QString& value)
{
    return value.toUtf8().toPercentEncoding();
}

inline QString Decode(const QByteArray& value)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(value));
}

inline QByteArray EncodeList(const QStringList& values)
{
    QByteArrayList parts;
    for (const QString& value : values)
        parts << Encode(value);
    return parts.join(',');
}

inline QStringList DecodeList(const QByteArray& value)
{
    QStringList values;
    if (value.isEmpty())
        return values;
    for (const QByteArray& part : value.split(','))
        values << Decode(part);
    return values;
}

inline QByteArray EnvName(const char* key)
{
    return QByteArray("DBDROP_E2E_") + key;
}

// The program's side.
inline QString Value(const char* key)
{
    return Decode(qgetenv(EnvName(key).constData()));
}

inline QStringList ListValue(const char* key)
{
    return DecodeList(qgetenv(EnvName(key).constData()));
}

inline void Report(const char* key, const QByteArray& encoded)
{
    const QByteArray line = QByteArray("@e2e ") + key + ' ' + encoded + '\n';
    std::fwrite(line.constData(), 1, std::size_t(line.size()), stdout);
    std::fflush(stdout);
}

inline void Report(const char* key, const QString& value)
{
    Report(key, Encode(value));
}

inline void ReportList(const char* key, const QStringList& values)
{
    Report(key, EncodeList(values));
}

// Stops until the host has done `step`; false when the host is gone.
inline bool WaitForHost(const char* step)
{
    Report("wait", QString::fromLatin1(step));
    std::string answer;
    return bool(std::getline(std::cin, answer));
}

}  // namespace e2e
