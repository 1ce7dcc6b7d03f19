// Service names and their files: the directory check, the lock that keeps one listener per name across
// processes, the stale socket that only the lock holder removes, claims made before the listener, and
// the listener's refusals to start.
#include "XPCTestSupport.hpp"

#include <sys/stat.h>

#include <fstream>

namespace xpctest {
namespace {

using Case = xpc::ServiceError::Case;

// Runs the operation and hands back the ServiceError it throws, so a test can look at its kind and
// wording. No value means the operation went through; an exception of another type passes on to
// the test.
template <class F>
std::optional<xpc::ServiceError> refusalOf(F&& operation) {
    try {
        operation();
    } catch (const xpc::ServiceError& error) {
        return error;
    }
    return std::nullopt;
}

// Uses lstat, so a symbolic link is measured itself and not its target. The mask drops the file
// type bits and keeps the permissions with setuid, setgid and sticky: a directory with st_mode
// 040700 gives 0700.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class ServiceTest : public ::testing::Test {
protected:
    ServiceFolder folder;
};

TEST_F(ServiceTest, TheDirectoryIsMadePrivateAndAnUnsafeOneIsRefusedUnchanged) {
    // Made 0700 whatever the umask lets through.
    const auto fresh = folder.path() / "fresh";
    xpc::setServiceDirectory(fresh);
    // With a umask of 0 nothing is filtered from the modes asked for, so the 0700 and 0600 below
    // come from the library and not from the environment of the test run.
    const mode_t previous = ::umask(0);
    auto listener = xpc::Listener::create(uniqueName());
    ::umask(previous);
    EXPECT_EQ(modeOf(fresh), 0700u);
    EXPECT_EQ(modeOf(fresh / (listener->serviceName() + ".sock")), 0600u);
    EXPECT_EQ(modeOf(fresh / (listener->serviceName() + ".lock")), 0600u);
    listener.reset();
    EXPECT_FALSE(std::filesystem::exists(fresh / (uniqueName() + ".sock")));

    struct Unsafe {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        std::string why;
        mode_t keptMode;
    };
    // mkdir is subject to the umask, so chmod follows to set the exact mode. The link points at
    // the test's own private folder, which leaves the link itself as the reason for the refusal.
    const std::vector<Unsafe> cases = {
        {"readable by others", [](const auto& p) { ::mkdir(p.c_str(), 0755); ::chmod(p.c_str(), 0755); },
         "other users can reach it (mode 0755)", 0755},
        {"group-writable", [](const auto& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0770); },
         "other users can reach it (mode 0770)", 0770},
        {"a symbolic link", [this](const auto& p) { std::filesystem::create_directory_symlink(folder.path(), p); },
         "it is a symbolic link", 0777},
        {"a file", [](const auto& p) { std::ofstream{p} << "x"; }, "it is not a directory", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder.path() / c.name;
        c.make(path);
        // Taken after the case is set up and compared after the refusal, to show that the failed
        // start left the permissions alone.
        const mode_t before = modeOf(path);
        xpc::setServiceDirectory(path);
        const auto error = refusalOf([] { xpc::Listener::create(uniqueName()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Case::unsafeDirectory);
        EXPECT_EQ(error->description(), "The service directory " + path.string() + " cannot be used: " + c.why + ".");
        EXPECT_EQ(modeOf(path), before) << "an unsafe directory is never repaired";
    }
    // Giving a directory to another user takes root, so the ownership case runs under uid 0 alone.
    // Its mode is 0700, which leaves the owner as the reason.
    if (::geteuid() == 0) {
        const auto foreign = folder.path() / "foreign";
        ::mkdir(foreign.c_str(), 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        xpc::setServiceDirectory(foreign);
        const auto error = refusalOf([] { xpc::Listener::create(uniqueName()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(),
                  "The service directory " + foreign.string() + " cannot be used: it belongs to uid 65534, not to uid 0.");
    }
    xpc::setServiceDirectory("relative/path");
    EXPECT_EQ(refusalOf([] { xpc::Listener::create(uniqueName()); })->detail(), "it is not an absolute path");
}

TEST_F(ServiceTest, TheDefaultDirectoryFollowsTheConfigurationAndTheRuntimeDirectory) {
    // Drops the override that the fixture's folder set, since the environment is consulted only
    // without one.
    xpc::setServiceDirectory(std::nullopt);
    const char* configured = std::getenv(std::string(xpc::serviceDirectoryVariable).c_str());
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Copied into strings because the setenv and unsetenv calls below may invalidate what getenv
    // returned.
    const std::string keptConfigured = configured ? configured : "";
    const std::string keptRuntime = runtime ? runtime : "";
    ::setenv("PLATFORM_XPC_SERVICE_DIR", "/configured/services", 1);
    EXPECT_EQ(xpc::serviceDirectory(), "/configured/services");
    ::unsetenv("PLATFORM_XPC_SERVICE_DIR");
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4321", 1);
    // Without the configured variable the runtime directory is used, with a subdirectory of its
    // own added.
    EXPECT_EQ(xpc::serviceDirectory(), "/run/user/4321/platform-xpc");
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    // A relative runtime directory is passed over and the fallback carries the effective uid: uid
    // 1000 gives /tmp/platform-xpc-1000.
    EXPECT_EQ(xpc::serviceDirectory(), "/tmp/platform-xpc-" + std::to_string(::geteuid()));
    // Puts the environment back for later tests in this process; an empty kept value is restored
    // by unsetting the variable.
    keptConfigured.empty() ? ::unsetenv("PLATFORM_XPC_SERVICE_DIR") : ::setenv("PLATFORM_XPC_SERVICE_DIR", keptConfigured.c_str(), 1);
    keptRuntime.empty() ? ::unsetenv("XDG_RUNTIME_DIR") : ::setenv("XDG_RUNTIME_DIR", keptRuntime.c_str(), 1);
    xpc::setServiceDirectory(folder.path());
}

TEST_F(ServiceTest, ServiceNamesAreChecked) {
    // The 65 characters here and the 64 accepted below mark both sides of the length limit.
    // Clients are held to the same rule, so Connection::create throws for these names as well.
    for (const std::string& name : std::vector<std::string>{"", ".hidden", "a/b", "../up", "with space", std::string(65, 'a'), "tab\tname"}) {
        SCOPED_TRACE(name);
        const auto error = refusalOf([&] { xpc::Listener::create(name); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Case::invalidServiceName);
        EXPECT_THROW(xpc::Connection::create(name), xpc::ServiceError);
    }
    EXPECT_NO_THROW(xpc::Listener::create(std::string(64, 'a')));
    EXPECT_NO_THROW(xpc::Listener::create("com.example.Service_2-x"));
}

TEST_F(ServiceTest, OneListenerPerNameAcrossProcessesAndTheStaleSocketGoesOnlyUnderTheLock) {
    const std::string name = uniqueName();
    const auto socketPath = folder.path() / (name + ".sock");
    {
        // The helper creates its listener without resuming it, so the build without an identity
        // will do: holding the name needs no requirement.
        HelperProcess other(XPC_PEER_UNSIGNED, {"listen", folder.path().string(), name});
        // Reading this line first makes sure that the other process holds the name and its socket
        // exists before either is examined.
        ASSERT_EQ(other.readLine(), "listening");
        struct stat held {};
        ASSERT_EQ(::lstat(socketPath.c_str(), &held), 0);
        const auto error = refusalOf([&] { xpc::Listener::create(name); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Case::serviceInUse);
        EXPECT_EQ(error->description(), "The service " + name + " is already taken by another listener.");
        struct stat after {};
        ASSERT_EQ(::lstat(socketPath.c_str(), &after), 0);
        // Comparing inodes shows more than existence would: a socket removed and bound again under
        // the same path would normally be a different file.
        EXPECT_EQ(after.st_ino, held.st_ino) << "the holder's socket was touched";
        // Killed, it leaves its socket behind.
        other.kill();
    }
    // The file alone does not block the name. With its holder dead the lock is free, so the next
    // listener may replace the socket.
    ASSERT_TRUE(std::filesystem::exists(socketPath));
    TestListener reclaimed(name);
    Client client(name);
    // A full round trip shows that the path now leads to the new listener and not to the dead
    // socket.
    EXPECT_EQ(text(std::get<xpc::Data>(client.send("reclaimed").values[0])), "reclaimed");

    // A helper started now finds the name taken by this process.
    HelperProcess late(XPC_PEER_UNSIGNED, {"listen", folder.path().string(), name});
    EXPECT_EQ(late.readLine(), "refused The service " + name + " is already taken by another listener.");
}

TEST_F(ServiceTest, AClaimHoldsTheNameUntilItsListenerTakesItOver) {
    const std::string name = uniqueName();
    // A claim shuts out a second claim in this process as well as a listener in another one.
    auto claim = xpc::ServiceClaim::acquire(name);
    EXPECT_EQ(refusalOf([&] { xpc::ServiceClaim::acquire(name); })->kind(), Case::serviceInUse);
    HelperProcess other(XPC_PEER_UNSIGNED, {"listen", folder.path().string(), name});
    EXPECT_EQ(other.readLine().rfind("refused", 0), 0u);

    // The same process may create the listener while it holds the claim. From here the listener
    // keeps the name, so releasing the claim below does not free it; releasing the listener does.
    auto listener = xpc::Listener::create(name);
    EXPECT_EQ(refusalOf([&] { xpc::Listener::create(name); })->kind(), Case::serviceInUse);
    claim.reset();
    EXPECT_EQ(refusalOf([&] { xpc::Listener::create(name); })->kind(), Case::serviceInUse);
    listener.reset();
    EXPECT_NO_THROW(xpc::Listener::create(name));
}

TEST_F(ServiceTest, AListenerNeedsARequirementItCanCheck) {
    auto listener = xpc::Listener::create(uniqueName());
    const auto none = refusalOf([&] { listener->resume(); });
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind(), Case::noRequirement);
    const auto unreadable = refusalOf([&] { listener->setConnectionCodeSigningRequirement("anchor trusted"); });
    ASSERT_TRUE(unreadable);
    EXPECT_EQ(unreadable->kind(), Case::invalidRequirement);
    // The rejected text left no requirement in place, so resume is refused for the same reason as
    // before.
    EXPECT_EQ(refusalOf([&] { listener->resume(); })->kind(), Case::noRequirement);
    listener->setConnectionCodeSigningRequirement(requirementText());
    listener->resume();
    listener->invalidate();
    EXPECT_EQ(refusalOf([&] { listener->resume(); })->kind(), Case::listenerInvalidated);
    // The listener object is still alive here: invalidate itself removes the socket, without
    // waiting for the destructor.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / (listener->serviceName() + ".sock")));
}

}  // namespace
}  // namespace xpctest
