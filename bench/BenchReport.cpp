// bench_report: turns the raw results of one scripts/bench.sh run into the results table, as
// Markdown and as JSON.
//
//   bench_report --list FILE...     Google Benchmark JSON of list_bench runs (with repetitions: medians)
//                [--startup NAME=FILE[,FILE...]]...  hyperfine JSON per display platform (rounds)
//                [--startup-instructions FILE] [--memory FILE] [--machine FILE]  KEY=VALUE lines
//                [--markdown FILE] [--json FILE]
// The Markdown also goes to standard output.

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace {

// Compared with <=, so a ratio of exactly 1.15 still meets it. Only rows that main marks as
// applying are judged.
constexpr double kListTarget = 1.15;     // program/floor at 10,000 names and beyond
// Inclusive: 10,000 names are judged, 9,999 are not. The verdict text "(below 10,000)" in main is
// a literal, so it has to change together with this value.
constexpr long kListTargetFrom = 10000;
// Compared with the median of dbdrop divided by the median of the text dialog, per platform. The
// outcome shows in the start-up table and its JSON, but does not enter listing_target_met.
constexpr double kStartupTarget = 1.3;   // start-up against the minimal dialog

// One benchmark as ReadBenchmarks condenses it: the median entry if the file has one, otherwise
// the first single run. A default Run has no counters, so its figures print as dashes.
struct Run {
    double time = 0;  // ms: the program's time for the paired benchmarks
    // Kept as a fraction, 0.03 for 3 %; Cv() multiplies by 100 for the table.
    double cv = 0;    // coefficient of variation over the repetitions
    // With 1 there is no spread to speak of, and Cv() prints a dash instead of a percentage.
    int repetitions = 1;
    // Numeric fields of the JSON entry that are not Google Benchmark's own, under their JSON names
    // and in the unit they were written in; ToMs is not applied to them.
    QMap<QString, double> counters;
    // NaN stands for a counter that was not recorded. It passes through the arithmetic in main and
    // ends as a dash in Ms() and Fixed(), whereas 0 would look like a measurement.
    double Counter(const QString& name) const { return counters.value(name, std::nan("")); }
};

// Ends the whole process with status 2 if the file cannot be opened, so callers need no error
// check. The report is written only at the end of main, so such an exit leaves no partial output.
QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench_report: cannot read %s\n", qPrintable(path));
        std::exit(2);
    }
    return file.readAll();
}

// Reads one pair per line. A line without "=" or with nothing before it is skipped, and a repeated
// key keeps its last value.
QMap<QString, QString> ReadKeyValues(const QString& path)
{
    QMap<QString, QString> values;
    for (const QByteArray& line : ReadFile(path).split('\n')) {
        // The first "=" splits the line, so a value may contain more of them: "compiler=g++ -O=2"
        // gives the key "compiler" and the value "g++ -O=2".
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            values.insert(QString::fromUtf8(line.left(eq)).trimmed(), QString::fromUtf8(line.mid(eq + 1)).trimmed());
    }
    return values;
}

// "list/tds/10000/manual_time" -> "list/tds/10000"
QString BaseName(QString name)
{
    // The three optional parts are matched in this order and only at the end of the name. They
    // have to go because main finds benchmarks by names that end with the count, as in
    // "list/tds/10000". Static, so that the pattern is compiled once and not for each entry.
    static const QRegularExpression suffix(QStringLiteral("(/iterations:\\d+)?(/repeats:\\d+)?(/manual_time|/real_time)?$"));
    name.remove(suffix);
    return name;
}

// Converts by the time_unit of the entry: 2,500,000 ns become 2.5, 2,500 us also 2.5, and 0.0025 s
// again 2.5. A value in "ms", or with a unit not named here, is returned unchanged.
double ToMs(double value, const QString& unit)
{
    if (unit == QLatin1String("ns"))
        return value / 1e6;
    if (unit == QLatin1String("us"))
        return value / 1e3;
    if (unit == QLatin1String("s"))
        return value * 1e3;
    return value;
}

// Medians where there are repetitions, the single run otherwise.
QMap<QString, Run> ReadBenchmarks(const QString& path)
{
    // Text that is not valid JSON, or has no "benchmarks" array, yields an empty array and
    // therefore no runs; only an unreadable file ends the program.
    const QJsonArray all = QJsonDocument::fromJson(ReadFile(path)).object().value(QStringLiteral("benchmarks")).toArray();
    QMap<QString, Run> runs;
    // The cv comes as an entry of its own beside the median, so it waits here until the loop has
    // seen all entries.
    QMap<QString, double> cvs;
    // Names whose stored run is a median, which a single repetition must not replace.
    QMap<QString, bool> haveMedian;
    // Google Benchmark writes user counters as plain fields next to its own, so they can be told
    // apart only by name. A numeric field that is not listed here is taken as a counter.
    const QStringList notCounters = {
        QStringLiteral("name"), QStringLiteral("run_name"), QStringLiteral("run_type"), QStringLiteral("repetitions"),
        QStringLiteral("repetition_index"), QStringLiteral("threads"), QStringLiteral("iterations"),
        QStringLiteral("real_time"), QStringLiteral("cpu_time"), QStringLiteral("time_unit"),
        QStringLiteral("family_index"), QStringLiteral("per_family_instance_index"), QStringLiteral("aggregate_name"),
        QStringLiteral("aggregate_unit"), QStringLiteral("items_per_second"), QStringLiteral("error_occurred"),
        QStringLiteral("error_message")};
    for (const QJsonValue& v : all) {
        const QJsonObject b = v.toObject();
        // In an aggregate entry "name" carries a suffix such as "_median" while "run_name" does
        // not. Taking run_name first puts the repetitions, the median and the cv of one benchmark
        // under the same key.
        const QString name = BaseName(b.value(QStringLiteral("run_name")).toString(b.value(QStringLiteral("name")).toString()));
        // A failed benchmark is reported on standard error and left out; the report goes on
        // without it, and the exit status does not change.
        if (b.value(QStringLiteral("error_occurred")).toBool()) {
            std::fprintf(stderr, "bench_report: %s failed: %s\n", qPrintable(name),
                         qPrintable(b.value(QStringLiteral("error_message")).toString()));
            continue;
        }
        const QString type = b.value(QStringLiteral("run_type")).toString();
        const QString aggregate = b.value(QStringLiteral("aggregate_name")).toString();
        // For this aggregate real_time holds a ratio and not a time, so it must not pass through
        // ToMs.
        if (type == QLatin1String("aggregate") && aggregate == QLatin1String("cv")) {
            cvs[name] = b.value(QStringLiteral("real_time")).toDouble();
            continue;
        }
        const bool median = type == QLatin1String("aggregate") && aggregate == QLatin1String("median");
        // Other aggregates, such as mean and stddev, are dropped.
        if (type == QLatin1String("aggregate") && !median)
            continue;
        // The order of entries does not matter: a median overwrites whatever is stored, a single
        // run only fills a gap. With runs of 5.1 and 4.9 and then a median of 5.0, the first
        // stores 5.1, the second is skipped and the median replaces it with 5.0.
        if (!median && haveMedian.value(name))
            continue;
        if (!median && runs.contains(name))
            continue;  // repetitions without aggregates: the first one stands
        Run run;
        run.time = ToMs(b.value(QStringLiteral("real_time")).toDouble(), b.value(QStringLiteral("time_unit")).toString());
        // An entry without the field counts as a single run.
        run.repetitions = b.value(QStringLiteral("repetitions")).toInt(1);
        // Strings and booleans are left out by the type check, the benchmark's own numbers by the
        // list above.
        for (auto it = b.begin(); it != b.end(); ++it)
            if (!notCounters.contains(it.key()) && it.value().isDouble())
                run.counters.insert(it.key(), it.value().toDouble());
        runs[name] = run;
        if (median)
            haveMedian[name] = true;
    }
    // The check keeps a cv without a stored run from creating an empty Run through operator[].
    for (auto it = cvs.begin(); it != cvs.end(); ++it)
        if (runs.contains(it.key()))
            runs[it.key()].cv = it.value();
    return runs;
}

// Uses fewer decimals as the value grows, so that small and large times stay readable in one
// column: 0.1234 gives "0.123", 12.34 stays "12.34" and 123.44 gives "123.4". NaN, the mark for no
// measurement, becomes a dash.
QString Ms(double v)
{
    if (std::isnan(v))
        return QStringLiteral("–");
    return QString::number(v, 'f', v < 1 ? 3 : (v < 100 ? 2 : 1));
}

// For ratios and per-name figures, where a column keeps one number of decimals; NaN becomes a dash
// as in Ms().
QString Fixed(double v, int digits)
{
    return std::isnan(v) ? QStringLiteral("–") : QString::number(v, 'f', digits);
}

// Works from the right, so an inserted comma does not shift the positions still to come: 1234567
// becomes "1234,567" at position 4, then "1,234,567" at position 1. Stopping above 0 keeps "100"
// from getting a leading comma.
QString Thousands(long n)
{
    QString s = QString::number(n);
    for (qsizetype i = s.size() - 3; i > 0; i -= 3)
        s.insert(i, QLatin1Char(','));
    return s;
}

// A cv of 0.034 prints as "3 %". A single run has no spread, hence the dash.
QString Cv(const Run& r)
{
    return r.repetitions > 1 ? QStringLiteral("%1 %").arg(r.cv * 100, 0, 'f', 0) : QStringLiteral("–");
}

// Statistics of one command in ms. The NaN defaults matter: main looks commands up by name, and
// one that was not measured comes back as this default and prints as dashes.
struct Hyperfine {
    double median = std::nan(""), mean = std::nan(""), stddev = std::nan(""), min = std::nan("");
    int runs = 0;
};

// Takes its own copy because sorting reorders it. An odd count gives the middle value; an even
// count gives the mean of the two in the middle, so 1, 2, 4, 10 gives (2 + 4) / 2 = 3. Empty input
// gives NaN.
double Median(std::vector<double> v)
{
    if (v.empty())
        return std::nan("");
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The runs of every command over all the files (rounds of the same measurement), in ms.
QMap<QString, Hyperfine> ReadHyperfine(const QStringList& paths)
{
    // Times are pooled under the command's name over all files, so the statistics below are taken
    // over the single runs and not over the averages of the rounds.
    QMap<QString, std::vector<double>> times;
    for (const QString& path : paths) {
        const QJsonArray results = QJsonDocument::fromJson(ReadFile(path)).object().value(QStringLiteral("results")).toArray();
        for (const QJsonValue& v : results) {
            const QJsonObject r = v.toObject();
            // operator[] creates the entry even if no times follow; such a command ends with 0
            // runs and NaN statistics.
            auto& t = times[r.value(QStringLiteral("command")).toString()];
            // Hyperfine reports seconds.
            for (const QJsonValue& x : r.value(QStringLiteral("times")).toArray())
                t.push_back(x.toDouble() * 1e3);
        }
    }
    QMap<QString, Hyperfine> out;
    for (auto it = times.begin(); it != times.end(); ++it) {
        const std::vector<double>& t = it.value();
        Hyperfine h;
        h.runs = int(t.size());
        // Guards the division by the count and the dereference of min_element, neither of which
        // works on an empty list.
        if (!t.empty()) {
            double sum = 0;
            for (double x : t)
                sum += x;
            h.mean = sum / double(t.size());
            double sq = 0;
            for (double x : t)
                sq += (x - h.mean) * (x - h.mean);
            // Sample standard deviation, dividing by n - 1: times of 100, 110 and 120 have the
            // mean 110 and squares summing to 200, which gives sqrt(200 / 2) = 10. One run would
            // divide by 0, so it gets 0.
            h.stddev = t.size() > 1 ? std::sqrt(sq / double(t.size() - 1)) : 0;
            h.min = *std::min_element(t.begin(), t.end());
            h.median = Median(t);
        }
        out.insert(it.key(), h);
    }
    return out;
}

// For the Markdown only, where the asterisks make a miss stand out in bold; the JSON carries the
// plain bool.
QString Verdict(bool met) { return met ? QStringLiteral("met") : QStringLiteral("**missed**"); }

}  // namespace

// Reads the options, then builds the Markdown text and the JSON object side by side, section by
// section, and writes both at the end. A section whose input is absent is left out, except the
// listing, which is required. Returns 2 for bad arguments or unreadable input and 1 if an output
// file cannot be written; a missed target does not change the status.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList listPaths;
    QString memoryPath, machinePath, markdownPath, jsonPath, instructionsPath;
    // Platform name and its files, in a list so that the table keeps the order of the command
    // line. The argument is cut at its first "=": "xcb=a.json,b.json" gives "xcb" and
    // "a.json,b.json", and the commas are split later.
    QList<QPair<QString, QString>> startupPaths;
    const QStringList args = app.arguments();
    // Arguments are consumed as key and value pairs, so several listing files are passed by
    // repeating --list.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString& key = args[i];
        const QString& value = args[i + 1];
        if (key == QLatin1String("--list"))
            listPaths << value;
        else if (key == QLatin1String("--startup") && value.contains(QLatin1Char('=')))
            startupPaths.append({value.section(QLatin1Char('='), 0, 0), value.section(QLatin1Char('='), 1)});
        else if (key == QLatin1String("--startup-instructions"))
            instructionsPath = value;
        else if (key == QLatin1String("--memory"))
            memoryPath = value;
        else if (key == QLatin1String("--machine"))
            machinePath = value;
        else if (key == QLatin1String("--markdown"))
            markdownPath = value;
        else if (key == QLatin1String("--json"))
            jsonPath = value;
        else {
            // A --startup value without "=" ends here too, because its branch requires one.
            std::fprintf(stderr, "bench_report: unknown argument %s\n", qPrintable(key));
            return 2;
        }
    }
    if (listPaths.isEmpty()) {
        std::fprintf(stderr, "usage: bench_report --list FILE... [--startup NAME=FILE]... [--memory FILE] "
                             "[--machine FILE] [--markdown FILE] [--json FILE]\n");
        return 2;
    }

    // All listing files share one map. If two of them hold the same benchmark, the file given
    // later wins.
    QMap<QString, Run> runs;
    for (const QString& path : listPaths)
        runs.insert(ReadBenchmarks(path));
    // An option that was not given leaves an empty map, which switches its section off below.
    const QMap<QString, QString> machine = machinePath.isEmpty() ? QMap<QString, QString>() : ReadKeyValues(machinePath);
    const QMap<QString, QString> memory = memoryPath.isEmpty() ? QMap<QString, QString>() : ReadKeyValues(memoryPath);

    // The text is collected in memory through out, so nothing is printed before all input has been
    // read.
    QString md;
    QTextStream out(&md);
    QJsonObject json;
    // Cleared by the first listing row that the target applies to and that misses it. With no such
    // row it stays true, also when no row was large enough to be judged.
    bool allMet = true;

    out << "# dbdrop benchmark results\n\n";
    if (!machine.isEmpty()) {
        // The two spaces before the newline are a Markdown line break; without them this line and
        // the next would run together.
        out << "Machine: " << machine.value(QStringLiteral("cpu")) << ", " << machine.value(QStringLiteral("cores"))
            << " cores, " << machine.value(QStringLiteral("memory")) << " memory; " << machine.value(QStringLiteral("os"))
            << ", Linux " << machine.value(QStringLiteral("kernel")) << ".  \n";
        out << "Software: Qt " << machine.value(QStringLiteral("qt")) << ", unixODBC "
            << machine.value(QStringLiteral("unixodbc")) << ", FreeTDS " << machine.value(QStringLiteral("freetds"))
            << ", MariaDB " << machine.value(QStringLiteral("mariadb")) << " (Connector/ODBC "
            << machine.value(QStringLiteral("mariadb_odbc")) << "), " << machine.value(QStringLiteral("compiler"))
            << ", Release build.  \n";
        out << "Run: " << machine.value(QStringLiteral("date")) << ", commit " << machine.value(QStringLiteral("commit"))
            << "; load average " << machine.value(QStringLiteral("load_before")) << " before, "
            << machine.value(QStringLiteral("load_after")) << " after; " << machine.value(QStringLiteral("repetitions"))
            << " repetitions of each benchmark, medians shown.\n\n";
        // The JSON takes over all pairs of the file as strings, including keys that the text above
        // does not print.
        QJsonObject m;
        for (auto it = machine.begin(); it != machine.end(); ++it)
            m.insert(it.key(), it.value());
        json.insert(QStringLiteral("machine"), m);
    }

    // Listing.
    struct ListRow {
        // The middle part of the benchmark's name, such as "tds", "mariadb" or "wine_tds". It
        // stays raw for lookups and JSON; the readable label is made when the row is printed.
        QString server;
        // Kept as text because it is put back into names such as "part/tds/program+paint/10000"
        // and pairs a row with its same-statement row.
        QString size;  // as in the benchmarks' names
        // Taken from the benchmark's "names" counter. Sorting, the per-name figures and the 10,000
        // limit use this number, not the size in the name.
        long names;    // as the server lists them
        Run run;
        bool sameStatement = false;  // the floor sends the program's own listing statement
    };
    QList<ListRow> listRows;
    QList<ListRow> sameStatementRows;
    // Anchored at both ends, so that part/, alt/ and remove/ benchmarks do not match.
    // "list/tds/10000" yields "list", "tds" and "10000".
    static const QRegularExpression listName(QStringLiteral("^(list|list-same-statement)/(\\w+)/(\\d+)$"));
    for (auto it = runs.begin(); it != runs.end(); ++it)
        if (const auto m = listName.match(it.key()); m.hasMatch()) {
            // The first capture can only be one of the two alternatives, so whatever is not "list"
            // is the same-statement variant.
            const bool same = m.captured(1) != QLatin1String("list");
            (same ? sameStatementRows : listRows)
                .append({m.captured(2), m.captured(3), long(it.value().Counter(QStringLiteral("names"))), it.value(), same});
        }
    // The Windows build's rows (server "wine_...") after the Linux ones.
    const auto byServerAndSize = [](const ListRow& a, const ListRow& b) {
        const bool aWine = a.server.startsWith(QLatin1String("wine_")), bWine = b.server.startsWith(QLatin1String("wine_"));
        // If just one of the two is a Wine row, the other one goes first: the result is true
        // exactly when b is the Wine row.
        if (aWine != bWine)
            return bWine;
        // Servers go in descending name order, which puts "tds" before "mariadb", and within a
        // server the counts ascend. The growth section depends on the latter. The map's own order
        // would not do, since as text "list/tds/100000" comes before "list/tds/20000".
        return a.server != b.server ? a.server > b.server : a.names < b.names;
    };
    // Only these rows need sorting; the same-statement rows are placed by matching server and
    // size.
    std::sort(listRows.begin(), listRows.end(), byServerAndSize);
    // Where the program lists with a statement of its own, the like-for-like floor is that statement.
    QList<ListRow> tableRows;
    // Puts each same-statement row directly below the row with the same server and size, so that
    // the two floors can be compared. Such a row appears only if its partner does.
    for (const ListRow& r : listRows) {
        tableRows.append(r);
        for (const ListRow& same : sameStatementRows)
            if (same.server == r.server && same.size == r.size)
                tableRows.append(same);
    }

    // The heading, the separator line and the row written in the loop below must keep the same ten
    // columns, or the Markdown table breaks.
    out << "## Listing: LoadDatabaseList into ListBox1 against the bare ODBC floor\n\n"
        << "Program: the window's reload (LoadDatabaseList with Conn connected) into the shown list. Floor: "
           "SQLTablesW(SQL_ALL_CATALOGS) with TABLE_CAT bound as SQL_C_WCHAR and fetched 128 rows at a time, as the "
           "program's data set fetches, no widget. Both "
           "in one process, paired in alternating order on the same server; the server's own time is in both. Client "
           "CPU: the benchmark thread's CPU time, i.e. the client's own work without the waits for the server. "
           "On MariaDB the program lists with SHOW DATABASES and reads the names as UTF-8 bytes (SQL_C_CHAR), so a "
           "second floor sends that statement and reads that way (in blocks too); the target is judged against it there. "
           "Target: ratio at most "
        << kListTarget << " from " << Thousands(kListTargetFrom) << " names.\n\n"
        << "| Server | Names | Program ms | Floor ms | Ratio | Target | Program ns/name | Floor ns/name | "
           "Client CPU ms, program / floor | Spread (CV) |\n"
        << "|---|---:|---:|---:|---:|---|---:|---:|---:|---:|\n";
    QJsonArray listJson;
    for (const ListRow& r : tableRows) {
        const double program = r.run.Counter(QStringLiteral("program_ms"));
        const double floor = r.run.Counter(QStringLiteral("floor_ms"));
        const double ratio = r.run.Counter(QStringLiteral("ratio"));
        // Tells whether this server and size were also measured against the program's own
        // statement.
        bool hasSame = false;
        for (const ListRow& same : sameStatementRows)
            hasSame = hasSame || (same.server == r.server && same.size == r.size);
        // Judged are the same-statement rows and the plain rows that have no such partner. If
        // "mariadb" has both at one size, its SQLTablesW row is shown but not judged; a "tds" row
        // without a partner is judged as it stands.
        const bool likeForLike = r.sameStatement || !hasSame;
        const bool applies = r.names >= kListTargetFrom && likeForLike;
        // A comparison with NaN is false, so a row without a ratio counts as not met.
        const bool met = ratio <= kListTarget;
        if (applies)
            allMet = allMet && met;
        // An unknown server name is shown as it is, so a new server needs no change here.
        QString server = r.server == QLatin1String("tds")       ? QStringLiteral("Transact-SQL test server")
                         : r.server == QLatin1String("mariadb") ? QStringLiteral("MariaDB")
                         : r.server == QLatin1String("wine_tds")
                             ? QStringLiteral("Transact-SQL test server, Windows build under Wine")
                             : r.server;
        // The two rows of one server would otherwise carry the same label.
        if (hasSame && !r.sameStatement)
            server += QStringLiteral(", floor SQLTablesW");
        if (r.sameStatement)
            server += QStringLiteral(", floor SHOW DATABASES");
        // The order of the tests decides the text: a small row that is not like for like gets the
        // remark about the statement, not the one about the size.
        const QString verdict = applies ? Verdict(met)
                                : !likeForLike ? QStringLiteral("(not the program's statement)")
                                               : QStringLiteral("(below 10,000)");
        // Milliseconds times 1e6 divided by the names gives nanoseconds per name: 12 ms for 10,000
        // names are 1,200 ns.
        out << "| " << server << " | " << Thousands(r.names) << " | " << Ms(program) << " | " << Ms(floor) << " | "
            << Fixed(ratio, 2) << " | " << verdict << " | "
            << Fixed(program * 1e6 / r.names, 0) << " | " << Fixed(floor * 1e6 / r.names, 0) << " | "
            << Ms(r.run.Counter(QStringLiteral("program_cpu_ms"))) << " / " << Ms(r.run.Counter(QStringLiteral("floor_cpu_ms")))
            << " | " << Cv(r.run) << " |\n";
        // target_met is filled in for rows that are not judged as well, so it has to be read
        // together with target_applies. The names are cast to double because QJsonValue has no
        // constructor for long. NaN figures are written as null by QJsonDocument.
        listJson.append(QJsonObject{{QStringLiteral("server"), r.server},
                                    {QStringLiteral("floor"), r.sameStatement ? QStringLiteral("program's statement")
                                                                              : QStringLiteral("SQLTablesW")},
                                    {QStringLiteral("names"), double(r.names)},
                                    {QStringLiteral("program_ms"), program},
                                    {QStringLiteral("floor_ms"), floor},
                                    {QStringLiteral("ratio"), ratio},
                                    {QStringLiteral("target_applies"), applies},
                                    {QStringLiteral("target_met"), met},
                                    {QStringLiteral("program_ns_per_name"), program * 1e6 / r.names},
                                    {QStringLiteral("floor_ns_per_name"), floor * 1e6 / r.names},
                                    {QStringLiteral("program_cpu_ms"), r.run.Counter(QStringLiteral("program_cpu_ms"))},
                                    {QStringLiteral("floor_cpu_ms"), r.run.Counter(QStringLiteral("floor_cpu_ms"))},
                                    {QStringLiteral("cv"), r.run.cv}});
    }
    json.insert(QStringLiteral("listing"), listJson);

    // Growth with the count (Transact-SQL test server).
    QList<ListRow> tdsRows;
    // Keeps the sorted order, so the first row has the fewest names and the last the most. The
    // exact comparison leaves "wine_tds" out.
    for (const ListRow& r : listRows)
        if (r.server == QLatin1String("tds"))
            tdsRows.append(r);
    // Growth needs two sizes to compare.
    if (tdsRows.size() >= 2) {
        // Time per name instead of total time: a cost proportional to the count gives the same
        // figure at both ends. Going from 1,500 ns to 1,800 ns is a factor of 1.20.
        const double first = tdsRows.first().run.Counter(QStringLiteral("program_ms")) * 1e6 / tdsRows.first().names;
        const double last = tdsRows.last().run.Counter(QStringLiteral("program_ms")) * 1e6 / tdsRows.last().names;
        const double floorFirst = tdsRows.first().run.Counter(QStringLiteral("floor_ms")) * 1e6 / tdsRows.first().names;
        const double floorLast = tdsRows.last().run.Counter(QStringLiteral("floor_ms")) * 1e6 / tdsRows.last().names;
        out << "\nGrowth: the program's time per name goes from " << Fixed(first, 0) << " ns at "
            << Thousands(tdsRows.first().names) << " names to " << Fixed(last, 0) << " ns at "
            << Thousands(tdsRows.last().names) << " (factor " << Fixed(last / first, 2)
            << "; 1.00 is exactly linear); the floor's from " << Fixed(floorFirst, 0) << " to "
            << Fixed(floorLast, 0) << " ns (factor " << Fixed(floorLast / floorFirst, 2)
            << "): what grows faster than the count is the server's share, which both contain.\n";
        json.insert(QStringLiteral("growth_per_name_factor"), last / first);
        json.insert(QStringLiteral("floor_growth_per_name_factor"), floorLast / floorFirst);
    }

    // Where the time goes.
    auto part = [&](const QString& name) -> std::optional<Run> {
        // An empty optional tells a benchmark that was not run from one that lacks a counter;
        // runs.value() alone would return a default Run with a time of 0.
        if (runs.contains(name))
            return runs.value(name);
        return std::nullopt;
    };
    // The program+paint benchmark serves as the sign that the parts were measured: one of them
    // brings in the section, and each row below needs its own.
    bool anyParts = false;
    for (const ListRow& r : listRows)
        anyParts = anyParts || part(QStringLiteral("part/%1/program+paint/%2").arg(r.server, r.size)).has_value();
    if (anyParts) {
        out << "\n### Where a reload's time goes\n\n"
            << "Each path paired with the floor as above: its time in ms and, in brackets, its ratio to the floor "
               "it ran with. The list widget alone needs no server and has no floor.\n\n"
            << "| Server | Names | Floor + a QString per name | Floor row by row (SQLGetData) | ListBox1 cleared and filled alone | Program | "
               "Program + the list's layout and paint | Instead of ListBox1's entries: QStringListModel | "
               "Instead of ListBox1: QListWidget |\n"
            << "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
        QJsonArray partsJson;
        for (const ListRow& r : listRows) {
            if (!part(QStringLiteral("part/%1/program+paint/%2").arg(r.server, r.size)))
                continue;  // a run without the parts (the Windows build's)
            const QString& n = r.size;
            // Three outcomes: a dash if the benchmark was not run, its own time if it has no ratio
            // because nothing was paired with it, and otherwise the program's time with the ratio
            // in brackets, as in "12.30 (1.05)".
            auto cell = [&](const QString& name) {
                const auto p = part(name);
                if (!p)
                    return QStringLiteral("–");
                const double ratio = p->Counter(QStringLiteral("ratio"));
                return std::isnan(ratio) ? Ms(p->time)
                                         : Ms(p->Counter(QStringLiteral("program_ms"))) + QStringLiteral(" (")
                                               + Fixed(ratio, 2) + QStringLiteral(")");
            };
            const QString family = r.server;
            // The Program column comes from the listing run itself; the other timed columns are
            // looked up by name.
            out << "| " << family << " | " << Thousands(r.names) << " | "
                << cell(QStringLiteral("part/%1/floor+strings/%2").arg(family, n)) << " | "
                << cell(QStringLiteral("part/%1/floor-row-by-row/%2").arg(family, n)) << " | "
                << cell(QStringLiteral("part/%1/widget-only/%2").arg(family, n)) << " | "
                << Ms(r.run.Counter(QStringLiteral("program_ms"))) << " (" << Fixed(r.run.Counter(QStringLiteral("ratio")), 2)
                << ") | " << cell(QStringLiteral("part/%1/program+paint/%2").arg(family, n)) << " | "
                << cell(QStringLiteral("alt/%1/string-list-model/%2").arg(family, n)) << " | "
                << cell(QStringLiteral("alt/%1/list-widget/%2").arg(family, n)) << " |\n";
            QJsonObject o{{QStringLiteral("server"), family}, {QStringLiteral("names"), double(r.names)}};
            // The same six benchmarks as in the table row above. A new one has to be added to the
            // heading, the row and this list. Those that were not run get no field at all.
            for (const QString& key : {QStringLiteral("part/%1/floor+strings/%2"),
                                       QStringLiteral("part/%1/floor-row-by-row/%2"), QStringLiteral("part/%1/widget-only/%2"),
                                       QStringLiteral("part/%1/program+paint/%2"),
                                       QStringLiteral("alt/%1/string-list-model/%2"),
                                       QStringLiteral("alt/%1/list-widget/%2")})
                if (const auto p = part(key.arg(family, n))) {
                    // The third part of the pattern names the field: "part/%1/floor+strings/%2"
                    // gives "floor+strings", and from it "floor+strings_ms" and
                    // "floor+strings_ratio_to_floor".
                    const QString label = key.section(QLatin1Char('/'), 2, 2);
                    const double ratio = p->Counter(QStringLiteral("ratio"));
                    o.insert(label + QStringLiteral("_ms"),
                             std::isnan(ratio) ? p->time : p->Counter(QStringLiteral("program_ms")));
                    // Without a paired floor the field is left out instead of being written as
                    // null.
                    if (!std::isnan(ratio))
                        o.insert(label + QStringLiteral("_ratio_to_floor"), ratio);
                }
            partsJson.append(o);
        }
        json.insert(QStringLiteral("listing_parts"), partsJson);
    }

    // Removal.
    static const QRegularExpression removeName(QStringLiteral("^remove/tds/(\\d+)$"));
    QJsonArray removeJson;
    // Rows are collected apart from the report, so that the heading is written only once at least
    // one row exists.
    QString removeTable;
    QTextStream rt(&removeTable);
    for (auto it = runs.begin(); it != runs.end(); ++it) {
        const auto m = removeName.match(it.key());
        if (!m.hasMatch())
            continue;
        const Run& full = it.value();
        // The same size measured with the statements alone, without the reload. If it was not run,
        // value() returns a default Run and its three columns show dashes.
        const Run cmd = runs.value(QStringLiteral("remove-cmd/tds/%1").arg(m.captured(1)));
        const long names = long(full.Counter(QStringLiteral("names")));
        rt << "| " << Thousands(names) << " | " << Ms(full.Counter(QStringLiteral("program_ms"))) << " | "
           << Ms(full.Counter(QStringLiteral("floor_ms"))) << " | " << Ms(full.Counter(QStringLiteral("overhead_ms")))
           << " | " << Fixed(full.Counter(QStringLiteral("ratio")), 2) << " | "
           << Ms(cmd.Counter(QStringLiteral("program_ms"))) << " | " << Ms(cmd.Counter(QStringLiteral("floor_ms")))
           << " | " << Ms(cmd.Counter(QStringLiteral("overhead_ms"))) << " |\n";
        // The benchmark's floor_ms counter appears here as bare_ms, matching the column titles of
        // this table.
        removeJson.append(QJsonObject{{QStringLiteral("names"), double(names)},
                                      {QStringLiteral("program_ms"), full.Counter(QStringLiteral("program_ms"))},
                                      {QStringLiteral("bare_ms"), full.Counter(QStringLiteral("floor_ms"))},
                                      {QStringLiteral("overhead_ms"), full.Counter(QStringLiteral("overhead_ms"))},
                                      {QStringLiteral("ratio"), full.Counter(QStringLiteral("ratio"))},
                                      {QStringLiteral("statements_program_ms"), cmd.Counter(QStringLiteral("program_ms"))},
                                      {QStringLiteral("statements_bare_ms"), cmd.Counter(QStringLiteral("floor_ms"))},
                                      {QStringLiteral("statements_overhead_ms"), cmd.Counter(QStringLiteral("overhead_ms"))}});
    }
    if (!removeTable.isEmpty()) {
        out << "\n## Removal: the program's overhead beyond the server's time\n\n"
            << "Program: ADOCommand's UseMaster (\"USE MASTER\"), the drop, then the reload, as Button1Click runs them "
               "after the confirmation. Bare: SQLExecDirectW of the same two statements on a connection kept open, "
               "then the floor's listing. Transact-SQL test server, paired as above.\n\n"
            << "| Names | Program ms | Bare ms | Overhead ms | Ratio | Statements alone: program ms | bare ms | overhead ms |\n"
            << "|---:|---:|---:|---:|---:|---:|---:|---:|\n"
            << removeTable;
        json.insert(QStringLiteral("removal"), removeJson);
    }

    // Start-up.
    if (!startupPaths.isEmpty()) {
        out << "\n## Start-up: from exec to the editor painted\n\n"
            << "Whole processes, timed by hyperfine in rounds that take every program in turn, so that drift in the "
               "machine's load falls on all alike. dbdrop: the program's own main() and libraries with a probe "
               "linked in that ends the process once the connection-string editor has painted. Baselines: a Qt "
               "Widgets program showing an empty QDialog, and one showing a QDialog with a label and an OK button "
               "(the least dialog that starts Qt's font machinery), with the same probe; and the connection-string editor "
               "alone (Qt's application object and TConnEditForm, nothing else of the program). Target: at most "
            << kStartupTarget << " times the dialog with text.\n\n"
            << "| Platform | dbdrop ms | Empty dialog ms | Dialog with text ms | Editor alone ms | Ratio to text | "
               "Target (to text) | Ratio to empty | Runs |\n"
            << "|---|---:|---:|---:|---:|---:|---|---:|---:|\n";
        QJsonArray startupJson;
        // One row per --startup option, in the order given.
        for (const auto& [platform, path] : startupPaths) {
            // The comma-separated files are rounds of the same measurement, and their runs are
            // pooled before the medians are taken.
            const QMap<QString, Hyperfine> h = ReadHyperfine(path.split(QLatin1Char(',')));
            // These keys have to equal the command names in hyperfine's JSON. A name that is not
            // found gives NaN statistics, thus dashes in the table, and a ratio with NaN is not
            // counted as met.
            const Hyperfine d = h.value(QStringLiteral("dbdrop"));
            const Hyperfine e = h.value(QStringLiteral("empty-dialog"));
            const Hyperfine t = h.value(QStringLiteral("text-dialog"));
            const Hyperfine a = h.value(QStringLiteral("editor-alone"));
            auto cell = [](const Hyperfine& x) { return Ms(x.median) + QStringLiteral(" ± ") + Ms(x.stddev); };
            // The ratios are formed from medians, so a few slow starts hardly move them. The Runs
            // column counts dbdrop's runs over all rounds.
            out << "| " << platform << " | " << cell(d) << " | " << cell(e) << " | " << cell(t) << " | " << cell(a)
                << " | " << Fixed(d.median / t.median, 2) << " | " << Verdict(d.median / t.median <= kStartupTarget)
                << " | " << Fixed(d.median / e.median, 2) << " | " << d.runs << " |\n";
            startupJson.append(QJsonObject{{QStringLiteral("platform"), platform},
                                           {QStringLiteral("dbdrop_median_ms"), d.median},
                                           {QStringLiteral("dbdrop_stddev_ms"), d.stddev},
                                           {QStringLiteral("empty_dialog_median_ms"), e.median},
                                           {QStringLiteral("text_dialog_median_ms"), t.median},
                                           {QStringLiteral("editor_alone_median_ms"), a.median},
                                           {QStringLiteral("ratio_to_text"), d.median / t.median},
                                           {QStringLiteral("ratio_to_empty"), d.median / e.median},
                                           {QStringLiteral("target_met"), d.median / t.median <= kStartupTarget},
                                           {QStringLiteral("runs"), d.runs}});
        }
        out << "\nMedians ± standard deviation.\n";
        // Nested in the start-up section: the instruction counts are read and shown only if a
        // --startup option was given too.
        if (!instructionsPath.isEmpty()) {
            const QMap<QString, QString> ir = ReadKeyValues(instructionsPath);
            auto count = [&](const QString& key) { return ir.value(key).remove(QLatin1Char(',')).toDouble(); };
            const double d = count(QStringLiteral("dbdrop")), e = count(QStringLiteral("empty-dialog")),
                         t = count(QStringLiteral("text-dialog")), a = count(QStringLiteral("editor-alone"));
            // Shown in millions: 250,000,000 instructions print as "250.0 M".
            out << "\nInstructions executed (callgrind, offscreen, one run each; not moved by the machine's load): "
                << "dbdrop " << Fixed(d / 1e6, 1) << " M, empty dialog " << Fixed(e / 1e6, 1) << " M, dialog with text "
                << Fixed(t / 1e6, 1) << " M, editor alone " << Fixed(a / 1e6, 1) << " M; dbdrop / dialog with text "
                << Fixed(d / t, 2) << ".\n";
            json.insert(QStringLiteral("startup_instructions"),
                        QJsonObject{{QStringLiteral("dbdrop"), d},
                                    {QStringLiteral("empty_dialog"), e},
                                    {QStringLiteral("text_dialog"), t},
                                    {QStringLiteral("editor_alone"), a},
                                    {QStringLiteral("ratio_to_text"), d / t}});
        }
        json.insert(QStringLiteral("startup"), startupJson);
    }

    // Memory.
    if (!memory.isEmpty()) {
        auto mib = [&](const QString& key) {
            bool ok = false;
            const double kib = memory.value(key).toDouble(&ok);
            return ok ? kib / 1024.0 : std::nan("");
        };
        // The name counts of the two dbdrop processes compared below: the large list and the base.
        const double n = memory.value(QStringLiteral("names")).toDouble();
        const double base = memory.value(QStringLiteral("base_names")).toDouble();
        out << "\n## Peak memory\n\n"
            << "A whole dbdrop process (the probe again) started against dbdrop-tdsserver, the editor answered with "
               "the connection string, ended once the main window painted its list. Maximum resident set as the "
               "process reports it (getrusage); heap peak from heaptrack.\n\n"
            << "| Case | Max RSS MiB | Heap peak MiB |\n|---|---:|---:|\n"
            << "| dbdrop, " << Thousands(long(n)) << " names listed | " << Fixed(mib(QStringLiteral("rss_kib")), 1)
            << " | " << Fixed(mib(QStringLiteral("heap_kib")), 1) << " |\n"
            << "| dbdrop, " << Thousands(long(base)) << " names listed | " << Fixed(mib(QStringLiteral("base_rss_kib")), 1)
            << " | " << Fixed(mib(QStringLiteral("base_heap_kib")), 1) << " |\n"
            << "| Dialog with text (baseline) | " << Fixed(mib(QStringLiteral("dialog_rss_kib")), 1) << " | – |\n";
        // Subtracting the base process cancels what both need regardless of the list, and the
        // factor turns MiB back into bytes. If 110,000 names take 30 MiB more than 10,000, that is
        // 30 * 1048576 / 100,000, about 315 bytes per name.
        const double perNameRss = (mib(QStringLiteral("rss_kib")) - mib(QStringLiteral("base_rss_kib"))) * 1048576 / (n - base);
        const double perNameHeap = (mib(QStringLiteral("heap_kib")) - mib(QStringLiteral("base_heap_kib"))) * 1048576 / (n - base);
        out << "\nPer listed name: " << Fixed(perNameRss, 0) << " bytes of resident memory, " << Fixed(perNameHeap, 0)
            << " bytes of heap.\n";
        // The raw figures keep the keys and the KiB of the input file; only the two per-name
        // values added below are in bytes.
        QJsonObject m;
        for (auto it = memory.begin(); it != memory.end(); ++it)
            m.insert(it.key(), it.value().toDouble());
        m.insert(QStringLiteral("rss_bytes_per_name"), perNameRss);
        m.insert(QStringLiteral("heap_bytes_per_name"), perNameHeap);
        json.insert(QStringLiteral("memory"), m);
    }

    // Covers the listing rows only. The start-up verdicts stand as target_met in their own
    // entries.
    json.insert(QStringLiteral("listing_target_met"), allMet);

    // Encoded once, so that standard output and the file get the same bytes, and so that the
    // length check below compares bytes with bytes.
    const QByteArray text = md.toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    if (!markdownPath.isEmpty()) {
        QFile f(markdownPath);
        // A short write counts as a failure as well. The report has already gone to standard
        // output by then, but the JSON file is not written.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
            return 1;
    }
    if (!jsonPath.isEmpty()) {
        QFile f(jsonPath);
        // write() returns -1 on an error, which is what the comparison catches.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(QJsonDocument(json).toJson()) < 0)
            return 1;
    }
    return 0;
}
