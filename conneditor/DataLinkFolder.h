#pragma once
// Where the connection-string editor finds data link files.
//
// On Windows, OLE DB keeps its data link files (.udl) in the system's data link folder,
// %CommonProgramFiles%\System\OLE DB\Data Links, and ODBC its file DSNs (.dsn) in a folder of its own
// (DefaultDSNDir under HKLM\SOFTWARE\ODBC\ODBC.INI\ODBC File DSN, else %CommonProgramFiles%\ODBC\Data
// Sources). Elsewhere unixODBC's file-DSN folder holds both kinds (FileDSNPath in the [ODBC] section of the
// system's odbcinst.ini or of the user's ~/.odbcinst.ini, else ODBCDataSources in the system configuration
// folder; /etc/ODBCDataSources on Debian).

#include <QString>

// The data link folder: a file picked by its name alone lies there.
QString DataLinkFolder();

// The folder of ODBC's file DSNs; the data link folder itself where the platform has no other.
QString FileDsnFolder();
