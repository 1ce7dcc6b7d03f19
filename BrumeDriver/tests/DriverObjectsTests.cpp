// The registry of everything the driver publishes and its look-ups by object id.
#include "DriverObjectID.hpp"
#include "DriverObjects.hpp"

#include <gtest/gtest.h>

namespace brume {
namespace {

// Probes one id past each end of the range, so 0 and 8 must be refused while 1 to 7 are accepted.
TEST(DriverObjects, OwnsExactlyObjectsOneToSeven) {
    const auto objects = DriverObjects::make(2, 4096);
    ASSERT_TRUE(objects);
    for (std::uint32_t id = 0; id <= 8; ++id) {
        EXPECT_EQ(objects->owns(id), id >= 1 && id <= 7) << "object " << id;
    }
}

TEST(DriverObjects, LooksUpControlsAndStreamsById) {
    const auto objects = DriverObjects::make(2, 4096);
    ASSERT_TRUE(objects);
    struct Case {
        std::uint32_t id;
        const char* control;  // nullptr: no control
        bool isStream;
    };
    // Ids 1 and 2 are owned by the registry but are neither a control nor a stream, so both
    // look-ups come back empty for them, just as for 0 and 8. Id 5 is found here as a control like
    // 6 and 7.
    const Case cases[] = {{0, nullptr, false}, {1, nullptr, false}, {2, nullptr, false}, {3, nullptr, true},
                          {4, nullptr, true},  {5, "Input", false},  {6, "Output Volume", false},
                          {7, "Output Mute", false}, {8, nullptr, false}};
    for (const auto& c : cases) {
        const auto control = objects->control(c.id);
        // A mismatch ends the test here, so a control that is found is never compared with a null
        // expected name.
        ASSERT_EQ(control.has_value(), c.control != nullptr) << "object " << c.id;
        if (control) {
            EXPECT_EQ(control->name(), c.control);
            EXPECT_EQ(control->objectID(), c.id);
        }
        const auto stream = objects->stream(c.id);
        ASSERT_EQ(stream != nullptr, c.isStream) << "object " << c.id;
        if (stream) {
            EXPECT_EQ(stream->objectID(), c.id);
        }
    }
    // The look-up by id and the named accessor must give equal controls.
    EXPECT_EQ(objects->control(DriverObjectID::outputControl), objects->outputControl());
    EXPECT_EQ(objects->stream(3)->name(), "Processed Input");
    EXPECT_EQ(objects->stream(4)->direction(), AudioDirection::output);
}

TEST(DriverObjects, ControlsAreAsTabled) {
    const auto objects = DriverObjects::make(2, 4096);
    ASSERT_TRUE(objects);
    const auto input = objects->inputControl();
    EXPECT_EQ(input, (DriverControl{5, "Input", 0x696E7074 /* 'inpt' */, 0, false, DriverControl::Kind::generic}));
    EXPECT_EQ(objects->outputControl(),
              (DriverControl{6, "Output Volume", 0x6F757470 /* 'outp' */, 0, true, DriverControl::Kind::volume}));
    EXPECT_EQ(objects->outputMuteControl(),
              (DriverControl{7, "Output Mute", 0x6F757470, 0, true, DriverControl::Kind::mute}));
}

TEST(DriverObjects, YieldsNothingForALayoutTheTransportsRefuse) {
    // Each call breaks one limit and keeps the other argument acceptable: 0 and 33 for the first,
    // 0 and 4097 for the second. Since 32 and 4096 are accepted elsewhere in these tests, 33 and
    // 4097 are the first values refused.
    EXPECT_FALSE(DriverObjects::make(0, 4096));
    EXPECT_FALSE(DriverObjects::make(33, 4096));
    EXPECT_FALSE(DriverObjects::make(2, 0));
    EXPECT_FALSE(DriverObjects::make(2, 4097));
    // The widest first argument with the smallest second one, both still accepted. Using 32 also
    // makes the check for 2 channels below meaningful, because the two numbers differ.
    const auto widest = DriverObjects::make(32, 1);
    ASSERT_TRUE(widest);
    // The streams start at the default whatever the transport layout.
    EXPECT_EQ(widest->device()->outputStream()->channels(), 2u);
    EXPECT_EQ(widest->device()->inputStream()->sampleRate(), 48000.0);
}

}  // namespace
}  // namespace brume
