#pragma once
// Runs one case of the Windows test program (wine_e2e_client.cpp) under Wine, from a Linux test.
//
// The Wine environment is the CTest fixture "wine" (scripts/test-servers/wine.sh): a prefix made for
// this run, a virtual display and a wineserver kept alive between the cases; the test finds its
// wine.env through DBDROP_WINE_ENV and the Windows program through DBDROP_WINE_CLIENT. A client
// that is no Windows program (no ".exe") runs natively on the offscreen platform instead, which is
// how the cases are tried out without a Windows build.

#include "E2eChannel.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

struct WineEnvironment {
    QMap<QString, QString> values;  // every line of wine.env
    QString client;                 // the test program
    QString unavailable;            // why the cases cannot run; empty when they can

    bool Native() const { return !client.endsWith(QStringLiteral(".exe"), Qt::CaseInsensitive); }
    QString Prefix() const { return values.value(QStringLiteral("WINEPREFIX")); }

    // A Unix path as the Windows program sees it: Wine maps the root to drive Z:.
    static QString WindowsPath(const QString& unixPath)
    {
        return QStringLiteral("Z:") + QDir::toNativeSeparators(QDir::cleanPath(unixPath)).replace(QLatin1Char('/'), QLatin1Char('\\'));
    }
};

inline WineEnvironment LoadWineEnvironment()
{
    WineEnvironment env;
    env.client = qEnvironmentVariable("DBDROP_WINE_CLIENT");
    if (env.client.isEmpty()) {
        env.unavailable = QStringLiteral("DBDROP_WINE_CLIENT is not set: run the test through ctest");
        return env;
    }
    if (!QFileInfo(env.client).isFile()) {
        env.unavailable = QStringLiteral("no Windows test program %1 (scripts/windows.sh builds it)").arg(env.client);
        return env;
    }
    if (env.Native())
        return env;
    const QString path = qEnvironmentVariable("DBDROP_WINE_ENV");
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        env.unavailable = QStringLiteral("cannot read the Wine environment %1 (did the fixture \"wine\" start?)").arg(path);
        return env;
    }
    for (const QByteArray& line : file.readAll().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0)
            env.values.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    if (const QString why = env.values.value(QStringLiteral("UNAVAILABLE")); !why.isEmpty())
        env.unavailable = why;
    else if (env.Prefix().isEmpty())
        env.unavailable = path + QStringLiteral(" names no WINEPREFIX");
    return env;
}

// What one run of a case left.
struct ClientRun {
    bool finished = false;      // ended by itself within the time allowed
    int exitCode = -1;
    double seconds = 0;         // from the start of Wine to the end of the case
    QString output;             // everything it printed, for a failure message
    QMap<QString, QByteArray> reports;  // the last "@e2e <key> <value>" of each key

    bool Passed() const { return finished && exitCode == 0; }
    QString Text(const QString& key) const { return e2e::Decode(reports.value(key)); }
    QStringList List(const QString& key) const { return e2e::DecodeList(reports.value(key)); }
};

// Runs the case `name` of the client with `values` as DBDROP_E2E_<key> (each encoded, lists as
// given by e2e::EncodeList). `onWait` is called for every step the client waits for, before the
// client is let go on.
inline ClientRun RunClient(const WineEnvironment& wine, const QString& name, const QMap<QString, QByteArray>& values,
                           const std::function<void(const QString&)>& onWait = {}, int timeoutSeconds = 180)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = values.begin(); it != values.end(); ++it)
        env.insert(QString::fromLatin1(e2e::EnvName(it.key().toLatin1().constData())), QString::fromLatin1(it.value()));
    QString program = wine.client;
    QStringList args{QStringLiteral("--gtest_filter=WineE2E.") + name};
    if (wine.Native()) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        for (auto it = wine.values.begin(); it != wine.values.end(); ++it)
            env.insert(it.key(), it.value());
        // Wine's own messages, for a case that fails in Wine itself (a crash, a missing DLL).
        if (const QString debug = qEnvironmentVariable("DBDROP_WINE_DEBUG"); !debug.isEmpty())
            env.insert(QStringLiteral("WINEDEBUG"), debug);
        // The program's own platform, as on Windows: real windows with frames, on the fixture's display.
        // Wine keeps the Unix environment's QT_ variables from Windows programs; WINEQT_QPA_PLATFORM
        // reaches them as QT_QPA_PLATFORM.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("WINEQT_QPA_PLATFORM"), QStringLiteral("windows"));
        args.prepend(program);
        program = wine.values.value(QStringLiteral("WINE"), QStringLiteral("wine"));
    }

    ClientRun run;
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    process.start(program, args);
    if (!process.waitForStarted(30000)) {
        run.output = QStringLiteral("cannot start %1: %2").arg(program, process.errorString());
        return run;
    }
    QByteArray pending;
    auto takeLines = [&] {
        pending += process.readAll();
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (line.endsWith('\r'))  // Windows programs end their lines so
                line.chop(1);
            run.output += QString::fromUtf8(line) + QLatin1Char('\n');
            if (!line.startsWith("@e2e "))
                continue;
            const QByteArray rest = line.mid(5);
            const qsizetype space = rest.indexOf(' ');
            const QByteArray key = space < 0 ? rest : rest.left(space);
            const QByteArray value = space < 0 ? QByteArray() : rest.mid(space + 1);
            run.reports.insert(QString::fromLatin1(key), value);
            if (key == "wait") {
                if (onWait)
                    onWait(e2e::Decode(value));
                process.write("go\n");
            }
        }
    };
    const qint64 deadline = qint64(timeoutSeconds) * 1000;
    while (process.state() != QProcess::NotRunning && timer.elapsed() < deadline) {
        process.waitForReadyRead(200);
        takeLines();
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
        run.output += QStringLiteral("\n[the case did not end within %1 s and was killed]\n").arg(timeoutSeconds);
    } else {
        run.finished = process.exitStatus() == QProcess::NormalExit;
    }
    takeLines();
    if (!pending.isEmpty())
        run.output += QString::fromUtf8(pending);
    run.seconds = timer.elapsed() / 1000.0;
    run.exitCode = process.exitCode();
    return run;
}
