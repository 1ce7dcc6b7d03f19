// Everything of the Audio Toolbox stand-in.
#pragma once

#include <AudioToolbox/AudioComponent.hpp>
#include <AudioToolbox/AudioFormat.hpp>
#include <AudioToolbox/AudioUnit.hpp>
#include <AudioToolbox/Component.hpp>
#include <AudioToolbox/EffectComponents.hpp>
#include <AudioToolbox/EffectUnit.hpp>
#include <AudioToolbox/TestControls.hpp>
#include <AudioToolbox/TestFixtures.hpp>
#include <AudioToolbox/Types.hpp>
