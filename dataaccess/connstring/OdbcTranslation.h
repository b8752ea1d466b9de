#pragma once
// Turns the connection string the user gives into one for SQLDriverConnectW.
//
// - ODBC syntax (Driver=..., DSN=..., FILEDSN=..., or anything without a Provider keyword): returned
//   unchanged once it has parsed without error. The empty text is returned as it is; the driver
//   manager reports it.
// - "FILE NAME=<path>" (any case), or a File Name keyword in an ADO string: the data link file is read
//   (see DataLinkFile.h) and its content translated. Other pairs next to File Name override the file's.
// - ADO / OLE DB syntax with Provider=SQLOLEDB, SQLNCLI, SQLNCLI10, SQLNCLI11, MSOLEDBSQL or
//   MSOLEDBSQL19 (any case, optionally with a version suffix such as ".1"): translated for the first
//   SQL Server driver registered with the driver manager of Microsoft's "ODBC Driver 18 for SQL Server",
//   "ODBC Driver 17 for SQL Server", FreeTDS (Linux, and Windows under Wine, where the drivers are the
//   host's) and Windows's own "SQL Server". Keywords this program has no use for are dropped. Encryption goes on in Microsoft's keywords
//   for either driver (Encrypt, TrustServerCertificate, HostNameInCertificate), with each provider's own
//   default (MSOLEDBSQL19 encrypts, the others do not); for FreeTDS the data-access layer turns them into
//   the driver's own settings when it connects (FreeTdsEncryption.h). Integrated Security (SSPI, true)
//   or Trusted_Connection=yes becomes Trusted_Connection=Yes, a Windows (Kerberos) login: any User ID and
//   Password are left out, as the providers ignore them. ServerSPN / Server SPN goes on as ServerSPN.
// - Provider=MSDASQL: the ODBC string of its Extended Properties, else the remaining pairs in ODBC
//   syntax (Data Source becomes DSN, User ID UID, Password PWD, Initial Catalog Database, Server SPN
//   ServerSPN). Integrated Security becomes Trusted_Connection=Yes, and UID and PWD are left out.
// - Any other provider is an error that names it.

#include "ConnStringParser.h"
#include "EConnectionString.h"

#include <QString>
#include <QStringList>
#include <functional>

// The names of the installed ODBC drivers; called only when a SQL Server driver has to be chosen.
using DriverList = std::function<QStringList()>;

inline constexpr char16_t kMsOdbcDriver18[] = u"ODBC Driver 18 for SQL Server";
inline constexpr char16_t kMsOdbcDriver17[] = u"ODBC Driver 17 for SQL Server";
inline constexpr char16_t kFreeTdsDriver[] = u"FreeTDS";
// The driver that comes with Windows (SQLSRV32.dll): the oldest protocol, and no TrustServerCertificate
// or HostNameInCertificate; Encrypt=yes has it check the certificate.
inline constexpr char16_t kWindowsSqlServerDriver[] = u"SQL Server";

QString ToOdbcConnectionString(const QString& text, const DriverList& installedDrivers);

// The ODBC string with every Database and DB keyword removed and Database=<database> appended; the
// other pairs keep their text. With DSN= or FILEDSN= the appended keyword overrides the data source's.
// Throws EConnectionString when the string is not well-formed ODBC.
QString WithDatabase(const QString& odbcString, const QString& database);

// The values of the encryption keywords of Microsoft's drivers and providers, any case: yes/true/mandatory,
// no/false/optional, strict. Throws EConnectionString naming the keyword for any other value.
enum class Encryption { Off, On, Strict };
Encryption ParseEncryption(const ConnPair& pair);
// yes/true or no/false (and SSPI when allowed, for Integrated Security), any case; else EConnectionString.
bool ParseYesNo(const ConnPair& pair, bool allowSspi = false);
