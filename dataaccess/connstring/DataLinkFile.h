#pragma once
// Reading of the files a connection string can refer to with "FILE NAME=<path>":
// - a data link file (.udl): UTF-16LE with a byte-order mark as Windows writes it, or UTF-8 with or
//   without one; an "[oledb]" line, comment lines starting with ';', then one line holding the
//   connection string (ADO syntax);
// - an ODBC file DSN (.dsn): an INI file whose [ODBC] section holds the connection's keywords.
// The kind is decided by the extension, and by the content when the extension is neither.
// Every failure is an EConnectionString naming the file; the file's content is never quoted in it.

#include "EConnectionString.h"

#include <QString>

enum class DataLinkKind { Udl, FileDsn };

struct DataLink {
    DataLinkKind kind = DataLinkKind::Udl;
    QString path;     // absolute
    QString text;     // Udl: the connection string line as written; FileDsn: an ODBC connection string
    int line = 0;     // Udl: the 1-based line of the connection string
};

inline constexpr qint64 kMaxDataLinkFileSize = 1024 * 1024;
// How deep data link files may name further data link files.
inline constexpr int kMaxDataLinkNesting = 8;

// A relative path is taken relative to the current directory.
DataLink ReadDataLinkFile(const QString& path);
