// The Windows build's window under Wine against the host's servers: the Transact-SQL test server in
// this process and the PostgreSQL and MariaDB servers of the CTest fixtures (or of a case's own), all
// reached through the real FreeTDS, psqlODBC and MariaDB drivers that Wine's odbc32 hands the calls
// to. Each case prepares the servers, runs one case of the Windows test program
// (wine_e2e_client.cpp) with what it needs, and afterwards asks the servers themselves what is left:
// nothing dropped that was not confirmed, exactly the confirmed database gone, and on the
// Transact-SQL server exactly the requests that should have arrived.

#include "Backends.h"
#include "FaultTarget.h"
#include "Questions.h"
#include "QtPrinters.h"
#include "Utf16.h"
#include "WineRun.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

using e2e::Encode;
using e2e::EncodeList;

const QString kPassword = QStringLiteral("Dbdrop-Us3r-Pw");

// The driver's bound, the program's grace after it and what a loaded machine (and Wine) may add.
constexpr double kLoginTimeout = 15;
constexpr double kCommandTimeout = 30;
constexpr double kMargin = 3 + 4;

std::string S(const QString& text) { return text.toStdString(); }

QString Bracketed(QString name)
{
    return QLatin1Char('[') + name.replace(QLatin1Char(']'), QStringLiteral("]]")) + QLatin1Char(']');
}

std::vector<QString> Batches(const tds::TdsServer& server)
{
    std::vector<QString> out;
    for (const tds::Request& r : server.Requests())
        if (r.kind == tds::Request::Batch)
            out.push_back(QString::fromStdU16String(r.text));
    return out;
}

int Drops(const tds::TdsServer& server)
{
    int n = 0;
    for (const QString& text : Batches(server))
        n += text.startsWith(QStringLiteral("DROP DATABASE"));
    return n;
}

class WineCase : public ::testing::Test {
protected:
    void SetUp() override
    {
        wine_ = LoadWineEnvironment();
        if (wine_.unavailable.isEmpty())
            return;
        if (qEnvironmentVariable("DBDROP_WINE_REQUIRED") == QLatin1String("1"))
            GTEST_FAIL() << S(wine_.unavailable);
        GTEST_SKIP() << S(wine_.unavailable);
    }

    void TearDown() override
    {
        // A check of the servers that failed after the Windows side passed: what that side saw.
        if (HasFailure() && lastPassed_)
            std::printf("The Windows side's output:\n%s\n", qPrintable(lastOutput_));
    }

    // Runs the client's case and fails with its output unless it passed.
    ClientRun Run(const QString& name, const QMap<QString, QByteArray>& values,
                  const std::function<void(const QString&)>& onWait = {})
    {
        ClientRun run = RunClient(wine_, name, values, onWait);
        EXPECT_TRUE(run.Passed()) << "the Windows side of " << S(name) << " failed (exit code " << run.exitCode
                                  << ", " << run.seconds << " s):\n"
                                  << S(run.output);
        lastOutput_ = run.output;
        lastPassed_ = run.Passed();
        return run;
    }

    WineEnvironment wine_;
    QString lastOutput_;
    bool lastPassed_ = false;
};

// A case on one server of a family: the Transact-SQL test server or a shared server of the fixtures.
class OnFamily : public WineCase, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        WineCase::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        family_ = QString::fromLatin1(GetParam());
        backend_ = MakeBackend(family_);
        if (!backend_->Unavailable().isEmpty())
            GTEST_FAIL() << S(backend_->Unavailable());
    }
    void TearDown() override
    {
        WineCase::TearDown();
        sessions_.clear();
        if (!backend_)
            return;
        for (const QString& name : created_)
            backend_->DropIfExists(name);
        for (const QString& user : users_)
            backend_->DropUser(user);
    }
    void Create(const QString& name)
    {
        backend_->DropIfExists(name);
        backend_->Create(name);
        created_ << name;
    }
    tds::TdsServer* Tds() { return backend_->Tds(); }
    QMap<QString, QByteArray> Values(const QString& odbc) const
    {
        return {{QStringLiteral("ODBC"), Encode(odbc)}, {QStringLiteral("LIST"), EncodeList(backend_->List())},
                {QStringLiteral("SECRETS"), EncodeList({backend_->Password(), kPassword})}};
    }

    QString family_;
    std::unique_ptr<Backend> backend_;
    QStringList created_, users_;
    std::vector<std::unique_ptr<OtherSession>> sessions_;
};

std::string FamilyName(const ::testing::TestParamInfo<const char*>& info) { return info.param; }

// Names that every quoting of the families has to carry whole, Czech letters among them.
const QStringList kNames = {QStringLiteral("dbdrop_wine_účetnictví"), QStringLiteral("dbdrop wine ]zavorka"),
                            QStringLiteral("dbdrop_wine'apostrof\"uvozovky`")};

// ---------------------------------------------------------------------------------------------

class Listing : public OnFamily {};

TEST_P(Listing, TheEditorThenTheServersDatabasesInItsOrder)
{
    for (const QString& name : kNames)
        Create(name);
    const ClientRun run = Run(QStringLiteral("StartUpListsTheServer"), Values(backend_->Odbc()));
    const QStringList shown = run.List(QStringLiteral("list"));
    EXPECT_EQ(shown, backend_->List());
    for (const QString& name : kNames)
        EXPECT_TRUE(shown.contains(name)) << S(name) << " came back as it is";
    if (Tds()) {
        EXPECT_EQ(Tds()->Logins(), 1) << "the list connection alone";
        EXPECT_EQ(Drops(*Tds()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, Listing, ::testing::Values("tds", "postgres", "mariadb"), FamilyName);

// ---------------------------------------------------------------------------------------------

class Removal : public OnFamily {};

TEST_P(Removal, TheConfirmedDatabaseGoesAndNothingElse)
{
    for (const QString& name : kNames)
        Create(name);
    const QString name = kNames[0];
    const QStringList before = backend_->List();
    auto values = Values(backend_->Odbc());
    values.insert(QStringLiteral("NAME"), Encode(name));
    const ClientRun run = Run(QStringLiteral("ConfirmedRemovalDropsTheName"), values);
    QStringList expected = before;
    expected.removeAll(name);
    EXPECT_EQ(backend_->List(), expected) << "exactly " << S(name) << " is gone";
    EXPECT_EQ(run.List(QStringLiteral("list")), expected);
    if (Tds()) {
        // "USE MASTER" and then the drop, on the command's connection of its own.
        std::vector<tds::Request> drops;
        std::vector<int> usedMaster;  // connections that had sent USE MASTER by then
        bool useFirst = false;
        for (const tds::Request& r : Tds()->Requests()) {
            if (r.kind != tds::Request::Batch)
                continue;
            const QString text = QString::fromStdU16String(r.text);
            if (text == QLatin1String("USE MASTER")) {
                usedMaster.push_back(r.connection);
            } else if (text.startsWith(QStringLiteral("DROP DATABASE"))) {
                drops.push_back(r);
                useFirst = std::find(usedMaster.begin(), usedMaster.end(), r.connection) != usedMaster.end();
            }
        }
        ASSERT_EQ(drops.size(), 1u);
        EXPECT_EQ(QString::fromStdU16String(drops[0].text), QStringLiteral("DROP DATABASE ") + Bracketed(name));
        EXPECT_TRUE(useFirst) << "USE MASTER went first on the drop's connection";
        EXPECT_EQ(Tds()->Logins(), 2) << "the list's connection and the command's";
    }
}

TEST_P(Removal, AnythingButYesLeavesEveryDatabase)
{
    for (const QString& name : kNames)
        Create(name);
    const QStringList before = backend_->List();
    auto values = Values(backend_->Odbc());
    values.insert(QStringLiteral("NAME"), Encode(kNames[1]));
    const ClientRun run = Run(QStringLiteral("DeclinedRemovalSendsNothing"), values);
    EXPECT_EQ(backend_->List(), before);
    EXPECT_EQ(run.List(QStringLiteral("list")), before);
    if (Tds()) {
        EXPECT_EQ(Drops(*Tds()), 0);
        EXPECT_EQ(Tds()->Logins(), 1) << "the command never connected";
    }
}

INSTANTIATE_TEST_SUITE_P(Families, Removal, ::testing::Values("tds", "postgres", "mariadb"), FamilyName);

// ---------------------------------------------------------------------------------------------
// Start-ups that fail: the error box, and no login reaches a server that should not see one.

struct StartUpError {
    const char* name;
    const char* family;
    // The string typed into the editor, made from the family's working one.
    std::function<QString(const Backend&)> text;
    QString says;  // what the error box must contain
};

void PrintTo(const StartUpError& c, std::ostream* out) { *out << c.name; }

QString WithPassword(const Backend& backend, const QString& password)
{
    return backend.Odbc().replace(backend.Password(), password);
}

const StartUpError kStartUpErrors[] = {
    {"tds_unclosedBrace", "tds",
     [](const Backend& b) { return b.Odbc().replace(QStringLiteral("Driver={FreeTDS}"), QStringLiteral("Driver={FreeTDS")); },
     {}},
    {"tds_missingDriver", "tds",
     [](const Backend& b) {
         return b.Odbc().replace(QStringLiteral("Driver={FreeTDS}"), QStringLiteral("Driver={dbdrop no such driver}"));
     },
     {}},
    {"tds_wrongPassword", "tds", [](const Backend& b) { return WithPassword(b, QStringLiteral("Spatne-Heslo-42")); },
     QStringLiteral("Login failed")},
    {"postgres_wrongPassword", "postgres", [](const Backend& b) { return WithPassword(b, QStringLiteral("Spatne-Heslo-42")); },
     QStringLiteral("password authentication failed")},
    {"mariadb_wrongPassword", "mariadb", [](const Backend& b) { return WithPassword(b, QStringLiteral("Spatne-Heslo-42")); },
     QStringLiteral("Access denied")},
};

class FailedStartUp : public WineCase, public ::testing::WithParamInterface<StartUpError> {};

TEST_P(FailedStartUp, AnErrorBoxThenAnEmptyWindow)
{
    const StartUpError& c = GetParam();
    auto backend = MakeBackend(QString::fromLatin1(c.family));
    ASSERT_TRUE(backend->Unavailable().isEmpty()) << S(backend->Unavailable());
    const QStringList before = backend->List();
    const QString text = c.text(*backend);
    const ClientRun run = Run(QStringLiteral("StartUpErrorShowsTheBoxThenAnEmptyWindow"),
                              {{QStringLiteral("ODBC"), Encode(text)},
                               {QStringLiteral("SECRETS"), EncodeList({backend->Password(), QStringLiteral("Spatne-Heslo-42")})},
                               {QStringLiteral("SAYS"), Encode(c.says)},
                               {QStringLiteral("MAX_SECONDS"), Encode(QString::number(kLoginTimeout + kMargin))}});
    EXPECT_FALSE(run.List(QStringLiteral("box")).value(3).isEmpty()) << "the error box was seen";
    EXPECT_EQ(backend->List(), before);
    if (backend->Tds())
        EXPECT_EQ(backend->Tds()->Logins(), 0) << "no login was accepted";
}

INSTANTIATE_TEST_SUITE_P(Strings, FailedStartUp, ::testing::ValuesIn(kStartUpErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------

class InUse : public OnFamily {};

TEST_P(InUse, TheSecondQuestionNamesTheOtherSessionAndOnlyYesEndsIt)
{
    const QString x = QStringLiteral("dbdrop_wine_inuse_účet"), elsewhere = QStringLiteral("dbdrop_wine_inuse_jinde");
    const QString app = QStringLiteral("dbdrop_wine_app");
    Create(x);
    Create(elsewhere);
    users_ << app;
    backend_->AddUser(app, kPassword, false);
    backend_->Grant(x, app);
    backend_->Grant(elsewhere, app);
    sessions_.push_back(backend_->Occupy(x, app, kPassword, QStringLiteral("web01")));
    const qint64 other = sessions_.back()->Id();
    sessions_.push_back(backend_->Occupy(elsewhere, app, kPassword, QStringLiteral("web01")));
    const qint64 bystander = sessions_.back()->Id();

    auto values = Values(backend_->Odbc());
    values.insert(QStringLiteral("NAME"), Encode(x));
    values.insert(QStringLiteral("QUESTION"), Encode(SecondQuestion(x, {backend_->Who(app, QStringLiteral("web01"))})));
    bool checkedDecline = false;
    const ClientRun run = Run(QStringLiteral("ADatabaseInUseAsksASecondQuestion"), values, [&](const QString& step) {
        if (step != QLatin1String("declined"))
            return;
        checkedDecline = true;
        EXPECT_TRUE(backend_->Exists(x)) << "declined: the database stays";
        EXPECT_TRUE(backend_->Alive(other)) << "declined: the session lives on";
        if (Tds())
            EXPECT_EQ(Drops(*Tds()), 1) << "the one drop that found the database in use";
    });
    EXPECT_TRUE(checkedDecline);
    EXPECT_FALSE(backend_->Exists(x));
    EXPECT_FALSE(backend_->Alive(other)) << "the session on the database was ended";
    EXPECT_TRUE(backend_->Alive(bystander)) << "a session on another database lives on";
    EXPECT_TRUE(backend_->Exists(elsewhere));
}

INSTANTIATE_TEST_SUITE_P(Families, InUse, ::testing::Values("tds", "postgres", "mariadb"), FamilyName);

// ---------------------------------------------------------------------------------------------

// The system's data link folder in the prefix, as a Windows program names it and as it lies on disk.
const QString kDataLinkFolder = QStringLiteral("C:\\Program Files\\Common Files\\System\\OLE DB\\Data Links");

class DataLink : public WineCase {};

// A .udl as Windows writes it (UTF-16 with a byte-order mark, an ADO string for SQL Server's provider),
// with a Czech name, picked by its name alone in the editor.
TEST_F(DataLink, AUdlFileFromTheFolderIsReturnedWithTheFolderAndListsItsServer)
{
    if (wine_.Native())
        GTEST_SKIP() << "the folder is the Windows one, in the Wine prefix";
    TdsBackend tds;
    tds.Create(QStringLiteral("dbdrop_wine_udl_účet"));
    const QString folder = wine_.Prefix() + QStringLiteral("/drive_c/Program Files/Common Files/System/OLE DB/Data Links");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString name = QStringLiteral("dbdrop-wine-účetnictví.udl");
    QFile file(folder + QLatin1Char('/') + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(Utf16LeWithBom(
        QStringLiteral("[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
                       "Provider=SQLOLEDB.1;Password=%1;Persist Security Info=True;User ID=sa;Initial Catalog=master;"
                       "Data Source=127.0.0.1,%2\r\n")
            .arg(tds.Password())
            .arg(tds.Tds()->Port())));
    file.close();
    const ClientRun run = Run(QStringLiteral("ADataLinkFileFromTheFolder"),
                              {{QStringLiteral("FILE"), Encode(name)},
                               {QStringLiteral("FOLDER"), Encode(kDataLinkFolder)},
                               {QStringLiteral("LIST"), EncodeList(tds.List())}});
    QFile::remove(file.fileName());
    EXPECT_EQ(run.Text(QStringLiteral("text")), QStringLiteral("FILE NAME=") + kDataLinkFolder + QLatin1Char('\\') + name);
    EXPECT_EQ(tds.Tds()->Logins(), 1) << "the file's server was reached";
}

// ---------------------------------------------------------------------------------------------

class Window : public WineCase {};

TEST_F(Window, TheStoredGeometryAtNinetySixDotsPerInch)
{
    if (wine_.Native())
        GTEST_SKIP() << "the outer size needs a window system that draws frames";
    TdsBackend tds;
    const ClientRun run = Run(QStringLiteral("TheWindowHasItsStoredGeometry"), {{QStringLiteral("ODBC"), Encode(tds.Odbc())}});
    EXPECT_EQ(run.List(QStringLiteral("frame")).mid(0, 2), (QStringList{QStringLiteral("272"), QStringLiteral("322")}));
}

// The prefix of the fixture "wine144", whose display and Windows settings are at 144 dpi: Qt scales the
// stored layout by 1.5 once, so the window on the display is 408 by 483 pixels, give or take one.
TEST_F(Window, TheStoredLayoutScaledOnceAtOneHundredFortyFourDotsPerInch)
{
    if (wine_.Native())
        GTEST_SKIP() << "the scaling is the window system's";
    TdsBackend tds;
    const ClientRun run = Run(QStringLiteral("TheWindowHasItsStoredGeometry"),
                              {{QStringLiteral("ODBC"), Encode(tds.Odbc())}, {QStringLiteral("DPI"), QByteArrayLiteral("144")}});
    const QStringList frame = run.List(QStringLiteral("frame"));
    ASSERT_EQ(frame.size(), 8) << S(run.output);
    EXPECT_NEAR(frame[0].toInt(), 408, 1);
    EXPECT_NEAR(frame[1].toInt(), 483, 1);
}

// ---------------------------------------------------------------------------------------------
// A server that stops answering, on the test's own servers: the Transact-SQL test server stops
// answering, PostgreSQL and MariaDB are paused with SIGSTOP. The Windows side measures the time the
// window waited; the bounds are printed so that a run shows them.

class Frozen : public WineCase, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        WineCase::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        target_ = MakeTarget(QString::fromLatin1(GetParam()));
        if (!target_->Unavailable().isEmpty())
            GTEST_FAIL() << S(target_->Unavailable());
    }
    void TearDown() override
    {
        WineCase::TearDown();
        if (target_)
            target_->Thaw();
    }
    std::unique_ptr<FaultTarget> target_;
};

TEST_P(Frozen, AtStartUpTheErrorComesWithinTheLoginTimeOut)
{
    target_->Freeze();
    const ClientRun run = Run(QStringLiteral("StartUpErrorShowsTheBoxThenAnEmptyWindow"),
                              {{QStringLiteral("ODBC"), Encode(target_->Odbc())},
                               {QStringLiteral("SECRETS"), EncodeList({target_->Password()})},
                               {QStringLiteral("MIN_SECONDS"), Encode(QString::number(kLoginTimeout - 1))},
                               {QStringLiteral("MAX_SECONDS"), Encode(QString::number(kLoginTimeout + kMargin))}});
    target_->Thaw();
    std::printf("[ bound    ] %s, frozen at start-up: the error box after %s s\n", GetParam(),
                qPrintable(run.Text(QStringLiteral("seconds"))));
}

TEST_P(Frozen, OnTheKeptCommandConnectionTheRemovalEndsWithinTheCommandTimeOut)
{
    const QString first = QStringLiteral("dbdrop_wine_frozen_w"), name = QStringLiteral("dbdrop_wine_frozen_x"),
                  after = QStringLiteral("dbdrop_wine_frozen_y");
    for (const QString& n : {first, name, after})
        target_->Create(n);
    QStringList onServer;
    const ClientRun run = Run(QStringLiteral("AFrozenServerOnTheKeptCommandConnection"),
                              {{QStringLiteral("ODBC"), Encode(target_->Odbc())},
                               {QStringLiteral("FIRST"), Encode(first)},
                               {QStringLiteral("NAME"), Encode(name)},
                               {QStringLiteral("AFTER"), Encode(after)},
                               {QStringLiteral("SECRETS"), EncodeList({target_->Password()})},
                               {QStringLiteral("MIN_SECONDS"), Encode(QString::number(kCommandTimeout - 1))},
                               {QStringLiteral("MAX_SECONDS"), Encode(QString::number(kCommandTimeout + kMargin))}},
                              [&](const QString& step) {
                                  if (step == QLatin1String("freeze")) {
                                      onServer = target_->List();
                                      target_->Freeze();
                                  } else if (step == QLatin1String("thaw")) {
                                      target_->Thaw();
                                  }
                              });
    target_->Thaw();  // also when the Windows side ended before it asked for it
    std::printf("[ bound    ] %s, frozen on the kept command connection: the error box after %s s\n", GetParam(),
                qPrintable(run.Text(QStringLiteral("seconds"))));
    // A drop that was sent before the server stopped may run once it answers again (it was
    // confirmed); the test server never received it.
    QStringList rest = target_->List();
    if (target_->Tds())
        EXPECT_TRUE(rest.contains(name)) << "the drop never reached the server";
    rest.removeAll(name);
    QStringList expected = onServer;
    expected.removeAll(name);
    expected.removeAll(after);
    EXPECT_FALSE(onServer.contains(first)) << "the first removal went through";
    EXPECT_EQ(rest, expected) << "the last removal went through, and nothing else went";
}

INSTANTIATE_TEST_SUITE_P(Families, Frozen, ::testing::Values("tds", "postgres", "mariadb"), FamilyName);

// The server restarts while the window is open, before any removal: the removal after it drops on a
// new command connection, and the list is read through a new list connection, with no error box and
// no editor.
class Restarted : public Frozen {};

TEST_P(Restarted, TheRemovalAfterARestartListsTheServerWithoutAnError)
{
    const QString name = QStringLiteral("dbdrop_wine_restart_x"), after = QStringLiteral("dbdrop_wine_restart_y");
    for (const QString& n : {name, after})
        target_->Create(n);
    const ClientRun run = Run(QStringLiteral("ARestartedServerIsListedAnew"),
                              {{QStringLiteral("ODBC"), Encode(target_->Odbc())},
                               {QStringLiteral("NAME"), Encode(name)},
                               {QStringLiteral("AFTER"), Encode(after)}},
                              [&](const QString& step) {
                                  if (step == QLatin1String("restart"))
                                      target_->Restart();
                              });
    EXPECT_FALSE(target_->Exists(name));
    EXPECT_FALSE(target_->Exists(after));
    EXPECT_EQ(run.List(QStringLiteral("list")), target_->List()) << "the list is the server's";
}

INSTANTIATE_TEST_SUITE_P(Families, Restarted, ::testing::Values("tds", "postgres", "mariadb"), FamilyName);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
