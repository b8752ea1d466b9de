#pragma once
// Where the FreeTDS driver reads its configuration, and a configuration for one connection (see
// FreeTdsEncryption.h for why, FREETDS.md for what the driver reads).

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

// The freetds.conf files the driver reads for a server that none of them names, in its order (a file
// that does not exist is listed all the same).
QStringList FreeTdsConfigFiles();

// While it lives, the driver reads `configuration` for the connections it opens: FREETDSCONF names a file
// with it in a folder of the user's own, readable by the user alone; afterwards FREETDSCONF is as before.
// Throws Exception when the file cannot be written, and EConnectionString where the driver cannot be
// pointed at such a file (Windows: see FREETDS.md), so that the connection is refused rather than made
// without its checks.
class FreeTdsConfigScope {
public:
    explicit FreeTdsConfigScope(const QByteArray& configuration);
    ~FreeTdsConfigScope();
    FreeTdsConfigScope(const FreeTdsConfigScope&) = delete;
    FreeTdsConfigScope& operator=(const FreeTdsConfigScope&) = delete;

private:
    std::optional<QTemporaryDir> dir_;
    std::optional<QByteArray> previous_;
};
