// Passwords masked for display, put back when the mask is left in place, scrubbed from messages.

#include "PasswordMask.h"
#include "ShortAndLongPasswords.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

struct MaskCase {
    const char* text;
    const char* masked;
};

// Every password here contains kSecret, so the masked text must not.
const MaskCase kMaskCases[] = {
    {"Driver={FreeTDS};UID=sa;PWD=Tajn3;Server=h", "Driver={FreeTDS};UID=sa;PWD=********;Server=h"},
    {"Driver={FreeTDS};PWD={Taj;n3Tajn3}}x};UID=sa", "Driver={FreeTDS};PWD=********;UID=sa"},
    {"Provider=SQLOLEDB;Password='Tajn3;x';User ID=sa", "Provider=SQLOLEDB;Password=********;User ID=sa"},
    {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=x.mdb;Jet OLEDB:Database Password=Tajn3",
     "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=x.mdb;Jet OLEDB:Database Password=********"},
    {"pwd=Tajn3;Password=xTajn3;PASSWORD=\"Tajn3\"", "pwd=********;Password=********;PASSWORD=********"},
    {R"(Provider=MSDASQL;Extended Properties="DSN=x;PWD=Tajn3;UID=u")",
     R"(Provider=MSDASQL;Extended Properties="DSN=x;PWD=********;UID=u")"},
    {R"(Provider=MSDASQL;Extended Properties="DSN=x;PWD=Taj""Tajn3;UID=u";Password=Tajn3)",
     R"(Provider=MSDASQL;Extended Properties="DSN=x;PWD=********;UID=u";Password=********)"},
    {R"(Provider=MSDASQL;Extended Properties='DSN=x;PWD={a;Tajn3}')",
     R"(Provider=MSDASQL;Extended Properties='DSN=x;PWD=********')"},
    {" UID = sa ;  PWD = Tajn3 ; ", " UID = sa ;  PWD = ******** ; "},
    {"PWD=;UID=sa", "PWD=;UID=sa"},
    {"FILE NAME=/home/dba/x.udl", "FILE NAME=/home/dba/x.udl"},
    // Malformed: still masked, as far as the password could reach.
    {"PWD={Tajn3;UID=sa", "PWD=********"},
    {"Provider=SQLOLEDB;Password='Tajn3;Data Source=h", "Provider=SQLOLEDB;Password=********"},
    {"UID=sa;PWD=Tajn3;Tajn3;Server=h", "UID=sa;PWD=********;Server=h"},
    {"Driver={FreeTDS}x;PWD=Tajn3", "Driver={FreeTDS}x;PWD=********"},
};

TEST(MaskPasswords, MasksEveryPasswordAndNothingElse)
{
    for (const MaskCase& c : kMaskCases) {
        const QString masked = MaskPasswords(U(c.text));
        EXPECT_EQ(masked, U(c.masked)) << c.text;
        EXPECT_FALSE(masked.contains(kSecret)) << c.text;
    }
}

TEST(RestorePasswords, MaskLeftInPlaceGivesTheRealTextBack)
{
    for (const MaskCase& c : kMaskCases) {
        const QString real = U(c.text);
        EXPECT_EQ(RestorePasswords(MaskPasswords(real), real), real) << c.text;
        // With blanks added around it, each password is found and put back on its own.
        EXPECT_EQ(RestorePasswords(u' ' + MaskPasswords(real) + u' ', real), u' ' + real + u' ') << c.text;
    }
}

TEST(MaskPasswords, MalformedTextNeverThrows)
{
    const char* texts[] = {"=", ";", "{", "'", "\"", "====", ";;;=;", "}{", "PWD={", "PWD='", "Password=\"",
                           "PWD=}};{{Tajn3", "Provider=MSDASQL;Extended Properties=\"PWD={Tajn3",
                           "Provider=MSDASQL;Extended Properties='PWD=''Tajn3", "Extended Properties=PWD=Tajn3;x",
                           "FILE NAME=;PWD=Tajn3;"};
    for (const char* t : texts) {
        const QString text = U(t);
        QString masked;
        EXPECT_NO_THROW(masked = MaskPasswords(text)) << t;
        EXPECT_FALSE(masked.contains(kSecret)) << t;
        EXPECT_NO_THROW(EXPECT_EQ(RestorePasswords(masked, text), text)) << t;
        EXPECT_NO_THROW(ScrubSecrets(text, text)) << t;
    }
}

struct RestoreCase {
    const char* shown;
    const char* previousReal;
    const char* expected;
};

TEST(RestorePasswords, EditsAroundTheMask)
{
    const RestoreCase cases[] = {
        // A new value typed in place of the mask replaces the password.
        {"UID=sa;PWD=new", "UID=sa;PWD=Tajn3", "UID=sa;PWD=new"},
        // A removed keyword is gone.
        {"UID=sa", "UID=sa;PWD=Tajn3", "UID=sa"},
        // Edits elsewhere are kept.
        {"UID=admin;PWD=********;Server=h2", "UID=sa;PWD={Taj;n3};Server=h", "UID=admin;PWD={Taj;n3};Server=h2"},
        // The syntax changed around it: the value is quoted for the new syntax.
        {"Provider=SQLOLEDB;PWD=********", "Driver={FreeTDS};PWD={Taj;n3}", "Provider=SQLOLEDB;PWD=\"Taj;n3\""},
        {"Driver={FreeTDS};Password=********", "Provider=SQLOLEDB;Password='Taj;n3'", "Driver={FreeTDS};Password={Taj;n3}"},
        // Repeated keywords are matched by occurrence.
        {"PWD=********;pwd=********", "PWD=a;PWD=b", "PWD=a;pwd=b"},
        {"PWD=********;PWD=x", "PWD=a;PWD=b", "PWD=a;PWD=x"},
        // Inside Extended Properties, as written before.
        {R"(Provider=MSDASQL;Extended Properties="DSN=y;PWD=********")",
         R"(Provider=MSDASQL;Extended Properties="DSN=x;PWD=Taj""n3")",
         R"(Provider=MSDASQL;Extended Properties="DSN=y;PWD=Taj""n3")"},
        // A mask with nothing to restore stays.
        {"PWD=********", "", "PWD=********"},
        {"PWD=********", "Password=Tajn3", "PWD=********"},
        // Malformed text around the mask does not stop the restore.
        {"PWD=********;Driver={x", "PWD=Tajn3", "PWD=Tajn3;Driver={x"},
        {"Provider=SQLOLEDB;Password=********;Data Source='h", "Provider=SQLOLEDB;Password='Tajn3'",
         "Provider=SQLOLEDB;Password='Tajn3';Data Source='h"},
    };
    for (const RestoreCase& c : cases)
        EXPECT_EQ(RestorePasswords(U(c.shown), U(c.previousReal)), U(c.expected)) << c.shown;
}

TEST(ScrubSecrets, RemovesPasswordValuesFromMessages)
{
    const RestoreCase cases[] = {
        // message, connection string, scrubbed message
        {"Login failed for user 'sa' (password Tajn3).", "UID=sa;PWD=Tajn3", "Login failed for user 'sa' (password ********)."},
        {"bad: {Taj;n3}}} and Taj;n3}", "PWD={Taj;n3}}}", "bad: ******** and ********"},
        {"echo Tajn3xy, Tajn3", "Provider=SQLOLEDB;Password='Tajn3xy';Pwd=Tajn3", "echo ********, ********"},
        {"dsn says Tajn3", R"(Provider=MSDASQL;Extended Properties="DSN=x;PWD=Tajn3")", "dsn says ********"},
        {"nothing secret here", "UID=sa;PWD=", "nothing secret here"},
        {"broken Tajn3;x", "PWD={Tajn3;x", "broken ********"},
    };
    for (const RestoreCase& c : cases)
        EXPECT_EQ(ScrubSecrets(U(c.shown), U(c.previousReal)), U(c.expected)) << c.previousReal;
}

QString StringWith(const TablePassword& p)
{
    return U("Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=5432;Database=postgres;Uid=dbdrop;Pwd=") +
           U(p.written) + u';';
}

// Messages as FreeTDS 1.3.17, psqlODBC 13.02 with PostgreSQL 15, MariaDB Connector/ODBC 3.1.15 with
// MariaDB 10.11 and unixODBC 2.3.11 give them (a refused login, an unknown database, a server that is
// not there, a missing driver or DSN, a failed statement). None holds a password as a word of its own.
const char* const kDriverMessages[] = {
    "[FreeTDS][SQL Server]Login failed for user 'sa'.",
    "[FreeTDS][SQL Server]Unable to connect to data source",
    "[FreeTDS][SQL Server]Cannot open database \"contest\" requested by the login. The login failed.",
    "[FreeTDS][SQL Server]Unable to connect: Adaptive Server is unavailable or does not exist",
    "[FreeTDS][SQL Server]Unknown host machine name.",
    "[FreeTDS][SQL Server]Local configuration error.  Check TDSDUMPCONFIG log for details.",
    "[FreeTDS][SQL Server]Cannot drop the database 'testing', because it does not exist or you do not have "
    "permission.",
    "connection to server at \"127.0.0.1\", port 20285 failed: FATAL:  password authentication failed for user "
    "\"dbdrop\"\n",
    "connection to server at \"127.0.0.1\", port 20285 failed: FATAL:  database \"contest\" does not exist\n",
    "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running on that "
    "host and accepting TCP/IP connections?\n",
    "could not translate host name \"nohost.invalid\" to address: Name or service not known\n",
    "ERROR: database \"testing\" does not exist;\nError while executing the query",
    "[ma-3.1.15]Access denied for user 'dbdrop'@'127.0.0.1' (using password: YES)",
    "[ma-3.1.15]Unknown database 'testing'",
    "[ma-3.1.15]Can't connect to server on '127.0.0.1' (115)",
    "[ma-3.1.15][10.11.19-MariaDB-0+deb12u1]Can't drop database 'contest'; database doesn't exist",
    "[ma-3.1.15]You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server "
    "version for the right syntax to use near 'SELEC attest' at line 1",
    "[unixODBC][Driver Manager]Data source name not found and no default driver specified",
    "[unixODBC][Driver Manager]Can't open lib 'NoSuchDriver' : file not found",
};

TEST(ScrubSecrets, NoWordOfADriverMessageIsCut)
{
    for (const TablePassword& p : kTablePasswords)
        for (const char* message : kDriverMessages)
            EXPECT_EQ(ScrubSecrets(U(message), StringWith(p)), U(message)) << "password " << p.value;
}

struct EchoCase {
    const char* password;  // as written after Pwd=
    const char* message;
    const char* scrubbed;
};

// Messages that quote the password: the string or a pair of it, a value, a name that is the password.
const EchoCase kEchoCases[] = {
    // A server's echo of a login or database name that is the password: the same word, so hidden too.
    {"test", "[FreeTDS][SQL Server]Login failed for user 'test'.", "[FreeTDS][SQL Server]Login failed for user '********'."},
    {"test", "FATAL:  database \"test\" does not exist\n", "FATAL:  database \"********\" does not exist\n"},
    {"b", "[ma-3.1.15]Access denied for user 'b'@'127.0.0.1' (using password: YES)",
     "[ma-3.1.15]Access denied for user '********'@'127.0.0.1' (using password: YES)"},
    {"test", "Can't open lib '/opt/test.so' : file not found", "Can't open lib '/opt/********.so' : file not found"},
    {"test", "test, testing, contest, attest_x, test2, Test, _test", "********, testing, contest, attest_x, test2, Test, _test"},
    {"b", "b-tree (b) b's ab bc b_ b", "********-tree (********) ********'s ab bc b_ ********"},
    // unixODBC quotes what it read as the driver's name: here the rest of a string whose brace is not
    // closed, with each character cut to its low byte, doubled braces made single, the last one gone.
    {"b", "[unixODBC][Driver Manager]Can't open lib 'PostgreSQL Unicode;Uid=dbdrop;Pwd=b' : file not found",
     "[unixODBC][Driver Manager]Can't open lib 'PostgreSQL Unicode;Uid=dbdrop;Pwd=********' : file not found"},
    {"heslo-ř", "[unixODBC][Driver Manager]Can't open lib 'PostgreSQL Unicode;Uid=dbdrop;Pwd=heslo-Y;x=1' : file not found",
     "[unixODBC][Driver Manager]Can't open lib 'PostgreSQL Unicode;Uid=dbdrop;Pwd=********;x=1' : file not found"},
    {"heslo-ř", "[unixODBC][Driver Manager]Can't open lib 'PostgreSQL Unicode;Uid=dbdrop;Pwd=heslo-Y' : file not found",
     "[unixODBC][Driver Manager]Can't open lib 'PostgreSQL Unicode;Uid=dbdrop;Pwd=********' : file not found"},
    {"{a}}b}", "[unixODBC][Driver Manager]Can't open lib 'PostgreSQL Unicode;Uid=dbdrop;Pwd={a}b' : file not found",
     "[unixODBC][Driver Manager]Can't open lib 'PostgreSQL Unicode;Uid=dbdrop;Pwd=********' : file not found"},
    {"{Xq7;Lm9}", "[unixODBC][Driver Manager]Can't open lib 'PostgreSQL Unicode;Uid=dbdrop;Pwd={Xq7;Lm9' : file not found",
     "[unixODBC][Driver Manager]Can't open lib 'PostgreSQL Unicode;Uid=dbdrop;Pwd=********"},
    // The whole string quoted, in either syntax, with the password as written or unquoted.
    {"{Xq7;Lm9}", "bad string: Driver={FreeTDS};UID=sa;PWD={Xq7;Lm9};Server=h", "bad string: Driver={FreeTDS};UID=sa;PWD=********;Server=h"},
    {"{Xq7;Lm9}", "bad string: UID=sa;PWD=Xq7;Lm9;Server=h", "bad string: UID=sa;PWD=********;Server=h"},
    {"{a}}b}", "Provider=SQLOLEDB;Password=\"a}b\";User ID=sa", "Provider=SQLOLEDB;Password=********;User ID=sa"},
    {"it's", "Provider=SQLOLEDB;Password=\"it's\";User ID=sa", "Provider=SQLOLEDB;Password=********;User ID=sa"},
    // A quote that is not closed (here the last '' reads as a doubled one) hides the rest.
    {"it's", "near 'SET PASSWORD='it''s'' at line 1", "near 'SET PASSWORD=********"},
    {"heslo-ř", "PWD = heslo-ř\nSERVER=h", "PWD = ********\nSERVER=h"},
    {"Qx7vN2pLm9Tz4Rw8Ks3Hd6Yf", "Pwd=Qx7vN2pLm9Tz4Rw8Ks3Hd6Yf;Uid=dbdrop (Qx7vN2pLm9Tz4Rw8Ks3Hd6Yf)",
     "Pwd=********;Uid=dbdrop (********)"},
    // A value after a password keyword is hidden even where the string does not hold it (one from a DSN).
    {"test", "DSN=x;PWD=Geheim9;UID=u", "DSN=x;PWD=********;UID=u"},
    {"test", "password='Geheim9' and Jet OLEDB:Database Password = {x;y} here", "password=******** and Jet OLEDB:Database Password = ******** here"},
    // Found in a longer word it stays; the same text as a word is hidden.
    {"heslo-ř", "heslo-řa heslo-ř", "heslo-řa ********"},
    {"Xq7;Lm9", "Xq7;Lm9x Xq7;Lm9", "Xq7;Lm9x ********"},
};

TEST(ScrubSecrets, HidesThePasswordWhereAMessageQuotesIt)
{
    for (const EchoCase& c : kEchoCases) {
        const QString text = U("Driver={FreeTDS};UID=sa;PWD=") + U(c.password) + u';';
        EXPECT_EQ(ScrubSecrets(U(c.message), text), U(c.scrubbed)) << c.password << " in " << c.message;
    }
}

} // namespace
