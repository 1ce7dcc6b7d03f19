// Everything the Foundation stand-in offers.
#pragma once

#include <Foundation/Bundle.hpp>
#include <Foundation/BundleTestControls.hpp>
#include <Foundation/DecimalText.hpp>
#include <Foundation/Error.hpp>
#include <Foundation/Geometry.hpp>
#include <Foundation/NotificationCenter.hpp>
#include <Foundation/Object.hpp>
#include <Foundation/ProcessInfo.hpp>
#include <Foundation/PropertyListSerialization.hpp>
#include <Foundation/TestControls.hpp>
#include <Foundation/UserDefaults.hpp>
