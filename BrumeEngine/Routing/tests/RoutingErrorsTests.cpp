// The two routing error types: every user-facing text byte for byte, the plain forms, and equality by case
// and payload.
#include <Routing/PhysicalDeviceIOError.hpp>
#include <Routing/RouteCoordinatorError.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using brume::PhysicalDeviceIOError;
using brume::PipelineValidationError;
using brume::RouteCoordinatorError;

// Checks two error types whose values come from named factory functions, one per case. The table
// tests pair each error with a Text, then loop over the rows comparing description() with the
// sentence and what() with the short form. The equality tests build values separately, compare
// them, and read payloads back through the accessors. The tests share no fixture or mutable state,
// so they can run in any order.
struct Text {
    std::string description;
    // Expected from what(), and also printed as the row's label when its description does not
    // match.
    std::string plain;
};

// Digit grouping belongs to the description alone: 22050.5 reads as 22,050.5 there but stays
// 22050.5 in the plain form. Whole rates show no decimal part in either.
TEST(PhysicalDeviceIOErrorTexts, EveryCaseReadsExactlyWithGroupedRates) {
    // The loop below covers just the rows listed, so a new case needs its own row. Long sentences
    // are split into adjacent literals that the compiler joins, so the space ending the first
    // piece is part of the expected text.
    const std::vector<std::pair<PhysicalDeviceIOError, Text>> cases{
        {PhysicalDeviceIOError::audioUnit(-50),
         {"Core Audio could not configure or start the device (OSStatus -50).", "audioUnit(-50)"}},
        {PhysicalDeviceIOError::audioUnit(1718449215),
         {"Core Audio could not configure or start the device (OSStatus 1718449215).", "audioUnit(1718449215)"}},
        {PhysicalDeviceIOError::systemDevice(-10851),
         {"Core Audio could not select the system audio device (OSStatus -10851).", "systemDevice(-10851)"}},
        {PhysicalDeviceIOError::inputSampleRate(44100, 48000),
         {"This microphone runs at 44,100 Hz and can't switch to Brume's 48,000 Hz. Select a compatible microphone or "
          "change Brume's rate.",
          "inputSampleRate(actual: 44100, required: 48000)"}},
        {PhysicalDeviceIOError::inputSampleRate(22050.5, 192000),
         {"This microphone runs at 22,050.5 Hz and can't switch to Brume's 192,000 Hz. Select a compatible microphone "
          "or change Brume's rate.",
          "inputSampleRate(actual: 22050.5, required: 192000)"}},
        {PhysicalDeviceIOError::unsupportedFormat(),
         {"The audio device reported an unsupported sample rate or channel layout.", "unsupportedFormat"}},
        {PhysicalDeviceIOError::deviceNotFound(),
         {"The selected audio device is disconnected or unavailable.", "deviceNotFound"}},
        {PhysicalDeviceIOError::notOpen(), {"The audio device must be opened before playback can start.", "notOpen"}},
        {PhysicalDeviceIOError::alreadyOpen(), {"The audio device is already open.", "alreadyOpen"}},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
    // wrong row.
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text.description) << text.plain;
        EXPECT_EQ(std::string(error.what()), text.plain);
    }
}

TEST(PhysicalDeviceIOErrorTexts, EqualByCaseAndPayload) {
    EXPECT_EQ(PhysicalDeviceIOError::audioUnit(-50), PhysicalDeviceIOError::audioUnit(-50));
    EXPECT_NE(PhysicalDeviceIOError::audioUnit(-50), PhysicalDeviceIOError::audioUnit(-51));
    // Both carry -50, so only the case can tell them apart; comparing the payload alone would call
    // them equal.
    EXPECT_NE(PhysicalDeviceIOError::audioUnit(-50), PhysicalDeviceIOError::systemDevice(-50));
    EXPECT_EQ(PhysicalDeviceIOError::inputSampleRate(44100, 48000), PhysicalDeviceIOError::inputSampleRate(44100, 48000));
    // The same two rates swapped: the actual rate comes first and the required one second, and
    // equality respects that order.
    EXPECT_NE(PhysicalDeviceIOError::inputSampleRate(44100, 48000), PhysicalDeviceIOError::inputSampleRate(48000, 44100));
    EXPECT_EQ(PhysicalDeviceIOError::notOpen(), PhysicalDeviceIOError::notOpen());
    EXPECT_NE(PhysicalDeviceIOError::notOpen(), PhysicalDeviceIOError::alreadyOpen());
    EXPECT_EQ(PhysicalDeviceIOError::systemDevice(7).status(), 7);
    // A case without a status gives an empty optional, not 0, which Core Audio uses for success.
    EXPECT_EQ(PhysicalDeviceIOError::deviceNotFound().status(), std::nullopt);
    // The rates come back as doubles in the order given. The outer parentheses keep the macro from
    // splitting its arguments at the comma inside the braces.
    EXPECT_EQ(PhysicalDeviceIOError::inputSampleRate(1, 2).rates(), (std::pair{1.0, 2.0}));
}

TEST(RouteCoordinatorErrorTexts, EveryCaseReadsExactly) {
    // Parsed from lower case, while the expected texts below hold upper case, so the row also pins
    // the letter case of the output.
    const auto node = *brume::UUID::make("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    // Wrapped messages are inserted as they stand: the physicalDevice sentence ends without a full
    // stop because its payload has none. In the plain form a present UID is quoted and an absent
    // one is a bare none.
    const std::vector<std::pair<RouteCoordinatorError, Text>> cases{
        {RouteCoordinatorError::invalidTransaction(PipelineValidationError::tooManyChannels(33)),
         {"The pipeline configuration is invalid.", "invalidTransaction(tooManyChannels(33))"}},
        {RouteCoordinatorError::invalidTransaction(PipelineValidationError::directionMismatch()),
         {"The pipeline configuration is invalid.", "invalidTransaction(directionMismatch)"}},
        {RouteCoordinatorError::physicalDevice("Brume could not publish the selected output controls"),
         {"The physical audio device could not be opened: Brume could not publish the selected output controls",
          "physicalDevice(\"Brume could not publish the selected output controls\")"}},
        {RouteCoordinatorError::staleRoute("usb.speakers", std::string("hdmi.tv")),
         {"The active route changed (expected usb.speakers, found hdmi.tv); try again.",
          "staleRoute(expectedUID: \"usb.speakers\", actualUID: \"hdmi.tv\")"}},
        {RouteCoordinatorError::staleRoute("usb.speakers", std::nullopt),
         {"The active route changed (expected usb.speakers, found none); try again.",
          "staleRoute(expectedUID: \"usb.speakers\", actualUID: none)"}},
        {RouteCoordinatorError::audioUnitNodeUnavailable(node),
         {"Audio Unit E621E1F8-C36C-495A-93FC-0C247A3E6E5F is not in the active route; apply the current pipeline "
          "first.",
          "audioUnitNodeUnavailable(E621E1F8-C36C-495A-93FC-0C247A3E6E5F)"}},
        {RouteCoordinatorError::audioUnitPreparation("Echo: The component could not be instantiated."),
         {"The Audio Unit pipeline could not be prepared: Echo: The component could not be instantiated.",
          "audioUnitPreparation(\"Echo: The component could not be instantiated.\")"}},
        {RouteCoordinatorError::virtualEndpointLoop(),
         {"A Brume virtual endpoint cannot be used as its own physical route.", "virtualEndpointLoop"}},
        {RouteCoordinatorError::preparationFailed(), {"The Audio Unit pipeline could not be prepared.", "preparationFailed"}},
        {RouteCoordinatorError::noConfiguration(),
         {"No active route exists; apply a pipeline before changing bypass.", "noConfiguration"}},
    };
    // Both invalidTransaction rows expect the same description, so the plain form is what
    // identifies the failing row.
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text.description) << text.plain;
        EXPECT_EQ(std::string(error.what()), text.plain);
    }
}

TEST(RouteCoordinatorErrorTexts, EqualByCaseAndPayload) {
    using Error = RouteCoordinatorError;
    EXPECT_EQ(Error::physicalDevice("a"), Error::physicalDevice("a"));
    EXPECT_NE(Error::physicalDevice("a"), Error::physicalDevice("b"));
    EXPECT_NE(Error::physicalDevice("a"), Error::audioUnitPreparation("a"));
    // Equality reaches into the wrapped validation error: two separately built counts of 3 match,
    // while 3 and 4 below differ under the same outer case.
    EXPECT_EQ(Error::invalidTransaction(PipelineValidationError::tooManyNodes(3)),
              Error::invalidTransaction(PipelineValidationError::tooManyNodes(3)));
    EXPECT_NE(Error::invalidTransaction(PipelineValidationError::tooManyNodes(3)),
              Error::invalidTransaction(PipelineValidationError::tooManyNodes(4)));
    EXPECT_EQ(Error::staleRoute("a", std::nullopt), Error::staleRoute("a", std::nullopt));
    // Both would read "found none" in the description, so equality has to compare the optional
    // itself and not the rendered text.
    EXPECT_NE(Error::staleRoute("a", std::nullopt), Error::staleRoute("a", std::string("none")))
        << "an absent UID is not the text none";
    // Default construction gives a fresh value each time, as the comparison with a second UUID
    // below expects, so this one is kept for reuse.
    const brume::UUID node;
    EXPECT_EQ(Error::audioUnitNodeUnavailable(node), Error::audioUnitNodeUnavailable(node));
    EXPECT_NE(Error::audioUnitNodeUnavailable(node), Error::audioUnitNodeUnavailable(brume::UUID{}));
    EXPECT_EQ(Error::noConfiguration(), Error::noConfiguration());
    EXPECT_NE(Error::noConfiguration(), Error::preparationFailed());
    EXPECT_EQ(*Error::physicalDevice("x").text(), "x");
    EXPECT_EQ(Error::staleRoute("a", std::nullopt).staleRouteUIDs()->expectedUID, "a");
    EXPECT_EQ(Error::audioUnitNodeUnavailable(node).node(), node);
    // An error that wraps no validation error answers with a null pointer, so callers must check
    // before dereferencing.
    EXPECT_EQ(Error::preparationFailed().validationError(), nullptr);
}

}  // namespace
