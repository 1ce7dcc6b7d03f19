// Small builders of protocol values and helpers that say how a codec call failed, for the protocol tests.
#pragma once

#include <Protocol/EngineCommandEnvelope.hpp>
#include <Protocol/EngineEventEnvelope.hpp>
#include <Protocol/EngineProtocolError.hpp>

#include <BrumeCore/FourCharCode.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brume::test {

inline std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// "e" with a combining acute accent: one character, two scalars, three bytes.
inline constexpr std::string_view combiningE = "e\xCC\x81";

inline std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// A property-list dictionary in XML form, as a plug-in saves its state.
inline std::vector<std::uint8_t> xmlState() {
    return bytesOf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>gain</key>"
                   "<real>0.5</real></dict></plist>\n");
}

// The same as a binary list, {"a": 1}: dict marker with key and value refs; string "a"; integer 1; the offset
// table; the trailer.
inline std::vector<std::uint8_t> binaryState() {
    return {'b', 'p', 'l', 'i', 's', 't', '0', '0',                    // magic
            0xD1, 0x01, 0x02, 0x51, 'a', 0x10, 0x01,                  // objects
            0x08, 0x0B, 0x0D,                                         // offsets
            0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 3,            // trailer: sizes, object count
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0F};        // top object, offset table start
}

// An XML dictionary padded with white space to exactly `size` bytes: a valid state of any size.
inline std::vector<std::uint8_t> xmlStateOfSize(std::size_t size) {
    auto bytes = xmlState();
    bytes.resize(size, ' ');
    return bytes;
}

inline AUComponentDescriptor component(std::uint32_t subtype = fourCharCode("lmtr")) {
    return AUComponentDescriptor{fourCharCode("aufx"), subtype, fourCharCode("appl"), 65536, "Limiter"};
}

inline std::vector<AudioDeviceIdentity> devices(std::size_t count) {
    std::vector<AudioDeviceIdentity> list;
    for (std::size_t i = 0; i < count; ++i) {
        list.emplace_back("device-" + std::to_string(i), "Speakers " + std::to_string(i), "Maker");
    }
    return list;
}

inline std::vector<AUComponentDescriptor> components(std::size_t count) {
    std::vector<AUComponentDescriptor> list;
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back(component(fourCharCode("lmtr") + static_cast<std::uint32_t>(i)));
    }
    return list;
}

inline const UUID& nodeID() {
    static const UUID id = *UUID::make("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    return id;
}

inline RouteTransaction transaction() {
    std::vector<AUNodeConfiguration> nodes;
    nodes.emplace_back(nodeID(), component(), false, AUNodeConfiguration::Parameters{{0, 0.5F}, {7, -1.0F}},
                       xmlState());
    DevicePipelineConfiguration pipeline{AudioDirection::output, AudioDeviceIdentity{"speakers", "Speakers", "Maker"},
                                         false, std::move(nodes)};
    RouteCapabilities capabilities{AudioStreamFormat{48000, 2, false, AudioSampleRepresentation::float32}, 2,
                                   "speakers", AudioDirection::output, {component()}};
    return RouteTransaction{std::move(pipeline), std::move(capabilities)};
}

// Runs `call` and requires it to fail with exactly `expected`.
inline void expectProtocolError(const std::function<void()>& call, const EngineProtocolError& expected) {
    try {
        call();
        ADD_FAILURE() << "succeeded; expected " << expected.what();
    } catch (const EngineProtocolError& error) {
        EXPECT_EQ(error, expected) << "got " << error.what() << "; expected " << expected.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "failed with " << error.what() << "; expected " << expected.what();
    }
}

// Runs `call` and requires it to fail with a generic decoding failure: anything but an EngineProtocolError.
inline void expectGenericFailure(const std::function<void()>& call) {
    try {
        call();
        ADD_FAILURE() << "succeeded; expected a generic decoding failure";
    } catch (const EngineProtocolError& error) {
        ADD_FAILURE() << "failed with the protocol error " << error.what();
    } catch (const std::exception&) {
    }
}

}  // namespace brume::test
