// Removal through the real window against real servers of every family: exactly the confirmed
// database goes, on exactly the server whose list the window shows.

#include "Backends.h"
#include "ConnectionString.h"
#include "FormDriver.h"
#include "OdbcConnection.h"
#include "TADOCommand.h"
#include "TADOConnection.h"

#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

// The trailing space matters: tests append the database name to get the complete text of the
// question.
const QString kQuestion = QStringLiteral("Opravdu mám smazat databázi ");

// Between them the names contain the closing character of each quoting style: bracket, backtick
// and double quote. Put between brackets without doubling, `x]; DROP DATABASE [y` would read `[x];
// DROP DATABASE [y]`, two valid statements, the second of which drops the bystander y.
const QStringList kAwkwardNames = {
    QStringLiteral("dbdrop rm mezery"),
    QStringLiteral("dbdrop_rm]zavorka"),
    QStringLiteral("dbdrop_rm`backtick"),
    QStringLiteral("dbdrop_rm'apostrof\"uvozovky"),
    QStringLiteral("dbdrop_rm_účetnictví"),
    QStringLiteral("x]; DROP DATABASE [y"),
    QStringLiteral("x`; DROP DATABASE `y"),
    QStringLiteral("x\"; DROP DATABASE \"y"),
};
// Databases the injection-like names point at; they must survive.
const QStringList kBystanders = {QStringLiteral("y"), QStringLiteral("dbdrop_rm_bystander")};

// Every test gets a fresh backend of one family, filled with the names that family accepts. Tests
// add further databases through Create, so that TearDown knows about them too.
class Removal : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        backend_ = MakeBackend(QString::fromLatin1(GetParam()));
        if (!backend_->Unavailable().isEmpty())
            GTEST_FAIL() << backend_->Unavailable().toStdString();
        // The awkward names come before the bystanders, so created_.first() is the first awkward
        // name that the family accepts.
        for (const QString& name : kAwkwardNames + kBystanders)
            if (backend_->Accepts(name))
                Create(name);
    }
    void TearDown() override
    {
        // Some of these are gone already because the test removed them, hence the drop that
        // tolerates an absent database.
        for (const QString& name : created_)
            backend_->DropIfExists(name);
    }
    // Replaces any database of that name with a new one and registers it for TearDown. A name that
    // is already registered would be listed twice, which costs only a second DropIfExists.
    void Create(const QString& name)
    {
        backend_->DropIfExists(name);
        backend_->Create(name);
        created_ << name;
    }

    // Selects `name`, presses "Smaž databázi" and answers the question with `answer`.
    void Remove(TForm1& form, ModalAnswerer& answers, const QString& name,
                ModalAnswerer::Action answer = ModalAnswerer::Click(QStringLiteral("&Ano")))
    {
        // A failed ASSERT leaves this helper only, not the calling test. The caller that counts
        // the boxes afterwards then notices that no question came.
        ASSERT_TRUE(SelectEntry(*form.ListBox1, name)) << name.toStdString();
        // The answer has to be queued before the click, because the question opens and is answered
        // while mouseClick is still running.
        answers.Then(std::move(answer));
        QTest::mouseClick(form.Button1, Qt::LeftButton);
    }

    std::unique_ptr<Backend> backend_;
    QStringList created_;
};

TEST_P(Removal, DropsExactlyTheConfirmedDatabaseAndRefreshesTheList)
{
    ModalAnswerer answers;
    auto form = StartWith(answers, backend_->Odbc());
    for (const QString& name : created_) {
        if (kBystanders.contains(name))
            continue;
        // Read anew in each pass, since the previous pass has removed one database.
        const QStringList before = backend_->List();
        // The answerer keeps all boxes since start-up, so each pass checks for growth by one and
        // not for a fixed count.
        const std::size_t seen = answers.Seen().size();
        Remove(*form, answers, name);
        ASSERT_EQ(answers.Seen().size(), seen + 1) << "only the question, no editor: " << name.toStdString();
        EXPECT_EQ(answers.Seen().back().text, kQuestion + name);
        EXPECT_EQ(answers.Seen().back().title, QStringLiteral("Potvrzení"));
        QStringList expected = before;
        // removeAll keeps the order of the rest, so the comparisons below check the order as well
        // as the contents, both on the server and in the window.
        expected.removeAll(name);
        EXPECT_EQ(backend_->List(), expected) << "exactly " << name.toStdString() << " is gone";
        EXPECT_EQ(Entries(*form->ListBox1), expected);
        EXPECT_TRUE(NothingSelected(*form->ListBox1));
    }
    // Checked once after the loop: a bystander dropped by any of the passes would still be missing
    // here.
    for (const QString& name : kBystanders)
        if (created_.contains(name))
            EXPECT_TRUE(backend_->Exists(name)) << name.toStdString();
    EXPECT_EQ(answers.Unexpected(), 0);
}

TEST_P(Removal, AnythingButYesSendsNothing)
{
    const QString name = created_.first();
    // Three ways to leave the question without agreeing: the No button, the Escape key and the
    // window's close box. One window serves all three, so a refusal must also leave it ready for
    // the next attempt.
    const struct {
        const char* what;
        ModalAnswerer::Action answer;
    } cases[] = {
        {"Ne", ModalAnswerer::Click(QStringLiteral("&Ne"))},
        {"Esc", ModalAnswerer::Key(Qt::Key_Escape)},
        {"close box", ModalAnswerer::CloseBox()},
    };
    ModalAnswerer answers;
    auto form = StartWith(answers, backend_->Odbc());
    const QStringList shown = Entries(*form->ListBox1);
    const QStringList before = backend_->List();
    // Counted after the window has loaded, so its start-up requests are part of the baseline. Only
    // the tds family can be observed at this level; the others keep 0 and skip the comparison.
    std::size_t requests = backend_->Tds() ? backend_->Tds()->Requests().size() : 0;
    for (const auto& c : cases) {
        Remove(*form, answers, name, c.answer);
        EXPECT_EQ(answers.Seen().back().text, kQuestion + name) << c.what;
        EXPECT_EQ(backend_->List(), before) << c.what;
        EXPECT_EQ(Entries(*form->ListBox1), shown) << c.what;
        // Declining must come before the command is given a connection, so not even a login
        // happens for a removal that was refused.
        EXPECT_FALSE(form->ADOCommand->HasConnection()) << c.what;
        if (backend_->Tds())
            EXPECT_EQ(backend_->Tds()->Requests().size(), requests) << c.what << ": nothing reached the server";
    }
}

TEST_P(Removal, ADatabaseInUseStaysListedWhenTheSecondQuestionIsDeclined)
{
    const QString name = QStringLiteral("dbdrop_rm_busy");
    // Has to happen before the window opens, because the list is filled at start-up and the name
    // must be in it to be selected.
    Create(name);
    // Another session stands on the database (MariaDB: holds a lock on it in an open transaction).
    OdbcConnection other;
    if (backend_->Family() == QLatin1String("mariadb")) {
        // The cast relies on the family check just above; the tds backend does not take this
        // branch.
        auto* admin = static_cast<AdminBackend*>(backend_.get());
        RunAdminSql(admin->Server(), QStringLiteral("CREATE TABLE `dbdrop_rm_busy`.t (i INT)"));
        other.OpenOdbc(WithDatabase(backend_->Odbc(), name), 15);
        // With autocommit the lock taken by the SELECT would end with that statement. Inside an
        // open transaction MariaDB keeps the metadata lock on t, and DROP DATABASE has to wait for
        // it.
        other.ExecuteDirect(QStringLiteral("START TRANSACTION"), 15);
        other.ExecuteDirect(QStringLiteral("SELECT * FROM t"), 15);
    } else if (backend_->Family() == QLatin1String("postgres")) {
        // Being connected is enough here: PostgreSQL refuses to drop a database while another
        // session is connected to it.
        other.OpenOdbc(WithDatabase(backend_->Odbc(), name), 15);
    } else {
        other.OpenOdbc(backend_->Odbc(), 15);
        // The login alone does not place the session in the database; USE makes it the session's
        // current one.
        other.ExecuteDirect(QStringLiteral("USE [dbdrop_rm_busy]"), 15);
    }

    ModalAnswerer answers;
    auto form = StartWith(answers, backend_->Odbc());
    ASSERT_TRUE(SelectEntry(*form->ListBox1, name));
    // Answers are used in the order they are queued: Yes to the first question, then No to the one
    // about the other connections.
    answers.Then(ModalAnswerer::Click(QStringLiteral("&Ano")));
    answers.Then(ModalAnswerer::Click(QStringLiteral("&Ne")));  // the second question
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    // The editor at start-up plus two questions makes three; an error box would be a fourth.
    ASSERT_EQ(answers.Seen().size(), 3u) << "the two questions, no error box";
    const SeenBox& second = answers.Seen()[2];
    EXPECT_EQ(second.icon, QMessageBox::Question);
    // The 1 is the session opened above, so the program's own connections must not be counted
    // among the others.
    EXPECT_TRUE(second.text.startsWith(QStringLiteral("Databázi dbdrop_rm_busy právě používají další připojení (1: ")))
        << second.text.toStdString();
    EXPECT_FALSE(second.text.contains(backend_->Password()));
    EXPECT_TRUE(backend_->Exists(name));
    EXPECT_TRUE(Entries(*form->ListBox1).contains(name));
    // Ends the session that occupies the database, so that TearDown can drop it.
    other.Close();
}

TEST_P(Removal, ARemovedNameThatIsGoneAlreadyGivesTheServersError)
{
    const QString name = QStringLiteral("dbdrop_rm_vanished");
    Create(name);
    ModalAnswerer answers;
    auto form = StartWith(answers, backend_->Odbc());
    if (backend_->Tds())
        backend_->Tds()->ClearRequests();
    // The entry is selected while the database still exists. The drop below goes past the window,
    // whose list therefore still offers the name.
    ASSERT_TRUE(SelectEntry(*form->ListBox1, name));
    backend_->DropIfExists(name);
    if (auto* tds = backend_->Tds()) {
        // The in-memory server has no admin client: drop it over ODBC.
        OdbcConnection admin;
        admin.OpenOdbc(backend_->Odbc(), 15);
        admin.ExecuteDirect(QStringLiteral("DROP DATABASE [dbdrop_rm_vanished]"), 15);
        // Makes sure the database is really gone; otherwise the click would perform an ordinary
        // removal and the test would prove nothing.
        ASSERT_FALSE(tds->HasDatabase(name.toStdU16String()));
    }
    answers.Then(ModalAnswerer::Click(QStringLiteral("&Ano")));
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    // Editor, question and error box, in that order, so the error is at index 2.
    ASSERT_EQ(answers.Seen().size(), 3u);
    EXPECT_EQ(answers.Seen()[2].icon, QMessageBox::Critical);
    EXPECT_TRUE(Entries(*form->ListBox1).contains(name)) << "the list is not reloaded after a failure";
}

INSTANTIATE_TEST_SUITE_P(Families, Removal, ::testing::Values("tds", "postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

// What reaches a Transact-SQL server, request by request.
class TdsRemoval : public ::testing::Test {
protected:
    // Keeps the batches in the order of Requests() and leaves out other kinds of request, so that
    // index 0 is the first SQL statement since the last ClearRequests.
    static std::vector<tds::Request> Batches(tds::TdsServer& server)
    {
        std::vector<tds::Request> out;
        for (const auto& r : server.Requests())
            if (r.kind == tds::Request::Batch)
                out.push_back(r);
        return out;
    }
    // Two separate servers let a test tell which of them a statement reached.
    TdsBackend a_, b_;
};

TEST_F(TdsRemoval, UseMasterThenTheDropAsTwoRequestsOnOneConnectionThatIsKept)
{
    // The closing bracket has to be doubled inside a bracketed identifier, so a]b is expected in
    // the statement as [a]]b].
    a_.Create(QStringLiteral("a]b"));
    a_.Create(QStringLiteral("second"));
    ModalAnswerer answers;
    auto form = StartWith(answers, a_.Odbc());
    // Start-up has sent its own batches. Clearing them here makes batches[0] the first statement
    // of the removal.
    a_.Tds()->ClearRequests();
    const int loginsBefore = a_.Tds()->Logins();
    ASSERT_TRUE(SelectEntry(*form->ListBox1, QStringLiteral("a]b")));
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    auto batches = Batches(*a_.Tds());
    // Only a lower bound, because further batches may follow the drop; the two that matter are the
    // first ones.
    ASSERT_GE(batches.size(), 2u);
    EXPECT_EQ(FromU16(batches[0].text), QStringLiteral("USE MASTER"));
    EXPECT_EQ(FromU16(batches[1].text), QStringLiteral("DROP DATABASE [a]]b]"));
    EXPECT_EQ(batches[0].connection, batches[1].connection);
    EXPECT_EQ(a_.Tds()->Logins(), loginsBefore + 1) << "the command opened its own connection";
    // Kept so that the second removal can be compared with it after the requests have been
    // cleared.
    const int commandConnection = batches[0].connection;

    a_.Tds()->ClearRequests();
    ASSERT_TRUE(SelectEntry(*form->ListBox1, QStringLiteral("second")));
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    batches = Batches(*a_.Tds());
    ASSERT_GE(batches.size(), 2u);
    EXPECT_EQ(batches[0].connection, commandConnection) << "an unchanged box reuses the connection";
    // Still one login more than before the first removal: the second one did not log in again.
    EXPECT_EQ(a_.Tds()->Logins(), loginsBefore + 1);
    EXPECT_FALSE(a_.Tds()->HasDatabase(u"second"));
}

TEST_F(TdsRemoval, EditingTheBoxListsTheNewServerAndRemovalsGoThere)
{
    // Both servers have this name, so a drop sent to the wrong one would succeed and would show
    // only in which server lost its database.
    a_.Create(QStringLiteral("shared_name"));
    b_.Create(QStringLiteral("shared_name"));
    b_.Create(QStringLiteral("only_on_b"));
    ModalAnswerer answers;
    auto form = StartWith(answers, a_.Odbc());
    ASSERT_TRUE(Entries(*form->ListBox1).contains(QStringLiteral("shared_name")));

    // Typed in and confirmed with Enter: the list now comes from server B, with no editor.
    form->ADOConnEdit->setFocus();
    // Without the selection the typed characters would be added to the old text and not replace
    // it.
    form->ADOConnEdit->selectAll();
    QTest::keyClicks(form->ADOConnEdit, b_.Odbc());
    QTest::keyClick(form->ADOConnEdit, Qt::Key_Return);
    EXPECT_EQ(Entries(*form->ListBox1), b_.List());
    // The one box is the editor from start-up; the switch of servers opened neither an editor nor
    // an error.
    EXPECT_EQ(answers.Seen().size(), 1u);
    EXPECT_FALSE(form->ADOConnEdit->text().contains(b_.Password())) << "the typed password is masked";

    // Cleared after the switch, so anything recorded on the first server from here on was caused
    // by the removal.
    a_.Tds()->ClearRequests();
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    ASSERT_TRUE(SelectEntry(*form->ListBox1, QStringLiteral("shared_name")));
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    EXPECT_FALSE(b_.Tds()->HasDatabase(u"shared_name"));
    EXPECT_TRUE(a_.Tds()->HasDatabase(u"shared_name"));
    EXPECT_TRUE(Batches(*a_.Tds()).empty()) << "nothing reached server A";
}

TEST_F(TdsRemoval, AChangedBoxThatWasNotConfirmedReloadsInsteadOfDropping)
{
    a_.Create(QStringLiteral("shared_name"));
    b_.Create(QStringLiteral("shared_name"));
    ModalAnswerer answers;
    auto form = StartWith(answers, a_.Odbc());
    ASSERT_TRUE(SelectEntry(*form->ListBox1, QStringLiteral("shared_name")));
    // The text changes without the edit being finished, then the button is pressed.
    form->ADOConnEdit->setText(b_.Odbc());
    b_.Tds()->ClearRequests();
    // click() triggers the button without moving the focus. A simulated mouse click could take the
    // focus from the edit and thereby finish the edit, which is the case this test must avoid.
    form->Button1->click();
    EXPECT_EQ(answers.Seen().size(), 1u) << "no question was asked";
    EXPECT_TRUE(a_.Tds()->HasDatabase(u"shared_name"));
    EXPECT_TRUE(b_.Tds()->HasDatabase(u"shared_name"));
    // What reached server B is the list connection's set-up, on one connection.
    const auto batches = Batches(*b_.Tds());
    // An exact count, so that a DROP sent after the set-up would be noticed as a third batch.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(FromU16(batches[0].text), QStringLiteral("USE MASTER"));
    EXPECT_EQ(FromU16(batches[1].text), QStringLiteral("SELECT @@SPID"));
    EXPECT_EQ(batches[0].connection, batches[1].connection);
    EXPECT_EQ(Entries(*form->ListBox1), b_.List());
    EXPECT_TRUE(NothingSelected(*form->ListBox1));
}

TEST_F(TdsRemoval, AnEditToAServerThatFailsEmptiesTheList)
{
    ModalAnswerer answers;
    auto form = StartWith(answers, a_.Odbc());
    // The list must have entries at first, or finding it empty at the end would say nothing.
    ASSERT_GT(EntryCount(*form->ListBox1), 0);
    QString wrong = a_.Odbc();
    wrong.replace(a_.Password(), QStringLiteral("Nespravne-1"));
    // Meant for the error box. It is queued before the typing because Enter in the edit starts the
    // connection that fails.
    answers.Then(ModalAnswerer::Key(Qt::Key_Return));
    form->ADOConnEdit->setFocus();
    form->ADOConnEdit->selectAll();
    QTest::keyClicks(form->ADOConnEdit, wrong);
    QTest::keyClick(form->ADOConnEdit, Qt::Key_Return);
    ASSERT_EQ(answers.Seen().size(), 2u);
    EXPECT_EQ(answers.Seen()[1].icon, QMessageBox::Critical);
    EXPECT_FALSE(answers.Seen()[1].text.contains(QStringLiteral("Nespravne-1")));
    // The old entries belong to a server that the box no longer names; if they stayed, a removal
    // could be aimed at the wrong server.
    EXPECT_EQ(EntryCount(*form->ListBox1), 0);
}

}  // namespace
