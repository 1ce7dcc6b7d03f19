// Everything the Core Foundation stand-in offers.
#pragma once

#include <CoreFoundation/Array.hpp>
#include <CoreFoundation/Base.hpp>
#include <CoreFoundation/Boolean.hpp>
#include <CoreFoundation/Data.hpp>
#include <CoreFoundation/Dictionary.hpp>
#include <CoreFoundation/Number.hpp>
#include <CoreFoundation/PropertyList.hpp>
#include <CoreFoundation/String.hpp>
#include <CoreFoundation/URL.hpp>
#include <CoreFoundation/UUID.hpp>
