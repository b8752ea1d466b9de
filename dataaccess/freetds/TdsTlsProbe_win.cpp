#include "TdsTlsProbe.h"

// Windows has no GnuTLS to check a certificate as FreeTDS's GnuTLS build does, and the program brings no TLS
// library of its own for a rare error message: the driver's own error stays as it is.
TlsProbeResult ProbeTdsTls(const QString&, int, const QString&, const QString&, std::chrono::steady_clock::time_point)
{
    TlsProbeResult result;
    result.detail = QStringLiteral("no TLS probe on this platform");
    return result;
}
