// The peer check, with helper processes: another user (by injected credentials), an executable without
// the identity or with another team's, a deleted executable, a process that ends during the check. Each
// is refused before a byte of it is read and never reaches the delegate; the helper with the identity
// is served.
#include "XPCTestSupport.hpp"

#include <filesystem>

namespace xpctest {
namespace {

// Checks which processes a listener lets in, using helper executables that connect from outside.
// The listener exists before the helper starts but is resumed only later, so a helper can connect
// and write before its check begins. Refusals arrive through a process-wide observer, which stores
// them and wakes the waiting test; accepted connections show up in the acceptor. Since the
// observer points at the fixture, TearDown removes it before the members are destroyed.
class PeerCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        xpc::test::setPeerRefusalObserver([this](const xpc::test::PeerRefusal& refusal) {
            {
                // The observer and the test share this mutex for the list of refusals. The inner
                // block gives it up before notify() is called.
                std::lock_guard lock(signal.mutex());
                refusals.push_back(refusal);
            }
            signal.notify();
        });
    }
    void TearDown() override { xpc::test::resetPeerCheckControls(); }

    // A listener made (so the helper can connect and write) but resumed only when the test says.
    std::shared_ptr<xpc::Listener> makeListener(const std::string& name) {
        auto listener = xpc::Listener::create(name);
        listener->setDelegate(acceptor);
        listener->setConnectionCodeSigningRequirement(requirementText());
        return listener;
    }

    ServiceFolder folder;
    std::shared_ptr<Acceptor> acceptor = std::make_shared<Acceptor>();
    Signal signal;
    std::vector<xpc::test::PeerRefusal> refusals;
};

TEST_F(PeerCheckTest, RefusedPeersAreClosedUnreadAndNeverCounted) {
    using Step = xpc::test::PeerCheckStep;
    // An empty uid leaves the helper's real credentials in place, and an empty exitAt lets it live
    // through the check. The reason is only a part of the expected text.
    struct Case {
        const char* name;
        std::string executable;
        std::optional<uid_t> uid;
        std::optional<Step> exitAt;
        bool deleteExecutable;
        std::string reason;
    };
    const std::string signedPeer = XPC_PEER_SIGNED;
    const std::vector<Case> cases = {
        {"another user", signedPeer, ::geteuid() + 1, std::nullopt, false,
         "runs as uid " + std::to_string(::geteuid() + 1) + ", not as uid " + std::to_string(::geteuid())},
        {"no identity", XPC_PEER_UNSIGNED, std::nullopt, std::nullopt, false, "is refused: no code identity"},
        {"another team", XPC_PEER_OTHER_TEAM, std::nullopt, std::nullopt, false,
         "the code identity \"" XPC_TEST_IDENTIFIER "\" of team \"OTHERTEAM1\""},
        {"deleted executable", signedPeer, std::nullopt, std::nullopt, true, "has been deleted"},
        {"exits once its credentials are read", signedPeer, std::nullopt, Step::credentialsRead, false, "is gone"},
        {"exits once its process is pinned", signedPeer, std::nullopt, Step::processPinned, false,
         "cannot be opened"},
        {"exits once its executable is open", signedPeer, std::nullopt, Step::executableOpened, false,
         "exited during the check"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        refusals.clear();
        const std::string name = uniqueName();
        auto listener = makeListener(name);
        std::string executable = c.executable;
        if (c.deleteExecutable) {
            // A copy is deleted in this case, because the helper executable itself is needed by
            // the other cases.
            executable = (folder.path() / "copy-of-peer").string();
            std::filesystem::copy_file(c.executable, executable);
        }
        HelperProcess peer(executable, {"probe", folder.path().string(), name});
        // The helper reports how many bytes it has sent. Waiting for that line makes sure they are
        // in the socket before the check starts.
        const std::string sent = peer.readLine();
        ASSERT_EQ(sent.rfind("sent ", 0), 0u) << sent;
        if (c.deleteExecutable) {
            // The file goes while the helper is running: the process lives on, but its executable
            // no longer has a path.
            std::filesystem::remove(executable);
        }
        // Set after the helper has connected and before resume(), so the check that follows is the
        // first to see it.
        xpc::test::setCredentialsOverride([&c](xpc::test::PeerCredentials& credentials) {
            if (c.uid) {
                credentials.uid = *c.uid;
            }
        });
        // Kills the helper at the very step the case names, which makes a race repeatable. An
        // empty exitAt equals no step, so the other cases never kill.
        xpc::test::setPeerCheckObserver([&c, &peer](Step step, pid_t) {
            if (c.exitAt == step) {
                peer.kill();
            }
        });
        listener->resume();
        ASSERT_TRUE(signal.waitFor([&] { return !refusals.empty(); }));
        // A killed helper cannot report anything more; the others must notice that their
        // connection was closed.
        if (!c.exitAt) {
            EXPECT_EQ(peer.readLine(), "closed");
        }
        std::lock_guard lock(signal.mutex());
        EXPECT_NE(refusals[0].reason.find(c.reason), std::string::npos) << refusals[0].reason;
        // "sent " has five characters, so substr(5) leaves the number. If all those bytes are
        // still unread at the refusal, the listener took none of them.
        EXPECT_EQ(refusals[0].unreadBytes, std::stoul(sent.substr(5))) << "bytes were read from a refused peer";
        EXPECT_EQ(acceptor->accepted(), 0u);
        listener->invalidate();
        // The hooks refer to this round's case and helper, so they must be gone before the round
        // ends.
        xpc::test::resetPeerCheckControls();
        // The reset also removed the refusal observer, so it is installed again for the next case.
        SetUp();
    }
}

TEST_F(PeerCheckTest, APeerWithTheIdentityIsServed) {
    const std::string name = uniqueName();
    auto listener = makeListener(name);
    listener->resume();
    HelperProcess peer(XPC_PEER_SIGNED, {"call", folder.path().string(), name});
    EXPECT_EQ(peer.readLine(), "reply ping");
    EXPECT_EQ(peer.wait(), 0);
    EXPECT_EQ(acceptor->accepted(), 1u);
    EXPECT_TRUE(refusals.empty());
    // The helper has exited by now, and its end of the connection went with it.
    ASSERT_TRUE(acceptor->waitForInvalidation(0));
    listener->invalidate();
}

}  // namespace
}  // namespace xpctest
