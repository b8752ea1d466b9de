// Server faults made to happen under the real window: the server goes away, restarts, stops
// answering, cuts an answer short or refuses the login. In every case the error box says what went
// wrong without the password, no database goes that was not confirmed, the list offers nothing that a
// removal could send to the wrong server, and once the server is back the next action works.

#include "FaultTarget.h"
#include "FormDriver.h"
#include "TADOCommand.h"
#include "TADOConnection.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

const QString kQuestion = QStringLiteral("Opravdu mám smazat databázi ");
const QString kLost = QStringLiteral("přerušeno");        // a connection closed for a lost link
const QString kNoAnswer = QStringLiteral("neodpověděl");  // a call cut short after its bound
const QString kX = QStringLiteral("dbdrop_fault_x");
const QString kY = QStringLiteral("dbdrop_fault_y");
const QString kW = QStringLiteral("dbdrop_fault_w");

// The driver's bound, the program's grace after it and what a loaded machine may add.
constexpr double kLoginTimeout = 15;
constexpr double kCommandTimeout = 30;
constexpr double kMargin = 3 + 4;

auto Yes() { return ModalAnswerer::Click(QStringLiteral("&Ano")); }
auto Ok() { return ModalAnswerer::Key(Qt::Key_Return); }

// Starts the window with `text` typed into the editor, then answers the boxes that follow with `then`.
std::unique_ptr<TForm1> Start(ModalAnswerer& answers, const QString& text,
                              std::initializer_list<ModalAnswerer::Action> then = {})
{
    answers.Then(ModalAnswerer::Type(text));
    for (const auto& action : then)
        answers.Then(action);
    auto form = std::make_unique<TForm1>();
    form->show();
    return form;
}

// The box is an error box that says something and gives no password away.
void ExpectClearError(const SeenBox& box, const QStringList& secrets, const QString& mustSay = {})
{
    EXPECT_EQ(box.icon, QMessageBox::Critical) << box.text.toStdString();
    EXPECT_EQ(box.objectName, QStringLiteral("ErrorBox"));
    EXPECT_GT(box.text.trimmed().size(), 10) << box.text.toStdString();
    for (const QString& secret : secrets)
        EXPECT_FALSE(box.text.contains(secret)) << "the password is shown: " << box.text.toStdString();
    if (!mustSay.isEmpty())
        EXPECT_TRUE(box.text.contains(mustSay)) << box.text.toStdString();
}

// Selects `name`, presses "Smaž databázi" and queues `then` for the boxes that follow the question
// (answered with "&Ano"). Returns the seconds the handler took.
double Remove(TForm1& form, ModalAnswerer& answers, const QString& name,
              std::initializer_list<ModalAnswerer::Action> then = {})
{
    EXPECT_TRUE(SelectEntry(*form.ListBox1, name)) << name.toStdString() << " is not listed";
    answers.Then(Yes());
    for (const auto& action : then)
        answers.Then(action);
    QElapsedTimer timer;
    timer.start();
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    return timer.elapsed() / 1000.0;
}

class Faults : public ::testing::Test {
protected:
    void Make(const QString& family)
    {
        family_ = family;
        target_ = MakeTarget(family);
        if (!target_->Unavailable().isEmpty())
            GTEST_FAIL() << target_->Unavailable().toStdString();
        for (const QString& name : {kX, kY, kW})
            target_->Create(name);
    }
    QStringList Secrets() const { return {target_->Password()}; }

    // The last box, which must be the question and then as many more as given.
    const SeenBox& Box(std::size_t fromEnd = 0) const { return answers_.Seen()[answers_.Seen().size() - 1 - fromEnd]; }

    void ExpectClosesOnKonec(TForm1& form)
    {
        QTest::mouseClick(form.Button2, Qt::LeftButton);
        EXPECT_FALSE(form.isVisible()) << "Konec closes the window";
        EXPECT_EQ(answers_.Unexpected(), 0) << "a box appeared that the user was not expected to see";
    }

    QString family_;
    std::unique_ptr<FaultTarget> target_;
    ModalAnswerer answers_;
};

// ---------------------------------------------------------------------------------------------
// The server goes away between the listing and the removal, or restarts between two removals.

enum class Loss { Stop, Restart };

struct LossCase {
    const char* family;
    Loss loss;
    bool commandConnected;  // a removal before the fault gave the command a connection of its own
};

std::string LossName(const ::testing::TestParamInfo<LossCase>& info)
{
    return std::string(info.param.family) + (info.param.loss == Loss::Stop ? "_stops" : "_restarts")
           + (info.param.commandConnected ? "_afterARemoval" : "_beforeAnyRemoval");
}
void PrintTo(const LossCase& c, std::ostream* out)
{
    *out << LossName({c, 0});
}

class LostServer : public Faults, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LostServer, RemovalsFailClearlyWhileItIsGoneAndWorkOnceItIsBack)
{
    const LossCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Make(QString::fromLatin1(c.family)));
    auto form = Start(answers_, target_->Odbc());
    ASSERT_EQ(Entries(*form->ListBox1), target_->List());
    if (c.commandConnected) {
        Remove(*form, answers_, kW);
        ASSERT_FALSE(target_->Exists(kW));
        ASSERT_TRUE(form->ADOCommand->HasConnection());
    }
    const QStringList shown = Entries(*form->ListBox1);
    const QStringList onServer = target_->List();

    if (c.loss == Loss::Stop) {
        target_->Stop();
        Remove(*form, answers_, kX, {Ok()});
        ASSERT_EQ(Box(1).text, kQuestion + kX);
        ExpectClearError(Box(), Secrets(), c.commandConnected ? kLost : QString());
        EXPECT_EQ(Entries(*form->ListBox1), shown) << "a failed removal does not touch the list";
        EXPECT_FALSE(form->ADOCommand->HasConnection());
        target_->Start();
    } else {
        target_->Restart();
        if (c.commandConnected) {
            // The command's connection died with the server: the removal says so, and the command
            // connects anew for the next one.
            Remove(*form, answers_, kX, {Ok()});
            ExpectClearError(Box(), Secrets(), kLost);
            EXPECT_EQ(Entries(*form->ListBox1), shown);
            EXPECT_FALSE(form->ADOCommand->HasConnection());
        }
    }
    EXPECT_EQ(target_->List(), onServer) << "nothing was dropped while the server was away";

    // The server is back: the removal goes through. The list connection died with the server; the
    // reload after the removal opens it anew from the same string and lists the server, with no
    // error box and no editor.
    std::size_t before = answers_.Seen().size();
    Remove(*form, answers_, kX);
    EXPECT_EQ(answers_.Seen().size(), before + 1) << "only the question";
    EXPECT_FALSE(target_->Exists(kX));
    EXPECT_TRUE(form->Conn->Connected());
    QStringList expected = onServer;
    expected.removeAll(kX);
    EXPECT_EQ(Entries(*form->ListBox1), expected) << "the list is the server's, without the dropped database";
    EXPECT_TRUE(NothingSelected(*form->ListBox1));

    // And the next one as well, on the list connection opened anew.
    before = answers_.Seen().size();
    Remove(*form, answers_, kY);
    EXPECT_EQ(answers_.Seen().size(), before + 1);
    EXPECT_FALSE(target_->Exists(kY));
    expected.removeAll(kY);
    EXPECT_EQ(target_->List(), expected) << "exactly the two confirmed databases are gone";
    EXPECT_EQ(Entries(*form->ListBox1), expected);
    ExpectClosesOnKonec(*form);
}

INSTANTIATE_TEST_SUITE_P(Families, LostServer,
                         ::testing::Values(LossCase{"tds", Loss::Stop, false}, LossCase{"tds", Loss::Stop, true},
                                           LossCase{"tds", Loss::Restart, false}, LossCase{"tds", Loss::Restart, true},
                                           LossCase{"postgres", Loss::Stop, false},
                                           LossCase{"postgres", Loss::Stop, true},
                                           LossCase{"postgres", Loss::Restart, false},
                                           LossCase{"postgres", Loss::Restart, true},
                                           LossCase{"mariadb", Loss::Stop, false},
                                           LossCase{"mariadb", Loss::Stop, true},
                                           LossCase{"mariadb", Loss::Restart, false},
                                           LossCase{"mariadb", Loss::Restart, true}),
                         LossName);

// The list's session is ended on the server and the server takes no new login with the string: the
// drop goes through on the command's kept connection, the reload finds the list connection broken and
// cannot open it anew. That listing fails as any listing does: an error box, the list as it was, and
// the editor at the next listing.
class ListNotReopened : public Faults, public ::testing::WithParamInterface<const char*> {};

TEST_P(ListNotReopened, TheReloadFailsClearlyAndTheNextListingAsksForTheString)
{
    ASSERT_NO_FATAL_FAILURE(Make(QString::fromLatin1(GetParam())));
    const QString user = QStringLiteral("dbdrop_fault_list");
    const QString password = QStringLiteral("Heslo-Seznamu-5");
    const QString changed = QStringLiteral("Jine-Heslo-6");
    auto form = Start(answers_, target_->AddLogin(user, password));
    Remove(*form, answers_, kW);
    ASSERT_FALSE(target_->Exists(kW));
    ASSERT_TRUE(form->ADOCommand->HasConnection());
    const QStringList shown = Entries(*form->ListBox1);

    target_->SetPassword(user, changed);
    target_->EndSession(form->Conn->SessionId());
    Remove(*form, answers_, kX, {Ok()});
    EXPECT_FALSE(target_->Exists(kX)) << "the confirmed drop went through on the command's connection";
    ExpectClearError(Box(), {password, changed, target_->Password()}, kLost);
    EXPECT_EQ(Entries(*form->ListBox1), shown) << "a failed listing leaves the list as it was";
    EXPECT_FALSE(form->Conn->Connected());

    // The login works again. The next listing asks for the string, as at start-up; kept as it is,
    // it lists the server.
    target_->SetPassword(user, password);
    const std::size_t before = answers_.Seen().size();
    Remove(*form, answers_, kY, {Ok()});
    ASSERT_EQ(answers_.Seen().size(), before + 2);
    EXPECT_EQ(Box().className, QStringLiteral("TConnEditForm"));
    EXPECT_FALSE(target_->Exists(kY));
    EXPECT_TRUE(form->Conn->Connected());
    EXPECT_EQ(Entries(*form->ListBox1), target_->List());
    ExpectClosesOnKonec(*form);
}

INSTANTIATE_TEST_SUITE_P(Families, ListNotReopened, ::testing::Values("tds", "postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

// ---------------------------------------------------------------------------------------------
// The server takes the connection but never answers.

enum class Phase { StartUp, RemovalConnecting, RemovalOnKeptConnection };

struct SilenceCase {
    const char* family;
    Phase phase;
    const char* extra = "";  // appended to the connection string
};

std::string SilenceName(const ::testing::TestParamInfo<SilenceCase>& info)
{
    const char* phases[] = {"_atStartUp", "_whenTheCommandConnects", "_onTheKeptCommandConnection"};
    return std::string(info.param.family) + phases[int(info.param.phase)] + (*info.param.extra ? "_readTimeout" : "");
}
void PrintTo(const SilenceCase& c, std::ostream* out)
{
    *out << SilenceName({c, 0});
}

class SilentServer : public Faults, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilentServer, TheErrorComesWithinTheTimeOutAndTheWindowGoesOn)
{
    const SilenceCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Make(QString::fromLatin1(c.family)));
    const QString odbc = target_->Odbc() + QString::fromLatin1(c.extra);

    if (c.phase == Phase::StartUp) {
        target_->Freeze();
        QElapsedTimer timer;
        timer.start();
        auto form = Start(answers_, odbc, {Ok()});
        const double seconds = timer.elapsed() / 1000.0;
        target_->Thaw();
        EXPECT_EQ(form->ConnectionText(), odbc);
        EXPECT_LT(seconds, kLoginTimeout + kMargin);
        EXPECT_GT(seconds, kLoginTimeout - 1) << "the login waited its time-out";
        ASSERT_EQ(answers_.Seen().size(), 2u);
        ExpectClearError(Box(), Secrets());
        EXPECT_EQ(EntryCount(*form->ListBox1), 0);
        EXPECT_FALSE(form->Conn->Connected());
        ExpectClosesOnKonec(*form);
        return;
    }

    auto form = Start(answers_, odbc);
    if (c.phase == Phase::RemovalOnKeptConnection) {
        Remove(*form, answers_, kW);
        ASSERT_TRUE(form->ADOCommand->HasConnection());
    }
    const QStringList shown = Entries(*form->ListBox1);
    const QStringList onServer = target_->List();

    target_->Freeze();
    const double seconds = Remove(*form, answers_, kX, {Ok()});
    target_->Thaw();
    ExpectClearError(Box(), Secrets());
    if (c.phase == Phase::RemovalConnecting) {
        EXPECT_LT(seconds, kLoginTimeout + kMargin);
        EXPECT_GT(seconds, kLoginTimeout - 1);
    } else if (!*c.extra) {
        EXPECT_LT(seconds, kCommandTimeout + kMargin);
        EXPECT_GT(seconds, kCommandTimeout - 1) << "the statement waited its time-out";
        EXPECT_TRUE(Box().text.contains(kNoAnswer)) << Box().text.toStdString();
    } else {
        EXPECT_LT(seconds, kCommandTimeout + kMargin);  // the driver's own read time-out
    }
    EXPECT_EQ(Entries(*form->ListBox1), shown) << "a failed removal does not touch the list";
    EXPECT_FALSE(form->ADOCommand->HasConnection()) << "a connection that did not answer is not used again";

    // The server answers again. A drop that was sent before it stopped may run now (it was
    // confirmed); nothing else may be gone.
    QStringList rest = target_->List();
    if (c.phase == Phase::RemovalConnecting || target_->Tds())
        EXPECT_TRUE(rest.contains(kX)) << "the drop never reached the server";
    rest.removeAll(kX);
    QStringList expected = onServer;
    expected.removeAll(kX);
    EXPECT_EQ(rest, expected);

    const std::size_t before = answers_.Seen().size();
    Remove(*form, answers_, kY);
    EXPECT_EQ(answers_.Seen().size(), before + 1) << "only the question: the list connection still works";
    EXPECT_FALSE(target_->Exists(kY));
    EXPECT_EQ(Entries(*form->ListBox1), target_->List());
    ExpectClosesOnKonec(*form);
}

INSTANTIATE_TEST_SUITE_P(
    Families, SilentServer,
    ::testing::Values(SilenceCase{"tds", Phase::StartUp}, SilenceCase{"tds", Phase::RemovalConnecting},
                      SilenceCase{"tds", Phase::RemovalOnKeptConnection}, SilenceCase{"postgres", Phase::StartUp},
                      SilenceCase{"postgres", Phase::RemovalConnecting},
                      SilenceCase{"postgres", Phase::RemovalOnKeptConnection},
                      SilenceCase{"mariadb", Phase::StartUp}, SilenceCase{"mariadb", Phase::RemovalConnecting},
                      SilenceCase{"mariadb", Phase::RemovalOnKeptConnection},
                      // The driver's own read time-out: its lost link once crashed the program.
                      SilenceCase{"mariadb", Phase::RemovalOnKeptConnection, "READ_TIMEOUT=2;"}),
    SilenceName);

// The server answers the login and the removal but not the listing after it.
TEST_F(Faults, AListingThatIsNeverAnsweredEndsWithinTheTimeOut)
{
    ASSERT_NO_FATAL_FAILURE(Make(QStringLiteral("tds")));
    auto form = Start(answers_, target_->Odbc());
    const QStringList shown = Entries(*form->ListBox1);
    target_->Tds()->SetDelayFor(u"sp_tables", std::chrono::milliseconds(10min));
    const double seconds = Remove(*form, answers_, kX, {Ok()});
    EXPECT_LT(seconds, kCommandTimeout + kMargin);
    EXPECT_GT(seconds, kCommandTimeout - 1);
    ExpectClearError(Box(), Secrets());
    EXPECT_FALSE(target_->Exists(kX));
    EXPECT_EQ(Entries(*form->ListBox1), shown) << "the failed reload leaves the list as it was";

    target_->Tds()->SetDelayFor(u"sp_tables", 0ms);
    const std::size_t before = answers_.Seen().size();
    Remove(*form, answers_, kY);
    EXPECT_EQ(answers_.Seen().size(), before + 1);
    EXPECT_EQ(Entries(*form->ListBox1), target_->List());
    EXPECT_FALSE(Entries(*form->ListBox1).contains(kX));
    ExpectClosesOnKonec(*form);
}

// ---------------------------------------------------------------------------------------------
// The server stops in the middle of the listing.

// Enough names that the answer spans several packets.
QStringList ManyNames()
{
    QStringList names;
    for (int i = 0; i < 300; ++i)
        names << QStringLiteral("dbdrop_fault_mid_%1_with_a_longer_name").arg(i, 3, 10, QLatin1Char('0'));
    return names;
}

TEST_F(Faults, AListingCutShortAtStartUpShowsOnlyWhatArrivedAndDropsNothing)
{
    ASSERT_NO_FATAL_FAILURE(Make(QStringLiteral("tds")));
    for (const QString& name : ManyNames())
        target_->Create(name);
    const QStringList onServer = target_->List();
    target_->Tds()->SetDropMidAnswer(true);
    auto form = Start(answers_, target_->Odbc(), {Ok()});
    ASSERT_EQ(answers_.Seen().size(), 2u);
    ExpectClearError(Box(), Secrets(), kLost);
    const QStringList shown = Entries(*form->ListBox1);
    EXPECT_EQ(shown, onServer.mid(0, shown.size())) << "what is listed came from the server, in its order";
    EXPECT_LT(shown.size(), onServer.size());
    EXPECT_FALSE(form->Conn->Connected());
    EXPECT_EQ(target_->List(), onServer);
    ExpectClosesOnKonec(*form);
}

TEST_F(Faults, AListingCutShortAfterAnEditLeavesNothingOfTheOldServer)
{
    ASSERT_NO_FATAL_FAILURE(Make(QStringLiteral("tds")));
    TdsTarget other;
    for (const QString& name : ManyNames())
        other.Create(name);
    other.Create(kX);
    auto form = Start(answers_, target_->Odbc());
    ASSERT_TRUE(Entries(*form->ListBox1).contains(kX));

    auto typeIntoBox = [&](const QString& text) {
        form->ADOConnEdit->setFocus();
        form->ADOConnEdit->selectAll();
        QTest::keyClicks(form->ADOConnEdit, text);
        QTest::keyClick(form->ADOConnEdit, Qt::Key_Return);
    };
    other.Tds()->SetDropMidAnswer(true);
    answers_.Then(Ok());
    typeIntoBox(other.Odbc());
    ExpectClearError(Box(), {target_->Password(), other.Password()}, kLost);
    const QStringList shown = Entries(*form->ListBox1);
    const QStringList otherList = other.List();
    EXPECT_EQ(shown, otherList.mid(0, shown.size())) << "nothing of the first server is left in the list";
    EXPECT_FALSE(form->Conn->Connected());

    // Back to the first server: listed anew, and a removal goes there.
    typeIntoBox(target_->Odbc());
    EXPECT_EQ(Entries(*form->ListBox1), target_->List());
    Remove(*form, answers_, kX);
    EXPECT_FALSE(target_->Exists(kX));
    EXPECT_TRUE(other.Exists(kX));
    EXPECT_EQ(other.List(), otherList);
    ExpectClosesOnKonec(*form);
}

// The list connection is lost for good, the next listing asks for the connection string again, and
// the user names another server there, which then fails to list: nothing of the first server may stay
// in the list, or its names would be dropped on the other server.
TEST_F(Faults, AnotherServerChosenInTheEditorThatFailsLeavesNothingOfTheFirst)
{
    ASSERT_NO_FATAL_FAILURE(Make(QStringLiteral("tds")));
    const QString shared = QStringLiteral("dbdrop_fault_shared");
    const QString user = QStringLiteral("dbdrop_fault_list");
    const QString password = QStringLiteral("Heslo-Seznamu-5");
    TdsTarget other;
    target_->Create(shared);
    other.Create(shared);
    auto form = Start(answers_, target_->AddLogin(user, password));
    Remove(*form, answers_, kW);  // the command has a connection of its own
    target_->SetPassword(user, QStringLiteral("Jine-Heslo-6"));
    target_->EndSession(form->Conn->SessionId());
    Remove(*form, answers_, kX, {Ok()});  // dropped; the reload finds the list connection lost
    ASSERT_FALSE(form->Conn->Connected());
    ASSERT_TRUE(Entries(*form->ListBox1).contains(shared));

    // The next removal lists anew: the editor opens, the user types the other server's string in
    // place of the first one's, and that server's answer to the listing is cut short.
    const QString typed = other.Odbc();
    auto replaceText = [typed](QWidget* editor) {
        QWidget* field = editor->focusWidget();
        if (auto* line = qobject_cast<QLineEdit*>(field))
            line->selectAll();
        QTest::keyClicks(field, typed);
        QTest::keyClick(field, Qt::Key_Return);
    };
    other.Tds()->SetDropMidAnswer(true);
    Remove(*form, answers_, kY, {replaceText, Ok()});
    EXPECT_EQ(Box(1).className, QStringLiteral("TConnEditForm"));
    ExpectClearError(Box(), {target_->Password(), password, other.Password()});
    EXPECT_FALSE(target_->Exists(kY));
    EXPECT_EQ(form->ConnectionText(), typed);
    EXPECT_FALSE(Entries(*form->ListBox1).contains(shared)) << "the first server's names are gone from the list";

    // Whatever the list still offers, a removal cannot reach the first server's names on the other one.
    if (SelectEntry(*form->ListBox1, shared)) {
        answers_.Then(Yes());
        answers_.Then(Ok());
        QTest::mouseClick(form->Button1, Qt::LeftButton);
    }
    EXPECT_TRUE(other.Exists(shared));
    EXPECT_TRUE(target_->Exists(shared));
    ExpectClosesOnKonec(*form);
}

// ---------------------------------------------------------------------------------------------
// The server refuses the command's login (the login of the list still stands).

class RefusedLogin : public Faults, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedLogin, TheRemovalFailsWithoutThePasswordAndWorksOnceTheLoginIsBack)
{
    ASSERT_NO_FATAL_FAILURE(Make(QString::fromLatin1(GetParam())));
    OwnServer& server = static_cast<OwnTarget&>(*target_).Server();
    const QString user = QStringLiteral("dbdrop_fault_user");
    const QString password = QStringLiteral("Heslo-Okna-7");
    const QString changed = QStringLiteral("Jine-Heslo-8");
    const QString odbc = server.AddLogin(user, password);
    auto form = Start(answers_, odbc);
    const QStringList shown = Entries(*form->ListBox1);
    ASSERT_TRUE(shown.contains(kX));

    server.SetPassword(user, changed);
    Remove(*form, answers_, kX, {Ok()});
    ExpectClearError(Box(), {password, changed, target_->Password()});
    EXPECT_TRUE(Box().text.contains(user)) << "the server names the login: " << Box().text.toStdString();
    EXPECT_TRUE(target_->Exists(kX));
    EXPECT_EQ(Entries(*form->ListBox1), shown);

    server.SetPassword(user, password);
    const std::size_t before = answers_.Seen().size();
    Remove(*form, answers_, kX);
    EXPECT_EQ(answers_.Seen().size(), before + 1);
    EXPECT_FALSE(target_->Exists(kX));
    EXPECT_EQ(Entries(*form->ListBox1), target_->List());
    ExpectClosesOnKonec(*form);
}

INSTANTIATE_TEST_SUITE_P(Families, RefusedLogin, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
