// Listing through the main window against the bare ODBC floor, paired as list_bench pairs them, for a
// build without Google Benchmark: the Windows build, run under Wine by scripts/bench.sh.
//
// The window is started once as a user starts it (the editor answered with the connection string);
// every timed reload then calls FormCreate, which runs LoadDatabaseList on ListBox1 with Conn connected.
// The floor is list_bench's: SQLTablesW(SQL_ALL_CATALOGS), TABLE_CAT bound as SQL_C_WCHAR, fetched 128
// rows at a time, on a connection of its own. Each iteration runs both once, in alternating order, with
// the event loop run untimed before each (the list laid out and painted, as for a user).
//
//   paired_list_bench --odbc=STRING --name=list/SERVER/N [--repetitions=10] [--iterations=20]
//
// Prints Google Benchmark's JSON (one run per repetition, then their median and coefficient of
// variation, with the counters list_bench gives: names, program_ms, floor_ms, ratio, program_cpu_ms,
// floor_cpu_ms), which bench_report reads as it reads list_bench's.

#include "Application.h"
#include "BenchSupport.h"
#include "FormDriver.h"
#include "ModalAnswerer.h"
#include "TADOConnection.h"
#include "TForm1.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#ifdef _WIN32
#include <windows.h>
#else
#include <ctime>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// This thread's CPU time in seconds: the client's own work, without the waits for the server.
double ThreadCpu()
{
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
        return 0;
    auto seconds = [](const FILETIME& t) { return (double(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 1e7; };
    return seconds(kernel) + seconds(user);
#else
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
#endif
}

void Settle()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

struct Repetition {
    double programMs = 0, floorMs = 0, programCpuMs = 0, floorCpuMs = 0;
    double Ratio() const { return programMs / floorMs; }
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

QJsonObject Entry(const QString& name, const QString& type, const QString& aggregate, double realTime,
                  const Repetition& r, long names, int repetitions)
{
    QJsonObject o{{QStringLiteral("name"), aggregate.isEmpty() ? name : name + QLatin1Char('_') + aggregate},
                  {QStringLiteral("run_name"), name},
                  {QStringLiteral("run_type"), type},
                  {QStringLiteral("repetitions"), repetitions},
                  {QStringLiteral("real_time"), realTime},
                  {QStringLiteral("time_unit"), QStringLiteral("ms")},
                  {QStringLiteral("names"), double(names)},
                  {QStringLiteral("program_ms"), r.programMs},
                  {QStringLiteral("floor_ms"), r.floorMs},
                  {QStringLiteral("ratio"), r.Ratio()},
                  {QStringLiteral("program_cpu_ms"), r.programCpuMs},
                  {QStringLiteral("floor_cpu_ms"), r.floorCpuMs}};
    if (!aggregate.isEmpty())
        o.insert(QStringLiteral("aggregate_name"), aggregate);
    return o;
}

}  // namespace

int main(int argc, char** argv)
{
    QString odbc = qEnvironmentVariable("DBDROP_BENCH_ODBC"), name;
    int repetitions = 10, iterations = 20;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        const QString value = arg.section(QLatin1Char('='), 1);
        if (arg.startsWith(QLatin1String("--odbc=")))
            odbc = value;
        else if (arg.startsWith(QLatin1String("--name=")))
            name = value;
        else if (arg.startsWith(QLatin1String("--repetitions=")))
            repetitions = std::max(1, value.toInt());
        else if (arg.startsWith(QLatin1String("--iterations=")))
            iterations = std::max(1, value.toInt());
        else {
            std::fprintf(stderr, "paired_list_bench: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (odbc.isEmpty() || name.isEmpty()) {
        std::fprintf(stderr, "usage: paired_list_bench --odbc=STRING --name=list/SERVER/N [--repetitions=R] "
                             "[--iterations=I]\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApplication application(argc, argv);

    std::unique_ptr<TForm1> form;
    {
        ModalAnswerer answers;
        form = StartWith(answers, odbc);
        if (answers.Seen().size() != 1 || !form->Conn->Connected()) {
            std::fprintf(stderr, "paired_list_bench: the window did not start with a connected list\n");
            return 1;
        }
    }
    Settle();
    try {
        const bench::BareConnection floor(odbc);
        long names = 0;
        std::vector<Repetition> runs;
        bool programFirst = true;
        // One untimed round of each first: the first reload and the first catalogs call warm up caches.
        form->FormCreate(form.get());
        floor.ListCatalogs();
        for (int rep = 0; rep < repetitions; ++rep) {
            qint64 programNs = 0, floorNs = 0;
            double programCpu = 0, floorCpu = 0;
            for (int i = 0; i < iterations; ++i) {
                for (int side = 0; side < 2; ++side) {
                    const bool runProgram = (side == 0) == programFirst;
                    Settle();
                    const double cpu = ThreadCpu();
                    QElapsedTimer timer;
                    timer.start();
                    if (runProgram)
                        form->FormCreate(form.get());
                    else
                        names = floor.ListCatalogs();
                    (runProgram ? programNs : floorNs) += timer.nsecsElapsed();
                    (runProgram ? programCpu : floorCpu) += ThreadCpu() - cpu;
                }
                programFirst = !programFirst;
            }
            runs.push_back({programNs / 1e6 / iterations, floorNs / 1e6 / iterations, programCpu * 1e3 / iterations,
                            floorCpu * 1e3 / iterations});
        }
        if (names != EntryCount(*form->ListBox1)) {
            std::fprintf(stderr, "paired_list_bench: the list (%d) and the floor (%ld) disagree\n",
                         EntryCount(*form->ListBox1), names);
            return 1;
        }

        QJsonArray all;
        for (const Repetition& r : runs)
            all.append(Entry(name, QStringLiteral("iteration"), {}, r.programMs, r, names, repetitions));
        auto median = [&](double Repetition::*field) {
            std::vector<double> v;
            for (const Repetition& r : runs)
                v.push_back(r.*field);
            return Median(v);
        };
        Repetition m{median(&Repetition::programMs), median(&Repetition::floorMs), median(&Repetition::programCpuMs),
                     median(&Repetition::floorCpuMs)};
        // The ratio of the medians' pairs: the median of the repetitions' own ratios.
        std::vector<double> ratios;
        for (const Repetition& r : runs)
            ratios.push_back(r.Ratio());
        QJsonObject medianEntry = Entry(name, QStringLiteral("aggregate"), QStringLiteral("median"), m.programMs, m,
                                        names, repetitions);
        medianEntry.insert(QStringLiteral("ratio"), Median(ratios));
        all.append(medianEntry);
        double mean = 0, square = 0;
        for (const Repetition& r : runs)
            mean += r.programMs / runs.size();
        for (const Repetition& r : runs)
            square += (r.programMs - mean) * (r.programMs - mean) / runs.size();
        all.append(Entry(name, QStringLiteral("aggregate"), QStringLiteral("cv"), std::sqrt(square) / mean, m, names,
                         repetitions));
        const QByteArray json = QJsonDocument(QJsonObject{{QStringLiteral("benchmarks"), all}}).toJson();
        std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "paired_list_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
