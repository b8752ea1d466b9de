#pragma once
// What must hold for any input of the connection-string functions, the data link file reader and the
// TDS test server's message parsers. Each check returns the properties the input breaks; an empty list
// means none. The fuzz targets abort on a broken property, the regression test runs the committed
// inputs through the same checks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

using Violations = std::vector<std::string>;

// The bytes as UTF-8 text, given to the parsers, ToOdbcConnectionString (with a fixed list of drivers),
// WithDatabase, MaskPasswords, RestorePasswords and ScrubSecrets.
Violations CheckConnectionString(const uint8_t* data, size_t size);

// The first byte names the file: 'u' f.udl, 'U' F.UDL, 'd' f.dsn, 'n' f (no extension), anything else
// f.txt; the rest is its content, up to a form feed. What follows a form feed is written as g.udl and as
// g.dsn, for the first file to name. The files are written into a folder of their own, which is also made
// the current directory; the first is read with ReadDataLinkFile and through "FILE NAME=".
Violations CheckDataLinkFile(const uint8_t* data, size_t size);

// The first byte picks the message and the protocol version (see TdsProperties.cpp), the rest is the
// payload.
Violations CheckTdsMessage(const uint8_t* data, size_t size);

// For the fuzz targets: prints the broken properties and aborts, so that libFuzzer keeps the input.
void AbortOnViolations(const Violations& violations);

// For the fuzz targets: Qt's warnings are dropped, a fatal message (a failed Q_ASSERT) still aborts.
void QuietQtMessages();

} // namespace fuzz
