// Process objects and the registry behind them.
#include "ProcessRegistry.hpp"

#include "Object.hpp"
#include "PlugInDevice.hpp"
#include "Server.hpp"

#include <HAL/ProcessObjects.hpp>

#include <algorithm>

namespace platform::hal::detail {

namespace {

// Keeps the order of first appearance: adding 7 to {5, 7} leaves the list alone, adding 9 gives
// {5, 7, 9}. A process with two clients on one device therefore lists that device once.
void appendOnce(std::vector<AudioObjectID>& list, AudioObjectID id) {
    if (std::find(list.begin(), list.end(), id) == list.end()) {
        list.push_back(id);
    }
}

// Answers from the registry at every question, so it always shows the clients as they are now.
class ProcessObject final : public LocalObject {
public:
    explicit ProcessObject(AudioObjectID id) : LocalObject(id) {}

protected:
    std::optional<LocalValue> value(const AudioObjectPropertyAddress& address) override {
        ProcessRegistry::Answers answers;
        // The registry is asked before the selector is looked at, so once the process has lost its
        // last client this object answers nothing, not even its class, though someone may still
        // hold a reference to it.
        if (address.mElement != mainElement || !ProcessRegistry::shared().answers(id(), answers)) {
            return std::nullopt;
        }
        if (address.mSelector == property::processDevices) {
            switch (address.mScope) {
            case scope::output:
                return LocalValue::ids(answers.outputDevices);
            case scope::input:
                return LocalValue::ids(answers.inputDevices);
            case scope::global: {
                // Inputs come first, then the outputs not yet listed: inputs {4, 6} and outputs
                // {6, 9} give {4, 6, 9}.
                auto both = answers.inputDevices;
                for (const auto device : answers.outputDevices) {
                    appendOnce(both, device);
                }
                return LocalValue::ids(both);
            }
            default:
                return std::nullopt;
            }
        }
        if (address.mScope != scope::global) {
            return std::nullopt;
        }
        switch (address.mSelector) {
        case property::baseClass:
            return LocalValue::word(objectClass::object);
        case property::objectClass:
            return LocalValue::word(objectClass::process);
        case property::owner:
            return LocalValue::word(systemObject);
        case property::processPID:
            return LocalValue::word(static_cast<std::uint32_t>(answers.processID));
        case property::processIsRunningOutput:
            return LocalValue::word(answers.runningOutput ? 1 : 0);
        case property::processIsRunningInput:
            return LocalValue::word(answers.runningInput ? 1 : 0);
        default:
            return std::nullopt;
        }
    }
};

}  // namespace

ProcessRegistry& ProcessRegistry::shared() {
    // Never destroyed, like the server: clients may go while the process exits.
    static auto* registry = new ProcessRegistry;
    return *registry;
}

void ProcessRegistry::add(ClientCore& client) {
    const std::lock_guard guard{lock_};
    // Search and insertion happen under one hold of the lock, so two clients of a new process
    // arriving together cannot each create an object for it.
    const auto found = std::find_if(processes_.begin(), processes_.end(),
                                    [&](const Process& process) { return process.processID == client.processID; });
    if (found != processes_.end()) {
        found->clients.push_back(&client);
        return;
    }
    auto& server = Server::shared();
    const auto object = server.allocateID();
    processes_.push_back({client.processID, object, {&client}});
    // The entry is already in the list and the lock still held, so a question that reaches the new
    // object early waits in answers() and then finds its process.
    server.addObject(std::make_shared<ProcessObject>(object));
}

void ProcessRegistry::remove(ClientCore& client) {
    const std::lock_guard guard{lock_};
    for (auto process = processes_.begin(); process != processes_.end(); ++process) {
        // std::erase returns how many pointers it took out; zero means the client belongs to
        // another process. A client that was never added runs through the whole loop and changes
        // nothing.
        if (std::erase(process->clients, &client) == 0) {
            continue;
        }
        if (process->clients.empty()) {
            // The object id is copied out first because erasing the entry invalidates the
            // iterator; the return below keeps the loop from advancing it.
            const auto object = process->object;
            processes_.erase(process);
            Server::shared().removeObject(object);
        }
        return;
    }
}

std::vector<AudioObjectID> ProcessRegistry::processObjects() const {
    const std::lock_guard guard{lock_};
    std::vector<AudioObjectID> objects;
    objects.reserve(processes_.size());
    for (const auto& process : processes_) {
        objects.push_back(process.object);
    }
    return objects;
}

void ProcessRegistry::reset() {
    const std::lock_guard guard{lock_};
    // The client pointers are not owned, so the clients themselves live on. A later remove() of
    // one of them finds no entry and does nothing.
    processes_.clear();
}

bool ProcessRegistry::answers(AudioObjectID object, Answers& out) const {
    const std::lock_guard guard{lock_};
    const auto found = std::find_if(processes_.begin(), processes_.end(),
                                    [&](const Process& process) { return process.object == object; });
    if (found == processes_.end()) {
        return false;
    }
    out.processID = found->processID;
    // Flags are or-ed and devices appended, so `out` must arrive freshly constructed. Two players
    // of which one runs give runningOutput true; a client that is not a player counts as input.
    for (const auto* client : found->clients) {
        const bool output = client->kind == ClientCore::Kind::player;
        const bool running = client->runningIO.load();
        (output ? out.runningOutput : out.runningInput) |= running;
        appendOnce(output ? out.outputDevices : out.inputDevices, client->device->id());
    }
    return true;
}

}  // namespace platform::hal::detail
