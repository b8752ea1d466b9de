#pragma once
// Parsing of connection strings in the two syntaxes the program accepts.
//
// ODBC (SQLDriverConnect): pairs "keyword=value" separated by ';'. A value may be enclosed in {...};
// inside the braces ';' and '=' are ordinary characters and "}}" stands for one '}'.
// ADO / OLE DB: the same pairs, but a value may be enclosed in '...' or "..."; inside, the quote
// character doubled stands for itself.
//
// Both: keywords compare case-insensitively; blanks around keywords and values are dropped; empty
// pairs (";;") are skipped; "Key=" is a key with an empty value; the first '=' of a pair ends its
// keyword. A pair without '=', an empty keyword, an unclosed brace or quote, or text after the closing
// brace or quote is an error (EConnectionString) that names the keyword and the 1-based position.
//
// Duplicate keywords are all kept in the parsed list. Where this program reads a value, ODBC strings
// take the FIRST occurrence (the rule SQLDriverConnect documents) and ADO strings the LAST (as ADO
// and OLE DB do). An ODBC string is otherwise passed to the driver manager as written, so the driver
// settles its own duplicates (FreeTDS 1.3 and psqlODBC 13 in fact use the last one).

#include "EConnectionString.h"

#include <QString>
#include <QStringView>
#include <vector>

struct ConnPair {
    QString key;                // as written, blanks trimmed
    QString value;              // braces or quotes removed, doubled closing characters made single
    qsizetype keyPos = 0;       // 0-based index of the keyword in the parsed text
    qsizetype keyLength = 0;
    qsizetype valuePos = 0;     // the value as written (braces or quotes included, blanks excluded)
    qsizetype valueLength = 0;  // 0 for an empty value; valuePos is then where it would start
    qsizetype begin = 0;        // start of the pair's segment: just after the previous ';' (or 0)
    qsizetype end = 0;          // the ';' that ends the pair, or the text's length
    QChar quote;                // '{', '\'' or '"' when the value was enclosed, else null
};

enum class ConnSyntax { Odbc, Ado };

struct ParsedConnString {
    ConnSyntax syntax = ConnSyntax::Odbc;
    std::vector<ConnPair> pairs;
};

std::vector<ConnPair> ParseOdbc(const QString& text);
std::vector<ConnPair> ParseAdo(const QString& text);

// Parses a connection string of either syntax. It is ADO when it has a Provider or File Name keyword,
// else ODBC. Where the two readings differ, {...} that hide such a keyword make it ODBC
// ("Driver={x;Provider=y}"), and quotes that hide one make it ADO without a provider
// ("PWD='a;Provider=y'"), which ADO too would hand to ODBC.
ParsedConnString ParseConnectionString(const QString& text);

// Never throws: on malformed text the parse goes on as far as it can. An unclosed value runs to the
// end of the text and a segment without '=' is taken as part of the previous value (a ';' the user
// forgot to enclose). Used where a wrong guess must not hide a password: masking for display.
ParsedConnString ParseConnectionStringTolerant(const QString& text);
std::vector<ConnPair> ParseTolerant(const QString& text, ConnSyntax syntax);

// The value written so that the syntax reads it back unchanged. Enclosed only when needed (a ';',
// blanks at either end, an opening brace or quote at the start): several drivers keep braces as part
// of the value on keywords where they do not expect them (psqlODBC 13 on Database and UID), and
// FreeTDS 1.3 does not collapse "}}" inside braces.
QString QuoteOdbcValue(const QString& value);
QString QuoteAdoValue(const QString& value);

// Serializes pairs as "key=value;key=value" in the given syntax, values quoted as needed.
QString JoinPairs(const std::vector<std::pair<QString, QString>>& pairs, ConnSyntax syntax);

// Lower case with runs of blanks made one space: "Data  Source" and "data source" are one keyword.
QString NormalizedKey(QStringView key);

// Password keywords of both syntaxes: PWD, Password, and any keyword ending in "password", "pwd",
// "passwd" or "secret" (for instance "Jet OLEDB:Database Password"), in any case.
bool IsPasswordKey(QStringView key);

// The first / last pair with this keyword (compared as NormalizedKey), or nullptr.
const ConnPair* FindFirst(const std::vector<ConnPair>& pairs, QStringView key);
const ConnPair* FindLast(const std::vector<ConnPair>& pairs, QStringView key);
