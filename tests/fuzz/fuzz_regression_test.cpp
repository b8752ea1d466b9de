// Every committed fuzz input, the seed corpus and the inputs that once broke a property, through the
// checks of the fuzz targets, built with the ordinary compiler.

#include "Properties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Target {
    const char* name;
    fuzz::Violations (*check)(const uint8_t*, size_t);
};

const Target kTargets[] = {
    {"connstring", &fuzz::CheckConnectionString},
    {"datalink", &fuzz::CheckDataLinkFile},
    {"tdswire", &fuzz::CheckTdsMessage},
};

std::vector<fs::path> Inputs(const fs::path& dir)
{
    std::vector<fs::path> files;
    if (fs::is_directory(dir))
        for (const fs::directory_entry& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::string Read(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void PrintTo(const Target& target, std::ostream* os)
{
    *os << target.name;
}

class FuzzInputs : public testing::TestWithParam<Target> { };

TEST_P(FuzzInputs, KeepEveryProperty)
{
    const fs::path root = DBDROP_FUZZ_INPUTS;
    size_t seeds = 0;
    for (const char* folder : {"corpus", "regressions"}) {
        for (const fs::path& file : Inputs(root / folder / GetParam().name)) {
            seeds += folder == std::string("corpus");
            const std::string bytes = Read(file);
            for (const std::string& v : GetParam().check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                ADD_FAILURE() << file.lexically_relative(root).string() << ": " << v;
        }
    }
    EXPECT_GE(seeds, 5u) << "too few seed inputs under " << (root / "corpus" / GetParam().name).string();
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

// The UTF-16LE bytes of a text; \xD800 in it is a lone surrogate.
std::string Utf16(std::u16string_view text)
{
    std::string bytes;
    for (char16_t unit : text) {
        bytes += char(unit & 0xff);
        bytes += char(unit >> 8);
    }
    return bytes;
}

// Each fault the fuzzing found, in a small form; the inputs as found are in regressions/.
struct Found {
    const char* fault;
    const Target& target;
    std::string input;
};

const Found kFound[] = {
    {"a password inside Extended Properties, after the closing quote, was neither masked nor scrubbed", kTargets[0],
     "Provider=MSDASQL;Extended Properties='DSN=x;'PWD=Tajn3"},
    {"the ADO parser's error quoted the rest of a password inside Extended Properties", kTargets[0],
     "Provider=MSDASQL;Extended Properties=\"DSN=x;PWD=a\";Tajn3\""},
    {"ScrubSecrets read a file DSN that has a Provider keyword as ADO, missing its password", kTargets[1],
     "d[ODBC]\nDRIVER=FreeTDS\nProvider=x\nPWD={Tajn3;}}x}\n"},
    {"ScrubSecrets did not look into a data link file that the named one names", kTargets[1],
     "u[oledb]\r\nFile Name=g.dsn\r\n\f[ODBC]\r\nDRIVER=FreeTDS\r\nSERVER=db\r\nPWD=Tajn3\r\n"},
    {"a UTF-16 data link file with a lone surrogate was read, and no regular expression matched in its text",
     kTargets[1], "u\xFF\xFE" + Utf16(u"[oledb]\r\nProvider=SQLOLEDB.1`Password=Tajn3;Data Source=x\xD800")},
    {"a named UTF-16 file with a lone surrogate was read, and its text was not looked into", kTargets[1],
     "u[oledb]\r\nFILE NAME=g.udl\r\n\f\xFF\xFE" + Utf16(u"[oledb]\r\nProvider=SQLOLEDB;Data Source=x;Init\xD800Tajn3\r\n")},
};

TEST(FoundByFuzzing, FaultsStayMended)
{
    for (const Found& found : kFound) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(found.input.data());
        for (const std::string& v : found.target.check(bytes, found.input.size()))
            ADD_FAILURE() << found.fault << ": " << v;
    }
}

} // namespace
