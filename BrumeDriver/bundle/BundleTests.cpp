// The built bundle as the audio server meets it: its description, its dynamic symbol table, where its
// libraries come from, and one driver's whole life through the interface table, loaded with dlopen.
// This binary links none of the driver's code.
#include <AudioServerPlugIn/AudioServerPlugIn.hpp>
#include <CoreFoundation/CoreFoundation.hpp>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace asp = platform::audioserverplugin;
namespace cf = platform::cf;
namespace fs = std::filesystem;
using asp::fourCC;

// The bundle path and factory UUID come from macros, so the tests check whichever bundle the build
// points them at. The type UUID is spelled out because it is compared as text with a plist key,
// letter case included.
const fs::path bundle{BRUME_DRIVER_BUNDLE_DIR};
const std::string factoryUUID{BRUME_DRIVER_FACTORY_UUID};
const std::string pluginTypeUUID{"443ABAB8-E7B3-491A-B985-BEB9187030DB"};

// Returns an empty vector when the file is missing or its size can't be read, so callers test for
// emptiness or a minimum size instead of catching an exception.
std::vector<char> readFile(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    // On failure file_size returns the largest uintmax_t value, so the size may be used only when
    // error is clear; otherwise the vector would ask for an impossible allocation.
    std::vector<char> bytes(error ? 0 : size);
    std::ifstream file{path, std::ios::binary};
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// A missing key reaches this as a null node, which fails the type check like a node of another
// type. The marker text then makes the caller's comparison fail with a readable message instead of
// a crash.
std::string stringValue(plist_t node) {
    if (!PLIST_IS_STRING(node)) {
        return "<not a string>";
    }
    std::uint64_t length = 0;
    // The pointer belongs to the node, so the text is copied out before the tree is freed.
    const char* text = plist_get_string_ptr(node, &length);
    return std::string{text, length};
}

// Lists every key, so that comparing the result with a one-element vector also catches an extra
// entry and not just a missing one.
std::vector<std::string> dictKeys(plist_t dict) {
    std::vector<std::string> keys;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(dict, &iter);
    for (;;) {
        // libplist allocates each key for the caller to free, while the value stays owned by the
        // dictionary. A key that is still null after the call marks the end.
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, iter, &key, &value);
        if (key == nullptr) {
            break;
        }
        keys.emplace_back(key);
        std::free(key);
    }
    std::free(iter);
    return keys;
}

TEST(BrumeDriverBundle, InfoPlistNamesTheExecutableTheFactoryAndTheTypeItServes) {
    const auto xml = readFile(bundle / "Contents/Info.plist");
    ASSERT_FALSE(xml.empty());
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
    ASSERT_TRUE(PLIST_IS_DICT(root));

    const auto executable = stringValue(plist_dict_get_item(root, "CFBundleExecutable"));
    EXPECT_EQ(executable, "BrumeDriver");
    // The path is built from the name read out of the plist, which ties the declared executable to
    // a file that really exists.
    EXPECT_TRUE(fs::is_regular_file(bundle / "Contents/MacOS" / executable));
    EXPECT_EQ(stringValue(plist_dict_get_item(root, "CFBundleIdentifier")), "com.northfen.Brume.driver");

    const plist_t factories = plist_dict_get_item(root, "CFPlugInFactories");
    ASSERT_TRUE(PLIST_IS_DICT(factories));
    EXPECT_EQ(dictKeys(factories), std::vector<std::string>{factoryUUID});
    EXPECT_EQ(stringValue(plist_dict_get_item(factories, factoryUUID.c_str())), "BrumeFactory");

    // The lookup runs from type UUID to factory UUID to function name: the array under the type
    // must hold the same UUID that CFPlugInFactories maps to BrumeFactory. If either link differs,
    // a host can't find the function from the type.
    const plist_t types = plist_dict_get_item(root, "CFPlugInTypes");
    ASSERT_TRUE(PLIST_IS_DICT(types));
    EXPECT_EQ(dictKeys(types), std::vector<std::string>{pluginTypeUUID});
    const plist_t served = plist_dict_get_item(types, pluginTypeUUID.c_str());
    ASSERT_TRUE(PLIST_IS_ARRAY(served));
    ASSERT_EQ(plist_array_get_size(served), 1u);
    EXPECT_EQ(stringValue(plist_array_get_item(served, 0)), factoryUUID);
    plist_free(root);
}

// Defined symbols of the module's dynamic symbol table that another object can bind to.
std::set<std::string> exportedSymbols(const fs::path& path) {
    const auto image = readFile(path);
    std::set<std::string> names;
    // The function returns a value, so a fatal ASSERT can't be used here; ADD_FAILURE marks the
    // test failed and the empty set goes back to the caller. A missing file ends here too, since
    // readFile gives no bytes.
    if (image.size() < sizeof(Elf64_Ehdr)) {
        ADD_FAILURE() << "not an ELF file";
        return names;
    }
    Elf64_Ehdr header{};
    std::memcpy(&header, image.data(), sizeof header);
    // Section headers are copied out with memcpy because their offset in the byte buffer need not
    // suit the struct's alignment. With 64-byte entries, index 3 is read from e_shoff + 192.
    const auto section = [&](std::size_t index) {
        Elf64_Shdr entry{};
        std::memcpy(&entry, image.data() + header.e_shoff + index * header.e_shentsize, sizeof entry);
        return entry;
    };
    for (std::size_t index = 0; index < header.e_shnum; ++index) {
        const auto symbols = section(index);
        if (symbols.sh_type != SHT_DYNSYM) {
            continue;
        }
        // For a dynamic symbol table, sh_link holds the index of the string table that its names
        // point into.
        const auto strings = section(symbols.sh_link);
        // The bound admits only whole entries. At 24 bytes per symbol, a 48-byte section yields
        // offsets 0 and 24 and then stops.
        for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= symbols.sh_size; offset += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol{};
            std::memcpy(&symbol, image.data() + symbols.sh_offset + offset, sizeof symbol);
            const auto binding = ELF64_ST_BIND(symbol.st_info);
            const auto visibility = ELF64_ST_VISIBILITY(symbol.st_other);
            // Undefined entries are imports and entry 0 of the table is a nameless placeholder.
            // Local, hidden and internal symbols can't be bound from another object, so none of
            // these count as exports.
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name == 0 || (binding != STB_GLOBAL && binding != STB_WEAK) ||
                (visibility != STV_DEFAULT && visibility != STV_PROTECTED)) {
                continue;
            }
            names.emplace(image.data() + strings.sh_offset + symbol.st_name);
        }
    }
    return names;
}

// The sets must match exactly, so a leaked symbol fails as surely as a lost one, and a new entry
// point has to be added here. Operations reached only through the interface table, such as
// QueryInterface, have no symbol of their own in the list.
TEST(BrumeDriverBundle, ModuleExportsOnlyTheFactoryAndTheEntryPoints) {
    const std::set<std::string> expected{
        "BrumeFactory",
        "Brume_Initialize",
        "Brume_Create",
        "Brume_Destroy",
        "Brume_AddRef",
        "Brume_Release",
        "Brume_HasProperty",
        "Brume_IsPropertySettable",
        "Brume_GetPropertyDataSize",
        "Brume_GetPropertyData",
        "Brume_GetPropertyDataWithQualifier",
        "Brume_SetPropertyData",
        "Brume_StartIO",
        "Brume_StopIO",
        "Brume_GetZeroTimestamp",
        "Brume_DoIOOperation",
        "Brume_PerformConfigurationChange",
        "Brume_AbortConfigurationChange",
        "Brume_AttachMappedTransportPair",
    };
    EXPECT_EQ(exportedSymbols(bundle / "Contents/MacOS/BrumeDriver"), expected);
}

// A host that answers every request and notice with 0 and remembers the actions it was asked for.
struct RecordingHost {
    // This must stay the first member: self() casts the interface pointer the driver passes back
    // straight to the RecordingHost around it.
    asp::AudioServerPlugInHostInterface interface{&propertiesChanged, &requestChange};
    std::vector<std::uint64_t> actions;
    int notices = 0;

    static RecordingHost& self(asp::AudioServerPlugInHostRef host) {
        return *reinterpret_cast<RecordingHost*>(const_cast<asp::AudioServerPlugInHostInterface*>(host));
    }
    static asp::OSStatus propertiesChanged(asp::AudioServerPlugInHostRef host, asp::AudioObjectID, std::uint32_t,
                                           const asp::AudioObjectPropertyAddress*) {
        ++self(host).notices;
        return 0;
    }
    // Returning 0 accepts the request without carrying it out. The test later performs the
    // recorded action itself, as a host would.
    static asp::OSStatus requestChange(asp::AudioServerPlugInHostRef host, asp::AudioObjectID, std::uint64_t action,
                                       void*) {
        self(host).actions.push_back(action);
        return 0;
    }
};

struct LoadedLibrary {
    std::string path;
};

// Returning 0 keeps dl_iterate_phdr going; any other value would end the walk before all modules
// were seen.
int collect(dl_phdr_info* info, std::size_t, void* out) {
    static_cast<std::vector<LoadedLibrary>*>(out)->push_back({info->dlpi_name == nullptr ? "" : info->dlpi_name});
    return 0;
}

// Matches on the file name alone and returns full paths, so two copies of one library loaded from
// different directories give two results.
std::vector<std::string> loaded(const std::string& fileName) {
    std::vector<LoadedLibrary> all;
    dl_iterate_phdr(&collect, &all);
    std::vector<std::string> matches;
    for (const auto& library : all) {
        if (fs::path{library.path}.filename() == fileName) {
            matches.push_back(library.path);
        }
    }
    return matches;
}

TEST(BrumeDriverBundle, LoadsLikeThePlugInHostAndRunsOneDriverThroughEverySlot) {
    const auto executable = bundle / "Contents/MacOS/BrumeDriver";
    // RTLD_NOW resolves every function at load, so an unresolved symbol fails here and not in a
    // later call. RTLD_LOCAL keeps the module's names out of the global scope, which is why the
    // factory is looked up through the handle.
    void* module = dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();

    // The core library comes from the bundle; the platform libraries are this process's own copies.
    const auto cores = loaded("libBrumeCore.so.1");
    ASSERT_EQ(cores.size(), 1u);
    // Both sides are made canonical because the loader may report a path with symbolic links or
    // parent-directory steps in it.
    EXPECT_EQ(fs::canonical(cores.front()).parent_path(), fs::canonical(bundle / "Contents/Frameworks"));
    EXPECT_EQ(loaded("libPlatformCoreFoundation.so.1").size(), 1u);
    EXPECT_EQ(loaded("libPlatformMach.so.1").size(), 1u);

    const auto factory = reinterpret_cast<asp::AudioServerPlugInFactory>(dlsym(module, "BrumeFactory"));
    ASSERT_NE(factory, nullptr);

    // A well-formed UUID that names the interface and not the plug-in type must be refused, and so
    // must a null one.
    const auto other = cf::Retained<cf::UUIDRef>::adopt(cf::uuidCreateFromUUIDBytes(asp::driverInterfaceUUID));
    EXPECT_EQ(factory(nullptr, other.get()), nullptr);
    EXPECT_EQ(factory(nullptr, nullptr), nullptr);
    const auto type = cf::Retained<cf::UUIDRef>::adopt(cf::uuidCreateFromUUIDBytes(asp::plugInTypeUUID));
    void* created = factory(nullptr, type.get());
    ASSERT_NE(created, nullptr);
    auto driver = static_cast<asp::AudioServerPlugInDriverRef>(created);
    const asp::AudioServerPlugInDriverInterface& table = **driver;

    void* queried = nullptr;
    // The factory's reference counts as one and a successful query adds another, so AddRef reports
    // 3 and Release 2. Those two are given back at the end of the test.
    ASSERT_EQ(table.QueryInterface(driver, asp::driverInterfaceUUID, &queried), 0);
    EXPECT_EQ(queried, created);
    EXPECT_EQ(table.AddRef(driver), 3u);
    EXPECT_EQ(table.Release(driver), 2u);

    RecordingHost host;
    EXPECT_EQ(table.Initialize(driver, &host.interface), 0);
    asp::AudioObjectID device = 0;
    EXPECT_EQ(table.CreateDevice(driver, nullptr, nullptr, &device), 0);
    EXPECT_EQ(device, 2u);
    const asp::AudioServerPlugInClientInfo client{7, 1234, true, nullptr};
    EXPECT_EQ(table.AddDeviceClient(driver, device, &client), 0);

    const asp::AudioObjectPropertyAddress name{fourCC("lnam"), asp::scope::global, 0};
    const asp::AudioObjectPropertyAddress rate{fourCC("nsrt"), asp::scope::global, 0};
    EXPECT_TRUE(table.HasProperty(driver, device, 0, &name));
    bool settable = false;
    EXPECT_EQ(table.IsPropertySettable(driver, device, 0, &rate, &settable), 0);
    EXPECT_TRUE(settable);
    std::uint32_t size = 0;
    EXPECT_EQ(table.GetPropertyDataSize(driver, device, 0, &name, 0, nullptr, &size), 0);
    // The value is a single string reference, so its size is that of a 64-bit pointer, whatever
    // the length of the name.
    EXPECT_EQ(size, 8u);
    cf::StringRef text = nullptr;
    EXPECT_EQ(table.GetPropertyData(driver, device, 0, &name, 0, nullptr, sizeof text, &size, &text), 0);
    EXPECT_EQ(cf::stringGetUTF8(text), "Brume");
    cf::release(text);

    const double newRate = 96000.0;
    // The new rate goes through the host: setting it must produce exactly one change request, and
    // the test performs that action before it reads the rate back.
    EXPECT_EQ(table.SetPropertyData(driver, device, 0, &rate, 0, nullptr, sizeof newRate, &newRate), 0);
    ASSERT_EQ(host.actions.size(), 1u);
    EXPECT_EQ(host.actions[0], fourCC("QMSR"));
    EXPECT_EQ(table.PerformDeviceConfigurationChange(driver, device, host.actions[0], nullptr), 0);
    // This action was never requested here. Aborting it must still succeed and must leave the rate
    // just performed in place.
    EXPECT_EQ(table.AbortDeviceConfigurationChange(driver, device, fourCC("QMCH"), nullptr), 0);
    double readRate = 0;
    EXPECT_EQ(table.GetPropertyData(driver, device, 0, &rate, 0, nullptr, sizeof readRate, &size, &readRate), 0);
    EXPECT_EQ(readRate, 96000.0);

    EXPECT_EQ(table.StartIO(driver, device, client.mClientID), 0);
    double sampleTime = -1;
    std::uint64_t hostTime = 0;
    std::uint64_t seed = 0;
    EXPECT_EQ(table.GetZeroTimeStamp(driver, device, client.mClientID, &sampleTime, &hostTime, &seed), 0);
    EXPECT_EQ(seed, 2u);  // one rate change performed
    bool willDo = false;
    bool inPlace = false;
    EXPECT_EQ(table.WillDoIOOperation(driver, device, client.mClientID, asp::ioOperation::writeMix, &willDo, &inPlace), 0);
    EXPECT_TRUE(willDo && inPlace);
    const asp::AudioServerPlugInIOCycleInfo cycle{};
    // Two channels of 512 frames, filled with a non-zero value so that the zero found after
    // readInput proves the driver overwrote the buffer and did not loop the written mix back.
    std::vector<float> buffer(2 * 512, 0.25F);
    EXPECT_EQ(table.BeginIOOperation(driver, device, client.mClientID, asp::ioOperation::writeMix, 512, &cycle), 0);
    EXPECT_EQ(table.DoIOOperation(driver, device, 4, client.mClientID, asp::ioOperation::writeMix, 512, &cycle,
                                  buffer.data(), nullptr),
              0);
    EXPECT_EQ(table.EndIOOperation(driver, device, client.mClientID, asp::ioOperation::writeMix, 512, &cycle), 0);
    EXPECT_EQ(table.DoIOOperation(driver, device, 3, client.mClientID, asp::ioOperation::readInput, 512, &cycle,
                                  buffer.data(), nullptr),
              0);
    EXPECT_EQ(buffer[0], 0.0F);  // nothing recorded yet: silence
    // Teardown mirrors the setup: I/O stops before its client is removed, and the client goes
    // before the device.
    EXPECT_EQ(table.StopIO(driver, device, client.mClientID), 0);
    EXPECT_EQ(table.RemoveDeviceClient(driver, device, &client), 0);
    EXPECT_EQ(table.DestroyDevice(driver, device), 0);

    EXPECT_EQ(table.Release(driver), 1u);
    EXPECT_EQ(table.Release(driver), 0u);  // destroyed; the sanitizer build checks nothing is touched or leaked
    // The module can be unloaded only after the last Release, because the table and the functions
    // it points to live inside it.
    EXPECT_EQ(dlclose(module), 0);
}

}  // namespace
