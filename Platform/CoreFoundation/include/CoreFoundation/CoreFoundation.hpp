// Everything the Core Foundation stand-in offers.
#pragma once

#include <CoreFoundation/Base.hpp>
#include <CoreFoundation/Data.hpp>
#include <CoreFoundation/String.hpp>
#include <CoreFoundation/UUID.hpp>
