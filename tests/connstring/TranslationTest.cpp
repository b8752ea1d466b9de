// Translation of the connection strings a user gives into ODBC strings for SQLDriverConnectW.

#include "OdbcTranslation.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

// FreeTDS is the only entry here that can serve SQL Server, so a provider string translated with
// this list must name it and pass over the other two. Rows in ODBC syntax carry the list as well,
// but their result does not depend on it.
const QStringList kFreeTdsOnly = {"FreeTDS", "PostgreSQL Unicode", "MariaDB Unicode"};
// The preferred driver stands last on purpose: getting Driver 18 from this list shows that the
// order of preference decides and not the order of installation. Driver 18 encrypts unless told
// otherwise, so a provider that does not encrypt by default has to come out with Encrypt=no
// written in full.
const QStringList kMs18 = {"FreeTDS", "ODBC Driver 17 for SQL Server", "ODBC Driver 18 for SQL Server"};
// The name is in lower case, while the expected strings say "ODBC Driver 17 for SQL Server": the
// match ignores case and the output uses the translation's own spelling. With no Driver 18 in the
// list, strict encryption and HostNameInCertificate must be refused.
const QStringList kMs17 = {"odbc driver 17 for sql server", "FreeTDS"};
// With this list an SQL Server provider has to fail. The MSDASQL rows use it to show the opposite:
// they take their driver or DSN from the string itself and need nothing from the list.
const QStringList kNoSqlServer = {"PostgreSQL Unicode", "MariaDB Unicode"};
// A Windows machine with no SQL Server driver but its own, and the names Windows's psqlODBC and MariaDB
// drivers register.
const QStringList kWindowsOwn = {"SQL Server", "PostgreSQL Unicode(x64)", "MariaDB ODBC 3.1 Driver"};

// The settings that end a string translated for FreeTDS, after the login and encryption keywords.
// It begins with ';' because it is joined straight to the last pair. Strings for the other drivers
// must not have it, so their rows are written with U() and not with Ft().
const char* const kFt = ";TDS_Version=7.4;ClientCharset=UTF-8";

// A row describes either a success or a failure. With error left null the result is compared with
// expected; with error set, expected is never looked at and stays {}.
struct TranslationCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    // Many of the inputs that must fail carry the password Tajn3, which is kSecret, so that a
    // message repeating it is caught.
    const char* input;
    // What the driver manager is taken to list for this row. The translation gets it through a
    // callback, not as an argument of its own.
    QStringList drivers;
    // Compared as a whole, so the order of the keywords counts too. A string that gives User ID
    // before Data Source still has to come out with Server first, since an SQL Server translation
    // writes its keywords in a fixed order.
    QString expected; // the ODBC string, when no error is expected
    // Only a part, so a row can leave out the rest of a long message: "Invalid port \"70000\""
    // says nothing of the position that follows in the full text.
    const char* error = nullptr; // a part of the expected message
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay in the
// same namespace as TranslationCase. Without it a failing row would be printed as raw bytes
// instead of its name.
void PrintTo(const TranslationCase& c, std::ostream* os)
{
    *os << c.name;
}

// Builds the full string expected for FreeTDS from the part that differs between rows.
// Ft("Driver={FreeTDS};Server=h;Port=1433") gives
// "Driver={FreeTDS};Server=h;Port=1433;TDS_Version=7.4;ClientCharset=UTF-8". The head must not end
// with ';', or the expected string would hold two in a row.
QString Ft(const char* head)
{
    return U(head) + U(kFt);
}

// Positions in the expected messages count from 1: in "Driver={FreeTDS;Server=x" the brace has
// index 7 and is reported at 8. For SQL Server providers a host alone gets port 1433, an instance
// alone gets no port, and when both are given, as in dbhost\SQLEXPRESS,1502, the instance is
// dropped and the port kept. The rows copy the driver lists above, so those have to be defined
// before this table: objects in one source file are initialized in the order of their definitions.
const TranslationCase kCases[] = {
    // ODBC syntax: validated, then passed on unchanged.
    {"OdbcDriverString", "Driver={PostgreSQL Unicode};Server=localhost;Port=5432;Database=postgres;UID=u;PWD={Tajn3;x}",
     kFreeTdsOnly, U("Driver={PostgreSQL Unicode};Server=localhost;Port=5432;Database=postgres;UID=u;PWD={Tajn3;x}")},
    {"OdbcDsn", "DSN=mydsn;UID=sa;PWD=Tajn3", kFreeTdsOnly, U("DSN=mydsn;UID=sa;PWD=Tajn3")},
    {"OdbcFileDsn", "FILEDSN=/etc/ODBCDataSources/pg.dsn;PWD=Tajn3", kFreeTdsOnly,
     U("FILEDSN=/etc/ODBCDataSources/pg.dsn;PWD=Tajn3")},
    {"Empty", "", kFreeTdsOnly, U("")},
    {"BlanksOnly", "   ", kFreeTdsOnly, U("   ")},
    {"OdbcDoubledBrace", "Driver={FreeTDS};Server=h;PWD={a}}b}", kFreeTdsOnly, U("Driver={FreeTDS};Server=h;PWD={a}}b}")},
    {"OdbcEmptyPairsAndEmptyValue", " ;;Driver={FreeTDS};;Database=;", kFreeTdsOnly,
     U(" ;;Driver={FreeTDS};;Database=;")},
    {"OdbcBracesHideProvider", "Driver={x;Provider=SQLOLEDB};Server=s", kFreeTdsOnly,
     U("Driver={x;Provider=SQLOLEDB};Server=s")},
    {"AdoQuotesHideProvider", "PWD='Tajn3;Provider=SQLOLEDB'", kFreeTdsOnly, U("PWD='Tajn3;Provider=SQLOLEDB'")},

    // Malformed ODBC.
    {"OdbcUnclosedBrace", "Driver={FreeTDS;Server=x;PWD=Tajn3", kFreeTdsOnly, {},
     "The value of \"Driver\" opened with '{' at position 8 is not closed with '}'."},
    {"OdbcTextAfterBrace", "Driver={FreeTDS}x;PWD=Tajn3", kFreeTdsOnly, {},
     "Unexpected text at position 17 after the closing '}' of the value of \"Driver\"."},
    {"OdbcMissingEquals", "Driver={FreeTDS};Server", kFreeTdsOnly, {}, "Expected '=' after \"Server\" at position 18."},
    {"OdbcMissingKeyword", "PWD={Tajn3};=x", kFreeTdsOnly, {}, "Missing keyword before '=' at position 13."},
    {"OdbcPasswordWithBareSemicolon", "UID=sa;PWD=Tajn3;Tajn3", kFreeTdsOnly, {},
     "Expected '=' at position 18, after the value of \"PWD\": a value that contains ';' must be enclosed in {...}."},

    // SQL Server providers, for FreeTDS.
    {"SqlOledbBasic", "Provider=SQLOLEDB.1;Data Source=dbhost;Initial Catalog=master;User ID=sa;Password=Tajn3",
     kFreeTdsOnly, Ft("Driver={FreeTDS};Server=dbhost;Port=1433;Database=master;UID=sa;PWD=Tajn3")},
    {"SynonymsLowerCaseAndPort", "provider=sqlncli11;server=dbhost,1500;database=db;uid=sa;pwd=Tajn3", kFreeTdsOnly,
     Ft("Driver={FreeTDS};Server=dbhost;Port=1500;Database=db;UID=sa;PWD=Tajn3")},
    {"TcpPrefix", "Provider=MSOLEDBSQL;Data Source=tcp:dbhost, 1501;User=sa;PWD=Tajn3", kFreeTdsOnly,
     Ft("Driver={FreeTDS};Server=dbhost;Port=1501;UID=sa;PWD=Tajn3")},
    {"NamedInstanceIntegrated",
     R"(Provider=SQLNCLI10;Data Source=dbhost\SQLEXPRESS;Integrated Security=SSPI;User ID=sa;Password=Tajn3)",
     kFreeTdsOnly, Ft(R"(Driver={FreeTDS};Server=dbhost\SQLEXPRESS;Trusted_Connection=Yes)")},
    {"InstanceAndPort", R"(Provider=SQLOLEDB;Data Source=dbhost\SQLEXPRESS,1502)", kFreeTdsOnly,
     Ft("Driver={FreeTDS};Server=dbhost;Port=1502")},
    {"LocalParenthesized", "Provider=SQLOLEDB;Data Source=(local)", kFreeTdsOnly,
     Ft("Driver={FreeTDS};Server=127.0.0.1;Port=1433")},
    {"LocalDotInstance", R"(Provider=SQLOLEDB;Data Source=.\SQLEXPRESS)", kFreeTdsOnly,
     Ft(R"(Driver={FreeTDS};Server=127.0.0.1\SQLEXPRESS)")},
    {"NoDataSource", "Provider=SQLOLEDB;User ID=sa", kFreeTdsOnly, Ft("Driver={FreeTDS};Server=127.0.0.1;Port=1433;UID=sa")},
    {"AdoQuotedValues", R"(Provider=SQLOLEDB;Data Source=h;User ID='o''neil';Password="Taj;n3""x")", kFreeTdsOnly,
     Ft(R"(Driver={FreeTDS};Server=h;Port=1433;UID=o'neil;PWD={Taj;n3"x})")},
    {"PasswordWithBraceAndSemicolon", "Provider=SQLOLEDB;Data Source=h;Password='a};Tajn3'", kFreeTdsOnly,
     Ft("Driver={FreeTDS};Server=h;Port=1433;PWD={a}};Tajn3}")},
    {"PasswordWithBraceOnly", "Provider=SQLOLEDB;Data Source=h;Password=a}b", kFreeTdsOnly,
     Ft("Driver={FreeTDS};Server=h;Port=1433;PWD=a}b")},
    {"EmptyPasswordKept", "Provider=SQLOLEDB;Data Source=h;User ID=sa;Password=", kFreeTdsOnly,
     Ft("Driver={FreeTDS};Server=h;Port=1433;UID=sa;PWD=")},
    {"AdoLastWins", "Provider=SQLOLEDB;Data Source=a;Server=b;Password=x;Pwd=Tajn3;Initial Catalog=c1;Database=c2",
     kFreeTdsOnly, Ft("Driver={FreeTDS};Server=b;Port=1433;Database=c2;PWD=Tajn3")},
    {"BlanksAndEmptyPairs", "  Provider = SQLOLEDB ; Data  Source = h ; ; User ID = sa ;", kFreeTdsOnly,
     Ft("Driver={FreeTDS};Server=h;Port=1433;UID=sa")},
    {"ExtrasMappedOrDropped",
     "Provider=SQLOLEDB;Persist Security Info=False;Connect Timeout=30;Application Name=dbdrop;Workstation ID=ws1;"
     "Current Language=Czech;Auto Translate=True;Packet Size=4096;Data Source=h",
     kFreeTdsOnly, Ft("Driver={FreeTDS};Server=h;Port=1433;APP=dbdrop;WSID=ws1;Language=Czech")},
    // Encryption, for FreeTDS in Microsoft's keywords too: the data-access layer turns them into FreeTDS's
    // settings when it connects.
    {"EncryptForFreeTds", "Provider=SQLOLEDB;Data Source=h;Encrypt=yes;TrustServerCertificate=true", kFreeTdsOnly,
     Ft("Driver={FreeTDS};Server=h;Port=1433;Encrypt=yes;TrustServerCertificate=yes")},
    {"MsOledbSql19EncryptsByDefault", "Provider=MSOLEDBSQL19;Data Source=h", kFreeTdsOnly,
     Ft("Driver={FreeTDS};Server=h;Port=1433;Encrypt=yes")},
    {"UseEncryptionForDataChecked", "Provider=MSOLEDBSQL;Data Source=h;Use Encryption for Data=True;Trust Server Certificate=False",
     kFreeTdsOnly, Ft("Driver={FreeTDS};Server=h;Port=1433;Encrypt=yes;TrustServerCertificate=no")},
    {"EncryptMandatoryWithCertificateName", "Provider=MSOLEDBSQL;Data Source=10.0.0.5;Encrypt=Mandatory;Host Name In Certificate=db.example.org",
     kFreeTdsOnly, Ft("Driver={FreeTDS};Server=10.0.0.5;Port=1433;Encrypt=yes;HostNameInCertificate=db.example.org")},
    {"CertificateNameIgnoredWhenTrusted", "Provider=MSOLEDBSQL19;Data Source=h;TrustServerCertificate=yes;HostNameInCertificate=x",
     kFreeTdsOnly, Ft("Driver={FreeTDS};Server=h;Port=1433;Encrypt=yes;TrustServerCertificate=yes")},
    {"EncryptOptionalSaysNothingToFreeTds", "Provider=MSOLEDBSQL19;Data Source=h;Encrypt=optional;TrustServerCertificate=no",
     kFreeTdsOnly, Ft("Driver={FreeTDS};Server=h;Port=1433")},
    {"InvalidEncrypt", "Provider=MSOLEDBSQL;Data Source=h;Encrypt=maybe;Password=Tajn3", kFreeTdsOnly, {},
     "Invalid value \"maybe\" for \"Encrypt\""},
    {"UseEncryptionForDataFalse", "Provider=MSOLEDBSQL19;Data Source=h;Use Encryption for Data=False", kFreeTdsOnly,
     Ft("Driver={FreeTDS};Server=h;Port=1433")},
    {"TrustedConnectionYes", "Provider=SQLOLEDB;Data Source=h;Trusted_Connection=yes;UID=sa", kFreeTdsOnly,
     Ft("Driver={FreeTDS};Server=h;Port=1433;Trusted_Connection=Yes")},
    {"IntegratedSecurityFalse", "Provider=SQLOLEDB;Data Source=h;Integrated Security=false;User ID=sa;Password=Tajn3",
     kFreeTdsOnly, Ft("Driver={FreeTDS};Server=h;Port=1433;UID=sa;PWD=Tajn3")},
    // Windows logins with every provider: a Kerberos login, no user name and no password for the driver,
    // wherever they stand in the string.
    {"IntegratedSqlOledbDataLink",
     "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;Initial Catalog=sklad;Data Source=db01",
     kFreeTdsOnly, Ft("Driver={FreeTDS};Server=db01;Port=1433;Database=sklad;Trusted_Connection=Yes")},
    {"IntegratedSqlNcli11True", "Provider=SQLNCLI11;Server=db01,1500;Integrated Security=true", kFreeTdsOnly,
     Ft("Driver={FreeTDS};Server=db01;Port=1500;Trusted_Connection=Yes")},
    {"IntegratedMsOledbSqlWithUserAndPassword",
     "Provider=MSOLEDBSQL;User ID=sa;Password=Tajn3;Data Source=db01;Integrated Security=SSPI;UID=app", kFreeTdsOnly,
     Ft("Driver={FreeTDS};Server=db01;Port=1433;Trusted_Connection=Yes")},
    {"IntegratedMsOledbSql19Encrypts", "Provider=MSOLEDBSQL19;Data Source=db01.example.org;Trusted_Connection=yes;Pwd=Tajn3",
     kFreeTdsOnly, Ft("Driver={FreeTDS};Server=db01.example.org;Port=1433;Trusted_Connection=Yes;Encrypt=yes")},
    {"IntegratedLastWins", "Provider=SQLOLEDB;Data Source=h;Integrated Security=SSPI;User ID=sa;Password=Tajn3;"
     "Integrated Security=False", kFreeTdsOnly, Ft("Driver={FreeTDS};Server=h;Port=1433;UID=sa;PWD=Tajn3")},
    {"ServerSpnForFreeTds", "Provider=SQLNCLI11;Data Source=10.0.0.5;Integrated Security=SSPI;"
     "Server SPN=MSSQLSvc/db01.example.org:1433", kFreeTdsOnly,
     Ft("Driver={FreeTDS};Server=10.0.0.5;Port=1433;Trusted_Connection=Yes;ServerSPN=MSSQLSvc/db01.example.org:1433")},
    {"ServerSpnOdbcSpelling", "Provider=MSOLEDBSQL;Data Source=10.0.0.5;Trusted_Connection=Yes;"
     "ServerSPN= MSSQLSvc/db01.example.org:1433 ", kFreeTdsOnly,
     Ft("Driver={FreeTDS};Server=10.0.0.5;Port=1433;Trusted_Connection=Yes;ServerSPN=MSSQLSvc/db01.example.org:1433")},

    // Errors of the SQL Server translation.
    {"StrictEncryptionWithFreeTds", "Provider=MSOLEDBSQL19;Data Source=h;Encrypt=Strict;Password=Tajn3", kFreeTdsOnly, {},
     "Strict encryption is not supported by the FreeTDS driver."},
    {"InvalidIntegratedSecurity", "Provider=SQLOLEDB;Password=Tajn3;Integrated Security=maybe", kFreeTdsOnly, {},
     "Invalid value \"maybe\" for \"Integrated Security\" at position 54: expected SSPI, true or false."},
    {"InvalidPort", "Provider=SQLOLEDB;Data Source=h,abc;Password=Tajn3", kFreeTdsOnly, {},
     "Invalid port \"abc\" in \"Data Source\" at position 31."},
    {"PortOutOfRange", "Provider=SQLOLEDB;Data Source=h,70000;Password=Tajn3", kFreeTdsOnly, {}, "Invalid port \"70000\""},
    {"NamedPipes", R"(Provider=SQLOLEDB;Data Source=np:\\h\pipe\sql\query;Password=Tajn3)", kFreeTdsOnly, {},
     "names a protocol other than TCP/IP"},
    {"LocalDb", R"(Provider=MSOLEDBSQL;Data Source=(localdb)\MSSQLLocalDB;Password=Tajn3)", kFreeTdsOnly, {},
     "LocalDB is not available on this system."},
    {"UnknownProvider", R"(Provider=Microsoft.Jet.OLEDB.4.0;Data Source=c:\x.mdb;Jet OLEDB:Database Password=Tajn3)",
     kFreeTdsOnly, {}, "Unsupported provider \"Microsoft.Jet.OLEDB.4.0\"."},
    {"EmptyProvider", "Provider=;Data Source=h;Password=Tajn3", kFreeTdsOnly, {},
     "The keyword \"Provider\" at position 1 has no value."},
    {"AdoUnclosedQuote", "Provider=SQLOLEDB;Password='Tajn3;Data Source=h", kFreeTdsOnly, {},
     "The value of \"Password\" opened with a quote (') at position 28 has no closing quote."},
    {"AdoTextAfterQuote", "Provider=SQLOLEDB;Password='Tajn3'x", kFreeTdsOnly, {},
     "Unexpected text at position 35 after the closing quote of the value of \"Password\"."},
    {"AdoMissingEquals", "Provider=SQLOLEDB;Data Source", kFreeTdsOnly, {},
     "Expected '=' after \"Data Source\" at position 19."},
    {"AdoPasswordWithBareSemicolon", "Provider=SQLOLEDB;Password=Tajn3;Tajn3", kFreeTdsOnly, {},
     "Expected '=' at position 34, after the value of \"Password\": a value that contains ';' must be enclosed in "
     "quotes."},
    {"NoSqlServerDriver", "Provider=SQLOLEDB;Data Source=h;Password=Tajn3", kNoSqlServer, {},
     "No ODBC driver for SQL Server is installed"},
    {"ProviderAndFileName", "Provider=SQLOLEDB;File Name=/nonexistent.udl;Password=Tajn3", kFreeTdsOnly, {},
     "\"Provider\" (position 1) and \"File Name\" (position 19) cannot both be given"},

    // Microsoft's drivers are preferred when installed.
    {"MsDriver18", "Provider=SQLOLEDB;Data Source=dbhost;User ID=sa;Password=Tajn3", kMs18,
     U("Driver={ODBC Driver 18 for SQL Server};Server=dbhost,1433;UID=sa;PWD=Tajn3;Encrypt=no")},
    {"MsDriver17Instance", R"(Provider=SQLNCLI11;Data Source=dbhost\INST;Initial Catalog=db;Application Name=dbdrop)",
     kMs17, U(R"(Driver={ODBC Driver 17 for SQL Server};Server=dbhost\INST;Database=db;APP=dbdrop;Encrypt=no)")},
    {"MsDriver18TrustCertificate", "Provider=MSOLEDBSQL19.1;Data Source=dbhost,1500;Trust Server Certificate=True", kMs18,
     U("Driver={ODBC Driver 18 for SQL Server};Server=dbhost,1500;Encrypt=yes;TrustServerCertificate=yes")},
    {"MsDriver18Strict", "Provider=MSOLEDBSQL19;Data Source=h;Encrypt=strict", kMs18,
     U("Driver={ODBC Driver 18 for SQL Server};Server=h,1433;Encrypt=strict")},
    {"MsDriver17StrictRefused", "Provider=MSOLEDBSQL19;Data Source=h;Encrypt=strict;Password=Tajn3", kMs17, {},
     "Strict encryption needs \"ODBC Driver 18 for SQL Server\"."},
    {"MsDriver18CertificateName", "Provider=MSOLEDBSQL;Data Source=10.0.0.5;Encrypt=yes;HostNameInCertificate=db.example.org",
     kMs18, U("Driver={ODBC Driver 18 for SQL Server};Server=10.0.0.5,1433;Encrypt=yes;HostNameInCertificate=db.example.org")},
    {"MsDriver18Integrated", "Provider=SQLOLEDB.1;Integrated Security=SSPI;User ID=sa;Password=Tajn3;Data Source=db01;"
     "Server SPN=MSSQLSvc/db01.example.org:1433", kMs18,
     U("Driver={ODBC Driver 18 for SQL Server};Server=db01,1433;Trusted_Connection=Yes;"
       "ServerSPN=MSSQLSvc/db01.example.org:1433;Encrypt=no")},
    {"MsDriver17CertificateNameRefused", "Provider=MSOLEDBSQL;Data Source=h;Encrypt=yes;HostNameInCertificate=x", kMs17, {},
     "HostNameInCertificate needs \"ODBC Driver 18 for SQL Server\"."},

    // Windows's own driver: the port over TCP/IP, no TrustServerCertificate (it checks a certificate
    // whenever it encrypts), and no HostNameInCertificate.
    {"WindowsOwnDriver", "Provider=SQLOLEDB;Data Source=dbhost;Initial Catalog=db;User ID=sa;Password=Tajn3",
     kWindowsOwn, U("Driver={SQL Server};Server=dbhost,1433;Network=DBMSSOCN;Database=db;UID=sa;PWD=Tajn3;Encrypt=no")},
    {"WindowsOwnDriverInstance", R"(Provider=SQLNCLI11;Data Source=dbhost\INST;Integrated Security=SSPI)", kWindowsOwn,
     U(R"(Driver={SQL Server};Server=dbhost\INST;Trusted_Connection=Yes;Encrypt=no)")},
    {"WindowsOwnDriverEncrypts", "Provider=MSOLEDBSQL19;Data Source=h,1500;User ID=sa;Password=Tajn3", kWindowsOwn,
     U("Driver={SQL Server};Server=h,1500;Network=DBMSSOCN;UID=sa;PWD=Tajn3;Encrypt=yes")},
    {"WindowsOwnDriverChecksATrustedCertificateToo", "Provider=MSOLEDBSQL19;Data Source=h;TrustServerCertificate=yes",
     kWindowsOwn, U("Driver={SQL Server};Server=h,1433;Network=DBMSSOCN;Encrypt=yes")},
    {"WindowsOwnDriverCertificateNameRefused", "Provider=MSOLEDBSQL;Data Source=h;Encrypt=yes;HostNameInCertificate=x;Password=Tajn3",
     kWindowsOwn, {}, "HostNameInCertificate needs \"ODBC Driver 18 for SQL Server\"."},
    {"WindowsOwnDriverStrictRefused", "Provider=MSOLEDBSQL19;Data Source=h;Encrypt=strict;Password=Tajn3", kWindowsOwn,
     {}, "Strict encryption needs \"ODBC Driver 18 for SQL Server\"."},

    // The OLE DB provider for ODBC.
    {"MsdasqlExtendedProperties", R"(Provider=MSDASQL.1;Extended Properties="DSN=pg;UID=u;PWD={Taj;n3}")",
     kNoSqlServer, U("DSN=pg;UID=u;PWD={Taj;n3}")},
    {"MsdasqlPairs", "Provider=MSDASQL;Data Source=pg;User ID=u;Password='Taj;n3';Persist Security Info=True;Port=5433",
     kNoSqlServer, U("DSN=pg;UID=u;PWD={Taj;n3};Port=5433")},
    {"MsdasqlPairsOverrideExtended",
     R"(Provider=MSDASQL;Password=Tajn3;Persist Security Info=True;Extended Properties="DSN=pg;UID=u;PWD=;")",
     kNoSqlServer, U("DSN=pg;UID=u;PWD=Tajn3")},
    {"MsdasqlIntegrated", "Provider=MSDASQL;Driver={FreeTDS};Server=db01;Port=1433;Integrated Security=SSPI;"
     "User ID=sa;Password=Tajn3;Server SPN=MSSQLSvc/db01.example.org:1433", kNoSqlServer,
     U("Driver=FreeTDS;Server=db01;Port=1433;ServerSPN=MSSQLSvc/db01.example.org:1433;Trusted_Connection=Yes")},
    // Braces in ADO pairs are ODBC's, which the driver manager reads: not part of the value.
    {"MsdasqlBracedValues", "Provider=MSDASQL;Driver={ODBC Driver 18 for SQL Server};Server=db01;PWD={a}}b}",
     kNoSqlServer, U("Driver=ODBC Driver 18 for SQL Server;Server=db01;PWD=a}b")},
    {"MsdasqlIntegratedOverExtended",
     R"(Provider=MSDASQL;Integrated Security=SSPI;Extended Properties="Driver={FreeTDS};Server=db01;UID=sa;PWD=Tajn3;Port=1433")",
     kNoSqlServer, U("Driver={FreeTDS};Server=db01;Port=1433;Trusted_Connection=Yes")},
    {"MsdasqlIntegratedFalseDropped", "Provider=MSDASQL;Data Source=pg;Integrated Security=False;User ID=u", kNoSqlServer,
     U("DSN=pg;UID=u")},
    // An ODBC string keeps its Trusted_Connection beside UID and PWD: the driver itself leaves them out.
    {"OdbcTrustedConnectionWithUserAndPassword",
     "Driver={FreeTDS};Server=db01;Port=1433;UID=sa;PWD=Tajn3;Trusted_Connection=yes;TDS_Version=7.4", kFreeTdsOnly,
     U("Driver={FreeTDS};Server=db01;Port=1433;UID=sa;PWD=Tajn3;Trusted_Connection=yes;TDS_Version=7.4")},
    {"MsdasqlMalformedExtended", "Provider=MSDASQL;Extended Properties='Driver={x;PWD=Tajn3'", kNoSqlServer, {},
     "In the value of \"Extended Properties\" (position 38): The value of \"Driver\" opened with '{' at position 8 is "
     "not closed with '}'."},
};

// Adds nothing to the base class, which supplies GetParam(). A separate type is still needed,
// because TEST_P and the instantiation below are tied together by its name.
class Translation : public testing::TestWithParam<TranslationCase> {};

// Runs once for each row. One body serves both outcomes, so a string that should fail and one that
// should translate go through the same call with the same kind of driver list.
TEST_P(Translation, GivesOdbcStringOrError)
{
    const TranslationCase& c = GetParam();
    // A plain lambda capture takes a local variable, not a member reached through c, hence this
    // named copy. The callback then holds its own list and does not depend on the row.
    const QStringList drivers = c.drivers;
    const DriverList list = [drivers] { return drivers; };
    // An exception on this path is not caught here: GoogleTest reports it as a failure of the row,
    // so an unexpected refusal cannot pass unnoticed.
    if (!c.error) {
        EXPECT_EQ(ToOdbcConnectionString(U(c.input), list), c.expected);
        return;
    }
    // EXPECT_THROW would check the type alone. Catching the exception by hand gives access to its
    // text, which both checks below need.
    try {
        const QString result = ToOdbcConnectionString(U(c.input), list);
        // Reached only when nothing was thrown. Without this line a malformed string that was
        // accepted would leave the test with no check at all, and it would pass.
        ADD_FAILURE() << "no error, the result is " << result.toStdString();
    } catch (const EConnectionString& e) {
        EXPECT_TRUE(e.Message().contains(U(c.error))) << e.Message().toStdString();
        // Checked for each failing row, whatever the error. In "UID=sa;PWD=Tajn3;Tajn3" the
        // fragment without '=' is the tail of a password, so the message gives only its position,
        // 18, whereas for "Driver={FreeTDS};Server" the fragment may be quoted.
        EXPECT_FALSE(e.Message().contains(kSecret)) << e.Message().toStdString();
    }
}

// The lambda names each test after its row, so a failure reads
// Table/Translation.GivesOdbcStringOrError/InvalidPort. By default the rows would be numbered, and
// adding one in the middle would rename those after it.
INSTANTIATE_TEST_SUITE_P(Table, Translation, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TranslationCase>& info) { return info.param.name; });

// The list is behind a callback so that it is fetched on demand. Counting the calls shows this,
// which the resulting strings could not.
TEST(TranslationDrivers, ListIsAskedOnlyWhenADriverMustBeChosen)
{
    int calls = 0;
    // The counter is captured by reference, as the callback may be copied on its way and the
    // copies must count into the same variable.
    const DriverList list = [&calls] {
        ++calls;
        return kFreeTdsOnly;
    };
    ToOdbcConnectionString(U("Driver={FreeTDS};Server=h;Port=1433"), list);
    // MSDASQL stands for an ODBC source already named in the string, here the DSN pg, so there is
    // no driver to pick.
    ToOdbcConnectionString(U("Provider=MSDASQL;Data Source=pg"), list);
    EXPECT_EQ(calls, 0);
    ToOdbcConnectionString(U("Provider=SQLOLEDB;Data Source=h"), list);
    // One call and no more. FreeTDS is found only after both of Microsoft's names have been looked
    // for, so fetching the list anew for each name would give a higher count.
    EXPECT_EQ(calls, 1);
}

// The driver the SQL Server providers get, for each set of drivers the driver manager lists: Windows
// machines with Microsoft's drivers or only its own, and Linux or Wine, where the drivers are the host's.
TEST(TranslationDrivers, TheFirstInstalledOfMicrosoftsFreeTdsAndWindowsOwnIsChosen)
{
    // The preference is Driver 18, Driver 17, FreeTDS, then "SQL Server", whatever the order of
    // the list: {"SQL Server", "FreeTDS"} must give FreeTDS. Windows's own driver comes last, so
    // it is used only where nothing better is installed.
    const struct {
        const char* what;
        QStringList installed;
        // Written in the translation's spelling, not the list's: an installed "sql server" has to
        // come out as "SQL Server".
        const char* chosen;  // null: none of them, an error
    } cases[] = {
        {"Windows with Driver 18 and 17", {"SQL Server", "ODBC Driver 17 for SQL Server", "ODBC Driver 18 for SQL Server"},
         "ODBC Driver 18 for SQL Server"},
        {"Windows with Driver 17", {"SQL Server", "ODBC Driver 17 for SQL Server", "PostgreSQL Unicode(x64)"},
         "ODBC Driver 17 for SQL Server"},
        {"Windows with its own driver alone", kWindowsOwn, "SQL Server"},
        {"Windows with FreeTDS as well", {"SQL Server", "FreeTDS"}, "FreeTDS"},
        {"Linux, or Wine with the host's drivers", kFreeTdsOnly, "FreeTDS"},
        {"Linux with Microsoft's driver and FreeTDS", {"FreeTDS", "ODBC Driver 18 for SQL Server"},
         "ODBC Driver 18 for SQL Server"},
        {"names in another case", {"sql server"}, "SQL Server"},
        {"none for SQL Server", {"PostgreSQL Unicode(x64)", "MariaDB ODBC 3.1 Driver"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QStringList installed = c.installed;
        const DriverList list = [installed] { return installed; };
        // The same input for each row, so that a different driver in the result can only come from
        // the list.
        const QString input = U("Provider=SQLOLEDB;Data Source=dbhost;User ID=sa;Password=Tajn3");
        if (!c.chosen) {
            try {
                ToOdbcConnectionString(input, list);
                ADD_FAILURE() << "a driver was chosen";
            } catch (const EConnectionString& e) {
                // The whole message is compared here, unlike in the table above, because it names
                // the drivers in the order in which they are looked for, and a change of that
                // order should show up in this test too.
                EXPECT_EQ(e.Message(), U("No ODBC driver for SQL Server is installed (looked for \"ODBC Driver 18 for "
                                         "SQL Server\", \"ODBC Driver 17 for SQL Server\", \"FreeTDS\" and \"SQL Server\")."));
            }
            // The check below translates the same input again and would throw for a row without a
            // driver.
            continue;
        }
        // Only the start is compared, since what follows depends on the driver: FreeTDS gets Port
        // and its own settings, "SQL Server" gets Network=DBMSSOCN. The closing "};" is part of
        // the comparison, so a longer name that merely begins the same way does not match.
        EXPECT_TRUE(ToOdbcConnectionString(input, list).startsWith(QStringLiteral("Driver={%1};").arg(U(c.chosen))))
            << ToOdbcConnectionString(input, list).toStdString();
    }
}

// Having no list to ask differs from having a list without a suitable driver. The first falls back
// to FreeTDS, as here; the second is an error, as the NoSqlServerDriver row shows.
TEST(TranslationDrivers, NoListMeansFreeTds)
{
    EXPECT_EQ(ToOdbcConnectionString(U("Provider=SQLOLEDB;Data Source=h"), DriverList()),
              Ft("Driver={FreeTDS};Server=h;Port=1433"));
}

struct WithDatabaseCase {
    const char* input;
    // The plain name, not yet quoted: WithDatabase itself has to enclose it where the syntax needs
    // that.
    const char* database;
    const char* expected;
};

// Both spellings, Database and DB, are removed in any case, and the new pair goes at the end. The
// old ones have to go because ODBC takes the first of repeated keywords: in
// "DSN=pg;DB=x;database=y" a pair merely added at the end could lose to those before it.
TEST(WithDatabase, ReplacesEveryDatabaseKeywordAndKeepsTheRest)
{
    // Kept pairs are copied as written, so "Server = h" keeps its inner blanks and {a}}b} its
    // braces, while blanks before a ';' and empty pairs disappear. The new name gets braces only
    // if it needs them: "a;b" and " spaced" do, "a}b" does not, and "a};b" becomes {a}};b} with
    // its brace doubled.
    const WithDatabaseCase cases[] = {
        {"Driver={PostgreSQL Unicode};Server=h;Database=mydb;UID=u", "postgres",
         "Driver={PostgreSQL Unicode};Server=h;UID=u;Database=postgres"},
        {"DSN=pg;DB=x;database=y", "postgres", "DSN=pg;Database=postgres"},
        {"FILEDSN=/etc/ODBCDataSources/pg.dsn", "template1", "FILEDSN=/etc/ODBCDataSources/pg.dsn;Database=template1"},
        {"", "postgres", "Database=postgres"},
        {"DSN=pg; ;", "postgres", "DSN=pg;Database=postgres"},
        {"Server = h ;PWD={a}}b};Port=5432", "postgres", "Server = h;PWD={a}}b};Port=5432;Database=postgres"},
        {"DSN=pg", "a;b", "DSN=pg;Database={a;b}"},
        {"DSN=pg", "a};b", "DSN=pg;Database={a}};b}"},
        {"DSN=pg", "a}b", "DSN=pg;Database=a}b"},
        {"DSN=pg", " spaced", "DSN=pg;Database={ spaced}"},
    };
    for (const WithDatabaseCase& c : cases)
        EXPECT_EQ(WithDatabase(U(c.input), U(c.database)), U(c.expected)) << c.input;
}

// The open brace swallows ";Database=x", so no keyword can be found to replace, and a pair added
// at the end would become part of the same value. The function therefore throws and gives no
// string back.
TEST(WithDatabase, MalformedStringIsAnError)
{
    EXPECT_THROW(WithDatabase(U("Driver={PostgreSQL Unicode;Database=x"), U("postgres")), EConnectionString);
}

} // namespace
