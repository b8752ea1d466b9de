// Databases in use, through the real window on every family. The program's own connections never
// hold the database that it drops, whatever database its string names. A database that other
// sessions use goes only after a second question that names them, answered "&Ano"; then exactly
// those sessions end, while sessions on other databases and the program's own live on. The server
// is asked, apart from the program, what exists and who is connected.

#include "Backends.h"
#include "ConnectionString.h"
#include "FormDriver.h"
#include "OwnServer.h"
#include "Questions.h"
#include "TADOCommand.h"
#include "TADOConnection.h"

#include <QPushButton>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

const QString kPassword = QStringLiteral("Dbdrop-Us3r-Pw");

auto Yes() { return ModalAnswerer::Click(QStringLiteral("&Ano")); }
auto Ok() { return ModalAnswerer::Key(Qt::Key_Return); }

// The second question is the confirmation box with "&Ne" as its default.
void ExpectSecondQuestion(const SeenBox& box, const QString& name)
{
    EXPECT_EQ(box.title, QStringLiteral("Potvrzení"));
    EXPECT_EQ(box.icon, QMessageBox::Question);
    EXPECT_EQ(box.buttons, (QStringList{QStringLiteral("&Ano"), QStringLiteral("&Ne")}));
    EXPECT_EQ(box.defaultButton, QStringLiteral("&Ne"));
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("Databázi ") + name + QStringLiteral(" právě používají")))
        << box.text.toStdString();
}

// Selects `name`, presses "Smaž databázi", answers the first question "&Ano" and the boxes that
// follow it with `then`.
void Remove(TForm1& form, ModalAnswerer& answers, const QString& name,
            std::initializer_list<ModalAnswerer::Action> then = {})
{
    ASSERT_TRUE(SelectEntry(*form.ListBox1, name)) << name.toStdString() << " is not listed";
    answers.Then(Yes());
    for (const auto& action : then)
        answers.Then(action);
    QTest::mouseClick(form.Button1, Qt::LeftButton);
}

int Drops(tds::TdsServer& server)
{
    int n = 0;
    for (const tds::Request& r : server.Requests())
        n += r.kind == tds::Request::Batch && QString::fromStdU16String(r.text).startsWith(QStringLiteral("DROP DATABASE"));
    return n;
}

class InUse : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        family_ = QString::fromLatin1(GetParam());
        backend_ = MakeBackend(family_);
        if (!backend_->Unavailable().isEmpty())
            GTEST_FAIL() << backend_->Unavailable().toStdString();
    }
    void TearDown() override
    {
        sessions_.clear();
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
    QString AddUser(const QString& user, bool mayEnd, bool seesOthers = true)
    {
        users_ << user;
        return backend_->AddUser(user, kPassword, mayEnd, seesOthers);
    }
    OtherSession& Occupy(const QString& database, const QString& user = {}, const QString& host = {})
    {
        sessions_.push_back(backend_->Occupy(database, user, user.isEmpty() ? QString() : kPassword, host));
        return *sessions_.back();
    }
    bool IsTds() const { return family_ == QLatin1String("tds"); }

    QString family_;
    std::unique_ptr<Backend> backend_;
    QStringList created_, users_;
    std::vector<std::unique_ptr<OtherSession>> sessions_;
};

TEST_P(InUse, AStringThatNamesTheDatabaseDropsItAndASecondRemovalWorks)
{
    const QString x = QStringLiteral("dbdrop_inuse_own"), y = QStringLiteral("dbdrop_inuse_own_2");
    Create(x);
    Create(y);
    ModalAnswerer answers;
    auto form = StartWith(answers, WithDatabase(backend_->Odbc(), x));
    ASSERT_EQ(answers.Seen().size(), 1u) << "no error at start-up";
    const int logins = IsTds() ? backend_->Tds()->Logins() : 0;
    for (const QString& name : {x, y}) {
        Remove(*form, answers, name);
        EXPECT_EQ(answers.Seen().back().text, kQuestion + name) << "the question and no other box";
        EXPECT_FALSE(backend_->Exists(name)) << name.toStdString();
        EXPECT_EQ(Entries(*form->ListBox1), backend_->List());
    }
    EXPECT_EQ(answers.Seen().size(), 3u) << "no editor, no error box";
    EXPECT_EQ(answers.Unexpected(), 0);
    EXPECT_TRUE(form->Conn->Connected());
    if (IsTds())
        EXPECT_EQ(backend_->Tds()->Logins(), logins + 1) << "one connection of the command; the list's was kept";
}

TEST_P(InUse, OtherSessionsAreNamedInASecondQuestionAndEndedOnlyOnYes)
{
    // A name that every literal and identifier of the families has to carry whole.
    const QString x = QStringLiteral("dbdrop_inuse 'x\"]`\\ účet");
    const QString y = QStringLiteral("dbdrop_inuse_elsewhere"), z = QStringLiteral("dbdrop_inuse_after");
    const QString app = QStringLiteral("dbdrop_inuse_app"), report = QStringLiteral("dbdrop_inuse_report");
    Create(x);
    Create(y);
    Create(z);
    AddUser(app, false);
    AddUser(report, false);
    backend_->Grant(x, app);
    backend_->Grant(y, app);
    backend_->Grant(x, report);
    const OtherSession& first = Occupy(x, app, QStringLiteral("web01"));
    const OtherSession& second = Occupy(x, report, QStringLiteral("bi02"));
    const OtherSession& elsewhere = Occupy(y, app, QStringLiteral("web01"));
    const QString question = SecondQuestion(
        x, {backend_->Who(app, QStringLiteral("web01")), backend_->Who(report, QStringLiteral("bi02"))});

    ModalAnswerer answers;
    auto form = StartWith(answers, backend_->Odbc());
    const QStringList shown = Entries(*form->ListBox1);
    const struct {
        const char* what;
        ModalAnswerer::Action answer;
    } declines[] = {
        {"Ne", ModalAnswerer::Click(QStringLiteral("&Ne"))},
        {"Esc", ModalAnswerer::Key(Qt::Key_Escape)},
        {"close box", ModalAnswerer::CloseBox()},
        {"Enter", Ok()},
    };
    for (const auto& d : declines) {
        const std::size_t seen = answers.Seen().size();
        std::size_t requestsAtQuestion = 0;
        Remove(*form, answers, x, {[&](QWidget* box) {
                   requestsAtQuestion = IsTds() ? backend_->Tds()->Requests().size() : 0;
                   d.answer(box);
               }});
        ASSERT_EQ(answers.Seen().size(), seen + 2) << d.what << ": the two questions, no error box";
        ExpectSecondQuestion(answers.Seen().back(), x);
        EXPECT_EQ(answers.Seen().back().text, question) << d.what;
        if (IsTds())
            EXPECT_EQ(backend_->Tds()->Requests().size(), requestsAtQuestion) << d.what << ": nothing more was sent";
        EXPECT_TRUE(backend_->Exists(x)) << d.what;
        EXPECT_TRUE(backend_->Alive(first.Id()) && backend_->Alive(second.Id())) << d.what;
        EXPECT_EQ(Entries(*form->ListBox1), shown) << d.what;
    }

    const std::size_t seen = answers.Seen().size();
    Remove(*form, answers, x, {Yes()});
    EXPECT_EQ(answers.Seen().size(), seen + 2) << "no error box";
    EXPECT_FALSE(backend_->Exists(x));
    EXPECT_FALSE(backend_->Alive(first.Id()));
    EXPECT_FALSE(backend_->Alive(second.Id()));
    EXPECT_TRUE(backend_->Alive(elsewhere.Id())) << "a session on another database lives on";
    EXPECT_EQ(Entries(*form->ListBox1), backend_->List());

    // The program's own connections were not ended: the next removal uses them, with no new login.
    const int logins = IsTds() ? backend_->Tds()->Logins() : 0;
    ASSERT_TRUE(form->Conn->Connected());
    Remove(*form, answers, z);
    EXPECT_EQ(answers.Seen().back().text, kQuestion + z);
    EXPECT_FALSE(backend_->Exists(z));
    EXPECT_TRUE(backend_->Exists(y));
    if (IsTds())
        EXPECT_EQ(backend_->Tds()->Logins(), logins);
    EXPECT_EQ(answers.Unexpected(), 0);
}

TEST_P(InUse, ASessionThatTheLoginMayNotEndGivesTheServersErrorAndTheDatabaseStays)
{
    const QString x = QStringLiteral("dbdrop_inuse_guarded");
    const QString limited = QStringLiteral("dbdrop_inuse_limited");
    Create(x);
    const QString odbc = AddUser(limited, false);
    backend_->Grant(x, limited);
    const OtherSession& other = Occupy(x, {}, QStringLiteral("web01"));  // the test login's, a superuser

    ModalAnswerer answers;
    auto form = StartWith(answers, odbc);
    ASSERT_EQ(answers.Seen().size(), 1u);
    Remove(*form, answers, x, {Yes(), Ok()});
    ASSERT_EQ(answers.Seen().size(), 4u);
    ExpectSecondQuestion(answers.Seen()[2], x);
    const SeenBox& error = answers.Seen()[3];
    EXPECT_EQ(error.icon, QMessageBox::Critical);
    const QString says = IsTds() ? QStringLiteral("User does not have permission to use the KILL statement.")
                         : family_ == QLatin1String("postgres") ? QStringLiteral("must be a superuser to terminate superuser process")
                                                                : QStringLiteral("You are not owner of thread");
    EXPECT_TRUE(error.text.contains(says)) << error.text.toStdString();
    EXPECT_FALSE(error.text.contains(kPassword));
    EXPECT_TRUE(backend_->Exists(x));
    EXPECT_TRUE(backend_->Alive(other.Id()));
    EXPECT_TRUE(Entries(*form->ListBox1).contains(x));
}

TEST_P(InUse, ASystemDatabaseInUseGetsOnlyTheServersError)
{
    if (family_ == QLatin1String("mariadb"))
        GTEST_SKIP() << "on a server of the test's own: OwnMariaDb.SystemDatabasesInUseGetOnlyTheServersError";
    const QString system = IsTds() ? QStringLiteral("msdb") : QStringLiteral("template1");
    const OtherSession& other = Occupy(system, {}, QStringLiteral("web01"));
    ModalAnswerer answers;
    auto form = StartWith(answers, backend_->Odbc());
    Remove(*form, answers, system, {Ok()});
    ASSERT_EQ(answers.Seen().size(), 3u);
    EXPECT_EQ(answers.Seen()[2].icon, QMessageBox::Critical) << answers.Seen()[2].text.toStdString();
    EXPECT_TRUE(backend_->Exists(system));
    EXPECT_TRUE(backend_->Alive(other.Id()));
    EXPECT_EQ(answers.Unexpected(), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, InUse, ::testing::Values("tds", "postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

// Servers that show a login only its own sessions (PostgreSQL shows all of them to every login).
class InUseUnseen : public InUse {};

TEST_P(InUseUnseen, SessionsThatTheLoginCannotSeeLeaveTheServersRefusal)
{
    const QString x = QStringLiteral("dbdrop_inuse_unseen");
    const QString blind = QStringLiteral("dbdrop_inuse_blind");
    Create(x);
    const QString odbc = AddUser(blind, false, false);
    backend_->Grant(x, blind);
    const OtherSession& other = Occupy(x, {}, QStringLiteral("web01"));
    ModalAnswerer answers;
    auto form = StartWith(answers, odbc);
    form->ADOCommand->SetCommandTimeout(3);  // MariaDB waits this long for the lock it does not know of
    Remove(*form, answers, x, {Ok()});
    ASSERT_EQ(answers.Seen().size(), 3u) << "no second question";
    const SeenBox& error = answers.Seen()[2];
    EXPECT_EQ(error.icon, QMessageBox::Critical);
    EXPECT_TRUE(error.text.contains(IsTds() ? QStringLiteral("Cannot drop database \"dbdrop_inuse_unseen\" because it "
                                                             "is currently in use.")
                                            : QStringLiteral("Lock wait timeout exceeded")))
        << error.text.toStdString();
    EXPECT_TRUE(backend_->Exists(x));
    EXPECT_TRUE(backend_->Alive(other.Id()));
    EXPECT_TRUE(Entries(*form->ListBox1).contains(x));
}

INSTANTIATE_TEST_SUITE_P(Families, InUseUnseen, ::testing::Values("tds", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

// The Transact-SQL server's own ways.
class TdsInUse : public ::testing::Test {
protected:
    const QString x_ = QStringLiteral("Sklad");
};

TEST_F(TdsInUse, TheLoginsDefaultDatabaseIsLeftAsSoonAsTheListConnects)
{
    TdsBackend tds;
    tds.Create(x_);
    tds.Create(QStringLiteral("second"));
    tds::LoginRights rights;
    rights.defaultDatabase = x_.toStdU16String();
    rights.dropDatabases = true;
    tds.Tds()->AddLogin("app", "App-Passw0rd", rights);
    ModalAnswerer answers;
    auto form = StartWith(answers, tds.Odbc().replace(QStringLiteral("UID=sa;PWD=Test-Passw0rd;"),
                                                      QStringLiteral("UID=app;PWD=App-Passw0rd;")));
    ASSERT_EQ(tds.Tds()->Sessions().size(), 1u);
    EXPECT_EQ(tds.Tds()->Sessions()[0].database, u"master") << "the list connection stands on master";
    for (const QString& name : {x_, QStringLiteral("second")}) {
        Remove(*form, answers, name);
        EXPECT_FALSE(tds.Exists(name));
        EXPECT_EQ(Entries(*form->ListBox1), tds.List());
    }
    EXPECT_EQ(answers.Seen().size(), 3u);
}

TEST_F(TdsInUse, AnOlderEngineIsAskedThroughSysprocesses)
{
    tds::ServerOptions options;
    options.engine = tds::Engine::SqlServer2008R2;
    TdsBackend tds(options);
    tds.Create(x_);
    auto other = tds.Occupy(x_, {}, {}, QStringLiteral("web01"));
    ModalAnswerer answers;
    auto form = StartWith(answers, tds.Odbc());
    Remove(*form, answers, x_, {Yes()});
    ASSERT_EQ(answers.Seen().size(), 3u);
    EXPECT_EQ(answers.Seen()[2].text, SecondQuestion(x_, {QStringLiteral("sa@web01")}));
    EXPECT_FALSE(tds.Exists(x_));
    EXPECT_FALSE(tds.Alive(other->Id()));
    bool askedSysprocesses = false;
    for (const tds::Request& r : tds.Tds()->Requests())
        askedSysprocesses = askedSysprocesses || QString::fromStdU16String(r.text).contains(QStringLiteral("sysprocesses"));
    EXPECT_TRUE(askedSysprocesses);
}

TEST_F(TdsInUse, ManySessionsAreCountedAndAFewNamed)
{
    TdsBackend tds;
    tds.Create(x_);
    std::vector<std::unique_ptr<OtherSession>> others;
    for (const char* host : {"web01", "web01", "bi02", "etl03", "ops04"})
        others.push_back(tds.Occupy(x_, {}, {}, QString::fromLatin1(host)));
    ModalAnswerer answers;
    auto form = StartWith(answers, tds.Odbc());
    Remove(*form, answers, x_, {ModalAnswerer::Key(Qt::Key_Escape)});
    ASSERT_EQ(answers.Seen().size(), 3u);
    EXPECT_EQ(answers.Seen()[2].text,
              QStringLiteral("Databázi Sklad právě používají další připojení (5: 2× sa@web01, sa@bi02, sa@etl03, …). "
                             "Mám tato připojení ukončit a databázi smazat?"));
    EXPECT_TRUE(tds.Exists(x_));
}

TEST_F(TdsInUse, ASessionThatComesBackBeforeTheDropMakesItFailWithTheServersMessage)
{
    TdsBackend tds;
    tds.Create(x_);
    auto other = tds.Occupy(x_, {}, {}, QStringLiteral("web01"));
    ModalAnswerer answers;
    auto form = StartWith(answers, tds.Odbc());
    tds.Tds()->ClearRequests();
    // Between the kill and the drop, the application connects to the database again.
    tds.Tds()->SetDelayFor(u"DROP DATABASE", 1500ms);
    std::atomic<bool> stop{false};
    std::unique_ptr<OtherSession> again;
    std::thread comeBack([&] {
        while (!stop) {
            for (const tds::Request& r : tds.Tds()->Requests())
                if (QString::fromStdU16String(r.text).contains(QStringLiteral("KILL"))) {
                    again = tds.Occupy(x_, {}, {}, QStringLiteral("web01"));
                    return;
                }
            std::this_thread::sleep_for(5ms);
        }
    });
    Remove(*form, answers, x_, {Yes(), Ok()});
    stop = true;
    comeBack.join();
    ASSERT_EQ(answers.Seen().size(), 4u);
    EXPECT_EQ(answers.Seen()[3].icon, QMessageBox::Critical);
    EXPECT_TRUE(answers.Seen()[3].text.contains(QStringLiteral("Cannot drop database \"Sklad\" because it is currently in use.")))
        << answers.Seen()[3].text.toStdString();
    EXPECT_EQ(Drops(*tds.Tds()), 2) << "one drop before the question, one after the kill: no retry";
    EXPECT_TRUE(tds.Exists(x_));
    EXPECT_FALSE(tds.Alive(other->Id()));
    ASSERT_TRUE(again);
    EXPECT_TRUE(tds.Alive(again->Id()));
    EXPECT_TRUE(Entries(*form->ListBox1).contains(x_));
}

// Babelfish reports a database in use with its catch-all number and its own text.
TEST_F(TdsInUse, BabelfishsDatabaseInUseGetsTheSecondQuestionThenKillAndDrop)
{
    tds::ServerOptions options;
    options.engine = tds::Engine::Babelfish;
    TdsBackend tds(options);
    tds.Create(x_);
    auto other = tds.Occupy(x_, {}, {}, QStringLiteral("web01"));
    auto elsewhere = tds.Occupy(QStringLiteral("master"), {}, {}, QStringLiteral("bi02"));
    ModalAnswerer answers;
    auto form = StartWith(answers, tds.Odbc());
    ASSERT_EQ(answers.Seen().size(), 1u);
    tds.Tds()->ClearRequests();
    Remove(*form, answers, x_, {Yes()});
    ASSERT_EQ(answers.Seen().size(), 3u) << "the two questions, no error box";
    ExpectSecondQuestion(answers.Seen()[2], x_);
    EXPECT_EQ(answers.Seen()[2].text, SecondQuestion(x_, {QStringLiteral("sa@web01")}));
    EXPECT_FALSE(tds.Exists(x_));
    EXPECT_FALSE(tds.Alive(other->Id()));
    EXPECT_TRUE(tds.Alive(elsewhere->Id()));
    EXPECT_GT(other->Id(), 32767) << "PostgreSQL's process ids";
    EXPECT_EQ(Drops(*tds.Tds()), 2) << "the refused drop, and the one after the kill";
    EXPECT_EQ(Entries(*form->ListBox1), tds.List());
}

// Azure SQL Database switches no connection to another database: both connections open on master.
TEST_F(TdsInUse, AzureSqlDatabaseDropsThroughConnectionsOnMasterForAStringThatNamesAUserDatabase)
{
    tds::ServerOptions options;
    options.engine = tds::Engine::AzureSqlDatabase;
    TdsBackend tds(options);
    tds.Create(x_);
    tds.Create(QStringLiteral("second"));
    const QString text = QStringLiteral("Provider=SQLOLEDB;Data Source=127.0.0.1,%1;Initial Catalog=%2;User ID=sa;"
                                        "Password=%3")
                             .arg(QString::number(tds.Tds()->Port()), x_, tds.Password());
    ModalAnswerer answers;
    auto form = StartWith(answers, text);
    ASSERT_EQ(answers.Seen().size(), 1u) << "no error box at start-up";
    EXPECT_EQ(Entries(*form->ListBox1), tds.List()) << "what master lists";
    ASSERT_TRUE(tds.Tds()->WaitForConnectionsOpen(1, 5s)) << "the list connection; the one refused USE closed";
    ASSERT_EQ(tds.Tds()->Sessions().size(), 1u);
    EXPECT_EQ(tds.Tds()->Sessions()[0].database, u"master");
    const int logins = tds.Tds()->Logins();
    for (const QString& name : {x_, QStringLiteral("second")}) {
        Remove(*form, answers, name);
        EXPECT_FALSE(tds.Exists(name)) << name.toStdString();
        EXPECT_EQ(Entries(*form->ListBox1), tds.List());
        EXPECT_TRUE(tds.Tds()->WaitForConnectionsOpen(2, 5s)) << "the list's and the command's";
        for (const tds::SessionInfo& s : tds.Tds()->Sessions())
            EXPECT_EQ(s.database, u"master") << "session " << s.sessionId;
    }
    EXPECT_EQ(answers.Seen().size(), 3u) << "the two questions, no error box";
    EXPECT_EQ(tds.Tds()->Logins(), logins + 2) << "the command's connection on the string's database, then on master";
    int refused = 0;
    for (const tds::Request& r : tds.Tds()->Requests())
        refused += QString::fromStdU16String(r.text).compare(QStringLiteral("USE MASTER"), Qt::CaseInsensitive) == 0;
    EXPECT_EQ(refused, 2) << "once for each connection on the string's database, not again on master";
}

// Servers of the test's own, for what would disturb the shared ones.
TEST(OwnPostgres, PostgresItselfIsDroppedAndTheListStaysReadable)
{
    OwnServer server(QStringLiteral("postgres"));
    if (!server.Error().isEmpty())
        GTEST_FAIL() << server.Error().toStdString();
    TestServer admin = server.Server();
    admin.values.insert(QStringLiteral("DATABASE"), QStringLiteral("template1"));  // postgres goes
    AdminBackend backend(admin);
    const QString after = QStringLiteral("dbdrop_after_postgres");
    backend.Create(after);
    ModalAnswerer answers;
    auto form = StartWith(answers, server.Odbc());  // Database=postgres
    ASSERT_TRUE(server.Odbc().contains(QStringLiteral("Database=postgres")));
    for (const QString& name : {QStringLiteral("postgres"), after}) {
        Remove(*form, answers, name);
        EXPECT_EQ(answers.Seen().back().text, kQuestion + name);
        EXPECT_FALSE(backend.Exists(name)) << name.toStdString();
        EXPECT_EQ(Entries(*form->ListBox1), backend.List());
    }
    EXPECT_EQ(answers.Seen().size(), 3u) << "no error box";
    EXPECT_EQ(answers.Unexpected(), 0);
}

TEST(OwnPostgres, AStringThatReachesNoMaintenanceDatabaseKeepsItsOwn)
{
    OwnServer server(QStringLiteral("postgres"));
    if (!server.Error().isEmpty())
        GTEST_FAIL() << server.Error().toStdString();
    AdminBackend backend(server.Server());
    const QString user = QStringLiteral("dbdrop_no_maintenance");
    const QString home = QStringLiteral("dbdrop_home"), other = QStringLiteral("dbdrop_other");
    const QString odbc = WithDatabase(backend.AddUser(user, kPassword, false), home);
    for (const QString& name : {home, other}) {
        backend.Create(name);
        backend.Grant(name, user);
    }
    server.Sql(QStringLiteral("REVOKE CONNECT ON DATABASE postgres, template1 FROM PUBLIC"));

    ModalAnswerer answers;
    auto form = StartWith(answers, odbc);
    ASSERT_EQ(answers.Seen().size(), 1u) << "the list comes from the string's own database";
    EXPECT_EQ(Entries(*form->ListBox1), backend.List());
    Remove(*form, answers, other);
    EXPECT_EQ(answers.Seen().size(), 2u) << "dropped from the string's own database, with no error";
    EXPECT_FALSE(backend.Exists(other));
    // The command's own connection stands on it: the server's refusal, no second question.
    Remove(*form, answers, home, {Ok()});
    ASSERT_EQ(answers.Seen().size(), 4u);
    EXPECT_EQ(answers.Seen()[3].icon, QMessageBox::Critical);
    EXPECT_TRUE(answers.Seen()[3].text.contains(QStringLiteral("cannot drop the currently open database")))
        << answers.Seen()[3].text.toStdString();
    EXPECT_TRUE(backend.Exists(home));
}

TEST(OwnMariaDb, SystemDatabasesInUseGetOnlyTheServersError)
{
    OwnServer server(QStringLiteral("mariadb"));
    if (!server.Error().isEmpty())
        GTEST_FAIL() << server.Error().toStdString();
    AdminBackend backend(server.Server());
    ModalAnswerer answers;
    auto form = StartWith(answers, server.Odbc());
    form->ADOCommand->SetCommandTimeout(4);
    for (const QString& system : {QStringLiteral("mysql"), QStringLiteral("sys")}) {
        // A lock on one of its tables: without it, MariaDB would drop the database at once.
        auto other = backend.Occupy(system, {}, {}, {});
        const std::size_t seen = answers.Seen().size();
        Remove(*form, answers, system, {Ok()});
        ASSERT_EQ(answers.Seen().size(), seen + 2) << system.toStdString();
        EXPECT_EQ(answers.Seen().back().icon, QMessageBox::Critical) << answers.Seen().back().text.toStdString();
        EXPECT_TRUE(backend.Exists(system));
        EXPECT_TRUE(backend.Alive(other->Id()));
    }
    EXPECT_EQ(answers.Unexpected(), 0);
}

TEST(OwnMariaDb, ASessionHoldingTheDatabasesLocksFromElsewhereIsFoundWhereTheServerShowsLocks)
{
    OwnServer server(QStringLiteral("mariadb"));
    if (!server.Error().isEmpty())
        GTEST_FAIL() << server.Error().toStdString();
    AdminBackend backend(server.Server());
    const QString x = QStringLiteral("dbdrop_locked");
    backend.Create(x);
    server.Sql(QStringLiteral("CREATE TABLE dbdrop_locked.t (i INT)"));
    server.Sql(QStringLiteral("INSTALL SONAME 'metadata_lock_info'"));
    // No current database: only the lock shows that this session uses the database.
    OdbcSession holder(server.Odbc(), {QStringLiteral("START TRANSACTION"), QStringLiteral("SELECT * FROM dbdrop_locked.t")});
    OdbcSession bystander(server.Odbc(), {QStringLiteral("START TRANSACTION"), QStringLiteral("SELECT 1")});
    ModalAnswerer answers;
    auto form = StartWith(answers, server.Odbc());
    form->ADOCommand->SetCommandTimeout(4);
    Remove(*form, answers, x, {Yes()});
    ASSERT_EQ(answers.Seen().size(), 3u);
    EXPECT_EQ(answers.Seen()[2].text, SecondQuestion(x, {backend.Who({}, {})}));
    EXPECT_FALSE(backend.Exists(x));
    EXPECT_FALSE(backend.Alive(holder.Id()));
    EXPECT_TRUE(backend.Alive(bystander.Id()));
}

}  // namespace
