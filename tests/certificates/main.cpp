// dbdrop-testcerts FOLDER: writes the test CA and the test servers' certificates into FOLDER, for the
// scripts that start test servers with encryption.

#include "TestCertificates.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: dbdrop-testcerts FOLDER\n");
        return 2;
    }
    try {
        testcerts::MakeSet(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dbdrop-testcerts: %s\n", e.what());
        return 1;
    }
    return 0;
}
