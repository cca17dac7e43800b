#pragma once
// Figures of the wall's run that the simulated platform measures: the picture bytes the CPU read or
// wrote, per frame and per tile, and how the process's resident memory grew over the run.

#include <QJsonObject>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "hwparticipants.h"

struct ID3D11Device;
struct IDirect3DDevice9;

// The picture bytes the CPU has read or written through `device`'s mappings and locks so far (the
// simulated platform counts them; the hardware participants, which build on Windows too, ask here).
uint64_t cpuPictureBytesOf(ID3D11Device* device);
uint64_t cpuPictureBytesOf(IDirect3DDevice9* device);

class GpuFigures {
 public:
  // Samples the resident memory once a second from now on (GUI thread; the timer belongs to the
  // application object).
  GpuFigures();
  GpuFigures(const GpuFigures&) = delete;
  GpuFigures& operator=(const GpuFigures&) = delete;
  // The run's frames start now: the counts so far (the decoder pools written and read back at
  // their opening) are not the frames'.
  void startFrames(const std::map<long long, std::shared_ptr<TileRoad>>& roads);
  void stopFrames();
  // The figures into the stats: the run's keys in `root`, each tile's in its object (by uid).
  // `pictureBytes` gives a tile's NV12 frame size, `drawn` its frames drawn.
  void write(QJsonObject* root, std::map<long long, QJsonObject*> tiles,
             const std::function<uint64_t(long long uid)>& pictureBytes,
             const std::function<uint64_t(long long uid)>& drawn, uint64_t drawnTotal) const;

 private:
  void sample();
  QTimer* timer_;  // owned by the application object; stopped by stopFrames()
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::vector<std::pair<double, double>> rss_;  // (seconds, MB) samples, GUI thread only
  uint64_t totalAtStart_ = 0, totalAtStop_ = 0;
  std::map<long long, uint64_t> tileAtStart_, tileAtStop_;
  std::map<long long, std::shared_ptr<TileRoad>> roads_;
};
