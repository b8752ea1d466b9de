// Listing and removal through the main window, each against a bare ODBC floor in the same process.
//
// The window is started once per server as a user starts it (the editor answered with the connection
// string); after that, each timed reload calls the window's creation handler FormCreate, which runs
// LoadDatabaseList on ListBox1 with Conn already connected: exactly the reload that ends a removal, with
// no editor, no login and no modal box in the timing.
//
// The comparisons are paired: every iteration runs the program's path and the floor once each, in
// alternating order, against the same server, so that drift in the machine's load or in the server
// falls on both alike. The benchmark's time is the program's; the counters carry both sides, in wall
// time and in this thread's CPU time (the client's own work, without the waits for the server).
//
//   list/<server>/N                program: LoadDatabaseList into the shown ListBox1; floor:
//                                  SQLTablesW(SQL_ALL_CATALOGS), TABLE_CAT bound as SQL_C_WCHAR, SQLFetch of
//                                  128 rows at a time, as the program's data set fetches
//   list-same-statement/mariadb/N  the floor sends what the program sends there (SHOW DATABASES) and
//                                  reads SQL_C_CHAR, as the program does on a UTF-8 MariaDB connection
//   remove/tds/N                   program: ADOCommand's UseMaster, the drop, then the reload; floor:
//                                  SQLExecDirectW of "USE MASTER" and of the drop, then the floor's listing
//   remove-cmd/tds/N               the two statements alone, both sides
// Single paths, to tell where the time goes, each paired with the floor too (but widget-only):
//   part/<server>/program+paint/N  LoadDatabaseList, then the event loop until the list is laid out and painted
//   part/tds/floor+strings/N       the floor keeping every name as a QString in a QStringList
//   part/tds/floor-row-by-row/N    the floor with SQLFetch and SQLGetData for every row
//   part/tds/widget-only/N         ListBox1 cleared and filled with names read beforehand, no ODBC, no floor
// Other ways to show the list, for comparison:
//   alt/tds/string-list-model/N    floor+strings handed to a QStringListModel under a shown QListView
//   alt/tds/list-widget/N          floor+strings added to a shown QListWidget (an item object per name)
//
// Own flags (before Google Benchmark's): --sizes=1000,10000,100000 (Transact-SQL test server)
// --remove-sizes=1000,10000 --servers=DIR (DIR/mariadb/server.env of a server made with
// scripts/test-servers/mariadb.sh; benchmarks named by the number of databases it lists)
// --iterations=N (a fixed count, for profilers) --no-parts (the paired comparisons only).

#include "Application.h"
#include "BenchSupport.h"
#include "FormDriver.h"
#include "ListBoxItems.h"
#include "ModalAnswerer.h"
#include "TADOCommand.h"
#include "TADOConnection.h"
#include "TForm1.h"
#include "TestServers.h"

#include <QCoreApplication>
#include <QListView>
#include <QListWidget>
#include <QStringListModel>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Source {
    std::string family;  // "tds" or "mariadb"
    long count = 0;      // databases generated (tds) or listed by the server (mariadb)
    QString odbc;
    std::unique_ptr<bench::TdsServerProcess> server;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<bench::BareConnection> floor;
    std::unique_ptr<bench::BareConnection> command;  // the floor's own connection for the statements
    std::unique_ptr<bench::BareConnection> setup;    // creates the databases that removals drop
    std::string startError;
};

std::vector<std::unique_ptr<Source>> sources;
long fixedIterations = 0;
bool anyFailed = false;  // the exit code says so, for the smoke run under CTest

void Skip(benchmark::State& state, const std::string& why)
{
    anyFailed = true;
    state.SkipWithError(why.c_str());
}

// Lets the window finish what the event loop does after a reload: the list's delayed layout, then
// the paint it asks for.
void Settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Starts the server (tds), the window and the floor's connections on first use.
bool Ready(Source& s, benchmark::State& state)
{
    if (!s.startError.empty()) {
        Skip(state, s.startError);
        return false;
    }
    if (s.form)
        return true;
    try {
        if (s.family == "tds") {
            s.server = std::make_unique<bench::TdsServerProcess>(s.count);
            s.odbc = s.server->Odbc();
        }
        {
            ModalAnswerer answers;
            s.form = StartWith(answers, s.odbc);
            if (answers.Seen().size() != 1 || !s.form->Conn->Connected())
                throw std::runtime_error("the window did not start with a connected list (an error box opened?)");
        }
        Settle();
        s.floor = std::make_unique<bench::BareConnection>(s.odbc);
        s.command = std::make_unique<bench::BareConnection>(s.odbc);
        s.setup = std::make_unique<bench::BareConnection>(s.odbc);
    } catch (const std::exception& e) {
        s.startError = e.what();
        s.form.reset();
        Skip(state, s.startError);
        return false;
    }
    return true;
}

void Names(benchmark::State& state, long names)
{
    state.counters["names"] = double(names);
    state.SetItemsProcessed(int64_t(state.iterations()) * names);
}

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Times `program` and `floor` once each per iteration, in alternating order.
template <typename Program, typename Floor, typename Prepare>
void Paired(benchmark::State& state, Prepare prepare, Program program, Floor floor)
{
    Clock::duration programTotal{}, floorTotal{};
    double programCpu = 0, floorCpu = 0;  // this thread's CPU time: the client's work without the waits
    const auto threadCpu = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    };
    bool programFirst = true;
    for (auto _ : state) {
        prepare();
        Clock::duration p{}, f{};
        for (int side = 0; side < 2; ++side) {
            const bool runProgram = (side == 0) == programFirst;
            const double c0 = threadCpu();
            const auto start = Clock::now();
            if (runProgram)
                program();
            else
                floor();
            (runProgram ? p : f) = Clock::now() - start;
            (runProgram ? programCpu : floorCpu) += threadCpu() - c0;
        }
        programFirst = !programFirst;
        programTotal += p;
        floorTotal += f;
        state.SetIterationTime(Seconds(p));
    }
    const double n = double(state.iterations());
    state.counters["program_ms"] = Seconds(programTotal) * 1e3 / n;
    state.counters["floor_ms"] = Seconds(floorTotal) * 1e3 / n;
    state.counters["ratio"] = Seconds(programTotal) / Seconds(floorTotal);
    state.counters["program_cpu_ms"] = programCpu * 1e3 / n;
    state.counters["floor_cpu_ms"] = floorCpu * 1e3 / n;
    state.counters["overhead_ms"] = (Seconds(programTotal) - Seconds(floorTotal)) * 1e3 / n;
}

// `sameStatement`: the floor sends the statement that the program's dialect lists with, where it has
// one, instead of the catalogs call.
void ListPair(benchmark::State& state, Source* s, bool sameStatement)
{
    if (!Ready(*s, state))
        return;
    TForm1& form = *s->form;
    long rows = 0;
    try {
        // Between reloads the event loop runs, untimed, as it does for a user: each reload starts from
        // a list that has been laid out and painted.
        const QString statement = sameStatement ? form.Conn->Dialect().CatalogQuery() : QString();
        Paired(state, Settle, [&] { form.FormCreate(&form); }, [&] {
            rows = statement.isEmpty() ? s->floor->ListCatalogs() : s->floor->ListByStatement(statement);
        });
    } catch (const std::exception& e) {
        Skip(state, e.what());
        return;
    }
    if (rows != EntryCount(*form.ListBox1)) {
        Skip(state, "the list and the floor disagree on the number of databases");
        return;
    }
    Names(state, rows);
    Settle();
}

QString NextVictim()
{
    static int serial = 0;
    return QStringLiteral("bench_rm_%1").arg(++serial, 6, 10, QLatin1Char('0'));
}

// The statements of Button1Click after the confirmation, on the window's own command component.
void ProgramCommand(TForm1& form, const QString& name)
{
    form.ADOCommand->SetConnectionString(form.ConnectionText());
    form.ADOCommand->UseMaster();
    form.ADOCommand->SetCommandText(form.ADOCommand->Dialect().DropDatabaseStatement(name));
    form.ADOCommand->Execute();
}

void RemovePair(benchmark::State& state, Source* s, bool reload)
{
    if (!Ready(*s, state))
        return;
    TForm1& form = *s->form;
    const auto create = [&](const QString& name) {
        s->setup->Execute(QStringLiteral("CREATE DATABASE [%1]").arg(name));
    };
    long rows = 0;
    try {
        // The command opens its connection at its first removal; later removals keep it.
        QString programVictim = NextVictim();
        create(programVictim);
        ProgramCommand(form, programVictim);
        QString floorVictim;
        Paired(
            state,
            [&] {
                programVictim = NextVictim();
                floorVictim = NextVictim();
                create(programVictim);
                create(floorVictim);
            },
            [&] {
                ProgramCommand(form, programVictim);
                if (reload)
                    form.FormCreate(&form);
            },
            [&] {
                s->command->Execute(QStringLiteral("USE MASTER"));
                s->command->Execute(QStringLiteral("DROP DATABASE [%1]").arg(floorVictim));
                if (reload)
                    rows = s->floor->ListCatalogs();
            });
    } catch (const std::exception& e) {
        Skip(state, e.what());
        return;
    }
    Names(state, EntryCount(*form.ListBox1));
    Settle();
}

// A single path of the reload, paired with the floor like the whole one.
template <typename Path>
void PairedPart(benchmark::State& state, Source* s, Path path)
{
    long rows = 0;
    try {
        Paired(state, [] {}, path, [&] { rows = s->floor->ListCatalogs(); });
    } catch (const std::exception& e) {
        Skip(state, e.what());
        return;
    }
    Names(state, rows);
}

void ProgramPaint(benchmark::State& state, Source* s)
{
    if (!Ready(*s, state))
        return;
    TForm1& form = *s->form;
    PairedPart(state, s, [&] {
        form.FormCreate(&form);
        Settle();
    });
}

void FloorStrings(benchmark::State& state, Source* s)
{
    if (!Ready(*s, state))
        return;
    PairedPart(state, s, [&] { QStringList names = s->floor->ListCatalogNames(); });
}

// The floor's loop the other way, SQLFetch and SQLGetData for every row, against the floor in blocks.
void FloorRowByRow(benchmark::State& state, Source* s)
{
    if (!Ready(*s, state))
        return;
    PairedPart(state, s, [&] { s->floor->ListCatalogs(bench::BareConnection::Fetching::RowByRow); });
}

void StringListModel(benchmark::State& state, Source* s)
{
    if (!Ready(*s, state))
        return;
    QListView view;
    view.setUniformItemSizes(true);
    view.resize(s->form->ListBox1->size());
    QStringListModel model;
    view.setModel(&model);
    view.show();
    Settle();
    PairedPart(state, s, [&] { model.setStringList(s->floor->ListCatalogNames()); });
    Settle();
}

void ListWidget(benchmark::State& state, Source* s)
{
    if (!Ready(*s, state))
        return;
    QListWidget list;
    list.setUniformItemSizes(true);
    list.resize(s->form->ListBox1->size());
    list.show();
    Settle();
    PairedPart(state, s, [&] {
        list.clear();
        list.addItems(s->floor->ListCatalogNames());
    });
    Settle();
}

// No server: the window's list alone, cleared and filled as a reload does it.
void WidgetOnly(benchmark::State& state, Source* s)
{
    if (!Ready(*s, state))
        return;
    TForm1& form = *s->form;
    const QStringList names = s->floor->ListCatalogNames();
    ListBoxItems& items = ListBoxItems::Of(*form.ListBox1);
    for (auto _ : state) {
        items.Clear();
        ListBoxAppender appender(items);
        for (const QString& name : names)
            appender.Append(name);
    }
    Names(state, EntryCount(*form.ListBox1));
    Settle();
}

std::vector<long> ParseSizes(const char* text)
{
    std::vector<long> sizes;
    for (const QString& part : QString::fromLatin1(text).split(QLatin1Char(','), Qt::SkipEmptyParts))
        sizes.push_back(part.trimmed().toLong());
    return sizes;
}

Source* AddSource(std::string family, long count)
{
    auto s = std::make_unique<Source>();
    s->family = std::move(family);
    s->count = count;
    sources.push_back(std::move(s));
    return sources.back().get();
}

template <typename... Args>
void Register(const std::string& name, bool manualTime, Args... args)
{
    auto* b = benchmark::RegisterBenchmark(name.c_str(), args...);
    b->Unit(benchmark::kMillisecond);
    if (manualTime)
        b->UseManualTime();
    else
        b->UseRealTime();
    if (fixedIterations > 0)
        b->Iterations(fixedIterations);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<long> sizes = {1000, 10000, 100000};
    std::vector<long> removeSizes = {1000, 10000};
    const char* serversDir = nullptr;
    bool parts = true;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--sizes=", 8) == 0)
            sizes = ParseSizes(argv[i] + 8);
        else if (std::strncmp(argv[i], "--remove-sizes=", 15) == 0)
            removeSizes = ParseSizes(argv[i] + 15);
        else if (std::strncmp(argv[i], "--servers=", 10) == 0)
            serversDir = argv[i] + 10;
        else if (std::strncmp(argv[i], "--iterations=", 13) == 0)
            fixedIterations = std::atol(argv[i] + 13);
        else if (std::strcmp(argv[i], "--no-parts") == 0)
            parts = false;
        else
            rest.push_back(argv[i]);
    }
    int restCount = int(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data()))
        return 2;

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication application(restCount, rest.data());

    std::map<long, Source*> tds;
    for (long n : sizes)
        tds[n] = AddSource("tds", n);
    for (long n : removeSizes)
        if (!tds.count(n))
            tds[n] = AddSource("tds", n);
    Source* mariadb = nullptr;
    if (serversDir) {
        qputenv("DBDROP_TEST_SERVERS", serversDir);
        const TestServer server = LoadTestServer(QStringLiteral("mariadb"));
        if (!server.available) {
            std::fprintf(stderr, "list_bench: %s\n", server.error.toLocal8Bit().constData());
            return 2;
        }
        mariadb = AddSource("mariadb", 0);
        mariadb->odbc = server.odbc;
        try {
            mariadb->count = bench::BareConnection(server.odbc).ListCatalogs();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "list_bench: mariadb: %s\n", e.what());
            return 2;
        }
    }

    std::vector<std::pair<std::string, Source*>> listed;
    for (long n : sizes)
        listed.emplace_back("tds", tds[n]);
    if (mariadb)
        listed.emplace_back("mariadb", mariadb);
    for (const auto& [family, s] : listed) {
        const std::string suffix = "/" + std::to_string(s->count);
        Register("list/" + family + suffix, true, ListPair, s, false);
        if (family == "mariadb")
            Register("list-same-statement/" + family + suffix, true, ListPair, s, true);
        if (!parts)
            continue;
        Register("part/" + family + "/program+paint" + suffix, true, ProgramPaint, s);
        if (family == "tds") {
            Register("part/tds/floor+strings" + suffix, true, FloorStrings, s);
            Register("part/tds/floor-row-by-row" + suffix, true, FloorRowByRow, s);
            Register("part/tds/widget-only" + suffix, false, WidgetOnly, s);
            Register("alt/tds/string-list-model" + suffix, true, StringListModel, s);
            Register("alt/tds/list-widget" + suffix, true, ListWidget, s);
        }
    }
    for (long n : removeSizes) {
        const std::string suffix = "/" + std::to_string(n);
        Register("remove/tds" + suffix, true, RemovePair, tds[n], true);
        Register("remove-cmd/tds" + suffix, true, RemovePair, tds[n], false);
    }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Windows and connections go before the servers and the application object.
    for (auto& s : sources) {
        s->form.reset();
        s->floor.reset();
        s->command.reset();
        s->setup.reset();
    }
    sources.clear();
    return anyFailed ? 1 : 0;
}
