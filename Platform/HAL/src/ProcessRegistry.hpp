// The processes that are clients of the simulated audio server (internal): one process object per process
// id with at least one device client, kept in the order the processes first became clients.
//
// Lock: the registry's own, held while reading its clients' fixed fields and running flags and while
// adding or removing a process object at the server (an object's lock before the server's, as Server.hpp
// allows); never while calling a driver.
#pragma once

#include "IOEngine.hpp"

#include <mutex>
#include <vector>

namespace platform::hal::detail {

class ProcessRegistry {
public:
    static ProcessRegistry& shared();

    // The client's process gets a process object when it is the first client of that process.
    void add(ClientCore& client);
    // The process object goes with the last client of its process.
    void remove(ClientCore& client);
    // 'prs#' of the system object.
    std::vector<AudioObjectID> processObjects() const;
    // Forgets every process (the server has dropped its objects already).
    void reset();

    // What a process object answers, read under the registry's lock; false when the process is gone.
    struct Answers {
        std::int32_t processID = 0;
        bool runningOutput = false;
        bool runningInput = false;
        std::vector<AudioObjectID> outputDevices;
        std::vector<AudioObjectID> inputDevices;
    };
    bool answers(AudioObjectID object, Answers& out) const;

private:
    ProcessRegistry() = default;

    struct Process {
        std::int32_t processID;
        AudioObjectID object;
        std::vector<ClientCore*> clients;
    };

    mutable std::mutex lock_;
    std::vector<Process> processes_;
};

}  // namespace platform::hal::detail
