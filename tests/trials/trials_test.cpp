// Randomised removal trials through the real window: many databases with generated names (every
// kind of character the server allows, names that try to end the identifier early, the longest names
// the server takes, names that differ only in case or accents), a random one selected, "Smaž databázi"
// pressed and the question answered "&Ano" or not; now and then another session uses the database, and
// the second question that follows a yes is answered too. After every step the server is asked, apart
// from the program, whether exactly the confirmed databases are gone, and the list must equal the server's.
//
// The seed is printed; DBDROP_TRIAL_SEED=<seed> replays a run.

#include "Backends.h"
#include "FormDriver.h"

#include <QPushButton>
#include <gtest/gtest.h>

#include <iostream>
#include <random>

namespace {

const QString kQuestion = QStringLiteral("Opravdu mám smazat databázi ");
const QString kPrefix = QStringLiteral("dbtrial");

struct Plan {
    int rounds;
    int namesPerRound;
    int occupyOneIn;  // how often another session uses the database to be removed
};

// What each family takes in a database name, beyond Backend::Accepts (length, trailing blank).
struct Rules {
    bool nonBmp = true;            // characters outside the Basic Multilingual Plane
    bool trailingBlank = true;     // a blank or tab at the end
    bool caseSensitive = true;     // "Abc" and "abc" are two databases
    QChar open, close;             // the delimiters of an identifier
    int longest = 0;               // in the unit the server counts
    enum Unit { Utf8Bytes, Characters, Utf16Units } unit = Characters;
};

Rules RulesOf(const QString& family)
{
    if (family == QLatin1String("tds"))
        return {true, true, false, QLatin1Char('['), QLatin1Char(']'), 128, Rules::Utf16Units};
    if (family == QLatin1String("postgres"))
        return {true, true, true, QLatin1Char('"'), QLatin1Char('"'), 63, Rules::Utf8Bytes};
    // MariaDB stores names as utf8mb3, counts characters and refuses a name that ends in white space.
    return {false, false, true, QLatin1Char('`'), QLatin1Char('`'), 64, Rules::Characters};
}

// Where two lists part, readable in a failure message.
std::string Diff(const QStringList& got, const QStringList& want)
{
    qsizetype i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    auto at = [](const QStringList& l, qsizetype i) {
        return i < l.size() ? "[" + l[i].toStdString() + "]" : std::string("(end)");
    };
    return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) + "; first difference at "
           + std::to_string(i) + ": " + at(got, i) + " where the server has " + at(want, i);
}

std::uint64_t Seed()
{
    const QByteArray given = qgetenv("DBDROP_TRIAL_SEED");
    if (!given.isEmpty())
        return given.toULongLong();
    return std::random_device{}() ^ (std::uint64_t(std::random_device{}()) << 32);
}

class NameMaker {
public:
    NameMaker(Rules rules, std::mt19937_64& rng) : rules_(rules), rng_(rng) {}

    // A new name; `others` are names that exist, for the names that aim a statement at one of them.
    QString Make(int serial, const QStringList& others)
    {
        QString name = kPrefix + QString::number(serial).rightJustified(4, QLatin1Char('0'));
        switch (Pick(5)) {
        case 0:  // a statement that would drop another database if the name ended the identifier
            if (!others.isEmpty()) {
                const QString other = others[Pick(int(others.size()))];
                name += QStringLiteral("x") + rules_.close + QStringLiteral("; DROP DATABASE ") + rules_.open + other;
                if (Pick(2))
                    name += rules_.close + QStringLiteral("; --");
                break;
            }
            [[fallthrough]];
        case 1:  // as long as the server allows: pieces while they fit, then letters to the last unit
            while (Fits(name + QLatin1Char('w'))) {
                const QString piece = Piece();
                name += Fits(name + piece) && Pick(3) ? piece : QStringLiteral("w");
            }
            break;
        default:
            for (int i = 1 + Pick(8); i > 0; --i)
                name += Piece();
            break;
        }
        return name;
    }

    // The name with the case of its letters or its accents changed, or empty where the server
    // would take it for the same name.
    QString Variant(const QString& name)
    {
        if (!rules_.caseSensitive)
            return {};
        QString v = name;
        bool changed = false;
        for (qsizetype i = kPrefix.size(); i < v.size(); ++i) {
            const QChar c = v[i];
            if (c.isLetter() && c.isLower() && Pick(2)) {
                v[i] = c.toUpper();
                changed = v[i] != c || changed;
            }
        }
        if (!changed)
            v += Pick(2) ? QStringLiteral("é") : QStringLiteral("e\u0301");
        return Fits(v) ? v : QString();
    }

    bool Fits(const QString& name) const
    {
        if (!rules_.trailingBlank && !name.isEmpty() && name.back().unicode() < 128 && name.back().isSpace())
            return false;
        if (!rules_.nonBmp)
            for (const QChar c : name)
                if (c.isSurrogate())
                    return false;
        switch (rules_.unit) {
        case Rules::Utf8Bytes: return name.toUtf8().size() <= rules_.longest;
        case Rules::Utf16Units: return name.size() <= rules_.longest;
        case Rules::Characters: return name.toUcs4().size() <= rules_.longest;
        }
        return false;
    }

private:
    int Pick(int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng_)); }

    QString Piece()
    {
        static const QStringList pieces = {
            QStringLiteral(" "),        QStringLiteral("  "),      QStringLiteral("["),      QStringLiteral("]"),
            QStringLiteral("]]"),       QStringLiteral("\""),      QStringLiteral("'"),      QStringLiteral("`"),
            QStringLiteral("``"),       QStringLiteral(";"),       QStringLiteral("--"),     QStringLiteral("/*"),
            QStringLiteral("*/"),       QStringLiteral(" DROP DATABASE "), QStringLiteral("GO"), QStringLiteral(" OR 1=1"),
            QStringLiteral("USE master"), QStringLiteral("%"),     QStringLiteral("_"),      QStringLiteral("\\"),
            QStringLiteral("/"),        QStringLiteral("."),       QStringLiteral("@"),      QStringLiteral("#"),
            QStringLiteral("$"),        QStringLiteral("?"),       QStringLiteral("*"),      QStringLiteral("\t"),
            QStringLiteral("(,)"),      QStringLiteral("{}"),      QStringLiteral("<b>"),    QStringLiteral("&amp;"),
            QStringLiteral("účetní"),   QStringLiteral("ĚŠČŘŽÝÁÍÉŮ"), QStringLiteral("ß"),   QStringLiteral("ﬁ"),
            QStringLiteral("Úřad"),     QStringLiteral("ØÙÛ"),     QStringLiteral("Ә"),      QStringLiteral("טי"),
            QStringLiteral("Жёлтый"),   QStringLiteral("漢字"),    QStringLiteral("שלום"),  QStringLiteral("\u00A0"),
            QStringLiteral("e\u0301"),  QStringLiteral("a\u0308\u0323"), QStringLiteral("\u20DD"), QStringLiteral("\u200B"),
            QStringLiteral("😀"),       QStringLiteral("𝔘𝔫𝔦"),    QStringLiteral("Ab"),     QStringLiteral("ab"),
            QStringLiteral("0"),        QStringLiteral("9"),       QStringLiteral("select"), QStringLiteral("null"),
        };
        QString piece;
        do
            piece = pieces[Pick(int(pieces.size()))];
        while (!rules_.nonBmp && piece.front().isSurrogate());
        return piece;
    }

    Rules rules_;
    std::mt19937_64& rng_;
};

class Trials : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        family_ = QString::fromLatin1(GetParam());
        backend_ = MakeBackend(family_);
        if (!backend_->Unavailable().isEmpty())
            GTEST_FAIL() << backend_->Unavailable().toStdString();
        DropLeftovers();
    }
    void TearDown() override { DropLeftovers(); }

    // What an earlier run that did not finish left behind.
    void DropLeftovers()
    {
        if (backend_->Tds())
            return;
        for (const QString& name : backend_->List())
            if (name.startsWith(kPrefix))
                backend_->DropIfExists(name);
    }

    QString family_;
    std::unique_ptr<Backend> backend_;
};

TEST_P(Trials, ExactlyTheConfirmedDatabasesGoAndTheListIsTheServers)
{
    const std::uint64_t seed = Seed();
    std::cout << "trial seed for " << family_.toStdString() << ": " << seed << " (replay: DBDROP_TRIAL_SEED=" << seed
              << ")" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 rng(seed ^ std::hash<std::string>{}(family_.toStdString()));
    auto pick = [&rng](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); };

    const Rules rules = RulesOf(family_);
    // PostgreSQL waits five seconds for other sessions before it refuses a drop.
    const Plan plan = backend_->Tds() ? Plan{8, 40, 4} : family_ == QLatin1String("postgres") ? Plan{5, 22, 10} : Plan{5, 22, 5};
    NameMaker maker(rules, rng);
    int serial = 0;
    int trials = 0, confirmed = 0, declined = 0, inUse = 0, created = 0, longest = 0, aimed = 0, variants = 0;

    for (int round = 0; round < plan.rounds; ++round) {
        // The round's databases.
        QStringList alive;
        while (alive.size() < plan.namesPerRound) {
            QString name;
            if (!alive.isEmpty() && pick(6) == 0)
                name = maker.Variant(alive[pick(int(alive.size()))]);
            else
                name = maker.Make(++serial, alive);
            if (name.isEmpty() || alive.contains(name) || !backend_->Accepts(name) || !maker.Fits(name))
                continue;
            SCOPED_TRACE("creating [" + name.toStdString() + "], seed " + std::to_string(seed));
            ASSERT_NO_THROW(backend_->Create(name));
            alive << name;
            ++created;
            if (!maker.Fits(name + QLatin1Char('w')))
                ++longest;
            if (name.contains(QStringLiteral("; DROP DATABASE ")))
                ++aimed;
            if (!name.startsWith(kPrefix + QString::number(serial).rightJustified(4, QLatin1Char('0'))))
                ++variants;
        }

        ModalAnswerer answers;
        auto form = StartWith(answers, backend_->Odbc());
        QStringList expected = backend_->List();
        ASSERT_EQ(Entries(*form->ListBox1), expected)
            << "seed " << seed << ", round " << round << ": " << Diff(Entries(*form->ListBox1), expected);
        for (const QString& name : alive)
            ASSERT_TRUE(expected.contains(name)) << name.toStdString();

        // Random removals until the round's databases are gone. Now and then someone else stands on
        // the database (on MariaDB with a lock on one of its tables): a yes to the question brings the
        // second question, whose yes ends that session and drops the database.
        for (int step = 0; !alive.isEmpty() && step < 4 * plan.namesPerRound; ++step) {
            const QString name = alive[pick(int(alive.size()))];
            const int answer = pick(8);  // 0: "&Ne", 1: Esc, otherwise "&Ano"
            const bool occupied = pick(plan.occupyOneIn) == 0;
            const int second = pick(4);  // 0: "&Ne", 1: Esc, otherwise "&Ano"
            SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ", step "
                         + std::to_string(step) + ", [" + name.toStdString() + "], "
                         + (answer == 0 ? "Ne" : answer == 1 ? "Esc" : "Ano")
                         + (occupied ? std::string(", in use, then ") + (second == 0 ? "Ne" : second == 1 ? "Esc" : "Ano")
                                     : std::string()));
            std::unique_ptr<OtherSession> other;
            if (occupied)
                ASSERT_NO_THROW(other = backend_->Occupy(name, {}, {}, QStringLiteral("trial01")));
            const std::size_t requests = backend_->Tds() ? backend_->Tds()->Requests().size() : 0;
            const std::size_t seen = answers.Seen().size();
            const auto reply = [](int choice) {
                return choice == 0   ? ModalAnswerer::Click(QStringLiteral("&Ne"))
                       : choice == 1 ? ModalAnswerer::Key(Qt::Key_Escape)
                                     : ModalAnswerer::Click(QStringLiteral("&Ano"));
            };

            ASSERT_TRUE(SelectEntry(*form->ListBox1, name));
            answers.Then(reply(answer));
            const bool asksAgain = occupied && answer >= 2;
            if (asksAgain)
                answers.Then(reply(second));
            QTest::mouseClick(form->Button1, Qt::LeftButton);
            ++trials;

            ASSERT_EQ(answers.Seen().size(), seen + (asksAgain ? 2 : 1)) << "the question(s) and no other box";
            ASSERT_EQ(answers.Seen()[seen].text, kQuestion + name) << "the question names the selected database";
            if (asksAgain) {
                ++inUse;
                ASSERT_EQ(answers.Seen().back().text,
                          QStringLiteral("Databázi ") + name + QStringLiteral(" právě používají další připojení (1: ")
                              + backend_->Who({}, QStringLiteral("trial01"))
                              + QStringLiteral("). Mám tato připojení ukončit a databázi smazat?"))
                    << "the second question names the database and the one other session";
                ASSERT_EQ(answers.Seen().back().defaultButton, QStringLiteral("&Ne"));
                ASSERT_EQ(backend_->Alive(other->Id()), second < 2) << "the session ends on yes only";
            }
            if (answer >= 2 && (!occupied || second >= 2)) {
                expected.removeOne(name);
                alive.removeOne(name);
                ++confirmed;
            } else {
                ++declined;
                if (backend_->Tds() && !asksAgain)
                    ASSERT_EQ(backend_->Tds()->Requests().size(), requests) << "nothing reached the server";
            }
            other.reset();
            const QStringList onServer = backend_->List();
            ASSERT_EQ(onServer, expected) << "exactly the confirmed databases are gone: " << Diff(onServer, expected);
            ASSERT_EQ(Entries(*form->ListBox1), onServer)
                << "the list is the server's: " << Diff(Entries(*form->ListBox1), onServer);
        }
        ASSERT_TRUE(alive.isEmpty()) << alive.size() << " databases were not removed in the round";
        QTest::mouseClick(form->Button2, Qt::LeftButton);
        EXPECT_EQ(answers.Unexpected(), 0);
    }

    std::cout << family_.toStdString() << ": " << trials << " trials (" << confirmed << " confirmed, " << declined
              << " declined, " << inUse << " asked again for a database in use) on " << created << " databases with generated names (" << longest << " of the longest length, "
              << aimed << " aimed at another database, " << variants << " case or accent variants)" << std::endl;
    RecordProperty("trials", trials);
    EXPECT_GE(trials, plan.rounds * plan.namesPerRound);
}

// Names that a driver could cut short, each beside the database it would then name: the list shows
// both whole, and the removal drops the selected one and leaves its twin.
TEST_P(Trials, ANameIsListedAndDroppedWholeBesideItsShorterTwin)
{
    const struct {
        const char* longer;
        const char* shorter;
    } pairs[] = {
        {"Úřad", "Úřa"}, {"ØST", "ØS"}, {"ÙÚÛx", "ÙÚÛ"}, {"Әa", "Ә"}, {"טיב", "טי"}, {"a😀b", "a😀"}, {"ab", "a"},
    };
    const Rules rules = RulesOf(family_);
    QStringList longer, shorter;
    for (const auto& p : pairs) {
        const QString l = kPrefix + QStringLiteral("_twin_") + QString::fromUtf8(p.longer);
        const QString s = kPrefix + QStringLiteral("_twin_") + QString::fromUtf8(p.shorter);
        if (!rules.nonBmp && l.contains(QStringLiteral("😀")))
            continue;
        backend_->Create(l);
        backend_->Create(s);
        longer << l;
        shorter << s;
    }
    ModalAnswerer answers;
    auto form = StartWith(answers, backend_->Odbc());
    const QStringList shown = Entries(*form->ListBox1);
    ASSERT_EQ(shown, backend_->List()) << Diff(shown, backend_->List());
    for (qsizetype i = 0; i < longer.size(); ++i) {
        SCOPED_TRACE(longer[i].toStdString());
        ASSERT_TRUE(SelectEntry(*form->ListBox1, longer[i]));
        answers.Then(ModalAnswerer::Click(QStringLiteral("&Ano")));
        QTest::mouseClick(form->Button1, Qt::LeftButton);
        EXPECT_EQ(answers.Seen().back().text, kQuestion + longer[i]);
        const QStringList onServer = backend_->List();
        EXPECT_FALSE(onServer.contains(longer[i]));
        EXPECT_TRUE(onServer.contains(shorter[i])) << "the twin survives";
        EXPECT_EQ(Entries(*form->ListBox1), onServer) << Diff(Entries(*form->ListBox1), onServer);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, Trials, ::testing::Values("tds", "postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
