/*
 * Blocks the calling thread through the standard library, with no platform-specific call.
 */
#include "orkabasekits/bxfunctions.h"

#include <chrono>
#include <thread>

namespace BxFunctions {

void msleep(unsigned long long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace BxFunctions
