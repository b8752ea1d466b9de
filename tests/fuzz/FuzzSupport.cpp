#include "Properties.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

void AbortOnViolations(const Violations& violations)
{
    if (violations.empty())
        return;
    for (const std::string& v : violations)
        std::fprintf(stderr, "broken property: %s\n", v.c_str());
    std::fflush(stderr);
    std::abort();
}

void QuietQtMessages()
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type != QtFatalMsg)
            return;
        std::fprintf(stderr, "Qt fatal: %s\n", message.toLocal8Bit().constData());
        std::fflush(stderr);
        std::abort();
    });
}

} // namespace fuzz
