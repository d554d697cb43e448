// Recordings of the emulator's /proc/PID/maps (test/data/maps), cut to
// its shared memory views and their neighbours.
#ifndef QUELLOR_TEST_NATIVE_RECORDED_MAPS_H_
#define QUELLOR_TEST_NATIVE_RECORDED_MAPS_H_

#include <fstream>
#include <iterator>
#include <string>

// The recording's text, or an empty one when it can't be read.
inline std::string recordedMaps(const std::string& name) {
  const std::string header = __FILE__;
  std::ifstream file(header.substr(0, header.rfind('/') + 1) + "../data/maps/" + name);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

#endif  // QUELLOR_TEST_NATIVE_RECORDED_MAPS_H_
