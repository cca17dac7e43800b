/*
 * Turns two measurements, the picture bytes the CPU touched and the process's resident memory,
 * into the wall's figures. Construction takes a first memory sample and starts the timer.
 * startFrames() and stopFrames() then snapshot the byte counters, in total and by participant, and
 * write() reports the differences. The calls must come in that order, because write() subtracts
 * unsigned snapshots that stay zero or absent until taken.
 */
#include "gpufigures.h"

#include <unistd.h>

#include <QCoreApplication>

#include <cstdio>

#include <winsim.h>
#include <winsim_d3d9.h>

namespace {

// The second field of statm is the resident set in pages: 25600 pages of 4096 bytes give 100 MB.
// An unreadable file gives 0.
double residentMegabytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : 0.0;
}

// Least-squares slope of MB over seconds, in MB per minute, of the samples after the first fifth of
// the run (start-up allocates: caches, shaders, pools).
double growthPerMinute(const std::vector<std::pair<double, double>>& all) {
  if (all.size() < 4) return 0;
  // Integer division: 10 samples lose their first 2, while 4 samples lose none.
  const std::vector<std::pair<double, double>> s(all.begin() + long(all.size() / 5), all.end());
  double mx = 0, my = 0;
  for (const auto& p : s) mx += p.first, my += p.second;
  mx /= double(s.size());
  my /= double(s.size());
  double sxy = 0, sxx = 0;
  for (const auto& p : s) sxy += (p.first - mx) * (p.second - my), sxx += (p.first - mx) * (p.first - mx);
  // sxx is zero when the kept samples share one time, and then there is no slope. A steady rise of
  // 0.05 MB a second comes out as 3 MB a minute.
  return sxx > 0 ? 60.0 * sxy / sxx : 0.0;
}

}  // namespace

GpuFigures::GpuFigures() : timer_(new QTimer(QCoreApplication::instance())) {
  timer_->setInterval(1000);
  QObject::connect(timer_, &QTimer::timeout, [this] { sample(); });
  sample();
  timer_->start();
}

void GpuFigures::sample() {
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  rss_.emplace_back(t, residentMegabytes());
}

void GpuFigures::startFrames(const std::map<long long, std::shared_ptr<TileRoad>>& roads) {
  roads_ = roads;
  totalAtStart_ = winsim::cpuPictureBytes();
  // A road without a counter is entered as 0, so each uid in roads_ has a start value.
  for (const auto& r : roads_) tileAtStart_[r.first] = r.second->cpuPictureBytes ? r.second->cpuPictureBytes() : 0;
}

void GpuFigures::stopFrames() {
  timer_->stop();
  sample();
  totalAtStop_ = winsim::cpuPictureBytes();
  for (const auto& r : roads_) tileAtStop_[r.first] = r.second->cpuPictureBytes ? r.second->cpuPictureBytes() : 0;
}

void GpuFigures::write(QJsonObject* root, std::map<long long, QJsonObject*> tiles,
                       const std::function<uint64_t(long long)>& pictureBytes,
                       const std::function<uint64_t(long long)>& drawn, uint64_t drawnTotal) const {
  (*root)["gpu_delay_ms"] = winsim::gpuDelay();
  const uint64_t total = totalAtStop_ - totalAtStart_;
  (*root)["cpu_picture_bytes"] = static_cast<qint64>(total);
  (*root)["cpu_picture_bytes_per_frame"] = drawnTotal ? double(total) / double(drawnTotal) : 0.0;
  (*root)["rss_growth_mb_per_min"] = growthPerMinute(rss_);
  (*root)["rss_mb_at_end"] = rss_.empty() ? 0.0 : rss_.back().second;
  for (auto& t : tiles) {
    const long long uid = t.first;
    const uint64_t frames = drawn(uid);
    const auto road = roads_.find(uid);
    const bool onGpu = road != roads_.end() && road->second->road.load() != Road::CpuFallback &&
                       road->second->road.load() != Road::NativeReadback;
    // A hardware road: what the simulation counted on the participant's decoder device. A CPU road
    // (software, the fall-back, the native item's read-back): the frame's planes, which the renderer
    // uploads from CPU memory every frame.
    uint64_t bytes = 0;
    if (onGpu) {
      const auto a = tileAtStart_.find(uid), b = tileAtStop_.find(uid);
      if (a != tileAtStart_.end() && b != tileAtStop_.end()) bytes = b->second - a->second;
    } else {
      // The division below undoes this product, so a CPU tile reports its frame size (1382400
      // bytes for 1280x720 NV12), or 0 if nothing was drawn.
      bytes = pictureBytes(uid) * frames;
    }
    (*t.second)["cpu_picture_bytes_per_frame"] = frames ? double(bytes) / double(frames) : 0.0;
  }
}

uint64_t cpuPictureBytesOf(ID3D11Device* device) { return winsim::cpuPictureBytes(device); }
uint64_t cpuPictureBytesOf(IDirect3DDevice9* device) { return winsim::cpuPictureBytes(device); }
