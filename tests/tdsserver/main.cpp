// dbdrop-tdsserver: the test TDS server as a program of its own, for benchmarks and manual tests.
// Prints "PORT <n>" once it listens and runs until SIGTERM or SIGINT.

#include "TdsServer.h"
#include "TdsText.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void Usage()
{
    std::fprintf(stderr,
                 "usage: dbdrop-tdsserver [--port N] [--user U] [--password P] [--database NAME]...\n"
                 "                        [--databases-count N] [--log]\n"
                 "                        [--encryption off|on|not-supported|required]\n"
                 "                        [--certificate FILE --key FILE]\n"
                 "                        [--engine sql2019|sql2008r2|babelfish|azure]\n"
                 "                        [--edition developer|enterprise|standard|express]\n"
                 "                        [--keytab FILE [--service-principal NAME] [--replay-cache NAME]]\n"
                 "                        [--realm-domain REALM=DOMAIN]... [--windows-login DOMAIN\\USER]...\n");
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

int main(int argc, char** argv)
{
    tds::ServerOptions options;
    std::vector<std::string> databases;
    long generated = 0;
    std::string certificateFile, keyFile;
    std::vector<std::string> windowsLogins;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") {
            const long port = std::strtol(value().c_str(), nullptr, 10);
            if (port < 0 || port > 65535) {
                Usage();
                return 2;
            }
            options.port = static_cast<uint16_t>(port);
        } else if (arg == "--user") {
            options.user = value();
        } else if (arg == "--password") {
            options.password = value();
        } else if (arg == "--database") {
            databases.push_back(value());
        } else if (arg == "--databases-count") {
            generated = std::strtol(value().c_str(), nullptr, 10);
            if (generated < 0) {
                Usage();
                return 2;
            }
        } else if (arg == "--log") {
            options.logRequests = true;
        } else if (arg == "--encryption") {
            const std::string v = value();
            if (v == "off")
                options.encryption = tds::Encryption::Off;
            else if (v == "on")
                options.encryption = tds::Encryption::On;
            else if (v == "not-supported")
                options.encryption = tds::Encryption::NotSupported;
            else if (v == "required")
                options.encryption = tds::Encryption::Required;
            else {
                Usage();
                return 2;
            }
        } else if (arg == "--certificate") {
            certificateFile = value();
        } else if (arg == "--key") {
            keyFile = value();
        } else if (arg == "--engine") {
            const std::string v = value();
            if (v == "sql2019")
                options.engine = tds::Engine::SqlServer2019;
            else if (v == "sql2008r2")
                options.engine = tds::Engine::SqlServer2008R2;
            else if (v == "babelfish")
                options.engine = tds::Engine::Babelfish;
            else if (v == "azure")
                options.engine = tds::Engine::AzureSqlDatabase;
            else {
                Usage();
                return 2;
            }
        } else if (arg == "--edition") {
            const std::string v = value();
            if (v == "developer")
                options.edition = tds::Edition::Developer;
            else if (v == "enterprise")
                options.edition = tds::Edition::Enterprise;
            else if (v == "standard")
                options.edition = tds::Edition::Standard;
            else if (v == "express")
                options.edition = tds::Edition::Express;
            else {
                Usage();
                return 2;
            }
        } else if (arg == "--keytab") {
            options.keytab = value();
        } else if (arg == "--service-principal") {
            options.servicePrincipal = value();
        } else if (arg == "--replay-cache") {
            options.replayCache = value();
        } else if (arg == "--realm-domain") {
            const std::string v = value();
            const size_t eq = v.find('=');
            if (eq == 0 || eq == std::string::npos || eq + 1 == v.size()) {
                Usage();
                return 2;
            }
            options.realmDomains.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else if (arg == "--windows-login") {
            const std::string v = value();
            if (v.find('\\') == std::string::npos) {
                Usage();
                return 2;
            }
            windowsLogins.push_back(v);
        } else {
            Usage();
            return 2;
        }
    }

    // Block the signals before any thread starts, so that only sigwait below receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (certificateFile.empty() != keyFile.empty()) {
        Usage();
        return 2;
    }
    try {
        if (!certificateFile.empty()) {
            options.certificatePem = ReadFile(certificateFile);
            options.keyPem = ReadFile(keyFile);
        }
        tds::TdsServer server(options);
        for (const std::string& name : databases)
            server.AddDatabase(tds::FromUtf8(name));
        // Windows logins given here may do what the options' user may.
        for (const std::string& login : windowsLogins)
            server.AddWindowsLogin(tds::FromUtf8(login), {u"master", true, true, true});
        for (long n = 1; n <= generated; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "db%06ld", n);
            server.AddDatabase(tds::FromUtf8(name));
        }
        std::printf("PORT %u\n", static_cast<unsigned>(server.Port()));
        std::fflush(stdout);
        int received = 0;
        sigwait(&signals, &received);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dbdrop-tdsserver: %s\n", e.what());
        return 1;
    }
    return 0;
}
