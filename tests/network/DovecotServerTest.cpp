// The private Dovecot that the end-to-end tests rely on: its own address, messages in the
// order added, stopped by its pid.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/DovecotServer.h"
#include "support/TestSupport.h"

namespace gatemoor::test {
namespace {

TEST(DovecotServerTest, ServesTheMessagesInTheOrderAddedAndStopsByItsPid) {
    if (const std::string why = DovecotServer::Unavailable(); !why.empty())
        GTEST_SKIP() << "private Dovecot unavailable: " << why;
    TempFolder folder;
    DovecotServer server(folder.Path());
    EXPECT_TRUE(server.Address().starts_with("127."));
    EXPECT_FALSE(server.Address().starts_with("127.66."));
    EXPECT_NE(server.Address(), "127.0.0.1");
    const std::vector<std::string> messages = {
        "Subject: one\r\n\r\nfirst\r\n",
        "Subject: two\r\n\r\nsecond\r\n.leading dot\r\n",
        "Subject: three\r\n\r\nthird\r\n",
    };
    for (const std::string& message : messages)
        server.AddMessage("alice", message);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    const pid_t pid = server.Pid();

    const std::string url = "pop3://" + server.Address() + "/";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const ProgramRun run = RunProgram(
            {"curl", "-sS", "--max-time", "20", "-u",
             std::string("alice:") + DovecotServer::kPassword, url + std::to_string(i + 1)},
            30000);
        ASSERT_TRUE(run.finished) << run.errors;
        EXPECT_EQ(run.exitCode, 0) << run.errors << server.LogText();
        EXPECT_EQ(run.output, messages[i]);
    }
    server.AddMessage("alice", "Subject: four\r\n\r\nadded while running\r\n");
    const ProgramRun fourth =
        RunProgram({"curl", "-sS", "--max-time", "20", "-u",
                    std::string("alice:") + DovecotServer::kPassword, url + "4"},
                   30000);
    EXPECT_EQ(fourth.output, "Subject: four\r\n\r\nadded while running\r\n") << fourth.errors;

    server.Stop();
    EXPECT_FALSE(server.Running());
    EXPECT_NE(::kill(pid, 0), 0) << "the server process has ended";
}

}  // namespace
}  // namespace gatemoor::test
