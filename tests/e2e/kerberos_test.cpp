// Windows logins through the real window and the real FreeTDS driver: the Transact-SQL test server takes
// Kerberos tickets of the tests' realm (the fixture "kdc") and maps jana@DBDROP.TEST to its Windows login
// DBDROP\jana. Every provider's form of a Windows login lists and drops with no user name and no password
// on the wire; every failure names its cause and what to do, and where the program could tell beforehand
// no LOGIN7 reached the server.

#include "Backends.h"
#include "FormDriver.h"
#include "FreeTdsEncryption.h"
#include "Kerberos.h"
#include "TADOCommand.h"
#include "TADOConnection.h"
#include "TestCertificates.h"
#include "Utf16.h"

#include <QFile>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace {

// Set as the server's own password and also planted in several connection strings, so that a
// password login in place of the ticket shows up in the checks on the wire and on screen.
const char kSaPassword[] = "Sa-Heslo-k7!";
const QString kSaPw = QString::fromLatin1(kSaPassword);

// Queued answers for modal boxes. The caption is given with its mnemonic ampersand, "&Ano".
auto Yes() { return ModalAnswerer::Click(QStringLiteral("&Ano")); }
auto Ok() { return ModalAnswerer::Key(Qt::Key_Return); }

QString Czech(const QDateTime& t)
{
    // The locale is fixed so the expected text does not depend on the machine running the test,
    // and the time is turned to local time because the message shows it so. 5 March 2024 at 07:05
    // local time gives "5. 3. 2024 7:05".
    return QLocale(QLocale::Czech, QLocale::CzechRepublic).toString(t.toLocalTime(), QStringLiteral("d. M. yyyy H:mm"));
}

// A TDS test server of the test's own that takes the realm's tickets for MSSQLSvc/127.0.0.1:<port> and
// MSSQLSvc/localhost:<port>, with the Windows logins DBDROP\jana (who may drop databases and end sessions)
// and, where asked, DBDROP\petr.
class KerberosServer {
public:
    // The order matters: the options are complete before the server is built, and the server must
    // exist before its port is known, which both the keytab's name and the service principals
    // contain. With withServices false neither principals nor keytab are made, so the realm cannot
    // issue a ticket for this server.
    KerberosServer(const KerberosRealm& realm, const KerberosFolder& folder, bool withServices = true,
                   tds::ServerOptions options = {})
    {
        options.password = kSaPassword;
        options.realmDomains = {{realm.realm.toStdString(), realm.domain.toStdString()}};
        server_ = std::make_unique<tds::TdsServer>(options);
        // The port in the name keeps servers that share a folder from writing to the same keytab.
        keytab_ = folder.Path(QStringLiteral("tds-%1.keytab").arg(server_->Port()));
        if (withServices) {
            AddSqlServerServices(realm, server_->Port(), keytab_);
            server_->SetKeytab(keytab_.toStdString());
        }
        // Enough for the whole drop: seeing other sessions, ending them and dropping the database.
        // The realm's other user gets no login here; a test that needs one adds it, and the
        // NoLogin failure relies on its absence.
        tds::LoginRights rights;
        rights.dropDatabases = true;
        rights.viewServerState = true;
        rights.alterAnyConnection = true;
        server_->AddWindowsLogin(realm.WindowsLogin(realm.user).toStdU16String(), rights);
        server_->WatchSecret(realm.password.toStdString());
        server_->WatchSecret(realm.otherPassword.toStdString());
    }
    tds::TdsServer& operator*() { return *server_; }
    tds::TdsServer* operator->() { return server_.get(); }
    QString Port() const { return QString::number(server_->Port()); }

private:
    std::unique_ptr<tds::TdsServer> server_;
    QString keytab_;
};

// Every connection that logged in did so with a Kerberos ticket as `login`, and no password came.
void ExpectKerberosLoginsOnly(tds::TdsServer& server, const QString& login, const char* what, int atLeast = 2)
{
    // Counts the connections that sent a LOGIN7, for the lower bound at the end. Without that
    // bound a server nobody had logged in to would pass.
    int logins = 0;
    for (const tds::ConnectionSecurity& s : server.Security()) {
        EXPECT_FALSE(s.passwordReceived) << what << ": connection " << s.connection;
        EXPECT_EQ(s.passwordFieldBytes, 0u) << what << ": connection " << s.connection;
        // A connection that ended before LOGIN7 has no login to judge, but the two password checks
        // above still apply to it.
        if (!s.login7Received)
            continue;
        ++logins;
        EXPECT_EQ(s.authentication, tds::Authentication::Kerberos) << what << ": connection " << s.connection;
        // Must be empty even where the connection string names sa, because a Windows login sends
        // no user name.
        EXPECT_TRUE(s.userNameField.empty()) << what << ": connection " << s.connection;
        EXPECT_TRUE(s.loginAccepted) << what << ": connection " << s.connection << " " << s.kerberosFailure;
        EXPECT_EQ(QString::fromStdU16String(s.login), login) << what << ": connection " << s.connection;
    }
    EXPECT_GE(logins, atLeast) << what << ": the list's connection and the command's";
}

class WindowsLogin : public ::testing::Test {
protected:
    void SetUp() override
    {
        realm_ = LoadKerberosRealm();
        // A missing realm is a failure, not a skip. The macro is fatal and returns from SetUp, and
        // GoogleTest then does not run the test body.
        if (!realm_.available)
            GTEST_FAIL() << realm_.error.toStdString();
        // This only fills the cache. A test puts it in use with ScopedCredentialsCache, so it can
        // also log in as somebody else first.
        jana_ = MakeCredentialsCache(realm_, realm_.user, realm_.password, folder_.Path(QStringLiteral("jana.cc")));
    }

    KerberosRealm realm_;
    // Holds the keytabs and ticket caches. As a fixture member it outlives the servers, which are
    // locals of the test bodies.
    KerberosFolder folder_;
    QString jana_;
};

// One server serves the whole table of connection strings. Each round adds a database, starts the
// program with the case's string, compares the list with the server's and drops the new database
// through the window; the logins of all rounds are judged together after the loop.
TEST_F(WindowsLogin, EveryProvidersWindowsLoginListsAndDropsWithATicketAndNoPassword)
{
    KerberosServer server(realm_, folder_);
    const QString port = server.Port();
    const QString udl = folder_.Path(QStringLiteral("sklad.udl"));
    {
        // The enclosing block closes the file, and so flushes it, before the program opens it.
        QFile file(udl);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Utf16LeWithBom(QStringLiteral("[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
                                                 "Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;"
                                                 "Initial Catalog=master;Data Source=127.0.0.1,%1\r\n")
                                      .arg(port)));
    }
    // This is the password the server was given, so using it by mistake need not end in a refused
    // login. The checks for an empty user name and for Kerberos authentication are what would
    // tell.
    const QString sa = QStringLiteral("User ID=sa;Password=") + kSaPw;
    const struct {
        const char* what;
        QString text;
    } cases[] = {
        {"SQLOLEDB", QStringLiteral("Provider=SQLOLEDB;Data Source=127.0.0.1,%1;Initial Catalog=master;Integrated Security=SSPI").arg(port)},
        {"SQLNCLI11", QStringLiteral("Provider=SQLNCLI11;Server=tcp:127.0.0.1,%1;Trusted_Connection=yes").arg(port)},
        {"MSOLEDBSQL with User ID and Password",
         QStringLiteral("Provider=MSOLEDBSQL;Data Source=localhost,%1;%2;Integrated Security=SSPI").arg(port, sa)},
        {"MSOLEDBSQL19, encrypted",
         QStringLiteral("Provider=MSOLEDBSQL19;Data Source=127.0.0.1,%1;Integrated Security=true").arg(port)},
        {"ServerSPN", QStringLiteral("Provider=SQLNCLI11;Data Source=127.0.0.1,%1;Integrated Security=SSPI;"
                                     "Server SPN=MSSQLSvc/localhost:%1").arg(port)},
        {"ODBC for FreeTDS with UID and PWD",
         QStringLiteral("Driver={FreeTDS};Server=127.0.0.1;Port=%1;UID=sa;PWD=%2;Trusted_Connection=yes;TDS_Version=7.4;"
                        "ClientCharset=UTF-8;").arg(port, kSaPw)},
        {"MSDASQL", QStringLiteral("Provider=MSDASQL;Integrated Security=SSPI;%1;Extended Properties=\"Driver={FreeTDS};"
                                   "Server=127.0.0.1;Port=%2;TDS_Version=7.4;ClientCharset=UTF-8\"").arg(sa, port)},
        {"data link file (.udl, UTF-16)", QStringLiteral("FILE NAME=") + udl},
    };
    QTemporaryDir dir;
    const testcerts::Set certificates = testcerts::MakeSet(dir.path().toStdString());
    auto read = [](const std::string& path) {
        QFile file(QString::fromStdString(path));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    };
    // Must be in place before the first connection. The encrypted case needs a server certificate,
    // and the program must trust the authority that signed it.
    server->SetCertificate(read(certificates.server.certificate), read(certificates.server.key));
    TrustCertificatesForTesting(QString::fromStdString(certificates.caCertificate));
    ScopedCredentialsCache use(jana_);
    int serial = 0;
    for (const auto& c : cases) {
        // A name of its own for each round, kerberos_1 to kerberos_8, so a database left over from
        // one case cannot satisfy the next.
        const std::u16string name = u"kerberos_" + QString::number(++serial).toStdU16String();
        // Added before the program starts, because the list is compared right after the start.
        server->AddDatabase(name);
        ModalAnswerer answers;
        auto form = StartWith(answers, c.text);
        // The one box is the connection string's editor; a second would be an error message.
        ASSERT_EQ(answers.Seen().size(), 1u) << c.what << ": no error box";
        std::vector<std::u16string> listed = server->Databases();
        QStringList expected;
        for (const auto& n : listed)
            expected << QString::fromStdU16String(n);
        // Compares order as well as content with the server's own list.
        EXPECT_EQ(Entries(*form->ListBox1), expected) << c.what;
        ASSERT_TRUE(SelectEntry(*form->ListBox1, QString::fromStdU16String(name))) << c.what;
        // Queued before the click: the question is modal, so the click does not return until it
        // has been answered.
        answers.Then(Yes());
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        EXPECT_EQ(answers.Seen().size(), 2u) << c.what << ": the question and no error box";
        EXPECT_FALSE(server->HasDatabase(name)) << c.what;
        EXPECT_FALSE(Entries(*form->ListBox1).contains(QString::fromStdU16String(name))) << c.what;
        // Some of the strings carry the sa password, which must not be readable in the window.
        EXPECT_FALSE(form->ADOConnEdit->text().contains(kSaPw)) << c.what;
    }
    // Takes back the trust set before the loop, since no scoped object does it.
    TrustCertificatesForTesting({});
    // Two logins for each of the eight cases, one for the list and one for the drop, so at least
    // 16 on this server.
    ExpectKerberosLoginsOnly(*server, realm_.WindowsLogin(realm_.user), "all", 2 * int(std::size(cases)));
    // Checks the client named in the ticket itself, apart from the Windows login the server mapped
    // it to.
    for (const tds::ConnectionSecurity& s : server->Security())
        if (s.login7Received)
            EXPECT_EQ(QString::fromStdString(s.kerberosClient), realm_.user) << "connection " << s.connection;
}

TEST_F(WindowsLogin, OtherSessionsOfWindowsLoginsAreNamedDomainUserAtHost)
{
    KerberosServer server(realm_, folder_);
    server->AddWindowsLogin(realm_.WindowsLogin(realm_.otherUser).toStdU16String());
    server->AddDatabase(u"sklad");
    const QString odbc = QStringLiteral("Driver={FreeTDS};Server=127.0.0.1;Port=%1;Trusted_Connection=yes;TDS_Version=7.4;"
                                        "ClientCharset=UTF-8;")
                             .arg(server.Port());
    // Two sessions on the database from other machines, jana's and petr's, made apart from the program.
    std::vector<std::unique_ptr<OdbcSession>> others;
    {
        // The cache is switched just while this session logs in. The block ends before the next
        // one takes petr's cache, so the two sessions belong to different users within one
        // process.
        ScopedCredentialsCache use(jana_);
        // WSID sets the workstation name, which the question later shows after the @. USE makes
        // the session occupy the database that is to be dropped.
        others.push_back(std::make_unique<OdbcSession>(odbc + QStringLiteral("WSID=web01;"), QStringList{QStringLiteral("USE [sklad]")}));
    }
    {
        ScopedCredentialsCache use(MakeCredentialsCache(realm_, realm_.otherUser, realm_.otherPassword,
                                                        folder_.Path(QStringLiteral("petr.cc"))));
        others.push_back(std::make_unique<OdbcSession>(odbc + QStringLiteral("WSID=bi02;"), QStringList{QStringLiteral("USE [sklad]")}));
    }
    ScopedCredentialsCache use(jana_);
    ModalAnswerer answers;
    auto form = StartWith(answers, QStringLiteral("Provider=SQLOLEDB;Data Source=127.0.0.1,%1;Integrated Security=SSPI")
                                       .arg(server.Port()));
    ASSERT_TRUE(SelectEntry(*form->ListBox1, QStringLiteral("sklad")));
    // Two answers for one click: the first confirms the drop, the second agrees to end the other
    // connections. With the editor that makes three boxes, and the one with the sessions is at
    // index 2.
    answers.Then(Yes());
    answers.Then(Yes());
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    ASSERT_EQ(answers.Seen().size(), 3u);
    EXPECT_EQ(answers.Seen()[2].text,
              QStringLiteral("Databázi sklad právě používají další připojení (2: %1@web01, %2@bi02). Mám tato připojení "
                             "ukončit a databázi smazat?")
                  .arg(realm_.WindowsLogin(realm_.user), realm_.WindowsLogin(realm_.otherUser)));
    // The text above was built with WindowsLogin, so a mistake in that helper would stand on both
    // sides of the comparison. This pins its form separately.
    EXPECT_EQ(realm_.WindowsLogin(realm_.user), realm_.domain + QStringLiteral("\\jana"));
    EXPECT_FALSE(server->HasDatabase(u"sklad"));
    // The test still holds both session objects here, so their absence from the server means that
    // the program ended them, not that the clients hung up.
    for (const auto& other : others)
        for (const tds::SessionInfo& s : server->Sessions())
            EXPECT_NE(s.sessionId, other->Id());
}

// --- Failures ---------------------------------------------------------------------------------------

enum class Setup {
    NoTicket,        // a cache that does not exist
    Expired,         // a cache whose ticket has run out
    NoService,       // a server whose service the realm does not know
    KdcDown,         // a realm of the test's own, its KDC stopped after the ticket was issued
    NoLogin,         // a valid ticket of petr, who has no login on the server
    UnknownSpn,      // ServerSPN of a service the realm does not know
    OtherServersSpn, // ServerSPN of another server's service: the ticket is not for this server
};

// knownBeforehand decides which half of the final checks applies; loginError is compared just
// where it is false.
struct FailureCase {
    const char* name;
    Setup setup;
    const char* provider; // empty: an ODBC string for FreeTDS
    bool knownBeforehand; // the program named the cause without the server: no LOGIN7 came
    int loginError = 0;   // otherwise the server's answer
};

// Found by GoogleTest through the parameter's type, so a failure prints the case's name instead of
// the bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// Two cases get a ticket and are refused by the server itself, so they carry an error number:
// NoLogin 18456 and OtherServersSpn 18452. In the others no usable service ticket can be had, and
// the program must stop before LOGIN7. A missing ticket is tried in both the OLE DB and the ODBC
// form.
const FailureCase kFailures[] = {
    {"NoTicket", Setup::NoTicket, "SQLOLEDB", true},
    {"NoTicketOdbc", Setup::NoTicket, "", true},
    {"Expired", Setup::Expired, "MSOLEDBSQL", true},
    {"NoService", Setup::NoService, "SQLNCLI11", true},
    {"KdcDown", Setup::KdcDown, "SQLOLEDB", true},
    {"NoLogin", Setup::NoLogin, "SQLOLEDB", false, 18456},
    {"UnknownServerSpn", Setup::UnknownSpn, "MSOLEDBSQL", true},
    {"OtherServersSpn", Setup::OtherServersSpn, "", false, 18452},
};

class WindowsLoginFailure : public ::testing::TestWithParam<FailureCase> {};

// Builds the one broken condition of the case, starts the program and answers the editor and the
// error box. It then checks the message for cause and advice, and the server's record for what was
// sent.
TEST_P(WindowsLoginFailure, TheErrorBoxNamesTheCauseAndWhatToDo)
{
    const FailureCase& c = GetParam();
    // A copy that KdcDown replaces with its own realm. The server, the caches and the expected
    // texts below all read this variable, so they follow the replacement.
    KerberosRealm realm = LoadKerberosRealm();
    if (!realm.available)
        GTEST_FAIL() << realm.error.toStdString();
    KerberosFolder folder;
    // Declared outside the branch so that they last for the whole test. Destruction runs in
    // reverse, so the realm setting goes before the KDC it points to.
    std::unique_ptr<OwnKdc> own;
    std::unique_ptr<ScopedKerberosRealm> ownRealm;
    // Stopping the shared KDC would break the other tests, so this case runs one of its own. It
    // must be set up before the server, whose services are registered in the realm.
    if (c.setup == Setup::KdcDown) {
        own = std::make_unique<OwnKdc>(QStringLiteral("ODLEHLA.TEST"));
        if (!own->Error().isEmpty())
            GTEST_FAIL() << own->Error().toStdString();
        realm = own->Realm();
        ownRealm = std::make_unique<ScopedKerberosRealm>(realm);
    }
    KerberosServer server(realm, folder, c.setup != Setup::NoService);
    const QString port = server.Port();

    QString ccache;
    QDateTime expired;
    switch (c.setup) {
    case Setup::NoTicket: ccache = NoTicketCache(folder.Root()); break;
    case Setup::Expired: {
        const ExpiredCache e = MakeExpiredCredentialsCache(realm, realm.user, realm.password, folder.Path(QStringLiteral("old.cc")));
        ccache = e.ccache;
        // Kept because the message has to state when the ticket ran out.
        expired = e.expired;
        break;
    }
    case Setup::NoLogin:
        ccache = MakeCredentialsCache(realm, realm.otherUser, realm.otherPassword, folder.Path(QStringLiteral("petr.cc")));
        break;
    // The remaining cases hold a valid ticket of a user with a login, so the service, the KDC or
    // the SPN is the one thing left to fail.
    default: ccache = MakeCredentialsCache(realm, realm.user, realm.password, folder.Path(QStringLiteral("jana.cc"))); break;
    }
    // Not earlier, because registering the services and getting the ticket both need a running
    // KDC. The cached ticket does not suffice for the login: a ticket for the SQL service must
    // still be requested, and that request fails.
    if (c.setup == Setup::KdcDown)
        own->Stop();
    // Another server's service, which the realm knows and this server has no key of.
    KerberosFolder elsewhere;
    // The principal must exist in the realm, or this would be the UnknownSpn case. The KDC issues
    // the ticket and the server cannot decrypt it, so the refusal comes after LOGIN7.
    if (c.setup == Setup::OtherServersSpn)
        AddServicePrincipal(realm, QStringLiteral("MSSQLSvc/db02.example.org:1433"), elsewhere.Path(QStringLiteral("db02.keytab")));

    QString extra;
    if (c.setup == Setup::UnknownSpn)
        extra = QStringLiteral("ServerSPN=MSSQLSvc/nowhere.example.org:1433");
    if (c.setup == Setup::OtherServersSpn)
        extra = QStringLiteral("ServerSPN=MSSQLSvc/db02.example.org:1433");
    // The OLE DB form also names sa with its password, to show that a failed ticket does not fall
    // back to a password login. An empty provider selects the ODBC form.
    QString text = *c.provider
                       ? QStringLiteral("Provider=%1;Data Source=127.0.0.1,%2;Integrated Security=SSPI;User ID=sa;Password=%3")
                             .arg(QString::fromLatin1(c.provider), port, kSaPw)
                       : QStringLiteral("Driver={FreeTDS};Server=127.0.0.1;Port=%1;Trusted_Connection=yes;TDS_Version=7.4;"
                                        "ClientCharset=UTF-8").arg(port);
    if (!extra.isEmpty())
        text += u';' + extra;

    ScopedCredentialsCache use(ccache);
    ModalAnswerer answers;
    // The answer to the error box is handed over in advance, because the box appears while the
    // program is starting.
    auto form = StartWith(answers, text, Ok());
    // Fatal, since the next line reads the second box.
    ASSERT_EQ(answers.Seen().size(), 2u) << "the editor and the error box";
    const SeenBox& box = answers.Seen()[1];
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    const QString shown = box.text;
    const auto expect = [&](const QString& part) { EXPECT_TRUE(shown.contains(part)) << shown.toStdString(); };
    // The service name derived from address and port when no ServerSPN is given, as in the
    // NoService message.
    const QString service = QStringLiteral("MSSQLSvc/127.0.0.1:") + port;
    switch (c.setup) {
    case Setup::NoTicket:
        expect(QStringLiteral("nemáte lístek Kerberos"));
        expect(QStringLiteral("kinit jméno@") + realm.realm);
        expect(QStringLiteral("přihlášením do domény na ploše"));
        break;
    case Setup::Expired:
        expect(QStringLiteral("platnost vašeho lístku Kerberos (%1) skončila %2").arg(realm.user, Czech(expired)));
        expect(QStringLiteral("kinit ") + realm.user);
        break;
    case Setup::NoService:
        expect(QStringLiteral("sféra %1 nezná službu %2 serveru 127.0.0.1").arg(realm.realm, service));
        expect(QStringLiteral("ServerSPN="));
        break;
    case Setup::KdcDown:
        expect(QStringLiteral("nelze se spojit s žádným serverem Kerberos (KDC) sféry ODLEHLA.TEST"));
        break;
    case Setup::NoLogin:
        // The server's own message, unchanged.
        expect(QStringLiteral("Login failed for user '%1'.").arg(realm.WindowsLogin(realm.otherUser)));
        // The ticket was good here, so advice about Kerberos would lead the user astray.
        EXPECT_FALSE(shown.contains(QStringLiteral("Kerberos"))) << shown.toStdString();
        break;
    case Setup::UnknownSpn:
        expect(QStringLiteral("sféra %1 nezná službu MSSQLSvc/nowhere.example.org:1433, kterou uvádí ServerSPN= "
                              "připojovacího řetězce").arg(realm.realm));
        expect(QStringLiteral("pod kterým je server 127.0.0.1 zaregistrován"));
        break;
    case Setup::OtherServersSpn:
        expect(QStringLiteral("Server 127.0.0.1 nepřijal lístek Kerberos pro službu MSSQLSvc/db02.example.org:1433 (sféra %1)")
                   .arg(realm.realm));
        expect(QStringLiteral("ServerSPN="));
        break;
    }
    // Compared as two booleans, so it checks both directions: the sentence that no credentials
    // were sent must appear when the cause was known beforehand, and must be missing when a LOGIN7
    // went out.
    EXPECT_EQ(c.knownBeforehand, shown.contains(QStringLiteral("Přihlašovací údaje nebyly odeslány."))) << shown.toStdString();
    for (const QString& secret : {kSaPw, realm.password, realm.otherPassword})
        EXPECT_FALSE(shown.contains(secret));
    EXPECT_EQ(EntryCount(*form->ListBox1), 0);

    const std::vector<tds::ConnectionSecurity> security = server->Security();
    // Even a cause known beforehand leaves a connection on the server, just without LOGIN7. An
    // empty record would let the loop below pass without checking anything.
    ASSERT_FALSE(security.empty()) << "the driver connected";
    for (const tds::ConnectionSecurity& s : security) {
        EXPECT_FALSE(s.passwordReceived) << "connection " << s.connection;
        EXPECT_FALSE(s.loginAccepted) << "connection " << s.connection;
        if (c.knownBeforehand) {
            EXPECT_FALSE(s.login7Received) << "connection " << s.connection;
        } else {
            EXPECT_TRUE(s.login7Received) << "connection " << s.connection;
            EXPECT_EQ(s.authentication, tds::Authentication::Kerberos) << "connection " << s.connection;
            EXPECT_EQ(s.loginError, c.loginError) << "connection " << s.connection << " " << s.kerberosFailure;
        }
    }
}

// The case names become test name suffixes, such as TheErrorBoxNamesTheCauseAndWhatToDo/NoTicket,
// so in the table they must be unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, WindowsLoginFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
