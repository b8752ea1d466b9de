// Passwords masked for display, put back when the mask is left in place, scrubbed from messages.

#include "PasswordMask.h"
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

} // namespace
