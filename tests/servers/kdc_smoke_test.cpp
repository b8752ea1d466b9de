// Checks that the fixture "kdc" runs a real realm and that Kerberos.h makes what the tests need of it:
// tickets by password and by keytab, service principals whose keys sit in a keytab, an expired ticket,
// "no ticket", and a KDC of a test's own that can be stopped and started again.
#include "Kerberos.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Str(const QString& s)
{
    return s.toStdString();
}

class KdcSmokeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DBDROP_TEST_SERVERS"))
            GTEST_SKIP() << "DBDROP_TEST_SERVERS is not set: run through ctest";
        realm = LoadKerberosRealm();
        ASSERT_TRUE(realm.available) << Str(realm.error);
    }

    KerberosRealm realm;
    KerberosFolder folder;
};

TEST_F(KdcSmokeTest, TheTestsEnvironmentNamesTheRealmAndNoTicket)
{
    EXPECT_EQ(realm.realm, QStringLiteral("DBDROP.TEST"));
    EXPECT_EQ(realm.domain, QStringLiteral("DBDROP"));
    EXPECT_EQ(realm.host, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(realm.user, QStringLiteral("jana@DBDROP.TEST"));
    EXPECT_EQ(realm.otherUser, QStringLiteral("petr@DBDROP.TEST"));
    EXPECT_EQ(realm.WindowsLogin(realm.user), QStringLiteral("DBDROP\\jana"));
    // CTest points the test at the realm's files and at a cache that does not exist.
    EXPECT_EQ(qEnvironmentVariable("KRB5_CONFIG"), realm.krb5Config);
    EXPECT_EQ(qEnvironmentVariable("KRB5_KDC_PROFILE"), realm.kdcProfile);
    const QString ccache = qEnvironmentVariable("KRB5CCNAME");
    ASSERT_TRUE(ccache.startsWith(QStringLiteral("FILE:"))) << Str(ccache);
    EXPECT_FALSE(QFileInfo::exists(ccache.mid(5))) << Str(ccache);
    // The realm's krb5.conf knows its KDC and nothing of DNS.
    QFile conf(realm.krb5Config);
    ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(conf.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("kdc = 127.0.0.1:%1").arg(realm.port))) << Str(text);
    EXPECT_TRUE(text.contains(QStringLiteral("dns_lookup_kdc = false")));
}

TEST_F(KdcSmokeTest, TicketsByPasswordAndByKeytab)
{
    const QString byPassword = MakeCredentialsCache(realm, realm.user, realm.password, folder.Path("jana.cc"));
    QList<CachedTicket> tickets = CachedTickets(realm, byPassword);
    ASSERT_EQ(tickets.size(), 1);
    EXPECT_EQ(tickets[0].service, QStringLiteral("krbtgt/DBDROP.TEST@DBDROP.TEST"));
    EXPECT_GT(tickets[0].expires, QDateTime::currentDateTime().addSecs(3600));

    const QString byKeytab =
        MakeCredentialsCacheFromKeytab(realm, realm.otherUser, realm.otherKeytab, folder.Path("petr.cc"), "10m");
    tickets = CachedTickets(realm, byKeytab);
    ASSERT_EQ(tickets.size(), 1);
    EXPECT_LT(tickets[0].expires, QDateTime::currentDateTime().addSecs(11 * 60));
    // The keytab was written without changing the key: the password still works.
    EXPECT_NO_THROW(MakeCredentialsCache(realm, realm.otherUser, realm.otherPassword, folder.Path("petr2.cc")));

    try {
        MakeCredentialsCache(realm, realm.user, realm.password + QStringLiteral("x"), folder.Path("wrong.cc"));
        FAIL() << "a wrong password got a ticket";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Password incorrect"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(QFileInfo::exists(folder.Path("wrong.cc")));
}

TEST_F(KdcSmokeTest, ServicePrincipalsForAPortDecryptWithTheirKeytab)
{
    // A privileged port, which no test server listens on: the realm is shared with tests that register
    // the ports of their own servers.
    const int port = 100 + static_cast<int>(QCoreApplication::applicationPid() % 900);
    const QString keytab = folder.Path("service.keytab");
    AddSqlServerServices(realm, port, keytab);
    const QString ccache = MakeCredentialsCache(realm, realm.user, realm.password, folder.Path("jana.cc"));
    for (const QString& service : SqlServerServices(port)) {
        SCOPED_TRACE(Str(service));
        const ServiceTicketResult r = RequestServiceTicket(realm, ccache, service, keytab);
        EXPECT_TRUE(r.ok) << Str(r.message);
        EXPECT_TRUE(r.message.contains(QStringLiteral("keytab entry valid"))) << Str(r.message);
    }
    const QList<CachedTicket> tickets = CachedTickets(realm, ccache);
    ASSERT_EQ(tickets.size(), 3);
    EXPECT_EQ(tickets[1].service, SqlServerServices(port)[0] + QStringLiteral("@DBDROP.TEST"));

    // A new key for the service: the keytab written before no longer fits a ticket issued after.
    const QString service = SqlServerServices(port)[0];
    const QString newKeytab = folder.Path("service-new.keytab");
    AddServicePrincipal(realm, service, newKeytab);
    const QString fresh = MakeCredentialsCache(realm, realm.user, realm.password, folder.Path("jana2.cc"));
    const ServiceTicketResult stale = RequestServiceTicket(realm, fresh, service, keytab);
    EXPECT_FALSE(stale.ok) << Str(stale.message);
    EXPECT_TRUE(RequestServiceTicket(realm, fresh, service, newKeytab).ok);

    const ServiceTicketResult unknown =
        RequestServiceTicket(realm, ccache, QStringLiteral("MSSQLSvc/127.0.0.1:1@DBDROP.TEST"));
    EXPECT_FALSE(unknown.ok);
    EXPECT_TRUE(unknown.message.contains(QStringLiteral("not found in Kerberos database"))) << Str(unknown.message);
}

TEST_F(KdcSmokeTest, AnExpiredTicketAndNoTicket)
{
    const ExpiredCache expired = MakeExpiredCredentialsCache(realm, realm.user, realm.password, folder.Path("old.cc"));
    EXPECT_LE(expired.expired, QDateTime::currentDateTime());
    EXPECT_GT(expired.expired, QDateTime::currentDateTime().addSecs(-30));
    // Any service will do: a user principal takes tickets too.
    const ServiceTicketResult late = RequestServiceTicket(realm, expired.ccache, realm.otherUser);
    EXPECT_FALSE(late.ok);
    EXPECT_TRUE(late.message.contains(QStringLiteral("Ticket expired"))) << Str(late.message);

    const QString none = NoTicketCache(folder.Root());
    const ServiceTicketResult nothing = RequestServiceTicket(realm, none, realm.otherUser);
    EXPECT_FALSE(nothing.ok);
    EXPECT_TRUE(nothing.message.contains(QStringLiteral("No credentials cache found"))) << Str(nothing.message);
    EXPECT_FALSE(QFileInfo::exists(none.mid(5)));
}

TEST(OwnKdc, StopsAndStartsAgain)
{
    if (qEnvironmentVariableIsEmpty("DBDROP_SERVER_SCRIPTS"))
        GTEST_SKIP() << "DBDROP_SERVER_SCRIPTS is not set: run through ctest";
    OwnKdc kdc(QStringLiteral("OWN.DBDROP.TEST"));
    ASSERT_TRUE(kdc.Error().isEmpty()) << Str(kdc.Error());
    const KerberosRealm& realm = kdc.Realm();
    EXPECT_EQ(realm.realm, QStringLiteral("OWN.DBDROP.TEST"));
    EXPECT_EQ(realm.domain, QStringLiteral("OWN"));
    KerberosFolder folder;
    const QString tgt = MakeCredentialsCache(realm, realm.user, realm.password, folder.Path("jana.cc"));
    AddSqlServerServices(realm, 1433, folder.Path("tds.keytab"));

    kdc.Stop();
    const ServiceTicketResult down = RequestServiceTicket(realm, tgt, SqlServerServices(1433)[0]);
    EXPECT_FALSE(down.ok);
    EXPECT_TRUE(down.message.contains(QStringLiteral("Cannot contact any KDC for realm 'OWN.DBDROP.TEST'")))
        << Str(down.message);

    kdc.Start();
    EXPECT_TRUE(RequestServiceTicket(realm, tgt, SqlServerServices(1433)[0], folder.Path("tds.keytab")).ok);
}

} // namespace
