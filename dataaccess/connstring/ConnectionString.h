#pragma once
// Everything the program knows about connection strings, in one include.

#include "ConnStringParser.h"
#include "DataLinkFile.h"
#include "EConnectionString.h"
#include "OdbcTranslation.h"
#include "PasswordMask.h"
