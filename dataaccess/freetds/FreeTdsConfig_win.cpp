#include "FreeTdsConfig.h"

#include "EConnectionString.h"

// A FREETDSCONF set by the program does not reliably reach the driver here: under Wine the driver is the
// host's library and reads the host's environment, which the program's environment block never changes;
// on Windows the driver reads its own C runtime's copy of the environment, which another runtime's
// change does not reach. A driver that missed the file would connect without checking the certificate,
// so no file is written and the connection is refused (FREETDS.md).
QStringList FreeTdsConfigFiles()
{
    return {};
}

FreeTdsConfigScope::FreeTdsConfigScope(const QByteArray&)
{
    throw EConnectionString(QStringLiteral(
        "Ovladač FreeTDS ve Windows neumí ověřit certifikát serveru. Použijte ovladač Microsoft ODBC Driver 18 "
        "for SQL Server, nebo uveďte TrustServerCertificate=yes: spojení bude šifrované, ale server nebude "
        "ověřen."));
}

FreeTdsConfigScope::~FreeTdsConfigScope() = default;
