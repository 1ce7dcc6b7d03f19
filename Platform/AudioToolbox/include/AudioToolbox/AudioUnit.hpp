// The Audio Unit calls: properties by (id, scope, element) with byte buffers and sizes, parameters,
// initialisation, rendering, and the start and stop of output units.
//
// Threads: everything but AudioUnitRender runs on any non-real-time thread (the registry's lock is taken).
// AudioUnitRender is real-time safe: it follows the handle without a look-up and allocates nothing, so it
// must only be given a live unit.
#pragma once

#include <AudioToolbox/Types.hpp>

namespace platform::audiotoolbox {

// The value's size in bytes and whether it may be set; either pointer may be null.
OSStatus AudioUnitGetPropertyInfo(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                                  AudioUnitElement inElement, std::uint32_t* outDataSize, bool* outWritable);
// `ioDataSize`: the buffer's size on the way in, the bytes written on the way out.
OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, std::uint32_t* ioDataSize);
OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, std::uint32_t inDataSize);

OSStatus AudioUnitGetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue* outValue);
OSStatus AudioUnitSetParameter(AudioUnit inUnit, AudioUnitParameterID inID, AudioUnitScope inScope,
                               AudioUnitElement inElement, AudioUnitParameterValue inValue,
                               std::uint32_t inBufferOffsetInFrames);

OSStatus AudioUnitInitialize(AudioUnit inUnit);
// Harmless on a unit that was never initialised.
OSStatus AudioUnitUninitialize(AudioUnit inUnit);

// Renders `inNumberFrames` frames of bus `inOutputBusNumber` into `ioData`. Real-time safe.
OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                         std::uint32_t inOutputBusNumber, std::uint32_t inNumberFrames, AudioBufferList* ioData);

// Output units only. Stop is synchronous: once it returns, no callback of the unit runs.
OSStatus AudioOutputUnitStart(AudioUnit inUnit);
OSStatus AudioOutputUnitStop(AudioUnit inUnit);

}  // namespace platform::audiotoolbox
