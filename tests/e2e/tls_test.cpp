// PostgreSQL and MariaDB servers that take TLS connections only, with certificates from the test CA:
// their drivers' own keywords (psqlODBC's SSLmode with libpq's sslrootcert, MariaDB Connector/ODBC's
// SSLVERIFY and SSLCA) go through the program as they stand. A checked string lists and drops; a string
// that trusts another CA fails with the driver's message, and the password is nowhere in it.

#include "FormDriver.h"
#include "OwnServer.h"
#include "TestCertificates.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct Family {
    const char* kind;
    const char* refusedWithoutTls; // a part of the server's refusal of a connection without TLS
    const char* untrusted;         // a part of the driver's message for a certificate it cannot trust
};

void PrintTo(const Family& f, std::ostream* os)
{
    *os << f.kind;
}

class TlsOnlyServer : public ::testing::TestWithParam<Family> {};

TEST_P(TlsOnlyServer, ListsAndDropsWithACheckedCertificateOnly)
{
    const Family& family = GetParam();
    QTemporaryDir certificates;
    ASSERT_TRUE(certificates.isValid());
    const testcerts::Set set = testcerts::MakeSet(certificates.path().toStdString());
    OwnServer server(QString::fromLatin1(family.kind), certificates.path());
    ASSERT_TRUE(server.Error().isEmpty()) << server.Error().toStdString();
    const QString name = QStringLiteral("šifrovaná kniha");
    server.Create(name);

    // The fixture's string checks the certificate against the test CA.
    const QString checked = server.Odbc();
    ASSERT_TRUE(checked.contains(QString::fromStdString(set.caCertificate))) << checked.toStdString();
    {
        ModalAnswerer answers;
        auto form = StartWith(answers, checked);
        ASSERT_EQ(answers.Seen().size(), 1u) << "no error box";
        ASSERT_TRUE(SelectEntry(*form->ListBox1, name));
        answers.Then(ModalAnswerer::Key(Qt::Key_Return));
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        EXPECT_EQ(answers.Seen().size(), 2u) << "no error box after the removal";
        EXPECT_FALSE(server.Exists(name));
        EXPECT_FALSE(Entries(*form->ListBox1).contains(name));
        EXPECT_TRUE(NothingSelected(*form->ListBox1));
    }

    const QString other = QString::fromStdString(set.otherCaCertificate);
    QString untrusted = checked;
    untrusted.replace(QString::fromStdString(set.caCertificate), other);
    QString plain = checked;
    plain.truncate(plain.indexOf(QStringLiteral("Pwd=")) + 4 + server.Password().size() + 1);
    const struct {
        QString text;
        const char* shown;
    } refusals[] = {{untrusted, family.untrusted}, {plain, family.refusedWithoutTls}};
    server.Create(name);
    for (const auto& r : refusals) {
        ModalAnswerer answers;
        auto form = StartWith(answers, r.text, ModalAnswerer::Key(Qt::Key_Return));
        ASSERT_EQ(answers.Seen().size(), 2u) << r.text.toStdString();
        const QString shown = answers.Seen()[1].text;
        EXPECT_TRUE(shown.contains(QString::fromUtf8(r.shown))) << shown.toStdString();
        EXPECT_FALSE(shown.contains(server.Password())) << shown.toStdString();
        EXPECT_FALSE(form->ADOConnEdit->text().contains(server.Password()));
        EXPECT_EQ(EntryCount(*form->ListBox1), 0);
        EXPECT_TRUE(server.Exists(name));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, TlsOnlyServer,
    ::testing::Values(Family{"postgres", "no encryption", "certificate verify failed"},
                      Family{"mariadb", "Access denied", "TLS/SSL error"}),
    [](const auto& info) { return std::string(info.param.kind); });

} // namespace
