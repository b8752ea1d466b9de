// Windows logins over Kerberos against the test TDS server, through the real FreeTDS driver, with tickets
// from the tests' own realm (the fixture "kdc"): what the server accepts, how it maps the principal to a
// login, what it refuses and with which of SQL Server's errors, and what its instrument records.

#include "Kerberos.h"
#include "OdbcClient.h"
#include "TdsServer.h"
#include "TdsText.h"

#include <gtest/gtest.h>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using odbc::Connection;
using odbc::Statement;
using tds::FromUtf8;
using tds::ToUtf8;

namespace {

std::string Str(const QString& s)
{
    return s.toStdString();
}

const odbc::Diagnostic* Find(const std::vector<odbc::Diagnostic>& diags, long native)
{
    for (const auto& d : diags)
        if (d.native == native)
            return &d;
    return nullptr;
}

// The members are public: the tables of cases below arrange what differs through them.
class KerberosLoginTest : public ::testing::Test {
public:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DBDROP_TEST_SERVERS"))
            GTEST_SKIP() << "DBDROP_TEST_SERVERS is not set: run through ctest";
        realm = LoadKerberosRealm();
        ASSERT_TRUE(realm.available) << Str(realm.error);
        keytab = folder.Path("tds.keytab");
        StartServer([](tds::ServerOptions&) {});
        janaCache = MakeCredentialsCache(realm, realm.user, realm.password, folder.Path("jana.cc"));
    }

    // The server listens first: its service principals name its port.
    void StartServer(const std::function<void(tds::ServerOptions&)>& change, bool withServices = true)
    {
        tds::ServerOptions options;
        options.keytab = Str(keytab);
        options.realmDomains = {{"DBDROP.TEST", "DBDROP"}};
        change(options);
        server.reset();
        server = std::make_unique<tds::TdsServer>(options);
        if (withServices)
            AddSqlServerServices(realm, server->Port(), keytab);
        server->AddWindowsLogin(u"DBDROP\\jana", {u"master", true, true, true});
        server->AddDatabase(u"Sklad");
        // The users' Kerberos passwords must never reach a server.
        server->WatchSecret(Str(realm.password));
        server->WatchSecret(Str(realm.otherPassword));
    }

    std::string Trusted(const std::string& extra = "", const std::string& host = "127.0.0.1") const
    {
        return "Driver={FreeTDS};Server=" + host + ";Port=" + std::to_string(server->Port()) +
               ";Trusted_Connection=Yes;TDS_Version=7.4;ClientCharset=UTF-8;" + extra;
    }

    std::string Service(const std::string& host = "127.0.0.1") const
    {
        return "MSSQLSvc/" + host + ":" + std::to_string(server->Port()) + "@DBDROP.TEST";
    }

    std::vector<std::string> Values(Connection& c, const std::u16string& sql)
    {
        Statement st(c);
        EXPECT_TRUE(SQL_SUCCEEDED(st.Execute(sql))) << odbc::Describe(st.Diags());
        std::vector<std::string> out;
        for (const odbc::Row& row : st.Fetch())
            for (const auto& v : row)
                out.push_back(v ? ToUtf8(*v) : "<null>");
        return out;
    }

    KerberosRealm realm;
    KerberosFolder folder;
    QString keytab, janaCache;
    std::unique_ptr<tds::TdsServer> server;
};

// ---------------------------------------------------------------------------------------------------------
// Accepted logins

struct AcceptedCase {
    const char* name;
    std::string extra;       // beside Trusted_Connection=Yes; {port} stands for the server's
    std::string host;        // Server=
    std::string serviceHost; // of the service principal FreeTDS asks for
};

class AcceptedKerberosLogin : public KerberosLoginTest, public ::testing::WithParamInterface<AcceptedCase> {};

TEST_P(AcceptedKerberosLogin, MapsThePrincipalToItsWindowsLoginAndNoPasswordArrives)
{
    const AcceptedCase& p = GetParam();
    ScopedCredentialsCache use(janaCache);
    std::string extra = p.extra;
    if (const size_t at = extra.find("{port}"); at != std::string::npos)
        extra.replace(at, 6, std::to_string(server->Port()));
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.Open(Trusted(extra, p.host)))) << odbc::Describe(c.Diags());
    EXPECT_EQ(Values(c, u"SELECT SUSER_NAME(), SYSTEM_USER, SUSER_SNAME()"),
              (std::vector<std::string>{"DBDROP\\jana", "DBDROP\\jana", "DBDROP\\jana"}));
    EXPECT_EQ(Values(c, u"SELECT login_name, nt_domain, nt_user_name FROM sys.dm_exec_sessions WHERE session_id = @@SPID"),
              (std::vector<std::string>{"DBDROP\\jana", "DBDROP", "jana"}));
    const std::vector<std::string> process = Values(c, u"SELECT loginame FROM sys.sysprocesses WHERE spid = @@SPID");
    ASSERT_EQ(process.size(), 1u);
    EXPECT_EQ(process[0].substr(0, 12), "DBDROP\\jana ");

    const tds::ConnectionSecurity s = server->Security().back();
    EXPECT_EQ(s.authentication, tds::Authentication::Kerberos);
    EXPECT_TRUE(s.loginAccepted);
    EXPECT_EQ(s.loginError, 0);
    EXPECT_EQ(ToUtf8(s.login), "DBDROP\\jana");
    EXPECT_EQ(s.kerberosClient, "jana@DBDROP.TEST");
    EXPECT_EQ(s.kerberosService, Service(p.serviceHost));
    EXPECT_TRUE(s.mutualAuthentication) << "FreeTDS asks for mutual authentication; the server answers with an AP-REP";
    EXPECT_EQ(s.sspiMessages, 0) << "one round: the AP-REP completes FreeTDS's side";
    EXPECT_TRUE(s.userNameField.empty()) << ToUtf8(s.userNameField);
    EXPECT_EQ(s.passwordFieldBytes, 0u);
    EXPECT_FALSE(s.passwordReceived);
    ASSERT_EQ(server->Sessions().size(), 1u);
    EXPECT_TRUE(server->Sessions()[0].windowsLogin);
    EXPECT_EQ(ToUtf8(server->Sessions()[0].login), "DBDROP\\jana");
}

INSTANTIATE_TEST_SUITE_P(
    Kerberos, AcceptedKerberosLogin,
    ::testing::Values(
        AcceptedCase{"TrustedConnection", "", "127.0.0.1", "127.0.0.1"},
        // FreeTDS empties the user name and the password when Trusted_Connection is set.
        AcceptedCase{"UserAndPasswordBesideTrustedConnection", "UID=sa;PWD=Test-Passw0rd;", "127.0.0.1", "127.0.0.1"},
        AcceptedCase{"ServerNamedLocalhost", "", "localhost", "localhost"},
        AcceptedCase{"ServerSpnNamesTheService", "ServerSPN=MSSQLSvc/localhost:{port};", "127.0.0.1", "localhost"},
        AcceptedCase{"InitialDatabase", "Database=Sklad;", "127.0.0.1", "127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KerberosLoginTest, TheLoginsDatabaseAndRightsApply)
{
    ScopedCredentialsCache use(janaCache);
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.Open(Trusted("Database=Sklad;")))) << odbc::Describe(c.Diags());
    EXPECT_EQ(Values(c, u"SELECT DB_NAME()"), std::vector<std::string>{"Sklad"});
    Statement st(c);
    EXPECT_EQ(st.Execute(u"USE master"), SQL_SUCCESS_WITH_INFO);
    server->AddDatabase(u"Pokus");
    EXPECT_EQ(st.Execute(u"DROP DATABASE [Pokus]"), SQL_NO_DATA) << odbc::Describe(st.Diags());
    EXPECT_FALSE(server->HasDatabase(u"Pokus"));
}

TEST_F(KerberosLoginTest, AWindowsLoginWithoutRightsCannotDrop)
{
    server->AddWindowsLogin(u"DBDROP\\jana"); // replaces the sysadmin one
    server->AddDatabase(u"Pokus");
    ScopedCredentialsCache use(janaCache);
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.Open(Trusted()))) << odbc::Describe(c.Diags());
    Statement st(c);
    EXPECT_EQ(st.Execute(u"DROP DATABASE [Pokus]"), SQL_ERROR);
    EXPECT_TRUE(Find(st.Diags(), 3701)) << odbc::Describe(st.Diags());
    EXPECT_TRUE(server->HasDatabase(u"Pokus"));
}

// ---------------------------------------------------------------------------------------------------------
// Refused logins: the server's own errors

struct RefusedCase {
    const char* name;
    // What differs from a good login: the server, the keys, the client's ticket. Returns the cache to use.
    std::function<QString(KerberosLoginTest&)> arrange;
    long native;
    std::string state; // FreeTDS gives 42000 to every login error: it knows the server for SQL Server only after LOGINACK
    std::string message;
    std::string login;              // what the instrument names
    tds::Authentication authentication = tds::Authentication::Kerberos;
};

class RefusedKerberosLogin : public KerberosLoginTest, public ::testing::WithParamInterface<RefusedCase> {};

const char* const kUntrusted =
    "Login failed. The login is from an untrusted domain and cannot be used with Integrated authentication.";

TEST_P(RefusedKerberosLogin, FailsWithSqlServersErrorAndNoSession)
{
    const RefusedCase& p = GetParam();
    const QString cache = p.arrange(*this);
    ScopedCredentialsCache use(cache);
    Connection c;
    EXPECT_EQ(c.Open(Trusted()), SQL_ERROR);
    const auto diags = c.Diags();
    const odbc::Diagnostic* d = Find(diags, p.native);
    ASSERT_TRUE(d) << odbc::Describe(diags);
    EXPECT_EQ(d->state, p.state);
    EXPECT_EQ(ToUtf8(d->text), "[FreeTDS][SQL Server]" + p.message);
    EXPECT_EQ(server->Logins(), 0);
    EXPECT_TRUE(server->Sessions().empty());
    const tds::ConnectionSecurity s = server->Security().back();
    EXPECT_TRUE(s.login7Received);
    EXPECT_EQ(s.authentication, p.authentication);
    EXPECT_FALSE(s.loginAccepted);
    EXPECT_EQ(s.loginError, p.native);
    EXPECT_EQ(ToUtf8(s.login), p.login);
    EXPECT_FALSE(s.passwordReceived);
}

INSTANTIATE_TEST_SUITE_P(
    Kerberos, RefusedKerberosLogin,
    ::testing::Values(
        RefusedCase{"PrincipalWithoutALogin",
                    [](KerberosLoginTest& t) {
                        return MakeCredentialsCache(t.realm, t.realm.otherUser, t.realm.otherPassword,
                                                    t.folder.Path("petr.cc"));
                    },
                    18456, "42000", "Login failed for user 'DBDROP\\petr'.", "DBDROP\\petr"},
        // The service got a new key after the server's keytab was written: the ticket is for another key.
        RefusedCase{"TicketForAnotherKey",
                    [](KerberosLoginTest& t) {
                        AddSqlServerServices(t.realm, t.server->Port(), t.folder.Path("newer.keytab"));
                        return t.janaCache;
                    },
                    18452, "42000", kUntrusted, ""},
        RefusedCase{"ServerWithoutAKeytab",
                    [](KerberosLoginTest& t) {
                        t.server->SetKeytab("");
                        return t.janaCache;
                    },
                    18452, "42000", kUntrusted, ""},
        RefusedCase{"RealmOfAnUntrustedDomain",
                    [](KerberosLoginTest& t) {
                        t.StartServer([](tds::ServerOptions& o) { o.realmDomains = {{"CORP.EXAMPLE", "CORP"}}; });
                        return t.janaCache;
                    },
                    18452, "42000", kUntrusted, ""},
        // The server takes tickets for its localhost name only; the client asks for 127.0.0.1.
        RefusedCase{"TicketForAnotherServiceName",
                    [](KerberosLoginTest& t) {
                        const std::string port = std::to_string(t.server->Port());
                        t.StartServer([&](tds::ServerOptions& o) {
                            o.port = static_cast<uint16_t>(std::stoi(port));
                            o.servicePrincipal = "MSSQLSvc/localhost:" + port + "@DBDROP.TEST";
                        });
                        return t.janaCache;
                    },
                    18452, "42000", kUntrusted, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KerberosLoginTest, AnOlderEngineNamesWindowsAuthenticationInItsRefusal)
{
    StartServer([](tds::ServerOptions& o) { o.engine = tds::Engine::SqlServer2008R2; });
    server->SetKeytab("");
    ScopedCredentialsCache use(janaCache);
    Connection c;
    EXPECT_EQ(c.Open(Trusted()), SQL_ERROR);
    const auto diags = c.Diags();
    const odbc::Diagnostic* d = Find(diags, 18452);
    ASSERT_TRUE(d) << odbc::Describe(diags);
    EXPECT_EQ(ToUtf8(d->text), "[FreeTDS][SQL Server]Login failed. The login is from an untrusted domain and cannot be "
                               "used with Windows authentication.");
}

TEST_F(KerberosLoginTest, AWindowsUserAndPasswordGoAsNtlmWhichIsRefused)
{
    Connection c;
    const std::string cs = "Driver={FreeTDS};Server=127.0.0.1;Port=" + std::to_string(server->Port()) +
                           ";UID=DBDROP\\jana;PWD=" + Str(realm.password) + ";TDS_Version=7.4;ClientCharset=UTF-8;";
    EXPECT_EQ(c.Open(cs), SQL_ERROR);
    ASSERT_TRUE(Find(c.Diags(), 18452)) << odbc::Describe(c.Diags());
    const tds::ConnectionSecurity s = server->Security().back();
    EXPECT_EQ(s.authentication, tds::Authentication::NtlmRefused);
    EXPECT_FALSE(s.loginAccepted);
    EXPECT_EQ(s.passwordFieldBytes, 0u);
    EXPECT_FALSE(s.passwordReceived) << "NTLM's first message carries no password, and the server stops there";
    EXPECT_EQ(s.sspiMessages, 0);
}

TEST_F(KerberosLoginTest, ASqlLoginIsStillASqlLoginAndItsPasswordIsSeen)
{
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.Open(server->ConnectionString()))) << odbc::Describe(c.Diags());
    const tds::ConnectionSecurity s = server->Security().back();
    EXPECT_EQ(s.authentication, tds::Authentication::SqlLogin);
    EXPECT_EQ(ToUtf8(s.login), "sa");
    EXPECT_EQ(ToUtf8(s.userNameField), "sa");
    EXPECT_EQ(s.passwordFieldBytes, 2u * std::string("Test-Passw0rd").size());
    EXPECT_TRUE(s.passwordReceived);
    EXPECT_TRUE(s.kerberosClient.empty());
    EXPECT_EQ(Values(c, u"SELECT SUSER_NAME(), nt_domain FROM sys.dm_exec_sessions WHERE session_id = @@SPID"),
              (std::vector<std::string>{"sa", "<null>"}));
}

TEST_F(KerberosLoginTest, AWatchedSecretIsSeenWhereverItTravels)
{
    // A SQL login that sends the user's Kerberos password.
    Connection c;
    const std::string cs = "Driver={FreeTDS};Server=127.0.0.1;Port=" + std::to_string(server->Port()) + ";UID=jana;PWD=" +
                           Str(realm.password) + ";TDS_Version=7.4;ClientCharset=UTF-8;";
    EXPECT_EQ(c.Open(cs), SQL_ERROR);
    EXPECT_TRUE(server->Security().back().passwordReceived);
    // And in a batch after a login.
    Connection sa;
    ASSERT_TRUE(SQL_SUCCEEDED(sa.Open(server->ConnectionString())));
    const size_t index = server->Security().size() - 1;
    server->WatchSecret("Tajne-heslo-42");
    Statement st(sa);
    st.Execute(u"SELECT 'Tajne-heslo-42'");
    EXPECT_TRUE(server->Security()[index].passwordReceived);
}

// ---------------------------------------------------------------------------------------------------------
// Failures on the client's side: FreeTDS gives up before it sends a login

struct ClientSideCase {
    const char* name;
    std::function<QString(KerberosLoginTest&)> arrange; // returns the cache to use
};

class ClientSideFailure : public KerberosLoginTest, public ::testing::WithParamInterface<ClientSideCase> {};

TEST_P(ClientSideFailure, FreeTdsSaysOnlyThatItCouldNotConnectAndTheServerSeesNoLogin)
{
    ScopedCredentialsCache use(GetParam().arrange(*this));
    Connection c;
    EXPECT_EQ(c.Open(Trusted(), 15), SQL_ERROR);
    const auto diags = c.Diags();
    EXPECT_TRUE(Find(diags, 20002)) << odbc::Describe(diags); // "Adaptive Server connection failed"
    EXPECT_FALSE(Find(diags, 18452)) << odbc::Describe(diags);
    for (const tds::ConnectionSecurity& s : server->Security())
        EXPECT_FALSE(s.login7Received);
}

INSTANTIATE_TEST_SUITE_P(
    Kerberos, ClientSideFailure,
    ::testing::Values(
        ClientSideCase{"NoTicket", [](KerberosLoginTest& t) { return NoTicketCache(t.folder.Root()); }},
        ClientSideCase{"ExpiredTicket",
                       [](KerberosLoginTest& t) {
                           return MakeExpiredCredentialsCache(t.realm, t.realm.user, t.realm.password,
                                                              t.folder.Path("old.cc"))
                               .ccache;
                       }},
        // A server whose service principal was never registered in the realm.
        ClientSideCase{"NoServicePrincipal",
                       [](KerberosLoginTest& t) {
                           t.StartServer([](tds::ServerOptions&) {}, false);
                           return t.janaCache;
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KerberosWithoutKdc, ACachedServiceTicketLogsInAfterTheKdcStopsAndNoneDoesNot)
{
    if (qEnvironmentVariableIsEmpty("DBDROP_SERVER_SCRIPTS"))
        GTEST_SKIP() << "DBDROP_SERVER_SCRIPTS is not set: run through ctest";
    OwnKdc kdc;
    ASSERT_TRUE(kdc.Error().isEmpty()) << Str(kdc.Error());
    const KerberosRealm& realm = kdc.Realm();
    ScopedKerberosRealm config(realm);
    KerberosFolder folder;
    tds::ServerOptions options;
    options.keytab = Str(folder.Path("tds.keytab"));
    tds::TdsServer server(options);
    AddSqlServerServices(realm, server.Port(), folder.Path("tds.keytab"));
    server.AddWindowsLogin(u"DBDROP\\jana");
    const std::string cs = "Driver={FreeTDS};Server=127.0.0.1;Port=" + std::to_string(server.Port()) +
                           ";Trusted_Connection=Yes;TDS_Version=7.4;ClientCharset=UTF-8;";
    const QString once = MakeCredentialsCache(realm, realm.user, realm.password, folder.Path("once.cc"));
    const QString tgtOnly = MakeCredentialsCache(realm, realm.user, realm.password, folder.Path("tgt.cc"));
    {
        ScopedCredentialsCache use(once);
        Connection c;
        ASSERT_TRUE(SQL_SUCCEEDED(c.Open(cs))) << odbc::Describe(c.Diags());
    }
    kdc.Stop();
    {
        ScopedCredentialsCache use(once);
        Connection c;
        EXPECT_TRUE(SQL_SUCCEEDED(c.Open(cs))) << odbc::Describe(c.Diags());
    }
    {
        ScopedCredentialsCache use(tgtOnly);
        Connection c;
        EXPECT_EQ(c.Open(cs, 15), SQL_ERROR);
        EXPECT_TRUE(Find(c.Diags(), 20002)) << odbc::Describe(c.Diags());
    }
    EXPECT_EQ(server.Logins(), 2);
    EXPECT_EQ(server.Security().size(), 3u);
    EXPECT_FALSE(server.Security().back().login7Received);
}

// ---------------------------------------------------------------------------------------------------------
// The protocol's corners that FreeTDS does not reach: a raw client with a GSSAPI initiator of its own

class RawKerberosClient {
public:
    RawKerberosClient(uint16_t port, const std::string& service, OM_uint32 flags, bool longLength)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        OM_uint32 minor = 0;
        gss_buffer_desc name{service.size(), const_cast<char*>(service.data())};
        gss_import_name(&minor, &name, const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME), &target_);
        std::vector<uint8_t> token;
        if (!Step({}, flags, token))
            return;
        Send(0x10, Login7(token, longLength));
        // Tokens back and forth until the server sends its LOGINACK or an error.
        for (int round = 0; round < 8; ++round) {
            const std::vector<uint8_t> reply = Reply();
            if (reply.empty())
                return;
            if (reply[0] != 0xED) { // not an SSPI token: the login's outcome
                accepted_ = std::find(reply.begin(), reply.end(), 0xAD) != reply.end();
                return;
            }
            const size_t length = reply[1] | (reply[2] << 8);
            const std::vector<uint8_t> serverToken(reply.begin() + 3, reply.begin() + 3 + static_cast<std::ptrdiff_t>(length));
            std::vector<uint8_t> next;
            if (!Step(serverToken, flags, next))
                return;
            if (reply.size() > 3 + length) { // LOGINACK after the token: done
                accepted_ = std::find(reply.begin() + 3 + static_cast<std::ptrdiff_t>(length), reply.end(), 0xAD) != reply.end();
                return;
            }
            ++sent_;
            Send(0x11, next);
        }
    }
    ~RawKerberosClient()
    {
        OM_uint32 minor = 0;
        if (context_ != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
        if (target_ != GSS_C_NO_NAME)
            gss_release_name(&minor, &target_);
        if (fd_ >= 0)
            close(fd_);
    }
    bool Accepted() const { return accepted_; }
    bool Complete() const { return complete_; }
    int SspiMessagesSent() const { return sent_; }

private:
    bool Step(const std::vector<uint8_t>& input, OM_uint32 flags, std::vector<uint8_t>& output)
    {
        OM_uint32 minor = 0;
        gss_buffer_desc in{input.size(), const_cast<uint8_t*>(input.data())};
        gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
        const OM_uint32 major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &context_, target_,
                                                     const_cast<gss_OID>(gss_mech_krb5), flags, 0,
                                                     GSS_C_NO_CHANNEL_BINDINGS, input.empty() ? GSS_C_NO_BUFFER : &in,
                                                     nullptr, &out, nullptr, nullptr);
        output.assign(static_cast<uint8_t*>(out.value), static_cast<uint8_t*>(out.value) + out.length);
        gss_release_buffer(&minor, &out);
        complete_ = major == GSS_S_COMPLETE;
        return !GSS_ERROR(major);
    }

    static std::vector<uint8_t> Login7(const std::vector<uint8_t>& sspi, bool longLength)
    {
        std::vector<uint8_t> login(94, 0);
        for (size_t at : {36, 40, 44, 48, 52, 56, 60, 64, 68, 82, 86}) // every text field empty, at the end
            login[at] = 94;
        login[4] = 0x04, login[7] = 0x74; // TDS 7.4
        login[9] = 0x10;                  // packet size 4096
        login[25] = 0x80;                 // fIntSecurity
        login[78] = 94;                   // ibSSPI
        if (longLength) {
            // cbSSPI 0xFFFF: the length is in cbSSPILong.
            login[80] = 0xFF, login[81] = 0xFF;
            for (int i = 0; i < 4; ++i)
                login[90 + i] = static_cast<uint8_t>(sspi.size() >> (8 * i));
        } else {
            login[80] = static_cast<uint8_t>(sspi.size()), login[81] = static_cast<uint8_t>(sspi.size() >> 8);
        }
        login.insert(login.end(), sspi.begin(), sspi.end());
        for (int i = 0; i < 4; ++i)
            login[i] = static_cast<uint8_t>(login.size() >> (8 * i));
        return login;
    }

    void Send(uint8_t type, const std::vector<uint8_t>& data)
    {
        const size_t length = 8 + data.size();
        std::vector<uint8_t> p = {type, 0x01, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0, 1, 0};
        p.insert(p.end(), data.begin(), data.end());
        (void)!send(fd_, p.data(), p.size(), MSG_NOSIGNAL);
    }

    std::vector<uint8_t> Reply()
    {
        std::vector<uint8_t> reply;
        for (;;) {
            uint8_t header[8];
            if (recv(fd_, header, 8, MSG_WAITALL) != 8)
                return {};
            const size_t length = (header[2] << 8) | header[3];
            const size_t at = reply.size();
            reply.resize(at + length - 8);
            if (length > 8 && recv(fd_, reply.data() + at, length - 8, MSG_WAITALL) != static_cast<ssize_t>(length - 8))
                return {};
            if (header[1] & 0x01)
                return reply;
        }
    }

    int fd_ = -1;
    gss_name_t target_ = GSS_C_NO_NAME;
    gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
    bool accepted_ = false;
    bool complete_ = false;
    int sent_ = 0;
};

TEST_F(KerberosLoginTest, ALengthInCbSspiLongIsRead)
{
    ScopedCredentialsCache use(janaCache);
    RawKerberosClient client(server->Port(), Service(), GSS_C_MUTUAL_FLAG, true);
    EXPECT_TRUE(client.Accepted());
    EXPECT_TRUE(client.Complete()) << "the server's AP-REP completes the client's context";
    EXPECT_EQ(server->Security().back().kerberosClient, "jana@DBDROP.TEST");
}

TEST_F(KerberosLoginTest, AnExchangeOfMoreRoundsContinuesInSspiMessages)
{
    // DCE style: AP-REQ, the server's AP-REP, the client's AP-REP back; then LOGINACK.
    ScopedCredentialsCache use(janaCache);
    RawKerberosClient client(server->Port(), Service(), GSS_C_MUTUAL_FLAG | GSS_C_DCE_STYLE, false);
    EXPECT_TRUE(client.Accepted());
    EXPECT_EQ(client.SspiMessagesSent(), 1);
    const tds::ConnectionSecurity s = server->Security().back();
    EXPECT_EQ(s.sspiMessages, 1);
    EXPECT_TRUE(s.loginAccepted);
    EXPECT_EQ(ToUtf8(s.login), "DBDROP\\jana");
}

TEST_F(KerberosLoginTest, WithoutMutualAuthenticationTheServerSendsNoToken)
{
    ScopedCredentialsCache use(janaCache);
    RawKerberosClient client(server->Port(), Service(), 0, false);
    EXPECT_TRUE(client.Accepted());
    EXPECT_FALSE(server->Security().back().mutualAuthentication);
}

} // namespace
