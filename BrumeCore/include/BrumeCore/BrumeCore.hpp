// Umbrella header: everything the core library offers.
#pragma once

#include <BrumeCore/FourCharCode.hpp>
#include <BrumeCore/AudioSampleRepresentation.hpp>
#include <BrumeCore/AudioStreamFormat.hpp>
#include <BrumeCore/Result.hpp>
#include <BrumeCore/RouteFidelity.hpp>
#include <BrumeCore/RouteState.hpp>
#include <BrumeCore/RouteStateTransitionError.hpp>
#include <BrumeCore/TextRules.hpp>
#include <BrumeCore/UUID.hpp>
#include <BrumeCore/Base64.hpp>
#include <BrumeCore/PropertyList.hpp>
#include <BrumeCore/AUParameterTextParser.hpp>
#include <BrumeCore/ConfigurationLocation.hpp>
#include <BrumeCore/AtomicFileStore.hpp>
#include <BrumeCore/ProcessingRates.hpp>
#include <BrumeCore/SharedAudioLayout.hpp>
#include <BrumeCore/SharedOutputControlState.hpp>
#include <BrumeCore/SharedMappedTransportPair.hpp>
#include <BrumeCore/Speaker.hpp>
#include <BrumeCore/SpeakerLayout.hpp>
#include <BrumeCore/ChannelMatrix.hpp>
#include <BrumeCore/ChannelMixPlan.hpp>
#include <BrumeCore/ChannelMixer.hpp>
#include <BrumeCore/ChannelRouteTopology.hpp>
