// Start-up against real servers of every family: the list shows exactly the server's databases,
// in the server's order.

#include "Backends.h"
#include "FormDriver.h"
#include "TADOConnection.h"

#include <QLineEdit>
#include <gtest/gtest.h>

namespace {

// Each name holds something that quoting could trip over: spaces, a closing bracket, a backtick,
// both kinds of quotes, letters outside ASCII, or a statement separator.
const QStringList kAwkwardNames = {
    QStringLiteral("dbdrop list mezery"),   QStringLiteral("dbdrop_list]zavorka"),
    QStringLiteral("dbdrop_list`backtick"), QStringLiteral("dbdrop_list'apostrof\"uvozovky"),
    QStringLiteral("dbdrop_účetnictví"),    QStringLiteral("dbdrop_list x]; DROP DATABASE [y"),
};

class Listing : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        backend_ = MakeBackend(QString::fromLatin1(GetParam()));
        // GTEST_FAIL returns from SetUp and the test body is skipped. TearDown still runs, but
        // created_ is empty then, so it drops nothing.
        if (!backend_->Unavailable().isEmpty())
            GTEST_FAIL() << backend_->Unavailable().toStdString();
        for (const QString& name : kAwkwardNames)
            if (backend_->Accepts(name)) {
                // A database left by an interrupted run would make Create collide, so it goes
                // first. The name is recorded only after Create, which limits TearDown to what
                // this test made.
                backend_->DropIfExists(name);
                backend_->Create(name);
                created_ << name;
            }
    }
    void TearDown() override
    {
        for (const QString& name : created_)
            backend_->DropIfExists(name);
    }

    std::unique_ptr<Backend> backend_;
    QStringList created_;
};

TEST_P(Listing, ShowsEveryDatabaseInTheServersOrder)
{
    ModalAnswerer answers;
    auto form = StartWith(answers, backend_->Odbc());
    EXPECT_EQ(answers.Seen().size(), 1u) << "only the editor opens";
    EXPECT_TRUE(form->Conn->Connected());
    const QStringList shown = Entries(*form->ListBox1);
    // QStringList compares element by element, so a missing, an extra or a misplaced name fails
    // here.
    EXPECT_EQ(shown, backend_->List());
    // Guards against the window and backend_->List() both missing the same name, which the
    // comparison above would accept.
    for (const QString& name : created_)
        EXPECT_TRUE(shown.contains(name)) << name.toStdString();
    EXPECT_TRUE(NothingSelected(*form->ListBox1));
}

TEST_P(Listing, AWrongPasswordShowsTheServersErrorWithoutThePassword)
{
    QString odbc = backend_->Odbc();
    const QString wrong = QStringLiteral("Spatne-Heslo-42");
    odbc.replace(backend_->Password(), wrong);
    ModalAnswerer answers;
    auto form = StartWith(answers, odbc, ModalAnswerer::Key(Qt::Key_Return));
    // Box 0 is the editor and box 1 the error. The assertion stops the test before the index below
    // could run past the end.
    ASSERT_EQ(answers.Seen().size(), 2u);
    const SeenBox& error = answers.Seen()[1];
    EXPECT_EQ(error.icon, QMessageBox::Critical);
    EXPECT_FALSE(error.text.contains(wrong)) << error.text.toStdString();
    EXPECT_FALSE(error.text.contains(backend_->Password()));
    // Each family words its refusal differently; the last branch is MariaDB's.
    EXPECT_TRUE(error.text.contains(backend_->Family() == QLatin1String("tds") ? QStringLiteral("Login failed")
                : backend_->Family() == QLatin1String("postgres") ? QStringLiteral("password authentication failed")
                                                                   : QStringLiteral("Access denied")))
        << error.text.toStdString();
    EXPECT_EQ(EntryCount(*form->ListBox1), 0);
    EXPECT_FALSE(form->Conn->Connected());
    EXPECT_FALSE(form->ADOConnEdit->text().contains(wrong));
}

INSTANTIATE_TEST_SUITE_P(Families, Listing, ::testing::Values("tds", "postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
