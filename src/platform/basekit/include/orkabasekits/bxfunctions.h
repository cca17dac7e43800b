#pragma once

namespace BxFunctions {

// Sleeps the calling thread for at least ms milliseconds.
void msleep(unsigned long long ms);

}  // namespace BxFunctions
