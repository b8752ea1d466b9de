#include "FreeTdsConfig.h"

#include "Exception.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

QStringList FreeTdsConfigFiles()
{
    // $FREETDSCONF, $FREETDS/etc/freetds.conf, ~/.freetds.conf (home from the password database, not
    // $HOME), and last the system's file, where Debian's FreeTDS has it (tsql -C names the folder).
    QStringList files;
    if (const char* conf = std::getenv("FREETDSCONF"))
        files << QFile::decodeName(conf);
    if (const char* root = std::getenv("FREETDS"))
        files << QFile::decodeName(root) + QStringLiteral("/etc/freetds.conf");
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        files << QFile::decodeName(pw->pw_dir) + QStringLiteral("/.freetds.conf");
    files << QStringLiteral("/etc/freetds/freetds.conf");
    return files;
}

FreeTdsConfigScope::FreeTdsConfigScope(const QByteArray& configuration)
{
    // QTemporaryDir makes its folder with mode 700; the file is made 600 before anything is written to it.
    dir_.emplace();
    QFile file(dir_->filePath(QStringLiteral("freetds.conf")));
    if (!dir_->isValid() || !file.open(QIODevice::WriteOnly) ||
        !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        file.write(configuration) != configuration.size() || !file.flush())
        throw Exception(QStringLiteral("Nastavení šifrování pro ovladač FreeTDS nelze zapsat do %1.")
                            .arg(QDir::toNativeSeparators(QDir::tempPath())));
    file.close();
    if (const char* old = std::getenv("FREETDSCONF"))
        previous_ = QByteArray(old);
    setenv("FREETDSCONF", QFile::encodeName(file.fileName()).constData(), 1);
}

FreeTdsConfigScope::~FreeTdsConfigScope()
{
    if (previous_)
        setenv("FREETDSCONF", previous_->constData(), 1);
    else
        unsetenv("FREETDSCONF");
}
