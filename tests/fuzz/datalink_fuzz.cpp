// libFuzzer target: see CheckDataLinkFile in Properties.h.

#include "Properties.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietQtMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::AbortOnViolations(fuzz::CheckDataLinkFile(data, size));
    return 0;
}
