#pragma once
// Text as Windows's tools write a data link file: UTF-16, little-endian, after a byte-order mark.

#include <QByteArray>
#include <QString>

inline QByteArray Utf16LeWithBom(const QString& text)
{
    QByteArray bytes("\xFF\xFE", 2);
    for (QChar c : text) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}
