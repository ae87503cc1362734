// FFTW's planner is not thread-safe: every plan creation and destruction in
// the program (CPU DFT adapter and GPU simulator alike) holds this mutex.
// Executing an existing plan on new arrays needs no lock.
#pragma once

#include <mutex>

std::mutex& nyx_fftw_planner_mutex();
