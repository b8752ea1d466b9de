#pragma once
// Shared by the checks of connection strings and data link files.

#include "Properties.h"

#include "ConnectionString.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace fuzz {

// The inputs put this into passwords (the seed corpus and the dictionary do), so that a message quoting
// any part of a password is noticed, not only one quoting all of it.
inline const QString kMarker = QStringLiteral("Tajn3");

// The drivers the translation may choose from: no Microsoft driver, so SQL Server strings go to FreeTDS.
inline QStringList FixedDrivers()
{
    return {QStringLiteral("FreeTDS"), QStringLiteral("PostgreSQL Unicode"), QStringLiteral("MariaDB Unicode")};
}

// Printable, with control characters escaped and long texts cut.
std::string Show(const QString& text);

class Report {
public:
    void Fail(std::string what) { violations_.push_back(std::move(what)); }
    const fuzz::Violations& List() const { return violations_; }

private:
    fuzz::Violations violations_;
};

// The message is built only when the property is broken.
#define FUZZ_EXPECT(report, condition, message)                                                                        \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            (report).Fail(message);                                                                                    \
    } while (false)

template <typename T> struct Outcome {
    std::optional<T> value;
    std::optional<QString> error; // the message of an EConnectionString
    bool Ok() const { return value.has_value(); }
};

// Runs f: an EConnectionString is an ordinary outcome, any other exception a broken property.
template <typename F> auto Call(Report& report, const char* what, F&& f) -> Outcome<std::invoke_result_t<F>>
{
    try {
        return {f(), std::nullopt};
    } catch (const EConnectionString& e) {
        return {std::nullopt, e.Message()};
    } catch (const std::exception& e) {
        report.Fail(std::string(what) + " threw " + typeid(e).name() + ": " + e.what());
    } catch (...) {
        report.Fail(std::string(what) + " threw something that is not an exception");
    }
    return {};
}

// A password value; where the text holds it literally (else pos is -1); the value of the pair it sits
// in, as written (for a password inside Extended Properties, that pair's value).
struct Secret {
    QString value;
    qsizetype pos = -1;
    qsizetype length = 0;
    qsizetype regionPos = 0;
    qsizetype regionLength = 0;
};

// The password values of the pairs, also those inside an Extended Properties value (read as ODBC).
std::vector<Secret> SecretsOf(const QString& text, const std::vector<ConnPair>& pairs);

// `secret` stands in `text` as a word of its own somewhere: at each end of it that is a letter, digit,
// mark or '_', no such character touches it. Inside a longer word a password is left (masking it there
// would point at it); anywhere else a message must not show it.
bool StandsAloneIn(const QString& text, const QString& secret);

// The text with every password blotted out, as the given syntax reads it, or as masking reads it (the
// reading of ParseConnectionStringTolerant).
QString OutsidePasswords(const QString& text, std::optional<ConnSyntax> syntax = std::nullopt);

// The keywords of a file's lines (what stands before the first '='), read as UTF-8 and as UTF-16: the
// only part of a data link file or file DSN that the reader's messages may quote.
QString KeywordsOf(const QByteArray& content);

// Checks every property of the connection-string functions on one text.
void CheckConnectionText(const QString& text, Report& report);

// An error message must not quote a password: it may hold the marker only where the text has it
// outside every password of the reading the message is about.
void CheckMessageKeepsSecrets(const QString& message, const QString& outsidePasswords, const char* what,
                              Report& report);

} // namespace fuzz
