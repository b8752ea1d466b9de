#pragma once
// Passwords that a message could give away when they are hidden carelessly: one letter, a common
// word, a long random one, ones with ';', '}' or '\'' in them, one with a letter beyond Latin-1.

struct TablePassword {
    const char* value;    // as the server knows it
    const char* written;  // as it stands after PWD= in an ODBC string
};

inline constexpr TablePassword kTablePasswords[] = {
    {"b", "b"},
    {"test", "test"},
    {"Qx7vN2pLm9Tz4Rw8Ks3Hd6Yf", "Qx7vN2pLm9Tz4Rw8Ks3Hd6Yf"},
    {"Xq7;Lm9", "{Xq7;Lm9}"},
    {"a}b", "{a}}b}"},
    {"it's", "it's"},
    {"heslo-ř", "heslo-ř"},
};
