#include "DataLinkFolder.h"

#include <QFile>

#include <odbcinst.h>

#include <array>

// Exported by libodbcinst; declared only in its private header.
extern "C" char* odbcinst_system_file_path(char* buffer);

QString DataLinkFolder()
{
    // unixODBC's own rule (what "odbcinst -j" prints as FILE DATA SOURCES). The narrow call is used on
    // purpose: in unixODBC's usual build the wide wrapper widens the bytes one by one, which breaks
    // non-ASCII paths.
    std::array<char, 4096> configured{};
    const int length = SQLGetPrivateProfileString("ODBC", "FileDSNPath", "", configured.data(),
                                                  int(configured.size()), "odbcinst.ini");
    if (length > 0 && configured[0] != '\0')
        return QFile::decodeName(configured.data());

    std::array<char, 4096> buffer{};
    const char* system = odbcinst_system_file_path(buffer.data());
    return QFile::decodeName(system) + QStringLiteral("/ODBCDataSources");
}

QString FileDsnFolder()
{
    return DataLinkFolder();
}
