// Loading the privacy framework's two functions by path.
#include <Control/TCCAccess.hpp>

#include <dlfcn.h>

#include <string>

namespace brume {

TCCAccess TCCAccess::load(const char* path) {
    TCCAccess access;
    void* handle = path == nullptr ? nullptr : dlopen(path, RTLD_LAZY);
    if (handle == nullptr) {
        return access;
    }
    // The handle stays open: the functions are used for the rest of the process's life.
    access.preflight = reinterpret_cast<TCCAccessPreflightFunction>(dlsym(handle, "TCCAccessPreflight"));
    access.request = reinterpret_cast<TCCAccessRequestFunction>(dlsym(handle, "TCCAccessRequest"));
    return access;
}

const TCCAccess& TCCAccess::system() {
    static const TCCAccess access = load(std::string(frameworkPath).c_str());
    return access;
}

}  // namespace brume
