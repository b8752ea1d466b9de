#include "DataLinkFolder.h"

#include <QDir>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

namespace {

// C:\Program Files\Common Files for a 64-bit program, whatever language the system speaks.
QString CommonProgramFiles()
{
    PWSTR path = nullptr;
    QString folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFilesCommon, 0, nullptr, &path)))
        folder = QString::fromWCharArray(path);
    CoTaskMemFree(path);
    if (folder.isEmpty())
        folder = qEnvironmentVariable("CommonProgramFiles");
    return QDir::toNativeSeparators(folder);
}

}  // namespace

QString DataLinkFolder()
{
    return CommonProgramFiles() + QStringLiteral("\\System\\OLE DB\\Data Links");
}

QString FileDsnFolder()
{
    // Where the ODBC Data Source Administrator keeps it. RRF_RT_REG_SZ takes a REG_EXPAND_SZ value too,
    // with its environment variables expanded.
    wchar_t value[MAX_PATH * 2] = {};
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ODBC\\ODBC.INI\\ODBC File DSN", L"DefaultDSNDir",
                     RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS &&
        value[0] != L'\0')
        return QDir::toNativeSeparators(QString::fromWCharArray(value));
    return CommonProgramFiles() + QStringLiteral("\\ODBC\\Data Sources");
}
