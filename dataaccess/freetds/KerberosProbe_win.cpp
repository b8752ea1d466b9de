#include "KerberosProbe.h"

// On Windows the drivers log in with the user's Windows logon through SSPI, which asks the domain for
// the ticket itself; the program loads no GSSAPI and finds nothing to add to the driver's error.
KerberosProbeResult ProbeKerberos(const KerberosTarget& target, std::chrono::steady_clock::time_point)
{
    KerberosProbeResult result;
    result.servicePrincipal = target.servicePrincipal;
    result.detail = QStringLiteral("Windows logs in through SSPI");
    return result;
}
