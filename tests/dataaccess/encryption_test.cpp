// Encrypted connections to a Transact-SQL server through the program's data-access layer and the real
// FreeTDS driver: each answer of the server and each certificate, against the encryption keywords of the
// SQL Server providers and their defaults. Connected, the server tells how the login and the rest
// travelled; refused, the error names the cause and no LOGIN7 reached the server.

#include "FreeTdsEncryption.h"
#include "TADOConnection.h"
#include "TADODataSet.h"
#include "TdsServer.h"
#include "TestCertificates.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace {

const char kPassword[] = "Heslo-9f3!tajne";

enum class Outcome {
    Full,      // connects; the login and everything after it inside TLS
    LoginOnly, // connects; only the login inside TLS
    Clear,     // connects; a server that cannot encrypt, a string that does not ask for it
    Refused,   // no connection, and no LOGIN7 at the server
};

enum class Cert { TestCa, SelfSigned, OtherHost, Expired };

struct EncryptionCase {
    const char* name;
    tds::Encryption answer;
    Cert cert;
    bool trustTestCa; // else the system's trust store, which does not know the test CA
    const char* provider; // empty: an ODBC string for FreeTDS
    const char* keywords;
    Outcome outcome;
    const char* cause = nullptr; // a part of the error for Refused
    bool cutHandshake = false;
};

void PrintTo(const EncryptionCase& c, std::ostream* os)
{
    *os << c.name;
}

using tds::Encryption;

const EncryptionCase kCases[] = {
    // The server's answers, with a certificate the test CA signed for this machine.
    {"OffDefaultProvider", Encryption::Off, Cert::TestCa, true, "SQLOLEDB", "", Outcome::LoginOnly},
    {"OffUseEncryptionForData", Encryption::Off, Cert::TestCa, true, "MSOLEDBSQL", "Use Encryption for Data=True", Outcome::Full},
    {"OffEncryptTrustNo", Encryption::Off, Cert::TestCa, true, "SQLNCLI11", "Encrypt=yes;TrustServerCertificate=no", Outcome::Full},
    {"OffEncryptTrusted", Encryption::Off, Cert::TestCa, true, "MSOLEDBSQL", "Encrypt=yes;TrustServerCertificate=yes", Outcome::Full},
    {"OffMsOledbSql19Default", Encryption::Off, Cert::TestCa, true, "MSOLEDBSQL19", "", Outcome::Full},
    {"OffMsOledbSql19Optional", Encryption::Off, Cert::TestCa, true, "MSOLEDBSQL19", "Encrypt=Optional", Outcome::LoginOnly},
    {"OffCertificateNameOfTheServer", Encryption::Off, Cert::TestCa, true, "MSOLEDBSQL",
     "Encrypt=Mandatory;HostNameInCertificate=127.0.0.1", Outcome::Full},
    {"OnDefaultProvider", Encryption::On, Cert::TestCa, true, "SQLOLEDB", "", Outcome::Full},
    {"OnMsOledbSql19", Encryption::On, Cert::TestCa, true, "MSOLEDBSQL19", "", Outcome::Full},
    {"RequiredDefaultProvider", Encryption::Required, Cert::TestCa, true, "SQLOLEDB", "", Outcome::Full},
    {"RequiredMsOledbSql19", Encryption::Required, Cert::TestCa, true, "MSOLEDBSQL19", "", Outcome::Full},
    {"NotSupportedDefaultProvider", Encryption::NotSupported, Cert::TestCa, true, "SQLOLEDB", "", Outcome::Clear},
    {"NotSupportedUseEncryptionForData", Encryption::NotSupported, Cert::TestCa, true, "MSOLEDBSQL",
     "Use Encryption for Data=True", Outcome::Refused, "nepodporuje šifrování"},
    {"NotSupportedEncryptTrusted", Encryption::NotSupported, Cert::TestCa, true, "MSOLEDBSQL",
     "Encrypt=yes;TrustServerCertificate=yes", Outcome::Refused, "nepodporuje šifrování"},
    {"NotSupportedMsOledbSql19", Encryption::NotSupported, Cert::TestCa, true, "MSOLEDBSQL19", "", Outcome::Refused,
     "nepodporuje šifrování"},

    // Certificates, with the server's default answer.
    {"SystemStoreDoesNotKnowTheTestCa", Encryption::Off, Cert::TestCa, false, "MSOLEDBSQL19", "", Outcome::Refused,
     "není důvěryhodný"},
    {"UntrustedButTrustedByTheString", Encryption::Off, Cert::TestCa, false, "MSOLEDBSQL19",
     "TrustServerCertificate=True", Outcome::Full},
    {"UntrustedWithoutEncryption", Encryption::Off, Cert::TestCa, false, "SQLOLEDB", "", Outcome::LoginOnly},
    {"SelfSigned", Encryption::Off, Cert::SelfSigned, true, "MSOLEDBSQL", "Encrypt=yes;TrustServerCertificate=no",
     Outcome::Refused, "není důvěryhodný"},
    {"SelfSignedTrusted", Encryption::Off, Cert::SelfSigned, true, "MSOLEDBSQL19", "Trust Server Certificate=yes", Outcome::Full},
    {"OtherHost", Encryption::Off, Cert::OtherHost, true, "MSOLEDBSQL19", "", Outcome::Refused,
     "nepatří jménu 127.0.0.1, je vydán pro: db.example.invalid"},
    {"OtherHostTrusted", Encryption::Off, Cert::OtherHost, true, "MSOLEDBSQL19", "TrustServerCertificate=yes", Outcome::Full},
    {"Expired", Encryption::Off, Cert::Expired, true, "MSOLEDBSQL", "Use Encryption for Data=True", Outcome::Refused,
     "vypršel"},
    {"CertificateNameFreeTdsCannotCheck", Encryption::Off, Cert::TestCa, true, "MSOLEDBSQL",
     "Encrypt=yes;HostNameInCertificate=localhost", Outcome::Refused, "HostNameInCertificate=localhost"},
    {"Strict", Encryption::Off, Cert::TestCa, true, "MSOLEDBSQL19", "Encrypt=Strict", Outcome::Refused,
     "Strict encryption is not supported by the FreeTDS driver."},
    // A server that requires encryption from a string that asks for none: encrypted, not checked, as the
    // SQL Server providers do.
    {"RequiredUntrustedDefaultProvider", Encryption::Required, Cert::SelfSigned, true, "SQLOLEDB", "", Outcome::Full},

    // Microsoft's keywords in an ODBC string for FreeTDS, which itself ignores them.
    {"OdbcStringEncrypt", Encryption::Off, Cert::TestCa, true, "", "Encrypt=yes", Outcome::Full},
    {"OdbcStringEncryptUntrusted", Encryption::Off, Cert::TestCa, false, "", "Encrypt=yes", Outcome::Refused,
     "není důvěryhodný"},

    // The handshake broken off by the server.
    {"HandshakeCut", Encryption::Off, Cert::TestCa, true, "MSOLEDBSQL19", "", Outcome::Refused,
     "ukončil spojení během navazování šifrování", true},
    {"HandshakeCutTrusted", Encryption::Off, Cert::TestCa, true, "MSOLEDBSQL", "Encrypt=yes;TrustServerCertificate=yes",
     Outcome::Refused, "ukončil spojení během navazování šifrování", true},
};

std::string ReadFile(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

class EncryptedConnection : public ::testing::TestWithParam<EncryptionCase> {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new QTemporaryDir;
        certificates_ = new testcerts::Set(testcerts::MakeSet(dir_->path().toStdString()));
    }
    static void TearDownTestSuite()
    {
        delete certificates_;
        delete dir_;
    }
    void TearDown() override { TrustCertificatesForTesting({}); }

    static const testcerts::Files& Files(Cert cert)
    {
        switch (cert) {
        case Cert::TestCa: return certificates_->server;
        case Cert::SelfSigned: return certificates_->selfSigned;
        case Cert::OtherHost: return certificates_->otherHost;
        case Cert::Expired: return certificates_->expired;
        }
        return certificates_->server;
    }

    static QTemporaryDir* dir_;
    static testcerts::Set* certificates_;
};

QTemporaryDir* EncryptedConnection::dir_ = nullptr;
testcerts::Set* EncryptedConnection::certificates_ = nullptr;

TEST_P(EncryptedConnection, ConnectsAsAskedOrNamesTheCause)
{
    const EncryptionCase& c = GetParam();
    tds::ServerOptions options;
    options.password = kPassword;
    options.encryption = c.answer;
    options.certificatePem = ReadFile(Files(c.cert).certificate);
    options.keyPem = ReadFile(Files(c.cert).key);
    tds::TdsServer server(options);
    server.SetCutHandshakeShort(c.cutHandshake);
    TrustCertificatesForTesting(c.trustTestCa ? QString::fromStdString(certificates_->caCertificate) : QString());

    QString text =
        *c.provider ? QStringLiteral("Provider=%1;Data Source=127.0.0.1,%2;User ID=sa;Password=%3")
                          .arg(QString::fromLatin1(c.provider), QString::number(server.Port()), QString::fromLatin1(kPassword))
                    : QStringLiteral("Driver={FreeTDS};Server=127.0.0.1;Port=%1;UID=sa;PWD=%2;TDS_Version=7.4;ClientCharset=UTF-8")
                          .arg(QString::number(server.Port()), QString::fromLatin1(kPassword));
    if (*c.keywords)
        text += u';' + QString::fromUtf8(c.keywords);
    TADOConnection connection(nullptr);
    connection.SetConnectionString(text);
    TADODataSet dataSet;
    try {
        connection.OpenSchema(adSchemaCatalogs, dataSet);
        ASSERT_NE(c.outcome, Outcome::Refused) << "connected";
        dataSet.First();
        EXPECT_EQ(dataSet.FieldAsString(QStringLiteral("CATALOG_NAME")), QStringLiteral("master"));
    } catch (const Exception& e) {
        ASSERT_EQ(c.outcome, Outcome::Refused) << e.Message().toStdString();
        EXPECT_TRUE(e.Message().contains(QString::fromUtf8(c.cause))) << e.Message().toStdString();
        EXPECT_FALSE(e.Message().contains(QLatin1String(kPassword))) << e.Message().toStdString();
    }

    const std::vector<tds::ConnectionSecurity> security = server.Security();
    if (c.outcome == Outcome::Refused) {
        for (const tds::ConnectionSecurity& s : security)
            EXPECT_FALSE(s.login7Received) << "connection " << s.connection;
        EXPECT_EQ(server.Logins(), 0);
        return;
    }
    ASSERT_EQ(security.size(), 1u);
    const tds::ConnectionSecurity& s = security.front();
    EXPECT_EQ(s.login7OverTls, c.outcome != Outcome::Clear);
    EXPECT_GT(s.messagesAfterLogin, 0);
    EXPECT_EQ(s.messagesAfterLoginOverTls, c.outcome == Outcome::Full ? s.messagesAfterLogin : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, EncryptedConnection, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
