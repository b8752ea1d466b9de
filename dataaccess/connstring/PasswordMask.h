#pragma once
// Passwords in connection strings, for display: masked in the text box, put back when the user leaves
// the mask in place, and scrubbed from messages. None of these functions throws; malformed text is
// read as far as it goes (see ParseConnectionStringTolerant), so that a password is still found.

#include <QString>

inline const QString kPasswordMask = QStringLiteral("********");

// The text with the value of every password keyword (PWD, Password, "Jet OLEDB:Database Password",
// ... in either syntax, also inside an ADO "Extended Properties" value) replaced by kPasswordMask.
// Everything else stays exactly as it was. Empty passwords are left empty.
QString MaskPasswords(const QString& text);

// For every password keyword in `shown` whose value is exactly kPasswordMask: the value the same
// keyword (and the same occurrence of it) had in `previousReal`. A value typed in place of the mask
// stays; a keyword removed from `shown` stays removed; a mask with no counterpart stays as it is.
QString RestorePasswords(const QString& shown, const QString& previousReal);

// The message with the passwords hidden by kPasswordMask: every password value of the connection
// string (read in both syntaxes, and from the data link file it names and the files that one names in
// turn), as written there or unquoted, where it stands on its own (never inside a longer word, which
// would point at it), and whatever value follows a password keyword and '=' (a quoted string).
QString ScrubSecrets(const QString& message, const QString& connectionString);
