// Everything the Foundation stand-in offers.
#pragma once

#include <Foundation/DecimalText.hpp>
#include <Foundation/Error.hpp>
#include <Foundation/NotificationCenter.hpp>
#include <Foundation/ProcessInfo.hpp>
#include <Foundation/TestControls.hpp>
#include <Foundation/UserDefaults.hpp>
