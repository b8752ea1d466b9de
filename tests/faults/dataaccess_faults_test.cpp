// The data-access layer when the server restarts under an open connection: the first failure
// closes the connection, so the next use connects anew instead of failing again. (psqlODBC reports a
// failed send after a restart as PostgreSQL's 57P01 and still calls the connection alive.)

#include "FaultTarget.h"
#include "OdbcConnection.h"
#include "TADOCommand.h"

#include <gtest/gtest.h>

namespace {

class Restart : public ::testing::TestWithParam<const char*> {};

TEST_P(Restart, TheFirstFailureClosesTheConnectionAndTheNextUseConnectsAnew)
{
    auto target = MakeTarget(QString::fromLatin1(GetParam()));
    ASSERT_TRUE(target->Unavailable().isEmpty()) << target->Unavailable().toStdString();
    const QString probe = target->Tds() ? QStringLiteral("USE MASTER") : QStringLiteral("SELECT 1");

    // A connection that has run nothing yet, and one that has.
    OdbcConnection fresh, used;
    fresh.OpenOdbc(target->Odbc(), 15);
    used.OpenOdbc(target->Odbc(), 15);
    used.ExecuteDirect(probe, 30);
    target->Restart();
    for (OdbcConnection* connection : {&fresh, &used}) {
        SCOPED_TRACE(connection == &fresh ? "fresh" : "used");
        try {
            connection->ExecuteDirect(probe, 30);
            ADD_FAILURE() << "the statement went through a connection the server had closed";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(e.Message().contains(QStringLiteral("přerušeno"))) << e.Message().toStdString();
            EXPECT_FALSE(e.Message().contains(target->Password()));
        }
        EXPECT_FALSE(connection->IsOpen()) << "closed after the first failure";
    }

    // The command component reconnects by itself on its next execution.
    TADOCommand command(nullptr);
    command.SetConnectionString(target->Odbc());
    command.SetCommandText(probe);
    command.Execute();
    target->Restart();
    EXPECT_THROW(command.Execute(), EDatabaseError);
    EXPECT_FALSE(command.HasConnection());
    EXPECT_NO_THROW(command.Execute());
    EXPECT_TRUE(command.HasConnection());
}

INSTANTIATE_TEST_SUITE_P(Families, Restart, ::testing::Values("tds", "postgres", "mariadb"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
