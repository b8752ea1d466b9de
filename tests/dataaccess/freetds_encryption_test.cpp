// What an encrypted FreeTDS connection is given when it connects: the string, and the configuration
// that makes the driver check the certificate. No server here; the end-to-end cases are in
// encryption_test.cpp.

#include "EConnectionString.h"
#include "FreeTdsEncryption.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

constexpr char kChecked[] = "\tencryption = require\n\tca file = system\n\tcheck certificate hostname = yes\n";

struct PrepareCase {
    const char* name;
    const char* odbc;
    bool changed;            // false: the string goes to the driver as it stands
    const char* connect;     // the string the driver gets
    const char* section;     // the end of the configuration, or "" for none
    const char* error = nullptr;
    bool offersTrust = false; // the error names TrustServerCertificate as the way out
};

void PrintTo(const PrepareCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string kPort1433 = std::string("[h]\n\thost = h\n\tport = 1433\n") + kChecked;

const PrepareCase kCases[] = {
    {"OtherDriver", "Driver={PostgreSQL Unicode};Server=h;Encrypt=yes", false, "", ""},
    {"NoEncrypt", "Driver={FreeTDS};Server=h;Port=1433;Encryption=require", false, "", ""},
    {"EncryptNo", "Driver={FreeTDS};Server=h;Port=1433;Encrypt=no;TrustServerCertificate=no", false, "", ""},
    {"Trusted", "Driver={FreeTDS};Server=h;Port=1500;UID=sa;PWD={a;b};Encrypt=yes;TrustServerCertificate=yes", true,
     "Driver={FreeTDS};Server=h;Port=1500;UID=sa;PWD={a;b};Encryption=require", ""},
    {"Checked", "Driver={FreeTDS};Server=h;Port=1433;UID=sa;PWD={a;b};Encrypt=yes;TDS_Version=7.4", true,
     "Driver={FreeTDS};Servername=h;UID=sa;PWD={a;b};TDS_Version=7.4;Encryption=require", kPort1433.c_str()},
    {"MandatoryAndFalseTrust", "driver=freetds;server=h;encrypt=Mandatory;trustservercertificate=False", true,
     "driver=freetds;Servername=h;Encryption=require", kPort1433.c_str()},
    {"DefaultPort", "Driver={FreeTDS};Server=h;Encrypt=yes", true, "Driver={FreeTDS};Servername=h;Encryption=require",
     kPort1433.c_str()},
    {"PortInServer", "Driver={FreeTDS};Server=db.example.org,1500;Encrypt=yes", true,
     "Driver={FreeTDS};Servername=db.example.org;Encryption=require",
     "[db.example.org]\n\thost = db.example.org\n\tport = 1500\n"},
    {"PortKeywordAfterServer", "Driver={FreeTDS};Server=10.0.0.5,1500;Port=1501;Encrypt=yes", true,
     "Driver={FreeTDS};Servername=10.0.0.5;Encryption=require", "[10.0.0.5]\n\thost = 10.0.0.5\n\tport = 1501\n"},
    {"NamedInstance", R"(Driver={FreeTDS};Server=h\SQLEXPRESS;Encrypt=yes)", true,
     "Driver={FreeTDS};Servername=h;Encryption=require", "[h]\n\thost = h\n\tinstance = SQLEXPRESS\n"},
    // A Windows login keeps what makes it one: the driver asks for the ticket of the same service.
    {"WindowsLoginChecked",
     "Driver={FreeTDS};Server=db01;Port=1433;Trusted_Connection=Yes;ServerSPN=MSSQLSvc/db01.example.org:1433;Encrypt=yes",
     true, "Driver={FreeTDS};Servername=db01;Trusted_Connection=Yes;ServerSPN=MSSQLSvc/db01.example.org:1433;Encryption=require",
     "[db01]\n\thost = db01\n\tport = 1433\n"},
    {"WindowsLoginTrusted",
     "Driver={FreeTDS};Server=db01;Port=1433;Trusted_Connection=Yes;ServerSPN=MSSQLSvc/db01:1433;Encrypt=yes;TrustServerCertificate=yes",
     true, "Driver={FreeTDS};Server=db01;Port=1433;Trusted_Connection=Yes;ServerSPN=MSSQLSvc/db01:1433;Encryption=require", ""},
    {"FreeTdsOwnKeywordReplaced", "Driver={FreeTDS};Server=h;Port=1433;Encryption=off;Encrypt=yes", true,
     "Driver={FreeTDS};Servername=h;Encryption=require", kPort1433.c_str()},
    {"CertificateNameOfTheServer", "Driver={FreeTDS};Server=DB.example.org;Encrypt=yes;HostNameInCertificate=db.example.org",
     true, "Driver={FreeTDS};Servername=DB.example.org;Encryption=require", "\tport = 1433\n"},
    {"DriverLibrary", "Driver=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so;Server=h;Encrypt=yes", true,
     "Driver=/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so;Servername=h;Encryption=require", kPort1433.c_str()},

    {"Strict", "Driver={FreeTDS};Server=h;Encrypt=strict", false, "", "", "Encrypt=strict"},
    {"InvalidEncrypt", "Driver={FreeTDS};Server=h;Encrypt=maybe", false, "", "", "\"maybe\" for \"Encrypt\""},
    {"InvalidTrust", "Driver={FreeTDS};Server=h;Encrypt=yes;TrustServerCertificate=perhaps", false, "", "", "\"perhaps\" for \"TrustServerCertificate\""},
    {"DataSource", "Driver={FreeTDS};Servername=prod;Encrypt=yes", false, "", "", "Servername", true},
    {"NoServer", "Driver={FreeTDS};Port=1433;Encrypt=yes", false, "", "", "Server=", true},
    {"OtherCertificateName", "Driver={FreeTDS};Server=10.0.0.5;Encrypt=yes;HostNameInCertificate=db.example.org", false,
     "", "", "HostNameInCertificate=db.example.org", true},
    {"ServerThatTheFileCannotHold", "Driver={FreeTDS};Server={h#x};Encrypt=yes", false, "", "", "„h#x“", true},
    {"ServerWithAnEqualsSign", "Driver={FreeTDS};Server=h=x;Encrypt=yes", false, "", "", "„h=x“", true},
    {"ServerNamedGlobal", "Driver={FreeTDS};Server=GLOBAL;Encrypt=yes", false, "", "", "„GLOBAL“", true},
};

class Prepare : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(Prepare, GivesTheDriverWhatChecksTheCertificate)
{
    const PrepareCase& c = GetParam();
    const QString odbc = QString::fromUtf8(c.odbc);
    if (c.error) {
        try {
            PrepareFreeTdsConnect(odbc);
            ADD_FAILURE() << "no error";
        } catch (const EConnectionString& e) {
            EXPECT_TRUE(e.Message().contains(QString::fromUtf8(c.error))) << e.Message().toStdString();
            EXPECT_EQ(e.Message().contains(QLatin1String("TrustServerCertificate=yes")), c.offersTrust)
                << e.Message().toStdString();
        }
        return;
    }
    const std::optional<FreeTdsConnect> prepared = PrepareFreeTdsConnect(odbc);
    ASSERT_EQ(prepared.has_value(), c.changed);
    if (!prepared)
        return;
    EXPECT_EQ(prepared->connectionString, QString::fromUtf8(c.connect));
    const QByteArray section(c.section);
    if (section.isEmpty()) {
        EXPECT_TRUE(prepared->configuration.isEmpty());
        EXPECT_TRUE(prepared->certificateName.isEmpty());
    } else {
        EXPECT_TRUE(prepared->configuration.contains(section)) << prepared->configuration.toStdString();
        EXPECT_TRUE(prepared->configuration.endsWith(kChecked)) << prepared->configuration.toStdString();
        EXPECT_FALSE(prepared->certificateName.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Prepare, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

#ifdef _WIN32
// No FREETDSCONF of the program's reaches the driver on Windows, so a connection that would need one is
// refused before anything is written, with what to do instead.
TEST(FreeTdsConfiguration, IsRefusedOnWindows)
{
    const std::optional<FreeTdsConnect> prepared =
        PrepareFreeTdsConnect(QStringLiteral("Driver={FreeTDS};Server=h;Port=1433;Encrypt=yes"));
    ASSERT_TRUE(prepared);
    ASSERT_FALSE(prepared->configuration.isEmpty());
    try {
        FreeTdsConfigScope scope(prepared->configuration);
        ADD_FAILURE() << "the configuration was accepted";
    } catch (const EConnectionString& e) {
        EXPECT_TRUE(e.Message().contains(QStringLiteral("ODBC Driver 18 for SQL Server"))) << e.Message().toStdString();
        EXPECT_TRUE(e.Message().contains(QStringLiteral("TrustServerCertificate=yes"))) << e.Message().toStdString();
    }
    EXPECT_TRUE(qEnvironmentVariableIsEmpty("FREETDSCONF"));
}
#else
// The user's own settings stay in force: the [global] sections of the files the driver would read come
// first, their server sections do not come along, and FREETDSCONF is as before once the driver has read it.
TEST(FreeTdsConfiguration, KeepsTheUsersGlobalSettingsAndLeavesTheFilesAlone)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString own = dir.filePath(QStringLiteral("own.conf"));
    const QByteArray ownText = "[global]\n\ttext size = 12345\n[prod]\n\thost = prod.example.org\n[Global]\n\tdump file = /x\n";
    {
        QFile file(own);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(ownText);
    }
    setenv("FREETDSCONF", QFile::encodeName(own).constData(), 1);

    const std::optional<FreeTdsConnect> prepared =
        PrepareFreeTdsConnect(QStringLiteral("Driver={FreeTDS};Server=h;Port=1433;Encrypt=yes"));
    ASSERT_TRUE(prepared);
    const QByteArray& conf = prepared->configuration;
    EXPECT_TRUE(conf.startsWith("[global]\n\ttext size = 12345\n[Global]\n\tdump file = /x\n")) << conf.toStdString();
    EXPECT_FALSE(conf.contains("prod")) << conf.toStdString();
    // The system's file comes after the user's, as the driver reads them.
    if (QFile::exists(QStringLiteral("/etc/freetds/freetds.conf")))
        EXPECT_LT(conf.indexOf("dump file"), conf.lastIndexOf("[global]"));
    EXPECT_LT(conf.lastIndexOf("[global]"), conf.indexOf("[h]"));

    QString written;
    {
        FreeTdsConfigScope scope(conf);
        written = QFile::decodeName(std::getenv("FREETDSCONF"));
        EXPECT_NE(written, own);
        QFile file(written);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), conf);
        EXPECT_EQ(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    }
    EXPECT_EQ(QFile::decodeName(std::getenv("FREETDSCONF")), own);
    EXPECT_FALSE(QFile::exists(written));
    QFile file(own);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), ownText);

    unsetenv("FREETDSCONF");
    { FreeTdsConfigScope scope(conf); }
    EXPECT_EQ(std::getenv("FREETDSCONF"), nullptr);
}

#endif

} // namespace

namespace {

#ifndef _WIN32
// A data source whose driver is FreeTDS: the program learns the driver from odbc.ini or the file DSN,
// as FreeTDS would ignore Encrypt there too.
TEST(FreeTdsDataSource, EncryptIsRefusedUnlessTrustedBecauseTheAddressIsInAFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto write = [&](const QString& name, const QByteArray& text) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return file.fileName();
    };
    const QString ini = write(QStringLiteral("odbc.ini"), "[prodtds]\nDriver=FreeTDS\nServer=h\nPort=1433\n");
    const QString fileDsn = write(QStringLiteral("prod.dsn"), "[ODBC]\nDRIVER=FreeTDS\nSERVER=h\nPORT=1433\n");
    setenv("ODBCINI", QFile::encodeName(ini).constData(), 1);

    for (const QString& source : {QStringLiteral("DSN=prodtds"), QStringLiteral("FILEDSN=") + fileDsn}) {
        EXPECT_THROW(PrepareFreeTdsConnect(source + QStringLiteral(";UID=sa;Encrypt=yes")), EConnectionString)
            << source.toStdString();
        const std::optional<FreeTdsConnect> trusted =
            PrepareFreeTdsConnect(source + QStringLiteral(";Encrypt=yes;TrustServerCertificate=yes"));
        ASSERT_TRUE(trusted) << source.toStdString();
        EXPECT_EQ(trusted->connectionString, source + QStringLiteral(";Encryption=require"));
        EXPECT_FALSE(PrepareFreeTdsConnect(source + QStringLiteral(";Encrypt=no")));
    }
    // Another driver's data source goes as it stands.
    write(QStringLiteral("odbc.ini"), "[prodpg]\nDriver=PostgreSQL Unicode\nServername=h\n");
    EXPECT_FALSE(PrepareFreeTdsConnect(QStringLiteral("DSN=prodpg;Encrypt=yes")));
    unsetenv("ODBCINI");
}

// FreeTDS registered under another name (a "SQL Server" of its own, so that strings written for Windows
// find a driver) is FreeTDS all the same: Encrypt means nothing to it, so such a string must not go to it
// as it stands. The driver manager reads its configuration folder once, so this case runs in a process
// of its own, with ODBCSYSINI naming a folder whose odbcinst.ini registers FreeTDS as "SQL Server" and
// psqlODBC as "Postgres" (tests/dataaccess/CMakeLists.txt).
TEST(FreeTdsUnderAnotherName, IsTakenForFreeTds)
{
    if (qEnvironmentVariableIsEmpty("DBDROP_TEST_FREETDS_ALIAS"))
        GTEST_SKIP() << "runs as the test freetds_under_another_name";
    const std::optional<FreeTdsConnect> checked =
        PrepareFreeTdsConnect(QStringLiteral("Driver={SQL Server};Server=h,1433;Encrypt=yes"));
    ASSERT_TRUE(checked);
    EXPECT_FALSE(checked->configuration.isEmpty()) << "the certificate is checked as for FreeTDS by its name";
    EXPECT_FALSE(checked->connectionString.contains(QStringLiteral("Encrypt=yes")));
    EXPECT_FALSE(PrepareFreeTdsConnect(QStringLiteral("Driver={Postgres};Server=h;Encrypt=yes")));
}
#endif

} // namespace
