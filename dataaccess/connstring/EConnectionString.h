#pragma once
// The error raised for a connection string or a data link file that cannot be used. Its message names
// what is wrong and where (a 1-based character position, the keyword, the file), never a password.

#include "Exception.h"

class EConnectionString : public Exception {
public:
    using Exception::Exception;
};
